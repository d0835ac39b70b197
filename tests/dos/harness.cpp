// HARNESS.COM: runs a DOS program with its standard error in a file, which
// DOS's shell cannot do, and writes its exit status to another file. It can
// also do to one DOS call of the program what DOS does on a real machine
// when Ctrl-C is pressed or a disk fails, which DOSBox never does, and give
// the program a command tail as a shell gives a line too long for it.
//
//   HARNESS ERRFILE STATUSFILE [/B:ah:n | /C:ah:n:code | /I:ah:n:code |
//           /R:ah:n:code | /D:ah:n:code | /G:ah:n:code | /H:ah:n:code |
//           /E:ah:n:code] [/T:VAR | /M:VAR | /U] [/L:LOGFILE]
//           PROGRAM [ARGS...]
//
// /B: Ctrl-C (INT 23h) at the n-th call of function ah (hex) of INT 21h.
// /C: a critical error (INT 24h, error code `code`, hex) at that call, where
// DOS allows failing, retrying and ignoring; /I: the same where it allows
// only retrying and ignoring; /R: where it allows only retrying. The status
// file then also says what the program's handler answered. /D: DOS makes
// the call, which is then said to have failed with the DOS error `code`
// (hex), as a kernel says of a removal or rename that wrote part of its
// sectors before one failed. /G: the drive is gone: the critical error of
// /C at that call and at every later call on a file or a name (but for
// the standard handles'), as when a disk is taken out; /H: the same, but
// the call itself is made first, as when the disk goes just after it. /E:
// the call is not made and fails with the DOS error `code` (hex), as DOS
// fails a call that a critical error does not stand behind.
// /T: the tail is the value of the environment variable VAR, cut to the
// 126 characters the prefix holds, as DOSBox's shell cuts a longer line;
// /M: the same, marked as MS-DOS 7 and 4DOS mark a cut line, with the
// length 7Fh; /U: the tail of ARGS with no carriage return after it.
// /L: LOGFILE gets a line "AH CX NAME" (hex) for each call of the program's
// that changes a name's entry: 41h remove, 4301h set attributes, 56h rename
// (NAME is the old one), and, with no NAME, 68h commit (CX: the handle in
// BX) and 0Dh disk reset, in the order made.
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
volatile std::uint8_t hook_gone;
volatile std::uint8_t hook_flags;
volatile std::uint16_t hook_code;
volatile std::uint8_t hook_answer = 0xFF;
volatile std::uint16_t hook_chain[2];
volatile std::uint8_t hook_logging;
volatile std::uint16_t hook_log_end;
volatile std::uint16_t hook_log_limit;
volatile std::uint8_t hook_log[2048];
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

// The value of an environment variable, copied into `into`; false if there
// is none.
bool variable(const char* name, char* into, std::size_t room)
{
    const auto environment = static_cast<std::uint16_t>(dos_far_peek(dos::own_segment(), 0x2C) |
                                                        (dos_far_peek(dos::own_segment(), 0x2D) << 8));
    const std::size_t length = std::strlen(name);
    for (std::uint32_t at = 0; dos_far_peek(environment, at) != 0;) {
        std::size_t i = 0;
        while (i < length && dos_far_peek(environment, at + i) == static_cast<std::uint8_t>(name[i]))
            ++i;
        if (i == length && dos_far_peek(environment, at + i) == '=') {
            at += static_cast<std::uint32_t>(i + 1);
            std::size_t n = 0;
            for (; n + 1 < room && dos_far_peek(environment, at + n) != 0; ++n)
                into[n] = static_cast<char>(dos_far_peek(environment, at + n));
            into[n] = '\0';
            return true;
        }
        while (dos_far_peek(environment, at) != 0)
            ++at;
        ++at;
    }
    return false;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 4)
        return fail("usage: HARNESS ERRFILE STATUSFILE [/B:ah:n | /C:ah:n:code | /I:ah:n:code | "
                    "/R:ah:n:code | /D:ah:n:code | /G:ah:n:code | /H:ah:n:code | /E:ah:n:code] "
                    "[/T:VAR | /M:VAR | /U] [/L:LOGFILE] PROGRAM [ARGS...]");
    int next = 3;
    char tail_kind = 0;
    const char* tail_variable = nullptr;
    const char* log_file = nullptr;
    for (; next < argc && argv[next][0] == '/'; ++next) {
        const char* option = argv[next];
        const char kind = static_cast<char>(option[1] | 0x20);
        if (kind == 'l') {
            log_file = after_colon(option);
            continue;
        }
        if (kind == 't' || kind == 'm' || kind == 'u') {
            tail_kind = kind;
            tail_variable = after_colon(option);
            continue;
        }
        hook_mode = kind == 'b' ? 1 : kind == 'd' ? 3 : kind == 'g' ? 4 : kind == 'e' ? 5 : kind == 'h' ? 6 : 2;
        option = after_colon(option);
        hook_function = static_cast<std::uint8_t>(hex(option));
        option = after_colon(option);
        hook_countdown = static_cast<std::uint16_t>(hex(option));
        option = after_colon(option);
        hook_code = static_cast<std::uint16_t>(hex(option));
        // A disk error in the file's data on a write (bits 0-2), and the
        // answers allowed (bits 3-5: fail, retry, ignore): DOS 3.3 and later
        // allow all three for handle calls.
        hook_flags = kind == 'i' ? 0x37 : kind == 'r' ? 0x17 : 0x3F;
    }
    if (next >= argc)
        return fail("no program");

    // The prefix holds 127 bytes of tail after its length.
    static char tail[1 + 127];
    std::size_t n = 0;
    if (tail_kind == 't' || tail_kind == 'm') {
        static char line[512];
        if (!variable(tail_variable, line, sizeof line))
            return fail("no such variable for the tail");
        n = std::strlen(line);
        const bool cut = n > 126;
        if (cut)
            n = 126;
        std::memcpy(tail + 1, line, n);
        tail[0] = static_cast<char>(cut && tail_kind == 'm' ? 0x7F : n);
        tail[1 + n] = '\r';
    } else {
        for (int i = next + 1; i < argc; ++i) {
            const std::size_t len = std::strlen(argv[i]);
            if (n + len + 2 > 126)
                return fail("arguments too long");
            tail[1 + n++] = ' ';
            std::memcpy(tail + 1 + n, argv[i], len);
            n += len;
        }
        tail[0] = static_cast<char>(n);
        tail[1 + n] = tail_kind == 'u' ? ' ' : '\r';
    }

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
    const auto log_start = static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(hook_log));
    hook_log_end = log_start;
    hook_log_limit = static_cast<std::uint16_t>(log_start + sizeof hook_log - 4);
    hook_logging = log_file != nullptr;
    exec_parameters p{0, static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(tail)), seg,
                      0x5C, seg, 0x6C, seg};
    if (hook_mode != 0 || hook_logging) {
        r = dos::registers{};
        r.ax = 0x3521;
        dos::call(r);
        hook_chain[0] = r.bx;
        hook_chain[1] = r.es;
        set_vector(0x21, seg, static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(harness_hook)));
    }
    const int started = harness_exec(argv[next], &p);
    if (hook_mode != 0 || hook_logging)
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
    if (hook_mode == 2 || hook_mode == 4 || hook_mode == 6)
        std::fprintf(status, " %u", static_cast<unsigned>(hook_answer));
    if (std::fclose(status) != 0)
        return fail("cannot write the status file");
    if (log_file != nullptr) {
        std::FILE* log = std::fopen(log_file, "wb");
        if (!log)
            return fail("cannot create the log file");
        for (std::uint16_t at = log_start; at < hook_log_end;) {
            const volatile std::uint8_t* record = hook_log + (at - log_start);
            char fields[9];
            const unsigned values[2] = {record[0], static_cast<unsigned>(record[1] | (record[2] << 8))};
            std::size_t f = 0;
            for (int v = 0; v < 2; ++v) {
                for (int shift = v == 0 ? 4 : 12; shift >= 0; shift -= 4)
                    fields[f++] = "0123456789ABCDEF"[(values[v] >> shift) & 15];
                fields[f++] = ' ';
            }
            fields[f] = '\0';
            std::fputs(fields, log);
            at = static_cast<std::uint16_t>(at + 3);
            for (; hook_log[at - log_start] != 0; ++at)
                std::fputc(hook_log[at - log_start], log);
            ++at;
            std::fprintf(log, "\r\n");
        }
        if (std::fclose(log) != 0)
            return fail("cannot write the log file");
    }
    return 0;
}
