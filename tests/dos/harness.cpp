// HARNESS.COM: runs a DOS program with its standard error in a file, which
// DOS's shell cannot do, and writes its exit status to another file. It can
// also do to one DOS call of the program what DOS does on a real machine
// when Ctrl-C is pressed or a disk fails, which DOSBox never does.
//
//   HARNESS ERRFILE STATUSFILE [/B:ah:n | /C:ah:n:code | /A:ah:n:code]
//           PROGRAM [ARGS...]
//
// /B: Ctrl-C (INT 23h) at the n-th call of function ah (hex) of INT 21h.
// /C: a critical error (INT 24h, error code `code`, hex) at that call, where
// DOS allows failing, retrying and ignoring; /A: the same where it allows
// only retrying and ignoring. The status file then also says what the
// program's handler answered.
#include "dos.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
int harness_exec(const char* path, void* parameters);
void harness_hook();
volatile std::uint8_t hook_function;
volatile std::uint16_t hook_countdown;
volatile std::uint8_t hook_mode;
volatile std::uint8_t hook_flags;
volatile std::uint16_t hook_code;
volatile std::uint8_t hook_answer = 0xFF;
volatile std::uint16_t hook_chain[2];
}

namespace {

struct [[gnu::packed]] exec_parameters {
    std::uint16_t environment;
    std::uint16_t tail_offset, tail_segment;
    std::uint16_t fcb1_offset, fcb1_segment;
    std::uint16_t fcb2_offset, fcb2_segment;
};

unsigned hex(const char* s)
{
    unsigned v = 0;
    for (; *s && *s != ':'; ++s)
        v = v * 16 + static_cast<unsigned>(*s <= '9' ? *s - '0' : (*s | 0x20) - 'a' + 10);
    return v;
}

const char* after_colon(const char* s)
{
    const char* c = std::strchr(s, ':');
    return c ? c + 1 : s + std::strlen(s);
}

int fail(const char* what)
{
    std::fprintf(stderr, "HARNESS: %s\n", what);
    return 1;
}

void set_vector(std::uint8_t n, std::uint16_t segment, std::uint16_t offset)
{
    dos::registers r;
    r.ax = static_cast<std::uint16_t>(0x2500 | n);
    r.ds = segment;
    r.dx = offset;
    dos::call(r);
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 4)
        return fail("usage: HARNESS ERRFILE STATUSFILE [/B:ah:n | /C:ah:n:code | /A:ah:n:code] PROGRAM [ARGS...]");
    int next = 3;
    if (argv[3][0] == '/') {
        const char* option = argv[3];
        const char kind = static_cast<char>(option[1] | 0x20);
        hook_mode = kind == 'b' ? 1 : 2;
        option = after_colon(option);
        hook_function = static_cast<std::uint8_t>(hex(option));
        option = after_colon(option);
        hook_countdown = static_cast<std::uint16_t>(hex(option));
        option = after_colon(option);
        hook_code = static_cast<std::uint16_t>(hex(option));
        // A disk error in the file's data on a write (bits 0-2), and the
        // answers allowed (bits 3-5: fail, retry, ignore): DOS 3.3 and later
        // allow all three for handle calls.
        hook_flags = kind == 'a' ? 0x37 : 0x3F;
        ++next;
    }
    if (next >= argc)
        return fail("no program");

    static char tail[128];
    std::size_t n = 0;
    for (int i = next + 1; i < argc; ++i) {
        const std::size_t len = std::strlen(argv[i]);
        if (n + len + 2 > 126)
            return fail("arguments too long");
        tail[1 + n++] = ' ';
        std::memcpy(tail + 1 + n, argv[i], len);
        n += len;
    }
    tail[0] = static_cast<char>(n);
    tail[1 + n] = '\r';

    int err = -1;
    if (dos::create(argv[1], err) != 0)
        return fail("cannot create the file for standard error");
    dos::registers r;
    r.ax = 0x4600;  // handle 2 becomes the file
    r.bx = static_cast<std::uint16_t>(err);
    r.cx = 2;
    if (dos::call(r))
        return fail("cannot point standard error at the file");
    dos::close(err);

    const std::uint16_t seg = dos::own_segment();
    exec_parameters p{0, static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(tail)), seg,
                      0x5C, seg, 0x6C, seg};
    if (hook_mode != 0) {
        r = dos::registers{};
        r.ax = 0x3521;
        dos::call(r);
        hook_chain[0] = r.bx;
        hook_chain[1] = r.es;
        set_vector(0x21, seg, static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(harness_hook)));
    }
    const int started = harness_exec(argv[next], &p);
    if (hook_mode != 0)
        set_vector(0x21, hook_chain[1], hook_chain[0]);
    if (started != 0)
        return fail("cannot run the program");
    r = dos::registers{};
    r.ax = 0x4D00;
    dos::call(r);

    std::FILE* status = std::fopen(argv[2], "wb");
    if (!status)
        return fail("cannot create the status file");
    std::fprintf(status, "%u", static_cast<unsigned>(r.ax & 0xFF));
    if (hook_mode == 2)
        std::fprintf(status, " %u", static_cast<unsigned>(hook_answer));
    return std::fclose(status) == 0 ? 0 : fail("cannot write the status file");
}
