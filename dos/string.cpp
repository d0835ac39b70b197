// Memory and string functions, errno and strerror. Each message is the one
// the GNU C library gives for the same errno value, so that a line reads the
// same on DOS as on Linux.
//
// <cstring> is not included: its C++ overloads of memchr would stand in the
// way of the one C function.
#include <cerrno>
#include <cstddef>
#include <cstdio>

namespace {

// A single value for the whole program, zero until something sets it.
int error_number;

struct error_text {
    int number;
    const char* text;
};

constexpr error_text texts[] = {
    {EPERM, "Operation not permitted"},
    {ENOENT, "No such file or directory"},
    {EINTR, "Interrupted system call"},
    {EIO, "Input/output error"},
    {EBADF, "Bad file descriptor"},
    {ENOMEM, "Cannot allocate memory"},
    {EACCES, "Permission denied"},
    {EBUSY, "Device or resource busy"},
    {EEXIST, "File exists"},
    {EXDEV, "Invalid cross-device link"},
    {ENODEV, "No such device"},
    {EISDIR, "Is a directory"},
    {EINVAL, "Invalid argument"},
    {EMFILE, "Too many open files"},
    {EFBIG, "File too large"},
    {ENOSPC, "No space left on device"},
    {EROFS, "Read-only file system"},
    {ENAMETOOLONG, "File name too long"},
    {EOVERFLOW, "Value too large for defined data type"},
    {ENOMEDIUM, "No medium found"},
};

}  // namespace

extern "C" {

// The C library's errno macro expands to a call of this function, so an assignment to errno, as in
// dos/stdio.cpp, lands in error_number.
int* __errno_location() noexcept
{
    return &error_number;
}

// Known messages are the table's own constants with const cast away, so callers must not write to
// the result.
char* strerror(int number) noexcept
{
    for (const error_text& t : texts) {
        if (t.number == number)
            return const_cast<char*>(t.text);
    }
    // Static because the pointer outlives the call; the next unknown number overwrites the text.
    // The longest, for -2147483648, takes 14 + 11 characters and a terminator, 26 bytes in all.
    static char unknown[32];
    std::snprintf(unknown, sizeof unknown, "Unknown error %d", number);
    return unknown;
}

std::size_t strlen(const char* s) noexcept
{
    const char* p = s;
    while (*p)
        ++p;
    return static_cast<std::size_t>(p - s);
}

// Copies upwards from the first byte, so the regions must not overlap; memmove handles those that
// do.
void* memcpy(void* to, const void* from, std::size_t n) noexcept
{
    auto* d = static_cast<unsigned char*>(to);
    const auto* s = static_cast<const unsigned char*>(from);
    while (n--)
        *d++ = *s++;
    return to;
}

void* memmove(void* to, const void* from, std::size_t n) noexcept
{
    auto* d = static_cast<unsigned char*>(to);
    const auto* s = static_cast<const unsigned char*>(from);
    // The direction keeps source bytes from being overwritten before they are read. Moving "abc"
    // up by one must start with 'c'; starting with 'a' would leave "aaaa".
    if (d < s) {
        while (n--)
            *d++ = *s++;
    } else {
        // The test uses the old n and the body the reduced one, so n = 3 copies indexes 2, 1 and
        // 0.
        while (n--)
            d[n] = s[n];
    }
    return to;
}

void* memset(void* to, int c, std::size_t n) noexcept
{
    auto* d = static_cast<unsigned char*>(to);
    while (n--)
        *d++ = static_cast<unsigned char>(c);
    return to;
}

// Bytes compare as unsigned, so 0x80 ranks above 0x7F.
int memcmp(const void* a, const void* b, std::size_t n) noexcept
{
    const auto* p = static_cast<const unsigned char*>(a);
    const auto* q = static_cast<const unsigned char*>(b);
    for (; n > 0; --n, ++p, ++q) {
        if (*p != *q)
            return *p < *q ? -1 : 1;
    }
    return 0;
}

void* memchr(const void* s, int c, std::size_t n) noexcept
{
    const auto* p = static_cast<const unsigned char*>(s);
    for (; n > 0; --n, ++p) {
        if (*p == static_cast<unsigned char>(c))
            return const_cast<unsigned char*>(p);
    }
    return nullptr;
}

char* strchr(const char* s, int c) noexcept
{
    for (;; ++s) {
        // Tested before the end of the string, so a search for '\0' finds the terminator instead
        // of returning null.
        if (*s == static_cast<char>(c))
            return const_cast<char*>(s);
        if (*s == '\0')
            return nullptr;
    }
}

}  // extern "C"
