#include "driver.hpp"

#include "covox/covox_reader.hpp"
#include "failure_words.hpp"
#include "host/host.hpp"
#include "iff/svx_writer.hpp"
#include "lines.hpp"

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

// Whether an open failed for a fault of the disk or drive rather than for
// the name or a permission, which the line alone would leave the user to
// guess at: such a line gives the reason.
bool disk_fault(int error)
{
#ifdef ENOMEDIUM
    if (error == ENOMEDIUM)
        return true;
#endif
    return (error == EIO && host::traits.io_error_means_the_disk) || error == ENODEV;
}

// Writes the 8SVX file and says so, or reports why not, with what the host
// found the failure left (the file as it was, the output removed or not,
// what is written where it is incomplete, the conversion standing all the
// same).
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
    // The guard armed below tells of a signal while the output is opened.
    if constexpr (host::traits.waits_for_locks)
        host::opening = {prog, iff_name.c_str(), nullptr};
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
    if (const char* const why = host::prepare_process(); why != nullptr) {
        say(stderr, "%s: %s", prog, why);
        return 1;
    }
    if (argc < 3)
        return usage(prog);
    const char* const covox_file = argv[1];
    if (const char* const why = host::input_refusal(covox_file); why != nullptr) {
        say(stderr, "%s: %s: %s", prog, covox_file, why);
        return 1;
    }

    // The output's name is the input's, changed: known now, for the line
    // of a signal that ends a wait for the input.
    const std::string iff_name = make_iff_name(covox_file);
    std::string input_interrupted;
    // Emptied however the run ends, before the strings it points to go.
    struct opening_emptied {
        ~opening_emptied()
        {
            if constexpr (host::traits.waits_for_locks)
                host::opening = {};
        }
    } const opening_emptied;
    if constexpr (host::traits.waits_for_locks) {
        input_interrupted = one_line(interrupted_before_writing(prog, iff_name)) + "\n";
        host::opening = {prog, covox_file, input_interrupted.c_str()};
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
