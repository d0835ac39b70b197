/*
 * Hands the arguments on unchanged and returns covox2svx_main's result as exit status.
 */
#include "driver.hpp"

int main(int argc, char* argv[])
{
    return covox2svx_main(argc, argv);
}
