// Runs that fail: inputs that cannot be read, outputs that cannot be
// opened or written, limits on memory and file sizes, cleanups that fail
// in turn. Each says so in one line and claims no success, and what it
// leaves is what the line says.
#include "e2e.hpp"

#if !defined(_WIN32)
#include "host/posix/temporary_name.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>

namespace {

TEST_F(e2e, output_that_cannot_be_opened_is_reported)
{
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, sample_pattern(10)));
    fs::create_directory(dir.path / "BELL.iff");
    const run_result r = run({"BELL.V8", "8000"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "covox2svx: unable to open output file BELL.iff" + line_end);
}

TEST_F(e2e, unreadable_inputs_are_refused_without_creating_an_output)
{
    // Shorter than the 128-byte header of a .VMF name.
    write_file(dir.path / "SHORT.VMF", bytes(100, 0x80));
    // Opens for reading, but holds no samples to read.
    fs::create_directory(dir.path / "SND.raw");
    // N + 40 does not fit the FORM size's 32 bits; sparse, so it costs nothing.
    {
        std::ofstream big(dir.path / "BIG.raw", std::ios::binary);
    }
    fs::resize_file(dir.path / "BIG.raw", 5ull << 30);

    const std::pair<std::string, std::string> cases[] = {
        {"SHORT.VMF", "covox2svx: SHORT.VMF: "},
        {"SND.raw", special_input_message("SND.raw")},
        {"BIG.raw", "covox2svx: BIG.raw: "},
    };
    for (const auto& [name, message] : cases) {
        SCOPED_TRACE(name);
        const auto before = entries(dir.path);
        const auto start = std::chrono::steady_clock::now();
        const run_result r = run({name, "8000"});
        expect_failure_line(r, message);
        EXPECT_EQ(entries(dir.path), before);
        // Refused before any reading, not after 5 GiB of it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

#if !defined(_WIN32)

TEST_F(e2e, memory_that_cannot_be_had_is_reported_without_creating_an_output)
{
#if COVOX2SVX_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
#endif
    {
        std::ofstream big(dir.path / "BIG.V8", std::ios::binary);
    }
    fs::resize_file(dir.path / "BIG.V8", (512u << 20) + 16);
    run_options limited;
    limited.memory_limit = 256u << 20;
    const run_result r = run({"BIG.V8", "8000"}, limited);
    expect_failure_line(r, "covox2svx: BIG.V8: ");
    EXPECT_FALSE(fs::exists(dir.path / "BIG.iff"));
}

TEST_F(e2e, a_block_fits_an_address_space_limit_that_leaves_no_room_to_align_it)
{
#if COVOX2SVX_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
#endif
    SKIP_UNLESS_POSIX();
    if (tool_emulated())
        GTEST_SKIP() << "the emulator's own memory grows with the tool's mappings";
    // The least limit, to 64 KiB, under which the tool converts a small
    // file: what it needs besides the samples.
    write_file(dir.path / "SMALL.raw", sample_pattern(4096));
    const auto converts_under = [&](const char* name, std::uint64_t limit) {
        run_options limited;
        limited.memory_limit = limit;
        return run({name, "8000"}, limited).status == 0;
    };
    std::uint64_t fails = 0, works = 256u << 20;
    ASSERT_TRUE(converts_under("SMALL.raw", works));
    while (works - fails > (64u << 10)) {
        const std::uint64_t mid = (fails + works) / 2 / 4096 * 4096;
        (converts_under("SMALL.raw", mid) ? works : fails) = mid;
    }
    // A block of a huge page or more is mapped with a huge page's room to
    // start on one (2 MiB where the kernel does not say); where the limit
    // leaves half that, the block must still be had.
    const std::size_t kernel_huge = kernel_huge_page_size();
    const std::size_t huge = kernel_huge != 0 ? kernel_huge : 2u << 20;
    const bytes samples = sample_pattern(std::max(std::size_t{16u << 20}, huge));
    write_file(dir.path / "BIG.raw", samples);
    run_options limited;
    limited.memory_limit = works + samples.size() + huge / 2;
    const run_result r = run({"BIG.raw", "8000"}, limited);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path / "BIG.iff"), expected_svx(samples, 8000));
}

TEST_F(e2e, an_output_cut_short_by_a_file_size_limit_is_reported_and_removed)
{
    // Without SIGXFSZ ignored by the tool, the kernel would kill it mid-write.
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, sample_pattern(5000)));
    run_options limited;
    limited.file_size_limit = 1000;
    const run_result r = run({"BELL.V8", "8000"}, limited);
    expect_failure_line(r, "covox2svx: BELL.iff: ");
    EXPECT_FALSE(fs::exists(dir.path / "BELL.iff"));
    EXPECT_TRUE(fs::exists(dir.path / "BELL.V8"));
}

TEST_F(in_place, a_failed_write_leaves_the_input_as_it_was)
{
    run_options limited;
    limited.file_size_limit = 1000;
    const run_result r = run({"SONG.iff", "8000"}, limited);
    expect_failure_line(r, "covox2svx: SONG.iff: ");
    EXPECT_EQ(read_file(dir.path / "SONG.iff"), samples);
    EXPECT_EQ(entries(dir.path), std::set<std::string>{"SONG.iff"});
}

TEST_F(e2e, a_cleanup_that_fails_is_said_and_names_what_was_left)
{
    SKIP_IF_EMULATED();
    // System calls made to fail as a full disk, an append-only directory
    // or a file system without permissions would make them fail.
    struct failure_case {
        const char* what;
        bool existing_output;
        std::vector<long> failing;
        int error;
        std::optional<std::uint64_t> file_size_limit;
        const char* line;           // what the line says, up to the name of a leftover
        bool leaves_a_temporary;    // named in the line, after it
    };
    std::vector<long> renames_and_unlinks = rename_calls();
    for (long n : unlink_calls())
        renames_and_unlinks.push_back(n);
    const failure_case cases[] = {
        {"a new output whose temporary cannot be removed", false, unlink_calls(), EACCES, 1000,
         "covox2svx: BELL.iff: write error: File too large; the incomplete output ", true},
        {"a replacement that cannot be renamed", true, rename_calls(), EPERM, std::nullopt,
         "covox2svx: BELL.iff: cannot put the finished file in its place: Operation not permitted; "
         "the file is as it was",
         false},
        {"a replacement that can be neither renamed nor removed", true,
         renames_and_unlinks,
         EPERM, std::nullopt,
         "covox2svx: BELL.iff: cannot put the finished file in its place: Operation not permitted; "
         "the file is as it was, but its temporary ",
         true},
        {"a replacement whose old file cannot be locked", true, {SYS_flock}, EIO, std::nullopt,
         "covox2svx: BELL.iff: cannot put the finished file in its place: Input/output error; "
         "the file is as it was",
         false},
        {"a replacement that cannot be given the old mode", true, {SYS_fchmod}, EPERM, std::nullopt,
         "covox2svx: BELL.iff: cannot keep its permissions: Operation not permitted; the file is as it was",
         false},
        {"a replacement on a file system that sets no mode", true, {SYS_fchmod}, ENOSYS, std::nullopt,
         "covox2svx: BELL.iff: cannot keep its permissions: Function not implemented; the file is as it was",
         false},
        // The temporary held the whole conversion: it is not "incomplete".
        {"a new output that cannot be renamed", false, rename_calls(), EPERM, std::nullopt,
         "covox2svx: BELL.iff: cannot put the finished file in its place: Operation not permitted; "
         "the finished output was removed",
         false},
        {"a new output that can be neither renamed nor removed", false,
         renames_and_unlinks,
         EPERM, std::nullopt,
         "covox2svx: BELL.iff: cannot put the finished file in its place: Operation not permitted; "
         "the finished output ",
         true},
    };
    const bytes samples = sample_pattern(5000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A build without flock takes no lock that could fail.
        if (!COVOX2SVX_HAVE_FLOCK && c.failing.size() == 1 && c.failing[0] == SYS_flock)
            continue;
        const fs::path d = fresh_run_directory(dir.path, samples);
        if (c.existing_output)
            write_file(d / "BELL.iff", bytes(5, 0xEE));
        const tree before = snapshot(d);
        run_options options;
        options.file_size_limit = c.file_size_limit;
        for (long n : c.failing)
            options.failing_syscalls.push_back({n, c.error});
        const run_result r = run_program(tool, {"BELL.V8", "8000"}, d, options);
        expect_failure_line(r, c.line);
        tree left = snapshot(d);
        if (c.leaves_a_temporary) {
            // "... NAME could not be removed: REASON"
            const std::string rest = r.err.substr(std::min(r.err.size(), std::strlen(c.line)));
            const std::string name = rest.substr(0, rest.find(' '));
            EXPECT_EQ(rest, name + " could not be removed: " + std::strerror(c.error) + "\n");
            ASSERT_EQ(left.count(name), 1u) << name;
            EXPECT_EQ(name.rfind(host::posix::temporary_prefix, 0), 0u) << name;
            left.erase(name);
        }
        EXPECT_EQ(left, before);
    }
}

TEST_F(e2e, broken_pipes_are_write_errors_not_a_silent_death)
{
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, sample_pattern(1 << 20)));

    // A FIFO whose reader goes away mid-way: SIGPIPE would kill the tool
    // without a word.
    fifo_run f = start_writing_to_fifo(dir.path);
    close(f.fifo);
    expect_failure_line(wait_program(f.child),
                        "covox2svx: BELL.iff: write error: Broken pipe; the output is incomplete");
    fs::remove(dir.path / "BELL.iff");

    // Standard output a pipe that nobody reads, or a full device: the file
    // is whole, and the line that cannot be said there is said on standard
    // error, with why; the status says something went wrong. In place too:
    // the input is converted, which the line must not hide.
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    close(pipe_ends[0]);
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    write_file(dir.path / "SONG.iff", sample_pattern(3000));
    struct unsaid {
        const char* input;
        const char* output;
        int fd;
        const char* why;
        bytes expected;
    };
    const unsaid cases[] = {
        {"BELL.V8", "BELL.iff", pipe_ends[1], "Broken pipe", expected_svx(sample_pattern(1 << 20), 8000)},
        {"SONG.iff", "SONG.iff", full, "No space left on device", expected_svx(sample_pattern(3000), 8000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        if (c.fd < 0)
            continue;  // no /dev/full here
        run_options unread;
        unread.standard_output = c.fd;
        const run_result r = run({c.input, "8000"}, unread);
        expect_failure_line(r, "covox2svx: " + std::string(c.output) + " created, but standard output: " + c.why);
        EXPECT_EQ(read_file(dir.path / c.output), c.expected);
    }
    close(pipe_ends[1]);
    if (full >= 0)
        close(full);
}

TEST_F(e2e, a_fifo_as_input_is_refused_at_once)
{
    // Opening it for reading would wait for a writer that never comes.
    ASSERT_EQ(mkfifo((dir.path / "SND.raw").c_str(), 0600), 0);
    expect_failure_line(run({"SND.raw", "8000"}), special_input_message("SND.raw"));
    EXPECT_EQ(entries(dir.path), std::set<std::string>{"SND.raw"});
}

TEST_F(e2e, closed_standard_descriptors_are_never_taken_by_a_file)
{
    const bytes samples = sample_pattern(1 << 20);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, samples));
    run_options closed;
    closed.closed_descriptors = {0, 1, 2};
    EXPECT_EQ(run({"BELL.V8", "8000"}, closed).status, 0);
    EXPECT_EQ(read_file(dir.path / "BELL.iff"), expected_svx(samples, 8000));
    fs::remove(dir.path / "BELL.iff");

    // With descriptor 2 closed, the output would open as 2, and the line
    // about an interruption would go into its data.
    closed.closed_descriptors = {2};
    fifo_run f = start_writing_to_fifo(dir.path, closed);
    kill(f.child.pid, SIGINT);
    EXPECT_EQ(wait_program(f.child).status, 1);
    bytes& got = f.got;
    const bytes rest = read_all(f.fifo);
    got.insert(got.end(), rest.begin(), rest.end());
    close(f.fifo);
    const bytes expected = expected_svx(samples, 8000);
    ASSERT_LE(got.size(), expected.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin())) << "the FIFO got more than samples";
}

#endif

}  // namespace
