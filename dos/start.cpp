// Between the start-up code and main: the arguments from the program
// segment prefix, the program's own path from the end of its environment,
// the handlers for Ctrl-C and critical errors, and static initialisers.
#include "dos.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" {
// The argument vector the start-up code hands to main.
char* dos_arguments[64 + 1];
using initialiser = void (*)();
extern initialiser __init_array_start[], __init_array_end[];
}

namespace {

constexpr int max_arguments = sizeof dos_arguments / sizeof dos_arguments[0] - 1;
// The command line after the program's name: from the prefix, at most 126
// characters, or from CMDLINE, which may be longer.
char tail[512];
char program_path[128];

// The most the prefix holds of a command line, and the length that MS-DOS 7
// and 4DOS give a longer one.
constexpr std::size_t tail_most = 126;
constexpr std::uint8_t tail_too_long = 0x7F;

std::uint8_t peek(std::uint16_t segment, std::uint32_t offset)
{
    return static_cast<std::uint8_t>(dos_far_peek(segment, offset));
}

std::uint16_t environment_segment()
{
    return static_cast<std::uint16_t>(peek(dos::own_segment(), 0x2C) | (peek(dos::own_segment(), 0x2D) << 8));
}

// The environment block: NAME=value strings, an empty one, a count of 1,
// then the program's full path (DOS 3.0 and later).
const char* own_path()
{
    const std::uint16_t environment = environment_segment();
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

// Where the value of the variable CMDLINE starts in the environment, or 0.
std::uint32_t find_cmdline(std::uint16_t environment)
{
    constexpr char name[] = "CMDLINE=";
    std::uint32_t at = 0;
    while (at < 0x8000 && peek(environment, at) != 0) {
        std::uint32_t i = 0;
        while (i + 1 < sizeof name && peek(environment, at + i) == name[i])
            ++i;
        if (i + 1 == sizeof name)
            return at + i;
        while (at < 0x8000 && peek(environment, at) != 0)
            ++at;
        ++at;
    }
    return 0;
}

[[noreturn]] void refuse(const char* why)
{
    std::fprintf(stderr, "%s: %s\n", dos_arguments[0], why);
    dos::terminate(1);
}

// The command line from CMDLINE, which holds it whole with the program's
// name first, into `tail`; only where it goes on from the `shown`
// characters the prefix holds, so that a CMDLINE left from another command
// is never taken for this one's. Its length, or -1.
int tail_from_cmdline(std::size_t shown)
{
    const std::uint16_t environment = environment_segment();
    const std::uint32_t value = environment == 0 ? 0 : find_cmdline(environment);
    if (value == 0)
        return -1;
    std::uint32_t at = value;
    while (peek(environment, at) == ' ' || peek(environment, at) == '\t')
        ++at;
    if (peek(environment, at) == '"') {
        ++at;
        while (peek(environment, at) != 0 && peek(environment, at) != '"')
            ++at;
        if (peek(environment, at) == '"')
            ++at;
    } else {
        while (peek(environment, at) != 0 && peek(environment, at) != ' ' && peek(environment, at) != '\t')
            ++at;
    }
    std::size_t n = 0;
    for (; peek(environment, at + n) != 0; ++n) {
        if (n + 1 == sizeof tail)
            refuse("the command line in CMDLINE is longer than 510 characters");
        const char c = static_cast<char>(peek(environment, at + n));
        if (n < shown && c != tail[n])
            return -1;
        tail[n] = c;
    }
    if (n < shown)
        return -1;
    return static_cast<int>(n);
}

// The command tail, at offset 0x80 of the prefix: a length, then the text
// after the program's name, ended by a carriage return. A line longer than
// the prefix holds is cut by the shell: DOSBox cuts it to the 126
// characters that fit before the carriage return and says nothing; MS-DOS 7
// and 4DOS mark it with the length 7Fh and put the whole line in CMDLINE.
// So a tail marked so has been cut, and one of 126 characters may have
// been: each is taken from CMDLINE where that holds the same line. Such a
// tail that CMDLINE does not give, and one with no carriage return after
// it, which may have been cut too, are refused, as a cut line could still
// convert, at a wrong rate.
std::size_t read_tail()
{
    const std::uint16_t prefix = dos::own_segment();
    const std::size_t length = peek(prefix, 0x80);
    const std::size_t limit = length < tail_most ? length : tail_most;
    std::size_t shown = 0;
    while (shown < limit && peek(prefix, 0x81 + shown) != '\r') {
        tail[shown] = static_cast<char>(peek(prefix, 0x81 + shown));
        ++shown;
    }
    const bool ended = peek(prefix, 0x81 + shown) == '\r';
    // An empty tail has nothing to cut, whatever follows it.
    if (length == 0 || (length <= tail_most && ended && shown < tail_most))
        return shown;
    if (length == tail_too_long || (length == tail_most && ended)) {
        if (const int n = tail_from_cmdline(shown); n >= 0)
            return static_cast<std::size_t>(n);
    }
    refuse("the command line may have been cut short, and no CMDLINE variable holds it whole");
}

// Arguments are separated by blanks, as DOS names hold none.
int split_tail()
{
    const std::size_t length = read_tail();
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
