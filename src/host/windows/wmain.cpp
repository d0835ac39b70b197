// The entry point on Windows. The arguments come as UTF-16, every character
// kept, and go on as bytes (see windows.hpp): the C runtime's char
// arguments would be in the ANSI code page, which loses every character
// outside it.
#include "driver.hpp"
#include "host/windows/windows.hpp"

#include <string>
#include <vector>

int wmain(int argc, wchar_t* argv[])
{
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i)
        arguments.push_back(host::windows::to_bytes(argv[i]));
    std::vector<char*> pointers;
    for (std::string& a : arguments)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);
    return covox2svx_main(argc, pointers.data());
}
