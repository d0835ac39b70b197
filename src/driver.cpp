#include "driver.hpp"

#include "covox/covox_reader.hpp"
#include "host/host.hpp"
#include "iff/svx_writer.hpp"

#include <cerrno>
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

void report_read_failure(const char* prog, const char* name, const covox_read& r,
                         std::size_t header_length)
{
    switch (r.failure) {
    case covox_failure::none:
        break;
    case covox_failure::no_length:
        if (r.error == host::not_a_regular_file)
            std::fprintf(stderr, "%s: %s: not a regular file\n", prog, name);
        else
            std::fprintf(stderr, "%s: %s: cannot take its length: %s\n", prog, name,
                         std::strerror(r.error));
        break;
    case covox_failure::shorter_than_header:
        std::fprintf(stderr, "%s: %s: file of %llu bytes is shorter than its %llu-byte header\n",
                     prog, name, ull(r.file_length), ull(header_length));
        break;
    case covox_failure::too_many_samples:
        std::fprintf(stderr,
                     "%s: %s: too large: %llu samples, and an 8SVX file holds at most %llu\n",
                     prog, name, ull(r.file_length - header_length), ull(max_sample_count));
        break;
    case covox_failure::no_buffer:
        std::fprintf(stderr, "%s: %s: cannot obtain %llu bytes of memory for the samples\n",
                     prog, name, ull(r.file_length - header_length));
        break;
    case covox_failure::seek_failed:
        std::fprintf(stderr, "%s: %s: cannot seek past the header: %s\n", prog, name,
                     std::strerror(r.error));
        break;
    case covox_failure::read_failed:
        std::fprintf(stderr, "%s: %s: read error: %s\n", prog, name, std::strerror(r.error));
        break;
    case covox_failure::read_short:
        std::fprintf(stderr, "%s: %s: file ended early: read %llu of %llu sample bytes\n", prog,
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
    std::fprintf(stderr, "%s: covox_file samples_per_second\n", prog);
    return 1;
}

// A message made ahead of time, from a format with the program name and a
// file name in it.
std::string message_line(const char* format, const char* prog, const std::string& name)
{
    const int n = std::snprintf(nullptr, 0, format, prog, name.c_str());
    std::string line(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    std::snprintf(line.data(), line.size() + 1, format, prog, name.c_str());
    return line;
}

// Writes the 8SVX file, or reports why not and leaves nothing incomplete
// behind: a failed or interrupted run removes the regular file it was writing,
// and an input converted in place stays as it was.
int write_output(const char* prog, const std::string& iff_name, const char* covox_file,
                 const host::file_identity& input, const sample_data& data,
                 int samples_per_second)
{
    const host::output_plan plan = host::plan_output(iff_name, covox_file, input);
    std::string written_name = plan.target;

    // Prepared now: a signal handler cannot build them.
    const std::string not_opened =
        message_line("%s: %s: interrupted before anything was written\n", prog, iff_name);
    const std::string kept = message_line("%s: %s: interrupted; the file is as it was\n", prog, iff_name);
    const std::string removed =
        message_line("%s: %s: interrupted; the incomplete output was removed\n", prog, iff_name);
    const std::string incomplete =
        message_line("%s: %s: interrupted; the output is incomplete\n", prog, iff_name);

    host::guard_output_opening();
    file_handle output(plan.via_temporary
                           ? host::create_temporary_beside(plan.target, input, written_name)
                           : std::fopen(plan.target.c_str(), "wb"));
    const host::file_identity identity = output ? host::identify(output.get()) : host::file_identity{};
    const std::string& on_interrupt = !output             ? not_opened
                                      : plan.via_temporary ? kept
                                      : identity.regular   ? removed
                                                           : incomplete;
    host::guard_output_opened(output ? written_name.c_str() : nullptr, identity,
                              on_interrupt.c_str());
    if (!output) {
        host::guard_output_done();
        std::fprintf(stderr, "%s: unable to open output file %s\n", prog, iff_name.c_str());
        return 1;
    }

    // Written in place, or to a temporary that stands in for the input.
    const char* failed = plan.via_temporary ? "%s: %s: write error: %s; the file is as it was\n"
                                            : "%s: %s: write error: %s\n";
    int error = write_svx_file(output.get(), data, samples_per_second);
    // The close is where a buffered or deferred write error comes out; the
    // run has succeeded only once it too has.
    errno = 0;
    if (std::fclose(output.release()) != 0 && error == 0) {
        error = errno != 0 ? errno : EIO;
        failed = plan.via_temporary ? "%s: %s: close error: %s; the file is as it was\n"
                                    : "%s: %s: close error: %s\n";
    }
    if (error == 0 && host::interrupted())
        error = EINTR;
    if (error == 0 && plan.via_temporary) {
        error = host::replace_file(written_name, plan.target);
        failed = "%s: %s: cannot replace it: %s; the file is as it was\n";
    }
    host::guard_output_done();
    if (error == 0)
        return 0;

    host::remove_incomplete_output(written_name.c_str(), identity);
    if (error == EINTR && host::interrupted())
        std::fputs(on_interrupt.c_str(), stderr);
    else
        std::fprintf(stderr, failed, prog, iff_name.c_str(), std::strerror(error));
    return 1;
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
    host::ignore_file_size_signal();
    if (argc < 3)
        return usage(prog);
    const char* const covox_file = argv[1];

    file_handle input(std::fopen(covox_file, "rb"));
    if (!input) {
        std::fprintf(stderr, "%s: unable to input open file %s\n", prog, covox_file);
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
    const std::string iff_name = make_iff_name(covox_file);
    const host::file_identity input_identity = host::identify(input.get());
    input.reset();

    if (write_output(prog, iff_name, covox_file, input_identity, read.data, *samples_per_second) != 0)
        return 1;

    std::printf("%s created\n", iff_name.c_str());
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "%s: standard output: %s\n", prog, std::strerror(errno));
        return 1;
    }
    return 0;
}
