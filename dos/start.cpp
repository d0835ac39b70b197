// Between the start-up code and main: the arguments from the program
// segment prefix, the program's own path from the end of its environment,
// the handlers for Ctrl-C and critical errors, and static initialisers.
#include "dos.hpp"

#include <cstddef>
#include <cstdint>

extern "C" {
// The argument vector the start-up code hands to main.
char* dos_arguments[64 + 1];
using initialiser = void (*)();
extern initialiser __init_array_start[], __init_array_end[];
}

namespace {

constexpr int max_arguments = sizeof dos_arguments / sizeof dos_arguments[0] - 1;
char tail[128];
char program_path[128];

std::uint8_t peek(std::uint16_t segment, std::uint32_t offset)
{
    return static_cast<std::uint8_t>(dos_far_peek(segment, offset));
}

// The environment block: NAME=value strings, an empty one, a count of 1,
// then the program's full path (DOS 3.0 and later).
const char* own_path()
{
    const auto environment =
        static_cast<std::uint16_t>(peek(dos::own_segment(), 0x2C) | (peek(dos::own_segment(), 0x2D) << 8));
    if (environment == 0)
        return "covox2svx";
    std::uint32_t at = 0;
    while (at < 0x8000 && peek(environment, at) != 0) {
        while (at < 0x8000 && peek(environment, at) != 0)
            ++at;
        ++at;
    }
    ++at;
    if (at >= 0x8000 || (peek(environment, at) | (peek(environment, at + 1) << 8)) == 0)
        return "covox2svx";
    at += 2;
    std::size_t n = 0;
    for (; n + 1 < sizeof program_path; ++n, ++at) {
        program_path[n] = static_cast<char>(peek(environment, at));
        if (program_path[n] == '\0')
            break;
    }
    program_path[n] = '\0';
    return n > 0 ? program_path : "covox2svx";
}

// The command tail, at offset 0x80 of the prefix: a length, then the text
// after the program's name, ended by a carriage return. Arguments are
// separated by blanks, as DOS names hold none.
int split_tail()
{
    const std::uint16_t prefix = dos::own_segment();
    std::size_t length = peek(prefix, 0x80);
    if (length > 126)
        length = 126;
    for (std::size_t i = 0; i < length; ++i) {
        tail[i] = static_cast<char>(peek(prefix, 0x81 + i));
        if (tail[i] == '\r') {
            length = i;
            break;
        }
    }
    tail[length] = '\0';
    int argc = 1;
    for (std::size_t i = 0; i < length && argc < max_arguments;) {
        while (i < length && (tail[i] == ' ' || tail[i] == '\t'))
            tail[i++] = '\0';
        if (i == length)
            break;
        dos_arguments[argc++] = tail + i;
        while (i < length && tail[i] != ' ' && tail[i] != '\t')
            ++i;
    }
    dos_arguments[argc] = nullptr;
    return argc;
}

void set_vector(std::uint8_t number, void (*handler)())
{
    dos::registers r;
    r.ax = static_cast<std::uint16_t>(0x2500 | number);
    r.dx = static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(handler));
    dos::call(r);
}

}  // namespace

// Returns argc; main is called by the start-up code, as C++ allows no call
// of it here.
extern "C" int dos_start()
{
    // DOS puts the old vectors back from the prefix when the program ends.
    set_vector(0x24, dos_critical_handler);
    set_vector(0x23, dos_break_handler);
    for (initialiser* f = __init_array_start; f != __init_array_end; ++f)
        (*f)();
    dos_arguments[0] = const_cast<char*>(own_path());
    return split_tail();
}
