// The built tool, run as a user runs it, in a fresh directory each time.
#include "support.hpp"

#include <gtest/gtest.h>

#include "host_expectations.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <fstream>

namespace fs = std::filesystem;

namespace {

const std::string tool = COVOX2SVX_BINARY;
const std::string usage_line = "covox2svx: covox_file samples_per_second" + line_end;

struct e2e : ::testing::Test {
    temp_dir dir;
    run_result run(const std::vector<std::string>& args, const run_options& options = {})
    {
        return run_program(tool, args, dir.path, options);
    }
};

// The header length the naming rule gives, for the names used here.
std::size_t covox_header_length_of(const std::string& name)
{
    return name.find(".VMF") != std::string::npos ? 128 : name.find(".V8") != std::string::npos ? 16 : 0;
}

// One line on standard error that names the tool and the file, nothing on
// standard output, status 1.
void expect_failure_line(const run_result& r, const std::string& starts_with)
{
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(starts_with, 0), 0u) << r.err;
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), line_end.size())), line_end);
}

TEST_F(e2e, usage_line_for_fewer_than_two_arguments_touches_nothing)
{
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, sample_pattern(10)));
    const auto before = entries(dir.path);
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"BELL.V8"}}) {
        const run_result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, usage_line);
    }
    EXPECT_EQ(entries(dir.path), before);
}

TEST_F(e2e, program_name_is_as_given_or_fixed_when_missing)
{
    run_options named;
    named.argv0 = "/opt/bin/c2s";
    EXPECT_EQ(run({}, named).err, "/opt/bin/c2s: covox_file samples_per_second" + line_end);

    run_options empty_name;
    empty_name.argv0 = "";
    EXPECT_EQ(run({"NOPE.V8", "8000"}, empty_name).err,
              "covox2svx: unable to input open file NOPE.V8" + line_end);

    if (!posix_host)
        return;  // Windows always gives a program a command line
    run_options no_argv;
    no_argv.argv0.reset();
    const run_result r = run({}, no_argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, usage_line);
}

TEST_F(e2e, missing_input_is_reported_before_a_bad_rate)
{
    const run_result r = run({"NOPE.V8", "not-a-rate"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "covox2svx: unable to input open file NOPE.V8" + line_end);
    EXPECT_TRUE(entries(dir.path).empty());
}

TEST_F(e2e, rate_without_digits_gives_the_usage_line_and_no_output)
{
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, sample_pattern(10)));
    for (const char* rate : {"", "abc", "-", " ", "+x1"}) {
        const run_result r = run({"BELL.V8", rate});
        EXPECT_EQ(r.status, 1) << '"' << rate << '"';
        EXPECT_EQ(r.err, usage_line);
        EXPECT_FALSE(fs::exists(dir.path / "BELL.iff"));
    }
}

struct conversion_case {
    const char* input;      // relative to the test directory
    std::size_t header_length;
    std::size_t samples;
    const char* rate;
    const char* output;     // as printed, and where it must lie
    std::uint16_t rate_field;
};

TEST_F(e2e, converts_and_names_the_output_beside_the_input)
{
    const conversion_case cases[] = {
        {"BELL.VMF", 128, 300, "8000", "BELL.iff", 8000},
        {"bell.v8", 16, 1, "11025", "bell.iff", 11025},
        {"A.B.V8", 16, 301, "22050", "A.iff", 22050},
        {"BELL", 0, 70000, "70000", "BELL.iff", 4464},
        {"EMPTY.VMF", 128, 0, "44100", "EMPTY.iff", 44100},
        {"odd.raw", 0, 255, " +8000Hz", "odd.iff", 8000},
        {"neg.V8", 16, 3, "-1", "neg.iff", 0xFFFF},
        {"zero.V8", 16, 3, "0", "zero.iff", 0},
        {"wide.V8", 16, 3, "123456789012345678901", "wide.iff", 27701},
        {"snd.x/sub.V8/bell.vmf", 128, 50, "8000", "snd.x/sub.V8/bell.iff", 8000},
        {"a_sound_name_well_over_nineteen_characters.V8", 16, 20, "8000",
         "a_sound_name_well_over_nineteen_characters.iff", 8000},
        // Large enough to span several huge pages, read pieces and write
        // rounds, and not a whole number of any of them.
        {"LONG.V8", 16, (9u << 20) + 4097, "8000", "LONG.iff", 8000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const fs::path in = dir.path / c.input;
        fs::create_directories(in.parent_path());
        const bytes samples = sample_pattern(c.samples);
        write_file(in, covox_file_bytes(c.header_length, samples));

        const run_result r = run({c.input, c.rate});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string(c.output) + " created" + line_end);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(dir.path / c.output), expected_svx(samples, c.rate_field));
    }
}

TEST_F(e2e, backslash_and_drive_follow_the_host_path_rules)
{
    for (const auto& c : host_path_cases) {
        SCOPED_TRACE(c.argument);
        const fs::path in = dir.path / c.input_file;
        fs::create_directories(in.parent_path());
        const bytes samples = sample_pattern(64);
        write_file(in, covox_file_bytes(covox_header_length_of(c.argument), samples));
        const run_result r = run({c.argument, "8000"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(c.printed) + " created" + line_end);
        EXPECT_EQ(read_file(dir.path / c.output_file), expected_svx(samples, 8000));
    }
}

TEST_F(e2e, output_of_a_path_through_the_parent_lies_beside_its_input)
{
    fs::create_directories(dir.path / "work");
    fs::create_directories(dir.path / "sounds");
    const bytes samples = sample_pattern(40);
    write_file(dir.path / "sounds" / "bell.vmf", covox_file_bytes(128, samples));

    const run_result r = run_program(tool, {"../sounds/bell.vmf", "8000"}, dir.path / "work");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "../sounds/bell.iff created" + line_end);
    EXPECT_EQ(read_file(dir.path / "sounds" / "bell.iff"), expected_svx(samples, 8000));
    EXPECT_TRUE(entries(dir.path / "work").empty());
}

TEST_F(e2e, extra_arguments_change_nothing_and_an_old_output_is_replaced)
{
    const bytes samples = sample_pattern(100);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, samples));
    write_file(dir.path / "BELL.iff", bytes(5000, 0xEE));

    const run_result r = run({"BELL.V8", "8000", "extra", "--more"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "BELL.iff created" + line_end);
    EXPECT_EQ(read_file(dir.path / "BELL.iff"), expected_svx(samples, 8000));
}

TEST_F(e2e, an_input_named_iff_is_replaced_by_its_own_conversion)
{
    const bytes samples = sample_pattern(1000);
    write_file(dir.path / "SONG.iff", samples);
    const run_result r = run({"SONG.iff", "8000"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "SONG.iff created" + line_end);
    EXPECT_EQ(read_file(dir.path / "SONG.iff"), expected_svx(samples, 8000));
}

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
        {"SND.raw", directory_input_message("SND.raw")},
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

// Converting X.iff in place: the samples must survive any failure.
struct in_place : e2e {
    const bytes samples = sample_pattern(5000);
    void SetUp() override
    {
        write_file(dir.path / "SONG.iff", samples);
        if (posix_host)
            fs::permissions(dir.path / "SONG.iff", fs::perms(0640));
    }
};

TEST_F(in_place, conversion_replaces_the_input_keeping_its_permissions)
{
    const run_result r = run({"SONG.iff", "8000"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "SONG.iff created" + line_end);
    EXPECT_EQ(read_file(dir.path / "SONG.iff"), expected_svx(samples, 8000));
    if (posix_host) {
        EXPECT_EQ(fs::status(dir.path / "SONG.iff").permissions(), fs::perms(0640));
    }
    EXPECT_EQ(entries(dir.path), std::set<std::string>{"SONG.iff"});
}

#if !defined(_WIN32)
// What only POSIX hosts have: devices, FIFOs, resource limits, signals,
// symlinks.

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

TEST_F(e2e, a_failed_write_is_reported_and_no_success_claimed)
{
    // A device: the write fails, the line says so, and the device stays.
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, sample_pattern(5000)));
    fs::create_symlink("/dev/full", dir.path / "BELL.iff");
    const run_result r = run({"BELL.V8", "8000"});
    expect_failure_line(r, "covox2svx: BELL.iff: ");
    EXPECT_TRUE(fs::is_symlink(dir.path / "BELL.iff"));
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

TEST_F(in_place, through_a_symlink_replaces_the_file_and_keeps_the_link)
{
    fs::create_symlink("SONG.iff", dir.path / "LINK.iff");
    const run_result r = run({"LINK.iff", "8000"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir.path / "LINK.iff"));
    EXPECT_EQ(read_file(dir.path / "SONG.iff"), expected_svx(samples, 8000));
    EXPECT_EQ(entries(dir.path), (std::set<std::string>{"LINK.iff", "SONG.iff"}));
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

TEST_F(in_place, an_interruption_leaves_the_input_as_it_was)
{
    run_options interrupted;
    interrupted.pending_signal = SIGTERM;
    const run_result r = run({"SONG.iff", "8000"}, interrupted);
    expect_failure_line(r, "covox2svx: SONG.iff: interrupted");
    EXPECT_EQ(read_file(dir.path / "SONG.iff"), samples);
    EXPECT_EQ(entries(dir.path), std::set<std::string>{"SONG.iff"});
}

TEST_F(e2e, a_signal_while_the_output_is_open_removes_it)
{
    // The signal is pending when the tool starts and held back until the
    // tool opens its output, so it lands there every time.
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, sample_pattern(5000)));
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        run_options interrupted;
        interrupted.pending_signal = sig;
        const run_result r = run({"BELL.V8", "8000"}, interrupted);
        expect_failure_line(r, "covox2svx: BELL.iff: interrupted");
        EXPECT_EQ(entries(dir.path), std::set<std::string>{"BELL.V8"});
    }
}

TEST_F(e2e, a_signal_while_writing_to_a_fifo_stops_the_run_and_leaves_the_fifo)
{
    // More than a pipe holds, so the tool blocks in its write until we read.
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, sample_pattern(1 << 20)));
    ASSERT_EQ(mkfifo((dir.path / "BELL.iff").c_str(), 0600), 0);
    running_program child = start_program(tool, {"BELL.V8", "8000"}, dir.path);
    const int fifo = open((dir.path / "BELL.iff").c_str(), O_RDONLY);
    ASSERT_GE(fifo, 0);
    // Once the header has come through, the tool is writing.
    char header[48];
    std::size_t got = 0;
    while (got < sizeof header) {
        const ssize_t n = read(fifo, header + got, sizeof header - got);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(std::string(header, 4), "FORM");
    kill(child.pid, SIGINT);
    const run_result r = wait_program(child);
    close(fifo);
    expect_failure_line(r, "covox2svx: BELL.iff: interrupted");
    struct stat st {};
    ASSERT_EQ(lstat((dir.path / "BELL.iff").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

#endif

}  // namespace
