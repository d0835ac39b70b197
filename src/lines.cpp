// The lines of a run as they are made and shown.
#include "lines.hpp"

#include "host/host.hpp"

#include <cstdio>

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`, or
// 0 where none starts there.
std::size_t utf8_length(std::string_view text)
{
    // `text` must not be empty, as the lead byte is read before any size check. The cast keeps
    // bytes from 0x80 up from comparing as negative where char is signed.
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = at(0);
    // The second byte's range is the lead's own: no overlong form, no
    // surrogate, nothing past U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    // Leads 0x80 to 0xC1 and 0xF5 up match no case and leave the length 0. E0 80 80 fails later,
    // since E0 asks for a second byte of at least A0.
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3, low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4, low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
    // The size is tested before at(1), so a sequence cut off by the end of the text is refused,
    // not read past.
    if (length == 0 || text.size() < length || at(1) < low || at(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (at(i) < 0x80 || at(i) > 0xBF)
            return 0;
    return length;
}

}  // namespace

std::string vformat_line(const char* format, std::va_list args)
{
    std::va_list again;
    // The measuring pass uses up `args`, so the copy for the writing pass is taken first.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    // A format that fails (negative n) gives an empty line.
    std::string line(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    // The extra 1 is for the terminating null, which lands on the string's own.
    std::vsnprintf(line.data(), line.size() + 1, format, again);
    va_end(again);
    return line;
}

std::string format_line(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::string line = vformat_line(format, args);
    va_end(args);
    return line;
}

std::string one_line(std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size());
    // ESC (0x1B) becomes \x1b. A backslash already in the text is not doubled, so the result
    // cannot be turned back with certainty.
    const auto escape = [&](unsigned char byte) {
        shown += '\\';
        if (byte == '\n' || byte == '\r' || byte == '\t') {
            shown += byte == '\n' ? 'n' : byte == '\r' ? 'r' : 't';
            return;
        }
        shown += 'x';
        shown += hex[byte >> 4];
        shown += hex[byte & 0xF];
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) {
            escape(byte);
            ++i;
            continue;
        }
        if constexpr (host::traits.names_in_utf8) {
            if (byte >= 0x80) {
                const std::size_t length = utf8_length(text.substr(i));
                // U+0080 to U+009F are encoded as C2 80 to C2 9F, so only a two-byte sequence
                // needs its second byte looked at.
                const unsigned char next = length == 2 ? static_cast<unsigned char>(text[i + 1]) : 0;
                if (length == 0 && byte < 0xA0) {
                    escape(byte);
                    ++i;
                } else if (length == 0) {
                    shown += text[i];
                    // Only one byte is passed, so the next is judged afresh: in E2 1B the E2 is
                    // kept and the 1B still escaped.
                    ++i;
                } else if (byte == 0xC2 && next < 0xA0) {
                    escape(byte);
                    escape(next);
                    i += 2;
                } else {
                    shown.append(text.substr(i, length));
                    i += length;
                }
                continue;
            }
        }
        shown += text[i];
        ++i;
    }
    return shown;
}

