// The stream functions the tool uses, over DOS file handles. Files are
// binary; standard output and standard error are text, with "\r\n" line
// ends, as DOS programs write them. Nothing is buffered: each call is one
// or a few DOS writes, so nothing is left to flush when the program ends.
#include "dos.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// A negative handle marks a free slot: fdopen takes the first one it finds and fclose makes it
// free again. Once a write has failed, `error` stays set until fclose, so ferror, fflush and
// fclose can still report it later.
struct stream {
    int handle = -1;
    bool text = false;
    bool error = false;
};

// DOS gives a process 20 handles.
constexpr int stream_count = 20;
// Slots 0 to 2 are the standard handles, open from the start and in text mode; the other 17 take
// the default handle of -1 and are free.
stream streams[stream_count] = {{0, true, false}, {1, true, false}, {2, true, false}};

// A FILE here is just the address of a slot in `streams`, made by as_file and turned back by this
// cast. There is no check, so `f` must be a non-null pointer that came from as_file.
stream& of(std::FILE* f)
{
    return *reinterpret_cast<stream*>(f);
}

std::FILE* as_file(stream& s)
{
    return reinterpret_cast<std::FILE*>(&s);
}

// A DOS write that moves fewer bytes than asked, without an error, is how
// DOS says the disk is full.
bool write_all(stream& s, const char* data, std::size_t length)
{
    // With length 0 no DOS call is made. That matters because a DOS write of zero bytes cuts the
    // file off at its current position, and put_bytes does pass empty lines.
    while (length > 0) {
        // DOS takes a 16-bit count, so 100,000 bytes go out as 65,520 and then 34,480.
        const auto count = static_cast<std::uint16_t>(length < 0xFFF0 ? length : 0xFFF0);
        std::uint16_t put = 0;
        if (const int e = dos::write(s.handle, dos::linear_of(data), count, put); e != 0) {
            errno = e;
            s.error = true;
            return false;
        }
        if (put < count) {
            errno = ENOSPC;
            s.error = true;
            return false;
        }
        data += put;
        length -= put;
    }
    return true;
}

// On a text stream each "\n" is replaced by a separate write of "\r\n": "a\nb" becomes the three
// writes "a", "\r\n" and "b". Binary streams pass through unchanged.
bool put_bytes(stream& s, const char* data, std::size_t length)
{
    if (!s.text)
        return write_all(s, data, length);
    while (length > 0) {
        const void* nl = std::memchr(data, '\n', length);
        const std::size_t line = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data) : length;
        if (!write_all(s, data, line))
            return false;
        if (!nl)
            break;
        if (!write_all(s, "\r\n", 2))
            return false;
        // The extra 1 steps over the newline itself. For "ab\n", line is 2 and length drops from 3
        // to 0, which ends the loop.
        data += line + 1;
        length -= line + 1;
    }
    return true;
}

// Where formatted text goes: a buffer of `capacity` bytes, or a stream in
// pieces of the buffer's size.
struct sink {
    char* buffer;
    std::size_t capacity;
    stream* to = nullptr;
    std::size_t used = 0;
    // Counts each character produced, stored or not, as printf and snprintf must return the full
    // length.
    std::size_t total = 0;
    bool failed = false;
};

// After a failure further pieces are dropped, but `used` still goes back to 0 so that put has room
// to carry on to the end of the format.
void flush(sink& k)
{
    if (k.to && k.used > 0 && !k.failed)
        k.failed = !put_bytes(*k.to, k.buffer, k.used);
    k.used = 0;
}

// A stream sink is emptied when full, before the next character is stored. A buffer sink keeps one
// byte back for the terminator: with capacity 4, "hello" stores "hel" while total reaches 5. With
// capacity 0 nothing is stored.
void put(sink& k, char c)
{
    ++k.total;
    if (k.to) {
        if (k.used == k.capacity)
            flush(k);
        k.buffer[k.used++] = c;
    } else if (k.used + 1 < k.capacity) {
        k.buffer[k.used++] = c;
    }
}

void put_text(sink& k, const char* s)
{
    while (*s)
        put(k, *s++);
}

// Decimal digits without 64-bit division, which a 386 lacks and nothing here
// provides: the number as four 16-bit limbs, divided by ten in turn.
void put_decimal(sink& k, std::uint64_t v, bool negative)
{
    // The most significant limb comes first, so that each remainder carries down into the next
    // limb.
    std::uint16_t limbs[4] = {static_cast<std::uint16_t>(v >> 48), static_cast<std::uint16_t>(v >> 32),
                              static_cast<std::uint16_t>(v >> 16), static_cast<std::uint16_t>(v)};
    // The largest 64-bit value has exactly 20 digits.
    char digits[20];
    int n = 0;
    bool more;
    // The body runs at least once, so zero still gives one digit.
    do {
        std::uint32_t rest = 0;
        more = false;
        for (std::uint16_t& limb : limbs) {
            // The remainder is at most 9, so part is at most 655,359 and its tenth at most 65,535,
            // which fits the limb again. For 65,536 the third limb gives 0 with 1 left over, and
            // the last gives 65,536 / 10 = 6,553 with 6 left over, the final digit.
            const std::uint32_t part = (rest << 16) | limb;
            limb = static_cast<std::uint16_t>(part / 10);
            rest = part % 10;
            more = more || limb != 0;
        }
        digits[n++] = static_cast<char>('0' + rest);
    } while (more);
    if (negative)
        put(k, '-');
    // The digits were found from the last to the first, so they are put out backwards.
    while (n > 0)
        put(k, digits[--n]);
}

// The conversions the tool's messages use: %s %c %d %i %u, with l or ll,
// and %%.
void format(sink& k, const char* f, std::va_list args)
{
    for (; *f; ++f) {
        if (*f != '%') {
            put(k, *f);
            continue;
        }
        int longs = 0;
        while (*++f == 'l')
            ++longs;
        switch (*f) {
        case 's': {
            const char* s = va_arg(args, const char*);
            put_text(k, s ? s : "(null)");
            break;
        }
        case 'c':
            put(k, static_cast<char>(va_arg(args, int)));
            break;
        case 'd':
        case 'i': {
            // The type read must have the size the caller passed, or the arguments after it would
            // be read from the wrong place.
            const long long v = longs >= 2 ? va_arg(args, long long)
                              : longs == 1 ? va_arg(args, long)
                                           : va_arg(args, int);
            const bool negative = v < 0;
            // Negating in unsigned arithmetic gives the right magnitude even for the lowest long
            // long, whose signed negation would overflow.
            put_decimal(k, negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v),
                        negative);
            break;
        }
        case 'u': {
            const unsigned long long v = longs >= 2 ? va_arg(args, unsigned long long)
                                       : longs == 1 ? va_arg(args, unsigned long)
                                                    : va_arg(args, unsigned);
            put_decimal(k, v, false);
            break;
        }
        case '%':
            put(k, '%');
            break;
        default:  // not one of ours: shown as written
            put(k, '%');
            // The text ended right after the percent sign; going on would let the loop's ++f step
            // past the terminator.
            if (*f == '\0')
                return;
            put(k, *f);
        }
    }
}

// Collects the text in pieces of 128 bytes, so that DOS is not called for each character. The last
// flush sends what remains and must come before `failed` is read. The count returned leaves out
// the "\r" added on text streams.
int print_to(stream& s, const char* f, std::va_list args)
{
    char piece[128];
    sink k{piece, sizeof piece, &s};
    format(k, f, args);
    flush(k);
    return k.failed ? -1 : static_cast<int>(k.total);
}

}  // namespace

extern "C" {

std::FILE* stdin = as_file(streams[0]);
std::FILE* stdout = as_file(streams[1]);
std::FILE* stderr = as_file(streams[2]);

// The mode is ignored and the stream is binary. When no slot is free the handle stays open and
// remains the caller's to close, as fopen does below.
std::FILE* fdopen(int handle, const char*)
{
    for (stream& s : streams) {
        if (s.handle < 0) {
            s = stream{handle, false, false};
            return as_file(s);
        }
    }
    errno = EMFILE;
    return nullptr;
}

std::FILE* fopen(const char* name, const char* mode)
{
    int handle = -1;
    // Stays in place when the mode starts with neither 'r' nor 'w', so such a call fails without
    // reaching DOS.
    int e = EINVAL;
    if (mode[0] == 'r')
        e = dos::open(name, dos::access::read, handle);
    else if (mode[0] == 'w')
        e = dos::create(name, handle);
    if (e != 0) {
        errno = e;
        return nullptr;
    }
    std::FILE* f = fdopen(handle, mode);
    if (!f)
        dos::close(handle);
    return f;
}

// The slot is freed even if the close fails, so `f` must not be used afterwards. `error` is read
// before the reset wipes it, and an earlier write error gives EOF even when the close succeeds.
int fclose(std::FILE* f)
{
    stream& s = of(f);
    const int e = dos::close(s.handle);
    const bool failed = s.error;
    s = stream{};
    if (e != 0) {
        errno = e;
        return EOF;
    }
    return failed ? EOF : 0;
}

int fileno(std::FILE* f)
{
    return of(f).handle;
}

int ferror(std::FILE* f)
{
    return of(f).error ? 1 : 0;
}

int fflush(std::FILE* f)
{
    return f && of(f).error ? EOF : 0;
}

// The result is all or nothing: after a failure it is 0, although some of the bytes may have been
// written.
std::size_t fwrite(const void* data, std::size_t size, std::size_t count, std::FILE* f)
{
    if (size == 0 || count == 0)
        return 0;
    return put_bytes(of(f), static_cast<const char*>(data), size * count) ? count : 0;
}

int fputs(const char* s, std::FILE* f)
{
    return put_bytes(of(f), s, std::strlen(s)) ? 0 : EOF;
}

int fputc(int c, std::FILE* f)
{
    const char ch = static_cast<char>(c);
    // Going through unsigned char keeps the byte 0xFF, returned as 255, apart from EOF.
    return put_bytes(of(f), &ch, 1) ? static_cast<unsigned char>(ch) : EOF;
}

int putchar(int c)
{
    return fputc(c, stdout);
}

int puts(const char* s)
{
    return fputs(s, stdout) == 0 && fputc('\n', stdout) != EOF ? 0 : EOF;
}

int vfprintf(std::FILE* f, const char* format_text, std::va_list args)
{
    return print_to(of(f), format_text, args);
}

int fprintf(std::FILE* f, const char* format_text, ...)
{
    std::va_list args;
    va_start(args, format_text);
    const int n = print_to(of(f), format_text, args);
    va_end(args);
    return n;
}

int printf(const char* format_text, ...)
{
    std::va_list args;
    va_start(args, format_text);
    const int n = print_to(of(stdout), format_text, args);
    va_end(args);
    return n;
}

// Returns the length the whole text would have, so a result of `capacity` or more means it was
// cut. With capacity 0 the buffer is not touched, not even for the terminator.
int vsnprintf(char* buffer, std::size_t capacity, const char* format_text, std::va_list args)
{
    sink k{buffer, capacity};
    format(k, format_text, args);
    if (capacity > 0)
        buffer[k.used] = '\0';
    return static_cast<int>(k.total);
}

int snprintf(char* buffer, std::size_t capacity, const char* format_text, ...)
{
    std::va_list args;
    va_start(args, format_text);
    const int n = vsnprintf(buffer, capacity, format_text, args);
    va_end(args);
    return n;
}

}  // extern "C"
