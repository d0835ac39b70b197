// What the files that work on C streams share: those of streams/, and
// DOS's lines.
#pragma once

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

namespace host {

// Some C libraries leave errno alone when a stream fails; a message that says
// "Success" would be a lie.
inline int stream_error(int saved)
{
    return saved != 0 ? saved : EIO;
}

// Writes `line` and a line end to `stream` and flushes it: 0 or an errno
// value. One write: standard error is unbuffered, and a line in two writes
// could be split by another program's output.
inline int put_line(std::FILE* stream, std::string_view line)
{
    std::string text(line);
    text += '\n';
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::fflush(stream) != 0)
        return stream_error(errno);
    return 0;
}

}  // namespace host
