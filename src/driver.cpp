#include "driver.hpp"

#include "covox/covox_reader.hpp"
#include "host/host.hpp"
#include "iff/svx_writer.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct file_closer {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

const char* program_name(int argc, char* argv[])
{
    if (argc < 1 || argv[0] == nullptr || argv[0][0] == '\0')
        return "covox2svx";
    return argv[0];
}

unsigned long long ull(std::uint64_t v)
{
    return static_cast<unsigned long long>(v);
}

[[gnu::format(printf, 1, 0)]] std::string vformat_line(const char* format, std::va_list args)
{
    std::va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    std::string line(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    std::vsnprintf(line.data(), line.size() + 1, format, again);
    va_end(again);
    return line;
}

// A line of text made now, from a format with the program name and file
// names in it.
[[gnu::format(printf, 1, 2)]] std::string format_line(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::string line = vformat_line(format, args);
    va_end(args);
    return line;
}

// The length of the well-formed UTF-8 sequence at the start of `text`, or
// 0 where none starts there.
std::size_t utf8_length(std::string_view text)
{
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = at(0);
    // The second byte's range is the lead's own: no overlong form, no
    // surrogate, nothing past U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3, low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4, low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
    if (length == 0 || text.size() < length || at(1) < low || at(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (at(i) < 0x80 || at(i) > 0xBF)
            return 0;
    return length;
}

// A line as it is shown: a control character (a name may hold a line end)
// as a C escape, so that every line of the run is one line and no name
// speaks to the terminal. Where names are shown as UTF-8, the C1 controls
// are escaped too, byte by byte, and so is a byte of their range that is
// no part of a UTF-8 character (an 8-bit terminal takes 0x9B for CSI); any
// other character, and any other byte, is shown as it is.
std::string one_line(std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size());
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
        if constexpr (host::names_in_utf8) {
            if (byte >= 0x80) {
                const std::size_t length = utf8_length(text.substr(i));
                const unsigned char next = length == 2 ? static_cast<unsigned char>(text[i + 1]) : 0;
                if (length == 0 && byte < 0xA0) {
                    escape(byte);
                    ++i;
                } else if (length == 0) {
                    shown += text[i];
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

// The line the host writes should the run wait for another program to let
// go of `name`, made now.
std::string waiting_for(const char* prog, const char* name)
{
    return one_line(format_line("%s: %s: waiting for another program to let go of it", prog, name));
}

// A signal before anything was written: the output, named.
std::string interrupted_before_writing(const char* prog, const std::string& iff_name)
{
    return format_line("%s: %s: interrupted before anything was written", prog, iff_name.c_str());
}

// Writes one line of the run's to standard output or error: 0 or an errno
// value. The host writes it, because only the host knows how a console
// wants the bytes of a name.
int emit(std::FILE* stream, std::string_view line)
{
    return host::write_line(stream, one_line(line));
}

[[gnu::format(printf, 2, 3)]] int say(std::FILE* stream, const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    const std::string line = vformat_line(format, args);
    va_end(args);
    return emit(stream, line);
}

void report_read_failure(const char* prog, const char* name, const covox_read& r,
                         std::size_t header_length)
{
    switch (r.failure) {
    case covox_failure::none:
        break;
    case covox_failure::no_length:
        if (r.error == host::not_a_regular_file)
            say(stderr, "%s: %s: not a regular file", prog, name);
        else
            say(stderr, "%s: %s: cannot take its length: %s", prog, name,
                std::strerror(r.error));
        break;
    case covox_failure::shorter_than_header:
        say(stderr, "%s: %s: file of %llu bytes is shorter than its %llu-byte header",
            prog, name, ull(r.file_length), ull(header_length));
        break;
    case covox_failure::too_many_samples:
        say(stderr, "%s: %s: too large: %llu samples, and an 8SVX file holds at most %llu",
            prog, name, ull(r.file_length - header_length), ull(max_sample_count));
        break;
    case covox_failure::no_buffer:
        say(stderr, "%s: %s: cannot obtain %llu bytes of memory for the samples",
            prog, name, ull(r.file_length - header_length));
        break;
    case covox_failure::seek_failed:
        say(stderr, "%s: %s: cannot seek past the header: %s", prog, name,
            std::strerror(r.error));
        break;
    case covox_failure::read_failed:
        say(stderr, "%s: %s: read error: %s", prog, name, std::strerror(r.error));
        break;
    case covox_failure::read_short:
        say(stderr, "%s: %s: file ended early: read %llu of %llu sample bytes", prog,
            name, ull(r.delivered), ull(r.file_length - header_length));
        break;
    }
}

// The C locale's white space, which "%d" skips.
bool is_c_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int usage(const char* prog)
{
    say(stderr, "%s: covox_file samples_per_second", prog);
    return 1;
}

std::string interruption(const char* prog, const char* name)
{
    return format_line("%s: %s: interrupted", prog, name);
}

// What went wrong once the output was open.
std::string failure_text(const char* prog, const char* name, const host::output_file& out,
                         int error)
{
    if (error == EINTR && host::interrupted())
        return interruption(prog, name);
    const char* reason = std::strerror(error);
    switch (out.step) {
    case host::output_step::open:
        break;  // an open that fails leaves nothing to tell of
    case host::output_step::keep_mode:
        return format_line("%s: %s: cannot keep its permissions: %s", prog, name, reason);
    case host::output_step::reserve:
        return format_line("%s: %s: cannot make room for the whole conversion: %s", prog, name, reason);
    case host::output_step::write:
        return format_line("%s: %s: write error: %s", prog, name, reason);
    case host::output_step::close:
        return format_line("%s: %s: close error: %s", prog, name, reason);
    case host::output_step::flush:
        return format_line("%s: %s: cannot flush it to the disk: %s", prog, name, reason);
    case host::output_step::rename:
        return format_line("%s: %s: cannot put the finished file in its place: %s", prog, name,
                           reason);
    case host::output_step::remove_old:
        // Where the old file may still be there, under the name it was
        // renamed to, the line names it.
        if (!out.left.name.empty())
            return format_line("%s: %s: the file it replaced could not be removed, and may be left as "
                               "%s: %s",
                               prog, name, out.left.name.c_str(), reason);
        return format_line("%s: %s: the file it replaced could not be removed cleanly: %s", prog, name,
                           reason);
    case host::output_step::remove_temporary:
        return format_line("%s: %s: its temporary could not be removed: %s", prog, name, reason);
    case host::output_step::superseded:
        return format_line("%s: %s: another program moved, removed or replaced the file while the "
                           "conversion was written to it, and the name no longer leads to it",
                           prog, name);
    }
    return format_line("%s: %s: %s", prog, name, reason);
}

// What is written where it is (a device, a FIFO, a file that was there
// before the run) is never removed.
constexpr const char* special_output_left = "; the output is incomplete";

// What the failed run left on disk, as the host found it, so that the line
// never claims more.
std::string what_is_left(const host::output_file& out)
{
    const host::left_on_disk& left = out.left;
    const char* const name = left.name.empty() ? out.written.c_str() : left.name.c_str();
    // A rename that failed had the whole conversion to put in place; a
    // close, all of it written, but perhaps not all on the disk.
    const char* const what = out.step == host::output_step::rename  ? "finished"
                             : out.step == host::output_step::close ? "written"
                                                                    : "incomplete";
    switch (left.state) {
    case host::left_state::as_it_was:
        return "; the file is as it was";
    case host::left_state::temporary_stays:
        return format_line("; the file is as it was, but its temporary %s could not be removed: %s", name,
                           std::strerror(left.error));
    case host::left_state::made_and_stays:
        return format_line("; nothing was written, but %s, which it made, stays", name);
    case host::left_state::incomplete:
        return special_output_left;
    case host::left_state::removed:
        return format_line("; the %s output was removed", what);
    case host::left_state::removed_name_taken:
        return "; the finished output was removed, and the file now under that name is another's";
    case host::left_state::stays:
        return format_line("; the %s output %s could not be removed: %s", what, name,
                           std::strerror(left.error));
    case host::left_state::apart:
        return format_line("; the file it replaces is left as %s, and the conversion as %s", name,
                           out.written.c_str());
    case host::left_state::unsure:
        if (left.name.empty())
            return format_line("; whether the conversion took its name cannot be told: it is under it or left "
                               "as %s",
                               out.written.c_str());
        return format_line("; which file has the name cannot be told: the conversion is under it or left as %s, "
                           "and the file it replaces under it or left as %s",
                           out.written.c_str(), name);
    case host::left_state::conversion_stands:
        // The temporary's name left beside it (the old file aside, on DOS,
        // is told by its step's own words).
        if (!left.name.empty() && out.step != host::output_step::remove_old)
            return format_line("; the conversion stands under its name all the same, and as %s too", name);
        return "; the conversion stands under its name all the same";
    case host::left_state::told:
    case host::left_state::refused_for:
    case host::left_state::name_too_long:
    case host::left_state::directory_too_long:
    case host::left_state::directory_full:
    case host::left_state::in_use:
    case host::left_state::made_empty_stays:
        break;
    }
    return "";
}

// Why the output could not be opened, where the host says more than that:
// null where it does not.
const char* refusal(const host::left_on_disk& left)
{
    switch (left.state) {
    case host::left_state::refused_for:
        return std::strerror(left.error);
    case host::left_state::name_too_long:
        return "its full name would be longer than DOS allows";
    case host::left_state::directory_too_long:
        return "its directory's name is too long for a temporary file beside it";
    case host::left_state::directory_full:
        return "its directory has no room for another file";
    case host::left_state::in_use:
        return "another program has it open, and lets nobody replace it";
    case host::left_state::made_empty_stays:
        return "it was made, empty, and cannot be removed";
    default:
        return nullptr;
    }
}

// Whether an open failed for a fault of the disk or drive rather than for
// the name or a permission, which the line alone would leave the user to
// guess at: such a line gives the reason.
bool disk_fault(int error)
{
#ifdef ENOMEDIUM
    if (error == ENOMEDIUM)
        return true;
#endif
    return (error == EIO && host::io_error_means_the_disk) || error == ENODEV;
}

// Writes the 8SVX file and says so, or reports why not. Whatever fails,
// and whatever signal comes, every file is left as it was before the run,
// but for a device or FIFO, which is written where it is.
int write_and_report(const char* prog, const std::string& iff_name, const char* covox_file,
                     const host::file_identity& input, const sample_data& data,
                     int samples_per_second, const std::string& interrupted_before_writing)
{
    const char* const name = iff_name.c_str();
    host::output_file out;
    int error = host::open_output(out, iff_name, covox_file, input,
                                  svx_header_size + std::uint64_t{data.sample_count});
    if (error != 0 && out.stream == nullptr) {
        if (error == EINTR && host::interrupted())
            emit(stderr, interrupted_before_writing);
        else if (const char* const why = refusal(out.left); why != nullptr)
            say(stderr, "%s: unable to open output file %s: %s", prog, name, why);
        else if (disk_fault(error))
            say(stderr, "%s: unable to open output file %s: %s", prog, name, std::strerror(error));
        else
            say(stderr, "%s: unable to open output file %s", prog, name);
        return 1;
    }
    if (error == 0) {
        out.step = host::output_step::write;
        error = write_svx_file(out.stream, data, samples_per_second);
    }
    // The close is where a buffered or deferred write error comes out; the
    // run has succeeded only once it, and the rename, have too.
    if (error == 0)
        error = host::commit_output(out);
    if (error != 0) {
        if (out.left.state != host::left_state::conversion_stands)
            host::discard_output(out);
        emit(stderr, failure_text(prog, name, out, error) + what_is_left(out));
        return 1;
    }
    // The conversion stands whatever happens to its line: should standard
    // output take none, standard error says both.
    if (const int error = say(stdout, "%s created", name); error != 0) {
        say(stderr, "%s: %s created, but standard output: %s", prog, name, std::strerror(error));
        return 1;
    }
    return 0;
}

int write_output(const char* prog, const std::string& iff_name, const char* covox_file,
                 const host::file_identity& input, const sample_data& data,
                 int samples_per_second)
{
    // Made now: the signal handler writes them itself while a device or FIFO
    // is the output, and it cannot build them.
    const std::string before_writing = interrupted_before_writing(prog, iff_name);
    const std::string before_writing_line = one_line(before_writing) + "\n";
    const std::string while_writing =
        one_line(interruption(prog, iff_name.c_str()) + special_output_left) + "\n";
    if constexpr (host::waits_for_locks) {
        // The guard armed below tells of a signal while the run waits.
        static std::string output_waiting;
        output_waiting = waiting_for(prog, iff_name.c_str());
        host::lock_wait = {output_waiting.c_str(), nullptr};
    }
    host::arm_interrupt(before_writing_line.c_str(), while_writing.c_str());
    const int status = write_and_report(prog, iff_name, covox_file, input, data, samples_per_second,
                                        before_writing);
    host::disarm_interrupt();
    return status;
}

}  // namespace

std::optional<int> parse_rate(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && is_c_space(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Unsigned arithmetic wraps modulo 2^32, a multiple of 65,536.
    std::uint32_t value = 0;
    std::size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits)
        value = value * 10u + static_cast<std::uint32_t>(text[i] - '0');
    if (digits == 0)
        return std::nullopt;
    if (negative)
        value = 0u - value;
    return static_cast<int>(value);
}

int covox2svx_main(int argc, char* argv[])
{
    const char* const prog = program_name(argc, argv);
    if (const int error = host::prepare_process(); error != 0) {
        say(stderr, "%s: a standard stream is closed and cannot be opened on the null device: %s",
            prog, std::strerror(error));
        return 1;
    }
    if (argc < 3)
        return usage(prog);
    const char* const covox_file = argv[1];
    if (host::stream_colon(covox_file) != std::string_view::npos) {
        say(stderr, "%s: %s: a ':' other than a drive's names a stream of a file, which is not converted",
            prog, covox_file);
        return 1;
    }

    // The output's name is the input's, changed: known now, for the line
    // of a signal that ends a wait for the input.
    const std::string iff_name = make_iff_name(covox_file);
    if constexpr (host::waits_for_locks) {
        // Kept until the run ends (a host that does not wait has none).
        static std::string input_waiting, input_interrupted;
        input_waiting = waiting_for(prog, covox_file);
        input_interrupted = one_line(interrupted_before_writing(prog, iff_name)) + "\n";
        host::lock_wait = {input_waiting.c_str(), input_interrupted.c_str()};
    }
    errno = 0;
    file_handle input(host::open_input(covox_file));
    if (!input) {
        if (const int error = errno; disk_fault(error))
            say(stderr, "%s: unable to input open file %s: %s", prog, covox_file, std::strerror(error));
        else
            say(stderr, "%s: unable to input open file %s", prog, covox_file);
        return 1;
    }
    const std::optional<int> samples_per_second = parse_rate(argv[2]);
    if (!samples_per_second)
        return usage(prog);

    const std::size_t header_length = covox_header_length(covox_file);
    const covox_read read = read_covox_samples(input.get(), header_length);
    if (read.failure != covox_failure::none) {
        report_read_failure(prog, covox_file, read, header_length);
        return 1;
    }
    const host::file_identity input_identity = host::identify(input.get());
    input.reset();

    return write_output(prog, iff_name, covox_file, input_identity, read.data, *samples_per_second);
}
