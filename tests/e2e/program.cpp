// The program that this executable's end-to-end tests run, which the build
// names for each executable: the rest of the tests is built once for all.
#include "e2e.hpp"

const std::string tool = COVOX2SVX_BINARY;
