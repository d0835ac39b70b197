// The built tool, run as a user runs it, in a fresh directory each time.
#include "support.hpp"

#include <gtest/gtest.h>

#include "host_expectations.hpp"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <climits>
#include <map>
#include <random>
#include <thread>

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

    if (!posix_host || tool_emulated())
        return;  // Windows, and qemu-user, always give a program a command line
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

// Names are taken as typed, in any script, and every line shows them as
// they are: UTF-8 where a line goes to a file (here, on every host).
TEST_F(e2e, names_in_any_script_are_opened_named_and_printed_exactly)
{
    // Over 260 characters in all, the old limit of a Windows path.
    const std::string deep = std::string("Klänge-") + std::string(90, 'k') + "/Звуки-" +
                             std::string(90, 'z') + "/音-" + std::string(90, 'o');
    const std::pair<std::string, std::string> cases[] = {
        {"Glocke-ü.VMF", "Glocke-ü.iff"},
        {"Колокол.V8", "Колокол.iff"},
        {"鐘の音.V8", "鐘の音.iff"},
        {"Ça sonne, señor.raw", "Ça sonne, señor.iff"},
        {deep + "/Glöckchen.V8", deep + "/Glöckchen.iff"},
    };
    ASSERT_GT(deep.size(), 260u);
    for (const auto& [input, output] : cases) {
        SCOPED_TRACE(input);
        const fs::path in = dir.path / path_of(input);
        fs::create_directories(in.parent_path());
        const bytes samples = sample_pattern(99);
        write_file(in, covox_file_bytes(covox_header_length_of(input), samples));
        const auto before = entries(in.parent_path());

        const run_result r = run({input, "8000"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, output + " created" + line_end);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(dir.path / path_of(output)), expected_svx(samples, 8000));
        auto expected = before;
        expected.insert(utf8_name(path_of(output).filename()));
        EXPECT_EQ(entries(in.parent_path()), expected);
    }
    const run_result missing = run({"Пусто-鐘.V8", "8000"});
    expect_failure_line(missing, "covox2svx: unable to input open file Пусто-鐘.V8" + line_end);
    const run_result failed = run({deep + "/Нет.V8", "8000"});
    expect_failure_line(failed, "covox2svx: unable to input open file " + deep + "/Нет.V8" + line_end);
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

// Every entry below a directory: its kind and its bytes, or a symlink's
// text, so that a run can be shown to have changed nothing, or one thing.
using tree = std::map<std::string, std::pair<char, bytes>>;
tree snapshot(const fs::path& dir)
{
    tree t;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = e.path().lexically_relative(dir).generic_string();
        const fs::file_status st = e.symlink_status();
        if (fs::is_symlink(st)) {
            const std::string text = fs::read_symlink(e.path()).string();
            t[name] = {'l', bytes(text.begin(), text.end())};
        } else if (fs::is_regular_file(st)) {
            t[name] = {'f', read_file(e.path()).value_or(bytes{})};
        } else {
            t[name] = {fs::is_directory(st) ? 'd' : 'o', bytes{}};
        }
    }
    return t;
}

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

// The tool started on BELL.V8 with a FIFO as its output BELL.iff, and read
// until its header has come through: from there it is writing, and blocks
// once the FIFO is full.
struct fifo_run {
    running_program child;
    int fifo = -1;
    bytes got;
};
fifo_run start_writing_to_fifo(const fs::path& dir, const run_options& options = {})
{
    fifo_run f;
    if (mkfifo((dir / "BELL.iff").c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo failed");
    f.child = start_program(tool, {"BELL.V8", "8000"}, dir, options);
    f.fifo = open((dir / "BELL.iff").c_str(), O_RDONLY);
    if (f.fifo < 0)
        throw std::runtime_error("cannot open the FIFO");
    f.got.resize(48);
    for (std::size_t n = 0; n < f.got.size();) {
        const ssize_t k = read(f.fifo, f.got.data() + n, f.got.size() - n);
        if (k <= 0)
            throw std::runtime_error("the tool wrote no header");
        n += static_cast<std::size_t>(k);
    }
    return f;
}

// Every signal whose default action would end a run from outside: each one
// is caught. SIGPIPE is not among them: it is ignored, so that a write says
// "Broken pipe".
// (Not the topmost real-time signals: qemu-user keeps those of the host
// for itself, and has none to give an emulated program.)
const int ending_signals[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT,  SIGALRM,     SIGUSR1,
                              SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGPWR,      SIGRTMIN,
                              SIGRTMIN + 3};
// The signals of a fault: caught as the others when another process sends
// them, left to their default course when the tool's own fault raises them.
const int fault_signals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGTRAP};
// Both, for a signal sent by another process.
const std::vector<int> outside_signals = [] {
    std::vector<int> v(std::begin(ending_signals), std::end(ending_signals));
    v.insert(v.end(), std::begin(fault_signals), std::end(fault_signals));
    return v;
}();

TEST_F(e2e, any_signal_held_until_the_output_is_opened_changes_nothing)
{
    // The signal is pending when the tool starts and held back until the
    // tool is about to open its output, so it lands there every time. (Not
    // the signals of a fault: raised before the exec by the process that
    // becomes the tool, they are the tool's own.)
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, sample_pattern(5000)));
    write_file(dir.path / "BELL.iff", bytes(5, 0xEE));
    const tree before = snapshot(dir.path);
    for (int sig : ending_signals) {
        SCOPED_TRACE(strsignal(sig));
        run_options interrupted;
        interrupted.pending_signal = sig;
        const run_result r = run({"BELL.V8", "8000"}, interrupted);
        expect_failure_line(r, "covox2svx: BELL.iff: interrupted before anything was written");
        EXPECT_EQ(snapshot(dir.path), before);
    }
}

TEST_F(e2e, a_signal_while_writing_to_a_fifo_stops_the_run_and_leaves_the_fifo)
{
    // More than a pipe holds, so the tool blocks in its write until we read.
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, sample_pattern(1 << 20)));
    fifo_run f = start_writing_to_fifo(dir.path);
    EXPECT_EQ(std::string(f.got.begin(), f.got.begin() + 4), "FORM");
    kill(f.child.pid, SIGINT);
    const run_result r = wait_program(f.child);
    close(f.fifo);
    expect_failure_line(r, "covox2svx: BELL.iff: interrupted");
    struct stat st {};
    ASSERT_EQ(lstat((dir.path / "BELL.iff").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// An empty directory `run` below `parent`, made anew, holding BELL.V8.
fs::path fresh_run_directory(const fs::path& parent, const bytes& samples)
{
    const fs::path d = parent / "run";
    fs::remove_all(d);
    fs::create_directory(d);
    write_file(d / "BELL.V8", covox_file_bytes(16, samples));
    return d;
}

// The names an output may have. Whatever it is, a failed or interrupted run
// leaves every file as it was, and a successful one changes the one file
// that the name stands for and nothing else.
struct output_name_case {
    const char* what;
    void (*set_up)(const fs::path& dir);
    const char* written;  // the file the conversion ends up in
};

const output_name_case output_name_cases[] = {
    {"a new name", [](const fs::path&) {}, "BELL.iff"},
    {"an existing file", [](const fs::path& d) { write_file(d / "BELL.iff", bytes(5, 0xEE)); },
     "BELL.iff"},
    {"a symlink to a file elsewhere",
     [](const fs::path& d) {
         fs::create_directory(d / "other");
         write_file(d / "other" / "target.iff", bytes(5, 0xEE));
         fs::create_symlink("other/target.iff", d / "BELL.iff");
     },
     "other/target.iff"},
    {"a symlink to nothing yet",
     [](const fs::path& d) {
         fs::create_directory(d / "other");
         fs::create_symlink("other/new.iff", d / "BELL.iff");
     },
     "other/new.iff"},
    {"a chain of relative symlinks",
     [](const fs::path& d) {
         fs::create_directory(d / "other");
         write_file(d / "other" / "target.iff", bytes(5, 0xEE));
         fs::create_symlink("target.iff", d / "other" / "link.iff");
         fs::create_symlink("other/link.iff", d / "BELL.iff");
     },
     "other/target.iff"},
    {"a hard link to another name",
     [](const fs::path& d) {
         write_file(d / "keep.dat", bytes(5, 0xEE));
         fs::create_hard_link(d / "keep.dat", d / "BELL.iff");
     },
     "BELL.iff"},
};

TEST_F(e2e, a_failed_run_leaves_every_file_as_it_was_whatever_the_output_name)
{
    const bytes samples = sample_pattern(5000);
    for (const auto& c : output_name_cases) {
        SCOPED_TRACE(c.what);
        const fs::path d = fresh_run_directory(dir.path, samples);
        c.set_up(d);
        const tree before = snapshot(d);

        run_options limited;
        limited.file_size_limit = 1000;
        expect_failure_line(run_program(tool, {"BELL.V8", "8000"}, d, limited),
                            "covox2svx: BELL.iff: write error: File too large; ");
        EXPECT_EQ(snapshot(d), before);

        run_options interrupted;
        interrupted.pending_signal = SIGTERM;
        expect_failure_line(run_program(tool, {"BELL.V8", "8000"}, d, interrupted),
                            "covox2svx: BELL.iff: interrupted");
        EXPECT_EQ(snapshot(d), before);

        const run_result r = run_program(tool, {"BELL.V8", "8000"}, d);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "BELL.iff created\n");
        tree after = before;
        after[c.written] = {'f', expected_svx(samples, 8000)};
        EXPECT_EQ(snapshot(d), after);
    }
}

// Whether a child started by start_program has yet to end; it is left to
// wait_program either way.
bool still_running(running_program& child)
{
    siginfo_t info {};
    return waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

// For the tests that make the tool's system calls fail with a seccomp
// filter: qemu-user installs none for the process it runs (the child fails
// at once), and one on the emulator itself would meet the host's numbering.
#define SKIP_IF_EMULATED()                                                           \
    do {                                                                             \
        if (tool_emulated())                                                         \
            GTEST_SKIP() << "the tool's system calls cannot be made to fail under an emulator"; \
    } while (false)

// Whether this machine lets the tests trace the tool; in CI it must, but
// for a tool under an emulator, whose own calls a trace would not see.
bool can_trace()
{
    if (tool_emulated())
        return false;
    if (tracing_available())
        return true;
    EXPECT_FALSE(running_in_ci()) << "CI must be able to trace the tool";
    return false;
}

// A run of the tool whose system calls are listed: the first call after the
// signal handlers are in place, and how many calls there are in all.
struct syscall_map {
    int armed = 0;
    int total = 0;
    std::vector<syscall_entry> calls;
};

syscall_map map_syscalls(const std::vector<std::string>& args, const fs::path& cwd,
                         const run_options& options, const std::string& binary = tool)
{
    syscall_map m;
    const run_result r = run_traced(binary, args, cwd, options,
                                    [&](int, const syscall_entry& e) { m.calls.push_back(e); });
    m.total = static_cast<int>(m.calls.size());
    // The handlers are set one signal at a time, from SIGHUP on, and then
    // unblocked in one call.
    bool arming = false;
    for (const auto& e : m.calls) {
        if (e.number == SYS_rt_sigaction && e.args[0] == SIGHUP)
            arming = true;
        if (arming && e.number == SYS_rt_sigprocmask) {
            m.armed = e.index + 1;
            break;
        }
    }
    EXPECT_GT(m.armed, 0) << "no signal handlers set; status " << r.status << ": " << r.err;
    return m;
}

TEST_F(e2e, a_signal_at_any_moment_leaves_the_old_files_or_the_whole_conversion)
{
    if (!can_trace())
        GTEST_SKIP() << "the tool's system calls cannot be traced here";
    // Each set-up is run once per system call that the tool makes once it
    // is guarding its output, with a signal sent as it enters that call.
    // The signal ends the run, and what it leaves is one of two things:
    // status 1, one line that says so, and every file as it was; or the
    // conversion whole, with the success line as the last word.
    struct set_up {
        const char* what;
        std::vector<std::string> args;
        const char* name;
        void (*make)(const fs::path& dir, const bytes& samples);
        std::optional<std::uint64_t> file_size_limit;
        const char* written;
    };
    const set_up cases[] = {
        {"a new output", {"BELL.V8", "8000"}, "BELL.iff",
         [](const fs::path& d, const bytes& s) { write_file(d / "BELL.V8", covox_file_bytes(16, s)); },
         std::nullopt, "BELL.iff"},
        {"an existing output, through a symlink", {"BELL.V8", "8000"}, "BELL.iff",
         [](const fs::path& d, const bytes& s) {
             write_file(d / "BELL.V8", covox_file_bytes(16, s));
             write_file(d / "old.iff", bytes(5, 0xEE));
             fs::create_symlink("old.iff", d / "BELL.iff");
         },
         std::nullopt, "old.iff"},
        {"in place", {"SONG.iff", "8000"}, "SONG.iff",
         [](const fs::path& d, const bytes& s) { write_file(d / "SONG.iff", s); }, std::nullopt,
         "SONG.iff"},
        {"a write that fails, then its cleanup", {"BELL.V8", "8000"}, "BELL.iff",
         [](const fs::path& d, const bytes& s) { write_file(d / "BELL.V8", covox_file_bytes(16, s)); },
         1000, nullptr},
    };
    const bytes samples = sample_pattern(5000);
    const fs::path d = dir.path / "run";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto fresh = [&] {
            fs::remove_all(d);
            fs::create_directory(d);
            c.make(d, samples);
        };
        run_options options;
        options.file_size_limit = c.file_size_limit;
        fresh();
        const tree before = snapshot(d);
        const syscall_map m = map_syscalls(c.args, d, options);
        tree after = before;
        if (c.written != nullptr)
            after[c.written] = {'f', expected_svx(samples, 8000)};

        // Both ends are met along the way: the signal sent early fails the
        // run, and sent late finds the conversion whole.
        int failed = 0, whole = 0;
        for (int k = m.armed; k <= m.total; ++k) {
            const int sig = outside_signals[static_cast<std::size_t>(k) % outside_signals.size()];
            SCOPED_TRACE("signal " + std::string(strsignal(sig)) + " at system call " +
                         std::to_string(k) + " of " + std::to_string(m.total));
            fresh();
            const run_result r = run_traced(tool, c.args, d, options, [&](int pid, const syscall_entry& e) {
                if (e.index == k)
                    kill(pid, sig);
            });
            const std::string prefix = "covox2svx: " + std::string(c.name) + ": ";
            if (r.status == 1) {
                ++failed;
                expect_failure_line(r, prefix);
                EXPECT_EQ(snapshot(d), before);
            } else {
                ++whole;
                EXPECT_TRUE(r.status == 0 || r.status == 128 + sig) << r.status;
                EXPECT_EQ(r.out, std::string(c.name) + " created\n");
                EXPECT_EQ(r.err, "");
                EXPECT_NE(c.written, nullptr);
                EXPECT_EQ(snapshot(d), after);
            }
            if (HasFailure())
                return;
        }
        EXPECT_GT(failed, 0);
        EXPECT_EQ(whole > 0, c.written != nullptr);
    }
}

// The rename family, as a libc may call it.
std::vector<long> rename_calls()
{
    return {
#ifdef SYS_rename
        SYS_rename,
#endif
        SYS_renameat,
#ifdef SYS_renameat2
        SYS_renameat2,
#endif
    };
}

std::vector<long> unlink_calls()
{
    return {
#ifdef SYS_unlink
        SYS_unlink,
#endif
        SYS_unlinkat,
    };
}

TEST_F(e2e, two_runs_on_one_name_each_finish_whole)
{
    if (!can_trace())
        GTEST_SKIP() << "the tool's system calls cannot be traced here";
    const bytes samples = sample_pattern(5000);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, samples));
    const std::vector<long> renames = rename_calls();
    // One run is held at a moment of its own, its output half made, while
    // another runs beside it; then a third is interrupted there. Held at its
    // first write, it leaves the other free to finish; held at its rename,
    // with the name's file locked, it makes the other wait its turn.
    for (const bool at_rename : {false, true}) {
        SCOPED_TRACE(at_rename ? "held at its rename" : "held at its first write");
        std::optional<running_program> other;
        bool other_waited = false;
        const run_result held = run_traced(tool, {"BELL.V8", "8000"}, dir.path, {},
                                           [&](int, const syscall_entry& e) {
            const bool here = at_rename ? std::find(renames.begin(), renames.end(), e.number) != renames.end()
                                        : e.number == SYS_writev || e.number == SYS_write;
            if (other || !here)
                return;
            other = start_program(tool, {"BELL.V8", "8000"}, dir.path);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            other_waited = still_running(*other);
            run_options interrupted;
            interrupted.pending_signal = SIGINT;
            expect_failure_line(run({"BELL.V8", "8000"}, interrupted), "covox2svx: BELL.iff: interrupted");
        });
        ASSERT_TRUE(other);
        const run_result r = wait_program(*other);
        EXPECT_EQ(other_waited, at_rename);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(held.status, 0) << held.err;
        EXPECT_EQ(held.out, "BELL.iff created\n");
        EXPECT_EQ(read_file(dir.path / "BELL.iff"), expected_svx(samples, 8000));
        EXPECT_EQ(entries(dir.path), (std::set<std::string>{"BELL.V8", "BELL.iff"}));
    }
}

TEST_F(e2e, an_input_converted_in_place_is_flushed_around_its_rename_and_a_new_output_is_not)
{
    if (!can_trace())
        GTEST_SKIP() << "the tool's system calls cannot be traced here";
    // The input is the only copy of the sound: its replacement must be on
    // the disk before it takes the input's name.
    write_file(dir.path / "SONG.iff", sample_pattern(5000));
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, sample_pattern(5000)));
    const std::vector<long> renames = rename_calls();
    for (const char* input : {"SONG.iff", "BELL.V8"}) {
        SCOPED_TRACE(input);
        const syscall_map m = map_syscalls({input, "8000"}, dir.path, {});
        int fsyncs_before_rename = 0, fsyncs_after_rename = 0;
        bool renamed = false;
        for (const auto& e : m.calls) {
            if (std::find(renames.begin(), renames.end(), e.number) != renames.end())
                renamed = true;
            if (e.number == SYS_fsync || e.number == SYS_fdatasync)
                ++(renamed ? fsyncs_after_rename : fsyncs_before_rename);
        }
        EXPECT_TRUE(renamed);
        const bool in_place = std::string(input) == "SONG.iff";
        EXPECT_EQ(fsyncs_before_rename, in_place ? 1 : 0);
        EXPECT_EQ(fsyncs_after_rename, in_place ? 1 : 0);  // the directory
    }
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
            EXPECT_EQ(name.rfind(".covox2svx-", 0), 0u) << name;
            left.erase(name);
        }
        EXPECT_EQ(left, before);
    }
}

TEST_F(e2e, where_a_rename_cannot_be_told_to_keep_a_new_name_free_a_plain_one_is_used)
{
    SKIP_IF_EMULATED();
    // Some file systems refuse a rename that may not replace (renameat2's
    // RENAME_NOREPLACE), which a new output's takes.
    const bytes samples = sample_pattern(5000);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, samples));
    run_options no_flags;
#ifdef SYS_renameat2
    no_flags.failing_syscalls = {{SYS_renameat2, EINVAL}};
#endif
    const run_result r = run({"BELL.V8", "8000"}, no_flags);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path / "BELL.iff"), expected_svx(samples, 8000));
    EXPECT_EQ(entries(dir.path), (std::set<std::string>{"BELL.V8", "BELL.iff"}));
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

TEST_F(e2e, a_symlink_to_standard_output_writes_the_file_there)
{
    // /dev/stdout leads to a pipe by a link that no path spells out: the
    // output is opened by its name, as the kernel follows it.
    const bytes samples = sample_pattern(1000);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, samples));
    fs::create_symlink("/dev/stdout", dir.path / "BELL.iff");
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    run_options to_pipe;
    to_pipe.standard_output = pipe_ends[1];
    const run_result r = run({"BELL.V8", "8000"}, to_pipe);
    close(pipe_ends[1]);
    EXPECT_EQ(r.status, 0) << r.err;
    bytes got, piece(1 << 16);
    for (ssize_t k; (k = read(pipe_ends[0], piece.data(), piece.size())) > 0;)
        got.insert(got.end(), piece.begin(), piece.begin() + k);
    close(pipe_ends[0]);
    bytes expected = expected_svx(samples, 8000);
    for (char c : std::string("BELL.iff created\n"))
        expected.push_back(static_cast<std::uint8_t>(c));
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(fs::is_symlink(dir.path / "BELL.iff"));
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
    bytes rest(1 << 16);
    for (ssize_t k; (k = read(f.fifo, rest.data(), rest.size())) > 0;)
        got.insert(got.end(), rest.begin(), rest.begin() + k);
    close(f.fifo);
    const bytes expected = expected_svx(samples, 8000);
    ASSERT_LE(got.size(), expected.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin())) << "the FIFO got more than samples";
}

TEST_F(e2e, a_new_output_gets_the_mode_a_plain_create_gives)
{
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, sample_pattern(10)));
    const mode_t old = umask(027);
    const run_result r = run({"BELL.V8", "8000"});
    umask(old);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::status(dir.path / "BELL.iff").permissions(), fs::perms(0640));
}

// The tool as another user can run it: the build tree may lie where only
// its owner may enter, so a copy goes into `dir`, which that user may.
std::string tool_for_another_user(const fs::path& dir)
{
    fs::permissions(dir, fs::perms(0755));
    const fs::path copy = dir / "covox2svx-as-user";
    fs::copy_file(tool, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms(0755));
    return copy.string();
}

TEST_F(e2e, a_replaced_file_keeps_its_owner_group_and_mode)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root may give a file to another user";
    const bytes samples = sample_pattern(1000);
    write_file(dir.path / "own.iff", samples);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, samples));
    write_file(dir.path / "BELL.iff", bytes(5, 0xEE));
    for (const char* name : {"own.iff", "BELL.iff"}) {
        ASSERT_EQ(chown((dir.path / name).c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod((dir.path / name).c_str(), 0640), 0);
    }
    for (const auto& [input, output] : {std::pair{"own.iff", "own.iff"}, std::pair{"BELL.V8", "BELL.iff"}}) {
        SCOPED_TRACE(input);
        const run_result r = run({input, "8000"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir.path / output), expected_svx(samples, 8000));
        struct stat st {};
        ASSERT_EQ(stat((dir.path / output).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }

    // Where even root may not give the replacement the old owner (NFS with
    // root squashed, an owner that a user namespace does not map), the file
    // is written where it is instead, and keeps it; an input converted in
    // place, which is never written where it is, stays as it was.
    if (tool_emulated())
        return;  // no system call can be made to fail under an emulator
    run_options no_chown;
    no_chown.failing_syscalls = {{SYS_fchown, EPERM}};
    const run_result r = run({"BELL.V8", "11025"}, no_chown);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path / "BELL.iff"), expected_svx(samples, 11025));
    struct stat st {};
    ASSERT_EQ(stat((dir.path / "BELL.iff").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    const tree kept = snapshot(dir.path);
    expect_failure_line(run({"own.iff", "11025"}, no_chown),
                        "covox2svx: own.iff: cannot keep its permissions: Operation not permitted; "
                        "the file is as it was");
    EXPECT_EQ(snapshot(dir.path), kept);

    // A set-group-ID bit that the user may not set would be dropped by the
    // kernel without a word: the run fails instead, and the file stays.
    const fs::path d = dir.path / "shared";
    fs::create_directory(d);
    fs::permissions(dir.path, fs::perms(0755));
    ASSERT_EQ(chown(d.c_str(), 0, 4321), 0);
    ASSERT_EQ(chmod(d.c_str(), 02777), 0);
    write_file(d / "BELL.V8", covox_file_bytes(16, samples));
    write_file(d / "BELL.iff", bytes(5, 0xEE));
    ASSERT_EQ(chown((d / "BELL.iff").c_str(), 1234, 4321), 0);
    ASSERT_EQ(chmod((d / "BELL.iff").c_str(), 02666), 0);
    const tree before = snapshot(d);
    run_options as_user;
    as_user.user = std::pair{65534u, 65534u};
    expect_failure_line(run_program(tool_for_another_user(dir.path), {"BELL.V8", "8000"}, d, as_user),
                        "covox2svx: BELL.iff: cannot keep its permissions: Operation not permitted; "
                        "the file is as it was");
    EXPECT_EQ(snapshot(d), before);
}

TEST_F(e2e, a_file_that_cannot_be_replaced_by_a_rename_is_written_where_it_is)
{
    // As a user, since root may write anywhere. The directory refuses a
    // temporary, or the rename over another's file, so the file is written
    // directly; a conversion that a limit on file sizes would cut short is
    // refused before the file loses a byte.
    struct directory_case {
        const char* what;
        fs::perms mode;
        bool file_of_another;  // owned by root, which only root can set up
    };
    const directory_case cases[] = {
        {"a directory that takes no new file", fs::perms(0555), false},
        {"a sticky directory, the file another's", fs::perms(01777), true},
    };
    const bool root = geteuid() == 0;
    const bytes samples = sample_pattern(5000);
    const std::string runner = root ? tool_for_another_user(dir.path) : tool;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.file_of_another && !root)
            continue;
        const fs::path d = dir.path / "d";
        fs::create_directory(d);
        write_file(d / "BELL.V8", covox_file_bytes(16, samples));
        write_file(d / "BELL.iff", bytes(5, 0xEE));
        fs::permissions(d / "BELL.iff", fs::perms(0666));
        fs::permissions(d, c.mode);
        run_options as_user;
        if (root)
            as_user.user = std::pair{65534u, 65534u};
        const run_result r = run_program(runner, {"BELL.V8", "8000"}, d, as_user);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(d / "BELL.iff"), expected_svx(samples, 8000));
        struct stat st {};
        ASSERT_EQ(stat((d / "BELL.iff").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, geteuid()) << "the file is written, not replaced";

        as_user.file_size_limit = 1000;
        expect_failure_line(run_program(runner, {"BELL.V8", "11025"}, d, as_user),
                            "covox2svx: BELL.iff: cannot make room for the whole conversion: File too large; "
                            "the file is as it was");
        EXPECT_EQ(read_file(d / "BELL.iff"), expected_svx(samples, 8000));
        fs::permissions(d, fs::perms(0755));
        fs::remove_all(d);
    }
}

// A run as a user other than root, which may write anywhere.
struct user_run {
    std::string tool;
    run_options options;
};
user_run as_a_user(const fs::path& dir)
{
    if (geteuid() != 0)
        return {tool, {}};
    user_run u{tool_for_another_user(dir), {}};
    u.options.user = std::pair{65534u, 65534u};
    return u;
}

// A directory `d` below `dir` that takes no new file, holding BELL.V8 and a
// BELL.iff that a user may write: the output is written where it is.
// BELL.iff in such a directory, as it was before a run.
void put_back_old_output(const fs::path& d)
{
    fs::permissions(d, fs::perms(0755));
    write_file(d / "BELL.iff", bytes(5, 0xEE));
    fs::permissions(d / "BELL.iff", fs::perms(0666));
    fs::permissions(d, fs::perms(0555));
}

fs::path direct_write_directory(const fs::path& dir, const bytes& samples)
{
    const fs::path d = dir / "d";
    fs::create_directory(d);
    write_file(d / "BELL.V8", covox_file_bytes(16, samples));
    put_back_old_output(d);
    return d;
}

TEST_F(e2e, two_runs_writing_one_file_where_it_is_take_turns)
{
    if (!can_trace())
        GTEST_SKIP() << "the tool's system calls cannot be traced here";
    // One run is held after its first piece; another, on an input of
    // another name for the same output, is started then. It waits for the
    // first to finish, and only then empties the file and writes its own.
    const bytes first = sample_pattern(3u << 19), second = sample_pattern(3000);
    const fs::path d = direct_write_directory(dir.path, first);
    fs::permissions(d, fs::perms(0755));
    write_file(d / "BELL", second);
    fs::permissions(d, fs::perms(0555));
    const user_run user = as_a_user(dir.path);
    std::optional<running_program> other;
    int writes = 0;
    const run_result held = run_traced(user.tool, {"BELL.V8", "8000"}, d, user.options,
                                       [&](int, const syscall_entry& e) {
        if ((e.number != SYS_writev && e.number != SYS_write) || ++writes != 2)
            return;
        other = start_program(user.tool, {"BELL", "11025"}, d, user.options);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    ASSERT_TRUE(other);
    const run_result r = wait_program(*other);
    EXPECT_EQ(held.status, 0) << held.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "BELL.iff created\n");
    EXPECT_EQ(read_file(d / "BELL.iff"), expected_svx(second, 11025));
    fs::permissions(d, fs::perms(0755));
}

TEST_F(e2e, a_lock_another_program_holds_on_the_output_is_waited_for_and_a_signal_ends_the_wait)
{
    if (!can_trace())
        GTEST_SKIP() << "the tool's system calls cannot be traced here";
    // The test holds the old file's lock, as flock(1) would: the run waits
    // for it, and finishes once it is let go. A signal at any moment around
    // the start of the wait ends the run at once, with the file as it was.
    const bytes samples = sample_pattern(5000);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, samples));
    write_file(dir.path / "BELL.iff", bytes(5, 0xEE));
    // The run's locks: its temporary's, taken at once, then the old file's.
    const syscall_map m = map_syscalls({"BELL.V8", "8000"}, dir.path, {});
    int flocks = 0, old_lock = 0;
    for (const auto& e : m.calls)
        if (e.number == SYS_flock && ++flocks == 2)
            old_lock = e.index;
    ASSERT_GT(old_lock, 0);
    struct held_lock {
        int fd;
        explicit held_lock(const fs::path& p) : fd(open(p.c_str(), O_RDONLY | O_CLOEXEC)) { flock(fd, LOCK_EX); }
        ~held_lock() { close(fd); }
    };
    {
        write_file(dir.path / "BELL.iff", bytes(5, 0xEE));
        held_lock lock(dir.path / "BELL.iff");
        running_program child = start_program(tool, {"BELL.V8", "8000"}, dir.path);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(still_running(child)) << "the run did not wait for the lock";
        EXPECT_EQ(read_file(dir.path / "BELL.iff"), bytes(5, 0xEE));
        close(lock.fd);
        lock.fd = -1;
        const run_result r = wait_program(child);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir.path / "BELL.iff"), expected_svx(samples, 8000));
    }
    for (int k = old_lock - 3; k <= old_lock + 6; ++k) {
        SCOPED_TRACE("SIGTERM at system call " + std::to_string(k));
        write_file(dir.path / "BELL.iff", bytes(5, 0xEE));
        held_lock lock(dir.path / "BELL.iff");
        // Let go after a while, so that a run that missed the signal ends.
        std::atomic<bool> over {false};
        std::thread let_go([fd = lock.fd, &over] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (!over && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            flock(fd, LOCK_UN);
        });
        const auto began = std::chrono::steady_clock::now();
        const run_result r = run_traced(tool, {"BELL.V8", "8000"}, dir.path, {}, [&](int pid, const syscall_entry& e) {
            if (e.index == k)
                kill(pid, SIGTERM);
        });
        const auto took = std::chrono::steady_clock::now() - began;
        over = true;
        let_go.join();
        EXPECT_LT(took, std::chrono::seconds(2)) << "the signal did not end the wait";
        expect_failure_line(r, "covox2svx: BELL.iff: interrupted");
        EXPECT_EQ(read_file(dir.path / "BELL.iff"), bytes(5, 0xEE));
        if (HasFailure())
            break;
    }
}

TEST_F(e2e, a_file_whose_lock_cannot_be_had_is_replaced_all_the_same)
{
    SKIP_IF_EMULATED();
    // NFS makes a flock a lock of POSIX's, which a handle for reading
    // cannot take (EBADF); a file that another program holds a write lease
    // on (Samba's oplocks, say) cannot even be opened without breaking it.
    // Neither keeps a replacement from its place.
    const bytes samples = sample_pattern(5000);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, samples));
    write_file(dir.path / "BELL.iff", bytes(5, 0xEE));
    run_options nfs_like;
    nfs_like.failing_syscalls = {{SYS_flock, EBADF}};
    const run_result r = run({"BELL.V8", "8000"}, nfs_like);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path / "BELL.iff"), expected_svx(samples, 8000));

    write_file(dir.path / "BELL.iff", bytes(5, 0xEE));
    const int leased = open((dir.path / "BELL.iff").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(leased, 0);
    if (fcntl(leased, F_SETLEASE, F_WRLCK) != 0) {
        close(leased);
        GTEST_SKIP() << "no lease can be taken here: " << std::strerror(errno);
    }
    // The break of the lease comes as SIGIO, which would end the test.
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGIO, &ignore, &before);
    const run_result leased_run = run({"BELL.V8", "11025"});
    fcntl(leased, F_SETLEASE, F_UNLCK);
    close(leased);
    sigaction(SIGIO, &before, nullptr);
    EXPECT_EQ(leased_run.status, 0) << leased_run.err;
    EXPECT_EQ(read_file(dir.path / "BELL.iff"), expected_svx(samples, 11025));
}

TEST_F(e2e, a_file_written_where_it_is_whose_write_fails_is_cut_to_what_reached_it)
{
    SKIP_IF_EMULATED();
    // Cut to its new length before the write, a file whose write then fails
    // would hold a header that gives the whole length over the old bytes.
    const bytes samples = sample_pattern(5000);
    write_file(dir.path / "A.V8", covox_file_bytes(16, samples));
    write_file(dir.path / "A.iff", bytes(20000, 0xEE));
    run_options failing;
    failing.failing_creates = ENOSPC;
    // Every write fails, the line's too: the file and the status tell.
    failing.failing_syscalls = {{SYS_write, EIO}, {SYS_writev, EIO}};
    const run_result r = run({"A.V8", "8000"}, failing);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dir.path / "A.iff"), bytes{});
}

TEST_F(e2e, runs_on_one_name_by_either_road_wait_for_each_other)
{
    if (!can_trace())
        GTEST_SKIP() << "the tool's system calls cannot be traced here";
    // One run writes the existing file where it is (no inode is free for a
    // temporary), the other converts another input to the same name through
    // a temporary. Whichever holds the file, the other waits for it; the
    // file at the end is the conversion of the run that ended last, and
    // both say "created".
    const bytes direct_samples = sample_pattern(3u << 19), temporary_samples = sample_pattern(3000);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, direct_samples));
    write_file(dir.path / "BELL", temporary_samples);
    const std::vector<long> renames = rename_calls();
    run_options no_inode;
    no_inode.failing_creates = ENOSPC;
    struct road_case {
        const char* what;
        bool held_writes_where_it_is;
    };
    for (const road_case c : {road_case{"held while it writes the file where it is", true},
                              road_case{"held at the rename of its temporary", false}}) {
        SCOPED_TRACE(c.what);
        write_file(dir.path / "BELL.iff", bytes(5, 0xEE));
        const run_options held_options = c.held_writes_where_it_is ? no_inode : run_options{};
        const run_options other_options = c.held_writes_where_it_is ? run_options{} : no_inode;
        const std::vector<std::string> held_args = c.held_writes_where_it_is
                                                       ? std::vector<std::string>{"BELL.V8", "8000"}
                                                       : std::vector<std::string>{"BELL", "11025"};
        const std::vector<std::string> other_args = c.held_writes_where_it_is
                                                        ? std::vector<std::string>{"BELL", "11025"}
                                                        : std::vector<std::string>{"BELL.V8", "8000"};
        std::optional<running_program> other;
        bool other_waited = false;
        int writes = 0;
        const run_result held = run_traced(tool, held_args, dir.path, held_options,
                                           [&](int, const syscall_entry& e) {
            const bool write = e.number == SYS_writev || e.number == SYS_write;
            const bool rename = std::find(renames.begin(), renames.end(), e.number) != renames.end();
            if (other || !(c.held_writes_where_it_is ? write && ++writes == 2 : rename))
                return;
            other = start_program(tool, other_args, dir.path, other_options);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            other_waited = still_running(*other);
        });
        ASSERT_TRUE(other);
        const run_result r = wait_program(*other);
        EXPECT_TRUE(other_waited) << "the other run did not wait for the file's lock";
        EXPECT_EQ(held.status, 0) << held.err;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "BELL.iff created\n");
        EXPECT_EQ(read_file(dir.path / "BELL.iff"),
                  c.held_writes_where_it_is ? expected_svx(temporary_samples, 11025)
                                            : expected_svx(direct_samples, 8000));
        EXPECT_EQ(entries(dir.path), (std::set<std::string>{"BELL", "BELL.V8", "BELL.iff"}));
    }
}

TEST_F(e2e, a_file_written_where_it_is_that_loses_its_name_meanwhile_is_no_success)
{
    if (!can_trace())
        GTEST_SKIP() << "the tool's system calls cannot be traced here";
    // A program that takes no lock renames another file over the name while
    // the run writes the old one where it is: the conversion is then under
    // no name, and the run must not say "created".
    const bytes samples = sample_pattern(3u << 19);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, samples));
    write_file(dir.path / "BELL.iff", bytes(5, 0xEE));
    write_file(dir.path / "other", bytes(7, 0x77));
    run_options no_inode;
    no_inode.failing_creates = ENOSPC;
    int writes = 0;
    const run_result r = run_traced(tool, {"BELL.V8", "8000"}, dir.path, no_inode,
                                    [&](int, const syscall_entry& e) {
        if ((e.number == SYS_writev || e.number == SYS_write) && ++writes == 2)
            fs::rename(dir.path / "other", dir.path / "BELL.iff");
    });
    expect_failure_line(r, "covox2svx: BELL.iff: another program moved, removed or replaced the file "
                           "while the conversion was written to it, and the name no longer leads to it");
    EXPECT_EQ(read_file(dir.path / "BELL.iff"), bytes(7, 0x77));
}

TEST_F(e2e, set_id_bits_outlast_the_writes_that_the_kernel_takes_them_off_at)
{
    // A process without CAP_FSETID loses a file's set-user-ID bit at every
    // write to it: the replacement, and a file written where it is, get
    // them back after the last write. So as a user (root keeps them anyway).
    const user_run user = as_a_user(dir.path);
    const bytes samples = sample_pattern(5000);
    const fs::path d = dir.path / "d";
    fs::create_directory(d);
    write_file(d / "BELL.V8", covox_file_bytes(16, samples));
    write_file(d / "BELL.iff", bytes(5, 0xEE));
    if (user.options.user) {
        ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown((d / "BELL.iff").c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(chmod((d / "BELL.iff").c_str(), 04755), 0);
    // Written where it is for want of an inode, which only a filter on the
    // tool's system calls can fake, and none can be put on it under an
    // emulator.
    const std::vector<bool> roads = tool_emulated() ? std::vector<bool>{false} : std::vector<bool>{false, true};
    for (const bool where_it_is : roads) {
        SCOPED_TRACE(where_it_is ? "written where it is" : "replaced");
        run_options options = user.options;
        if (where_it_is)
            options.failing_creates = ENOSPC;
        const run_result r = run_program(user.tool, {"BELL.V8", where_it_is ? "11025" : "8000"}, d, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(d / "BELL.iff"), expected_svx(samples, where_it_is ? 11025 : 8000));
        struct stat st {};
        ASSERT_EQ(stat((d / "BELL.iff").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 04755u);
    }
    if (!user.options.user || tool_emulated())
        return;
    // Another user's file, written where it is: the bit cannot be given
    // back, and the run says so, the conversion standing.
    ASSERT_EQ(chown((d / "BELL.iff").c_str(), 0, 0), 0);
    ASSERT_EQ(chmod((d / "BELL.iff").c_str(), 04777), 0);
    run_options options = user.options;
    options.failing_creates = ENOSPC;
    expect_failure_line(run_program(user.tool, {"BELL.V8", "22050"}, d, options),
                        "covox2svx: BELL.iff: cannot keep its permissions: Operation not permitted; "
                        "the conversion stands under its name all the same");
    EXPECT_EQ(read_file(d / "BELL.iff"), expected_svx(samples, 22050));
}

TEST_F(e2e, a_replacement_is_on_the_disk_before_its_rename_where_the_rename_alone_does_not_see_to_it)
{
    if (!can_trace())
        GTEST_SKIP() << "the tool's system calls cannot be traced here";
    // After a crash, the name of a replaced file must hold the old file or
    // the whole new one. A rename over the old file gives that on ext4 (it
    // writes the new one out first) but not elsewhere, where the new file
    // is flushed before the rename; a swap of the two files would give it
    // nowhere. A file system the tool cannot ask is taken to promise
    // nothing.
    const bytes samples = sample_pattern(5000);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, samples));
    const std::vector<long> renames = rename_calls();
    for (const bool asked : {true, false}) {
        SCOPED_TRACE(asked ? "the file system as it is" : "a file system that cannot be asked");
        write_file(dir.path / "BELL.iff", bytes(5, 0xEE));
        run_options options;
        if (!asked)
            options.failing_syscalls = {{SYS_fstatfs, ENOSYS}};
        bool flushed = false, renamed = false, swapped = false;
        const run_result r = run_traced(tool, {"BELL.V8", "8000"}, dir.path, options,
                                        [&](int, const syscall_entry& e) {
            if (std::find(renames.begin(), renames.end(), e.number) != renames.end()) {
                renamed = true;
#ifdef SYS_renameat2
                swapped = swapped || (e.number == SYS_renameat2 && (e.args[4] & RENAME_EXCHANGE) != 0);
#endif
            }
            if (!renamed && (e.number == SYS_fsync || e.number == SYS_fdatasync))
                flushed = true;
        });
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir.path / "BELL.iff"), expected_svx(samples, 8000));
        EXPECT_TRUE(renamed);
        EXPECT_FALSE(swapped);
        if (!asked) {
            EXPECT_TRUE(flushed);
        }
    }
}

TEST_F(e2e, a_name_with_a_line_end_is_shown_on_one_line)
{
    // Every line of a run is one line, whatever the name holds: a control
    // character is shown as a C escape.
    const bytes samples = sample_pattern(100);
    write_file(dir.path / "A\nB\x01", samples);
    const run_result r = run({"A\nB\x01", "8000"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "A\\nB\\x01.iff created\n");
    EXPECT_EQ(read_file(dir.path / "A\nB\x01.iff"), expected_svx(samples, 8000));
    expect_failure_line(run({"no\tsuch\r", "8000"}), "covox2svx: unable to input open file no\\tsuch\\r\n");
}

TEST_F(e2e, an_in_place_conversion_in_a_directory_that_may_not_be_read_is_flushed_all_the_same)
{
    if (!can_trace())
        GTEST_SKIP() << "the tool's system calls cannot be traced here";
    // A directory that may be searched and written but not read gives only
    // a handle that cannot be flushed: the rename is made lasting another
    // way, after it.
    const user_run user = as_a_user(dir.path);
    const fs::path d = dir.path / "d";
    fs::create_directory(d);
    write_file(d / "SONG.iff", sample_pattern(5000));
    if (user.options.user) {
        ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown((d / "SONG.iff").c_str(), 65534, 65534), 0);
    }
    fs::permissions(d, fs::perms(0333));
    const std::vector<long> renames = rename_calls();
    bool renamed = false, flushed_after = false;
    const run_result r = run_traced(user.tool, {"SONG.iff", "8000"}, d, user.options,
                                    [&](int, const syscall_entry& e) {
        if (std::find(renames.begin(), renames.end(), e.number) != renames.end())
            renamed = true;
        else if (renamed && e.number == SYS_syncfs)
            flushed_after = true;
    });
    fs::permissions(d, fs::perms(0755));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(d / "SONG.iff"), expected_svx(sample_pattern(5000), 8000));
    EXPECT_TRUE(flushed_after);
}

TEST_F(e2e, nothing_is_emptied_before_a_file_written_where_it_is_is_open)
{
    if (!can_trace())
        GTEST_SKIP() << "the tool's system calls cannot be traced here";
    const bytes samples = sample_pattern(5000);
    const fs::path d = direct_write_directory(dir.path, samples);
    const user_run user = as_a_user(dir.path);
    // The file is opened as it is, made a stream, locked, and only then
    // emptied.
    std::vector<long> order;
    const run_result r = run_traced(user.tool, {"BELL.V8", "8000"}, d, user.options,
                                    [&](int, const syscall_entry& e) {
        if (e.number == SYS_openat && (e.args[2] & O_TRUNC) != 0)
            order.push_back(-1);
        if (e.number == SYS_fcntl || e.number == SYS_flock || e.number == SYS_ftruncate)
            order.push_back(e.number);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::count(order.begin(), order.end(), -1), 0) << "opened with O_TRUNC";
    const auto truncate = std::find(order.begin(), order.end(), SYS_ftruncate);
    ASSERT_NE(truncate, order.end());
    EXPECT_NE(std::find(order.begin(), truncate, SYS_flock), truncate);
    EXPECT_NE(std::find(order.begin(), truncate, SYS_fcntl), truncate);

    // An open that fails at that last step has changed nothing.
    put_back_old_output(d);
    const tree before = snapshot(d);
    run_options failing = user.options;
    failing.failing_syscalls = {{SYS_ftruncate, EIO}};
    expect_failure_line(run_program(user.tool, {"BELL.V8", "8000"}, d, failing),
                        "covox2svx: BELL.iff: cannot make room for the whole conversion: Input/output error; "
                        "the file is as it was");
    EXPECT_EQ(snapshot(d), before);
    fs::permissions(d, fs::perms(0755));
}

TEST_F(e2e, a_signal_at_any_moment_of_a_write_where_it_is_never_removes_the_file)
{
    if (!can_trace())
        GTEST_SKIP() << "the tool's system calls cannot be traced here";
    // Written where it is, the file was there before the run: a signal
    // leaves it as it was, or, once the file has begun to change, waits
    // until the conversion is whole; the line says which.
    const bytes samples = sample_pattern(5000);
    const fs::path d = direct_write_directory(dir.path, samples);
    const user_run user = as_a_user(dir.path);
    const syscall_map m = map_syscalls({"BELL.V8", "8000"}, d, user.options, user.tool);
    int as_it_was = 0, whole = 0;
    for (int k = m.armed; k <= m.total; ++k) {
        const int sig = outside_signals[static_cast<std::size_t>(k) % outside_signals.size()];
        SCOPED_TRACE("signal " + std::string(strsignal(sig)) + " at system call " +
                     std::to_string(k) + " of " + std::to_string(m.total));
        put_back_old_output(d);
        const run_result r = run_traced(user.tool, {"BELL.V8", "8000"}, d, user.options,
                                        [&](int pid, const syscall_entry& e) {
            if (e.index == k)
                kill(pid, sig);
        });
        const std::optional<bytes> now = read_file(d / "BELL.iff");
        ASSERT_TRUE(now) << "the file is gone";
        if (r.status == 1) {
            ++as_it_was;
            EXPECT_TRUE(r.err == "covox2svx: BELL.iff: interrupted before anything was written\n" ||
                        r.err == "covox2svx: BELL.iff: interrupted; the file is as it was\n")
                << r.err;
            EXPECT_EQ(*now, bytes(5, 0xEE));
        } else {
            ++whole;
            EXPECT_TRUE(r.status == 0 || r.status == 128 + sig) << r.status;
            EXPECT_EQ(r.out, "BELL.iff created\n");
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(*now, expected_svx(samples, 8000));
        }
        if (HasFailure())
            break;
    }
    fs::permissions(d, fs::perms(0755));
    EXPECT_GT(as_it_was, 0);
    EXPECT_GT(whole, 0);
}

TEST_F(e2e, a_file_on_a_disk_with_no_free_inode_is_written_where_it_is_and_kept)
{
    SKIP_IF_EMULATED();
    // No temporary can be made: the existing file is written where it is.
    // A disk with no inode free is likely to have few blocks too: the room
    // for the whole conversion is taken before the file loses a byte, and
    // where it cannot be had, the file stays as it was.
    const bytes samples = sample_pattern(5000);
    write_file(dir.path / "A.V8", covox_file_bytes(16, samples));
    write_file(dir.path / "A.iff", bytes(24, 0xEE));
    run_options no_inode;
    no_inode.failing_creates = ENOSPC;
    for (const int error : {ENOSPC, EDQUOT}) {
        SCOPED_TRACE(std::strerror(error));
        run_options full = no_inode;
        full.failing_syscalls = {{SYS_fallocate, error}};
        expect_failure_line(run({"A.V8", "8000"}, full),
                            "covox2svx: A.iff: cannot make room for the whole conversion: " +
                                std::string(std::strerror(error)) + "; the file is as it was");
        EXPECT_EQ(read_file(dir.path / "A.iff"), bytes(24, 0xEE));
    }
    const run_result r = run({"A.V8", "8000"}, no_inode);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path / "A.iff"), expected_svx(samples, 8000));
    no_inode.file_size_limit = 1000;
    expect_failure_line(run({"A.V8", "11025"}, no_inode),
                        "covox2svx: A.iff: cannot make room for the whole conversion: File too large; "
                        "the file is as it was");
    EXPECT_EQ(read_file(dir.path / "A.iff"), expected_svx(samples, 8000));
    EXPECT_EQ(entries(dir.path), (std::set<std::string>{"A.V8", "A.iff"}));
    // A new file cannot be made there at all.
    fs::remove(dir.path / "A.iff");
    no_inode.file_size_limit.reset();
    expect_failure_line(run({"A.V8", "8000"}, no_inode), "covox2svx: unable to open output file A.iff");
    EXPECT_EQ(entries(dir.path), std::set<std::string>{"A.V8"});
}

TEST_F(e2e, a_directory_moved_during_the_run_keeps_its_output_beside_its_input)
{
    if (!can_trace())
        GTEST_SKIP() << "the tool's system calls cannot be traced here";
    // While the output is being written, its directory is renamed and a new
    // one made under the old name: the run finishes, or cleans up, in the
    // directory it started in, where its input is.
    const bytes samples = sample_pattern(5000);
    struct moved_case {
        const char* what;
        bool existing;
        std::optional<std::uint64_t> file_size_limit;
        bool removal_fails = false;
    };
    for (const moved_case c : {moved_case{"a new output", false, std::nullopt},
                               moved_case{"a replacement", true, std::nullopt},
                               moved_case{"a write that fails", false, 1000},
                               moved_case{"a replacement whose write fails", true, 1000},
                               moved_case{"a write that fails, and its cleanup", false, 1000, true}}) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir.path / "sounds");
        fs::remove_all(dir.path / "sounds.old");
        fs::create_directory(dir.path / "sounds");
        write_file(dir.path / "sounds" / "BELL.V8", covox_file_bytes(16, samples));
        if (c.existing)
            write_file(dir.path / "sounds" / "BELL.iff", bytes(5, 0xEE));
        tree expected = snapshot(dir.path / "sounds");
        run_options options;
        options.file_size_limit = c.file_size_limit;
        if (c.removal_fails) {
            for (long n : unlink_calls())
                options.failing_syscalls.push_back({n, EACCES});
        }
        bool moved = false;
        const run_result r = run_traced(tool, {"sounds/BELL.V8", "8000"}, dir.path, options,
                                        [&](int, const syscall_entry& e) {
            if (moved || (e.number != SYS_writev && e.number != SYS_write))
                return;
            moved = true;
            fs::rename(dir.path / "sounds", dir.path / "sounds.old");
            fs::create_directory(dir.path / "sounds");
        });
        ASSERT_TRUE(moved);
        if (c.removal_fails) {
            // The line names the temporary where it now is.
            const std::string start = "covox2svx: sounds/BELL.iff: write error: File too large; "
                                      "the incomplete output " +
                                      fs::canonical(dir.path).string() + "/sounds.old/.covox2svx-";
            expect_failure_line(r, start);
            const std::string name = r.err.substr(start.size() - 11, 19);
            EXPECT_EQ(r.err, start.substr(0, start.size() - 11) + name +
                                 " could not be removed: Permission denied\n");
            EXPECT_TRUE(fs::is_regular_file(dir.path / "sounds.old" / name));
            fs::remove(dir.path / "sounds.old" / name);
        } else if (c.file_size_limit) {
            expect_failure_line(r, c.existing ? "covox2svx: sounds/BELL.iff: write error: File too large; "
                                                "the file is as it was\n"
                                              : "covox2svx: sounds/BELL.iff: write error: File too large; "
                                                "the incomplete output was removed\n");
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "sounds/BELL.iff created\n");
            expected["BELL.iff"] = {'f', expected_svx(samples, 8000)};
        }
        EXPECT_EQ(snapshot(dir.path / "sounds.old"), expected);
        EXPECT_EQ(entries(dir.path / "sounds"), std::set<std::string>{});
    }
}

// Directories below `at`, `length` bytes of path in all: the relative path,
// and the deepest opened.
std::pair<std::string, int> deep_directory(const fs::path& at, std::size_t length)
{
    std::string path;
    int fd = open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd >= 0 && path.size() < length) {
        const std::string component(std::min<std::size_t>(200, length - path.size() - (path.empty() ? 0 : 1)), 'd');
        path += (path.empty() ? "" : "/") + component;
        const int next = mkdirat(fd, component.c_str(), 0755) == 0
                             ? openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                             : -1;
        close(fd);
        fd = next;
    }
    return {path, fd};
}

void write_at(int dir, const char* name, const bytes& content)
{
    const int fd = openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
}

bytes read_at(int dir, const char* name)
{
    bytes got;
    const int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return got;
    bytes piece(1 << 16);
    for (ssize_t k; (k = read(fd, piece.data(), piece.size())) > 0;)
        got.insert(got.end(), piece.begin(), piece.begin() + k);
    close(fd);
    return got;
}

TEST_F(e2e, a_directory_path_that_leaves_no_room_for_a_longer_name_takes_the_usual_road)
{
    // The output's full path fits the system's limit, that of a longer
    // temporary beside it would not: the temporary is made relative to the
    // directory, so new files, replacements and conversions in place all
    // go the usual way there, and a failure leaves the old file.
    const auto [path, fd] = deep_directory(dir.path, PATH_MAX - 16);
    ASSERT_GE(fd, 0);
    const bytes samples = sample_pattern(5000);
    write_at(fd, "A.V8", covox_file_bytes(16, samples));
    write_at(fd, "SONG.iff", samples);
    const run_result created = run({path + "/A.V8", "8000"});
    EXPECT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(read_at(fd, "A.iff"), expected_svx(samples, 8000));

    write_at(fd, "A.iff", bytes(5, 0xEE));
    if (can_trace()) {
        // Interrupted as it writes (a file-size limit would cut the long
        // line short too).
        const run_result r = run_traced(tool, {path + "/A.V8", "8000"}, dir.path, {},
                                        [](int pid, const syscall_entry& e) {
            if (e.number == SYS_writev || e.number == SYS_write)
                kill(pid, SIGINT);
        });
        expect_failure_line(r, "covox2svx: " + path + "/A.iff: interrupted; the file is as it was");
        EXPECT_EQ(read_at(fd, "A.iff"), bytes(5, 0xEE));
    }
    const run_result replaced = run({path + "/A.V8", "8000"});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(read_at(fd, "A.iff"), expected_svx(samples, 8000));

    const run_result in_place = run({path + "/SONG.iff", "8000"});
    EXPECT_EQ(in_place.status, 0) << in_place.err;
    EXPECT_EQ(read_at(fd, "SONG.iff"), expected_svx(samples, 8000));
    DIR* listing = fdopendir(fd);
    ASSERT_NE(listing, nullptr);
    std::set<std::string> names;
    while (const dirent* e = readdir(listing))
        names.insert(e->d_name);
    closedir(listing);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "A.V8", "A.iff", "SONG.iff"}));
}

// The flags chattr sets, on a directory: FS_IOC_SETFLAGS.
bool set_append_only(const fs::path& d, bool on)
{
    const int fd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return done;
}

TEST_F(e2e, an_append_only_directory_is_written_without_a_temporary)
{
    // There a file can be made but never renamed or removed: a temporary
    // would fail to take its name and stay for good.
    const fs::path d = dir.path / "log";
    fs::create_directory(d);
    const bytes samples = sample_pattern(5000);
    write_file(d / "BELL.V8", covox_file_bytes(16, samples));
    write_file(d / "SONG.iff", samples);
    if (!set_append_only(d, true))
        GTEST_SKIP() << "no append-only directory here (it takes root, and ext4 or the like)";
    struct unset {
        fs::path d;
        ~unset() { set_append_only(d, false); }
    } unset_at_end{d};

    const run_result created = run({"log/BELL.V8", "8000"});
    EXPECT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(read_file(d / "BELL.iff"), expected_svx(samples, 8000));
    const run_result replaced = run({"log/BELL.V8", "11025"});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(read_file(d / "BELL.iff"), expected_svx(samples, 11025));
    run_options limited;
    limited.file_size_limit = 1000;
    expect_failure_line(run({"log/BELL.V8", "8000"}, limited),
                        "covox2svx: log/BELL.iff: cannot make room for the whole conversion: File too large; "
                        "the file is as it was");
    EXPECT_EQ(read_file(d / "BELL.iff"), expected_svx(samples, 11025));
    // Where the kernel's statx is refused, the directory's flags are had
    // another way (not shown under an emulator, where no system call can
    // be made to fail).
    run_options no_statx;
    no_statx.failing_syscalls = {{SYS_statx, ENOSYS}};
    if (!tool_emulated()) {
        const run_result without_statx = run({"log/BELL.V8", "22050"}, no_statx);
        EXPECT_EQ(without_statx.status, 0) << without_statx.err;
        EXPECT_EQ(read_file(d / "BELL.iff"), expected_svx(samples, 22050));
    }
    // The input itself is never written where it is.
    expect_failure_line(run({"log/SONG.iff", "8000"}), "covox2svx: unable to open output file log/SONG.iff");
    EXPECT_EQ(read_file(d / "SONG.iff"), samples);
    EXPECT_EQ(entries(d), (std::set<std::string>{"BELL.V8", "BELL.iff", "SONG.iff"}));
    // A new file is made before its room is asked for, and here it cannot
    // be removed again.
    write_file(d / "NEW.raw", samples);
    expect_failure_line(run({"log/NEW.raw", "8000"}, limited),
                        "covox2svx: log/NEW.iff: cannot make room for the whole conversion: File too large; "
                        "nothing was written, but log/NEW.iff, which it made, stays");
    EXPECT_EQ(read_file(d / "NEW.iff"), bytes{});
}

TEST_F(e2e, a_new_file_made_as_itself_in_an_append_only_directory_is_one_whole_conversion)
{
    if (!can_trace())
        GTEST_SKIP() << "the tool's system calls cannot be traced here";
    // A run that has just made the file, and not yet locked it, is held
    // while another run on the same name writes a longer conversion into
    // it; or it is interrupted there, and the file it made, which nobody
    // may remove, is named.
    const fs::path d = dir.path / "log";
    fs::create_directory(d);
    const bytes first = sample_pattern(3000), second = sample_pattern(200000);
    write_file(d / "a.V8", covox_file_bytes(16, first));
    write_file(d / "a", second);
    write_file(d / "b.V8", covox_file_bytes(16, first));
    if (!set_append_only(d, true))
        GTEST_SKIP() << "no append-only directory here (it takes root, and ext4 or the like)";
    struct unset {
        fs::path d;
        ~unset() { set_append_only(d, false); }
    } unset_at_end{d};

    bool done = false;
    const run_result held = run_traced(tool, {"log/a.V8", "8000"}, dir.path, {},
                                       [&](int, const syscall_entry& e) {
        if (done || e.number != SYS_flock)
            return;
        done = true;
        const run_result other = run({"log/a", "11025"});
        EXPECT_EQ(other.status, 0) << other.err;
    });
    ASSERT_TRUE(done);
    EXPECT_EQ(held.status, 0) << held.err;
    EXPECT_EQ(read_file(d / "a.iff"), expected_svx(first, 8000));

    const run_result r = run_traced(tool, {"log/b.V8", "8000"}, dir.path, {},
                                    [&](int pid, const syscall_entry& e) {
        if (e.number == SYS_flock)
            kill(pid, SIGTERM);
    });
    expect_failure_line(r, "covox2svx: log/b.iff: interrupted; nothing was written, but log/b.iff, "
                           "which it made, stays");
    EXPECT_EQ(read_file(d / "b.iff"), bytes{});
}

TEST_F(e2e, an_append_only_directory_that_may_not_be_read_is_known_all_the_same)
{
    // A user who may make files in it but not list it: its flags are asked
    // of a handle that such a directory still gives.
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can set up another user's append-only directory";
    const fs::path d = dir.path / "drop";
    fs::create_directory(d);
    const bytes samples = sample_pattern(5000);
    write_file(d / "b.V8", covox_file_bytes(16, samples));
    write_file(d / "c.V8", covox_file_bytes(16, samples));
    write_file(d / "c.iff", bytes(5, 0xEE));
    fs::permissions(d / "c.iff", fs::perms(0666));
    ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
    fs::permissions(d, fs::perms(0333));
    if (!set_append_only(d, true))
        GTEST_SKIP() << "no append-only directory here (ext4 or the like)";
    struct unset {
        fs::path d;
        ~unset() { set_append_only(d, false); }
    } unset_at_end{d};
    const user_run user = as_a_user(dir.path);
    for (const char* input : {"b.V8", "c.V8"}) {
        SCOPED_TRACE(input);
        const run_result r = run_program(user.tool, {std::string("drop/") + input, "8000"}, dir.path,
                                         user.options);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(read_file(d / "b.iff"), expected_svx(samples, 8000));
    EXPECT_EQ(read_file(d / "c.iff"), expected_svx(samples, 8000));
    EXPECT_EQ(entries(d), (std::set<std::string>{"b.V8", "b.iff", "c.V8", "c.iff"}));
}

TEST_F(e2e, a_fault_signal_that_another_process_sends_is_an_interruption_whoever_it_claims_to_be)
{
    if (!can_trace())
        GTEST_SKIP() << "the tool's system calls cannot be traced here";
    // sigqueue lets a sender put any process in the signal's sender field,
    // the tool's own included; only the codes that no other process may
    // give make a signal the tool's own.
    const bytes samples = sample_pattern(5000);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, samples));
    for (const int sig : fault_signals) {
        SCOPED_TRACE(strsignal(sig));
        bool sent = false;
        const run_result r = run_traced(tool, {"BELL.V8", "8000"}, dir.path, {},
                                        [&](int pid, const syscall_entry& e) {
            if (sent || (e.number != SYS_writev && e.number != SYS_write))
                return;
            sent = true;
            siginfo_t info {};
            info.si_signo = sig;
            info.si_code = SI_QUEUE;
            info.si_pid = pid;
            info.si_uid = getuid();
            EXPECT_EQ(syscall(SYS_rt_sigqueueinfo, pid, sig, &info), 0) << std::strerror(errno);
        });
        expect_failure_line(r, "covox2svx: BELL.iff: interrupted; the ");
        EXPECT_EQ(entries(dir.path), std::set<std::string>{"BELL.V8"});
    }
}

TEST_F(e2e, a_signal_once_the_temporary_is_whole_does_not_call_it_incomplete)
{
    if (!can_trace())
        GTEST_SKIP() << "the tool's system calls cannot be traced here";
    // Sent as the finished temporary is closed: the run fails before its
    // rename, and says what it removed.
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, sample_pattern(5000)));
    bool written = false, sent = false;
    const run_result r = run_traced(tool, {"BELL.V8", "8000"}, dir.path, {},
                                    [&](int pid, const syscall_entry& e) {
        if (e.number == SYS_writev || e.number == SYS_write)
            written = true;
        else if (written && !sent && e.number == SYS_close) {
            sent = true;
            kill(pid, SIGTERM);
        }
    });
    EXPECT_TRUE(sent);
    expect_failure_line(r, "covox2svx: BELL.iff: interrupted; the finished output was removed\n");
    EXPECT_EQ(entries(dir.path), std::set<std::string>{"BELL.V8"});
}

TEST_F(e2e, a_signal_once_a_fifo_has_had_every_byte_lets_the_conversion_stand)
{
    if (!can_trace())
        GTEST_SKIP() << "the tool's system calls cannot be traced here";
    // Sent as the one write begins, the signal is taken as that write
    // returns, every byte out: the reader has the whole conversion, and the
    // run says so before the signal ends it.
    const bytes samples = sample_pattern(5000);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, samples));
    ASSERT_EQ(mkfifo((dir.path / "BELL.iff").c_str(), 0600), 0);
    bytes got;
    std::thread reader([&] {
        const int fifo = open((dir.path / "BELL.iff").c_str(), O_RDONLY | O_CLOEXEC);
        bytes piece(1 << 16);
        for (ssize_t k; fifo >= 0 && (k = read(fifo, piece.data(), piece.size())) > 0;)
            got.insert(got.end(), piece.begin(), piece.begin() + k);
        close(fifo);
    });
    const run_result r = run_traced(tool, {"BELL.V8", "8000"}, dir.path, {},
                                    [](int pid, const syscall_entry& e) {
        if (e.number == SYS_writev || e.number == SYS_write)
            kill(pid, SIGTERM);
    });
    reader.join();
    EXPECT_EQ(got, expected_svx(samples, 8000));
    EXPECT_EQ(r.out, "BELL.iff created\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 128 + SIGTERM);
}

TEST_F(e2e, a_mode_already_right_is_not_set_again)
{
    SKIP_IF_EMULATED();
    // On a file system that gives every file one mode and cannot set it, a
    // replacement whose mode is already the old file's needs no chmod.
    const bytes samples = sample_pattern(5000);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, samples));
    write_file(dir.path / "BELL.iff", bytes(5, 0xEE));
    fs::permissions(dir.path / "BELL.iff", fs::perms(0600));
    run_options no_chmod;
    no_chmod.failing_syscalls = {{SYS_fchmod, ENOSYS}};
    const run_result r = run({"BELL.V8", "8000"}, no_chmod);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path / "BELL.iff"), expected_svx(samples, 8000));
    EXPECT_EQ(fs::status(dir.path / "BELL.iff").permissions(), fs::perms(0600));
}

TEST_F(e2e, a_file_mounted_over_its_name_is_written_where_it_is)
{
    // No rename can replace a mount point, but an open for writing can
    // write it: in a mount namespace of its own, a file is bind-mounted over
    // BELL.iff, and the conversion goes into the mounted file.
    const std::optional<std::string> unshare = find_program("unshare");
    if (geteuid() != 0 || !unshare || tool_emulated())
        GTEST_SKIP() << "needs root, unshare(1) and the tool run natively";
    // Root may still lack what a mount namespace takes (CAP_SYS_ADMIN, in
    // a container or a chroot): asked first, so that a failure below is
    // the tool's.
    const std::vector<std::string> namespace_of_its_own = {"--mount", "--propagation", "private"};
    std::vector<std::string> probe = namespace_of_its_own;
    probe.insert(probe.end(), {"/bin/sh", "-c", "mount --bind . ."});
    if (const run_result can = run_program(*unshare, probe, dir.path); can.status != 0)
        GTEST_SKIP() << "no mount namespace or bind mount here: " << can.err;
    const bytes samples = sample_pattern(5000);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, samples));
    write_file(dir.path / "BELL.iff", bytes(5, 0xEE));
    write_file(dir.path / "mounted.iff", bytes(7, 0xDD));
    std::vector<std::string> args = namespace_of_its_own;
    args.insert(args.end(),
                {"/bin/sh", "-c", "mount --bind mounted.iff BELL.iff && exec \"$0\" BELL.V8 8000", tool});
    const run_result r = run_program(*unshare, args, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "BELL.iff created\n");
    EXPECT_EQ(read_file(dir.path / "mounted.iff"), expected_svx(samples, 8000));
    EXPECT_EQ(read_file(dir.path / "BELL.iff"), bytes(5, 0xEE));
    EXPECT_EQ(entries(dir.path), (std::set<std::string>{"BELL.V8", "BELL.iff", "mounted.iff"}));
}

TEST_F(e2e, a_fault_of_the_tools_own_takes_its_default_course)
{
    SKIP_IF_EMULATED();
    // SIGSYS raised by the kernel for a call the tool makes, as a fault of
    // its own would raise SIGSEGV: not an interruption to clean up after,
    // but the end it would be without the tool's handlers.
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, sample_pattern(5000)));
    run_options trapped;
    trapped.trapping_syscalls = {SYS_writev, SYS_write};
    const run_result r = run({"BELL.V8", "8000"}, trapped);
    EXPECT_EQ(r.status, 128 + SIGSYS) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
}

TEST_F(e2e, a_link_to_a_file_with_no_path_of_its_own_is_refused)
{
    // Through /proc, a link reaches a file that has been removed from its
    // directory: no rename can replace it, and it must not be emptied.
    const bytes old = sample_pattern(500);
    write_file(dir.path / "held.dat", old);
    const int held = open((dir.path / "held.dat").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    fs::remove(dir.path / "held.dat");
    fs::create_symlink("/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(held),
                       dir.path / "BELL.iff");
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, sample_pattern(5000)));
    const tree before = snapshot(dir.path);
    const run_result r = run({"BELL.V8", "8000"});
    expect_failure_line(r, "covox2svx: unable to open output file BELL.iff");
    EXPECT_EQ(snapshot(dir.path), before);
    bytes now(old.size() + 1);
    EXPECT_EQ(pread(held, now.data(), now.size(), 0), static_cast<ssize_t>(old.size()));
    now.pop_back();
    EXPECT_EQ(now, old);
    close(held);
}

TEST_F(e2e, a_replacement_gets_the_access_list_of_the_file_it_replaces)
{
    // A default access list on the directory would otherwise give the new
    // file access that the old one did not grant. A new file takes it, as
    // any file created there does.
    auto le16 = [](bytes& b, unsigned v) {
        b.push_back(static_cast<std::uint8_t>(v));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    bytes acl;
    le16(acl, 2), le16(acl, 0);  // version 2
    const unsigned entries[][3] = {
        {0x01, 6, 0xFFFFFFFF},  // owner rw
        {0x02, 6, 4321},        // user 4321 rw
        {0x04, 4, 0xFFFFFFFF},  // group r
        {0x10, 6, 0xFFFFFFFF},  // mask rw
        {0x20, 0, 0xFFFFFFFF},  // others nothing
    };
    for (const auto& e : entries) {
        le16(acl, e[0]);
        le16(acl, e[1]);
        le16(acl, e[2] & 0xFFFF);
        le16(acl, e[2] >> 16);
    }
    if (setxattr(dir.path.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "this file system has no access lists: " << std::strerror(errno);
    const bytes samples = sample_pattern(100);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, samples));
    write_file(dir.path / "NEW.V8", covox_file_bytes(16, samples));
    write_file(dir.path / "BELL.iff", bytes(5, 0xEE));
    ASSERT_EQ(removexattr((dir.path / "BELL.iff").c_str(), "system.posix_acl_access"), 0);
    ASSERT_EQ(chmod((dir.path / "BELL.iff").c_str(), 0640), 0);
    for (const char* input : {"BELL.V8", "NEW.V8"})
        EXPECT_EQ(run({input, "8000"}).status, 0) << input;
    char value[256];
    EXPECT_LT(getxattr((dir.path / "BELL.iff").c_str(), "system.posix_acl_access", value, sizeof value), 0);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(fs::status(dir.path / "BELL.iff").permissions(), fs::perms(0640));
    EXPECT_GT(getxattr((dir.path / "NEW.iff").c_str(), "system.posix_acl_access", value, sizeof value), 0);
}

TEST_F(e2e, a_signal_still_ends_the_tool_while_its_last_line_cannot_be_written)
{
    if (!can_trace())
        GTEST_SKIP() << "the tool's system calls cannot be traced here";
    // Standard output a pipe already full: the success line blocks. A
    // signal sent then must end the tool, and the file stays whole.
    const bytes samples = sample_pattern(5000);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, samples));
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK), 0);
    const bytes filler(4096, 'x');
    while (write(pipe_ends[1], filler.data(), filler.size()) > 0) {
    }
    ASSERT_EQ(fcntl(pipe_ends[1], F_SETFL, 0), 0);
    run_options full;
    full.standard_output = pipe_ends[1];
    const run_result r = run_traced(tool, {"BELL.V8", "8000"}, dir.path, full,
                                    [&](int pid, const syscall_entry& e) {
        if (e.number == SYS_write && e.args[0] == 1)
            kill(pid, SIGTERM);
    });
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_EQ(read_file(dir.path / "BELL.iff"), expected_svx(samples, 8000));
}

TEST_F(in_place, through_a_symlink_in_a_directory_deeper_than_path_max)
{
    // The link's full path is longer than any path the system resolves in
    // one piece; the link must stay a link all the same.
    const std::string component(200, 'd');
    int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int depth = 0; depth < 24; ++depth) {
        ASSERT_EQ(mkdirat(fd, component.c_str(), 0700), 0);
        const int next = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    // Copied in by descriptor: the deep path cannot be named whole.
    const int song = openat(fd, "SONG.iff", O_WRONLY | O_CREAT | O_EXCL, 0640);
    ASSERT_GE(song, 0);
    ASSERT_EQ(write(song, samples.data(), samples.size()), static_cast<ssize_t>(samples.size()));
    close(song);
    ASSERT_EQ(symlinkat("SONG.iff", fd, "LINK.iff"), 0);
    run_options deep;
    deep.directory = fd;
    const run_result r = run({"LINK.iff", "8000"}, deep);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "LINK.iff created\n");
    struct stat st {};
    ASSERT_EQ(fstatat(fd, "LINK.iff", &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    const int converted = openat(fd, "SONG.iff", O_RDONLY);
    ASSERT_GE(converted, 0);
    bytes got(expected_svx(samples, 8000).size() + 1);
    EXPECT_EQ(read(converted, got.data(), got.size()), static_cast<ssize_t>(got.size() - 1));
    got.pop_back();
    EXPECT_EQ(got, expected_svx(samples, 8000));
    close(converted);
    close(fd);
}

#endif

// The input is known by its file, not by its name: a hard link to it under
// the output's name is replaced by the conversion, and the input's own name
// keeps its samples.
TEST_F(e2e, a_hard_link_to_the_input_under_the_output_name_leaves_the_input)
{
    const bytes samples = sample_pattern(3000);
    write_file(dir.path / "BELL.raw", samples);
    fs::create_hard_link(dir.path / "BELL.raw", dir.path / "BELL.iff");
    const run_result r = run({"BELL.raw", "8000"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "BELL.iff created" + line_end);
    EXPECT_EQ(read_file(dir.path / "BELL.iff"), expected_svx(samples, 8000));
    EXPECT_EQ(read_file(dir.path / "BELL.raw"), samples);
}

#if defined(_WIN32)

// The console events, by the numbers <wincon.h> gives them.
struct console_event {
    unsigned long number;
    const char* name;
};
constexpr console_event console_events[] = {
    {0, "Ctrl-C"}, {1, "Ctrl-Break"}, {2, "console closed"}, {5, "logoff"}, {6, "shutdown"},
};
// What Windows ends a process with on Ctrl-C when nothing handles it.
constexpr int control_c_exit = static_cast<int>(0xC000013AUL);

// A run with no standard handles (as a program started without a console
// has none) converts all the same, and says nothing where nothing would
// show it.
TEST_F(e2e, missing_standard_handles_change_nothing_but_where_lines_go)
{
    const bytes samples = sample_pattern(1 << 20);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, samples));
    for (const std::vector<int>& closed : {std::vector<int>{0, 1, 2}, std::vector<int>{1}}) {
        run_options options;
        options.closed_descriptors = closed;
        const run_result r = run({"BELL.V8", "8000"}, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(read_file(dir.path / "BELL.iff"), expected_svx(samples, 8000));
        EXPECT_EQ(entries(dir.path), (std::set<std::string>{"BELL.V8", "BELL.iff"}));
        fs::remove(dir.path / "BELL.iff");
    }
}

// On a console, a line is text: every name shows as it is, whatever the
// console's code page. Under wine a console is there only on a terminal, so
// CTest also runs this test under one.
TEST_F(e2e, lines_on_a_console_show_every_name_as_it_is)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE console = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE,
                                                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                                     CONSOLE_TEXTMODE_BUFFER, nullptr);
    DWORD mode = 0;
    if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode)) {
        if (std::getenv("COVOX2SVX_CONSOLE") != nullptr)
            FAIL() << "no console on this terminal";
        GTEST_SKIP() << "no console here";
    }
    const UINT code_page = GetConsoleOutputCP();
    SetConsoleOutputCP(437);
    write_file(dir.path / path_of("Колокол-ü.V8"), covox_file_bytes(16, sample_pattern(10)));
    run_options on_console;
    on_console.console = console;
    EXPECT_EQ(run({"Колокол-ü.V8", "8000"}, on_console).status, 0);
    EXPECT_EQ(run({"Ωμέγα.V8", "8000"}, on_console).status, 1);
    SetConsoleOutputCP(code_page);

    CONSOLE_SCREEN_BUFFER_INFO info{};
    ASSERT_TRUE(GetConsoleScreenBufferInfo(console, &info));
    // A row of the console as UTF-8, without the blanks that fill it.
    const auto row = [&](SHORT y) {
        std::wstring text(static_cast<std::size_t>(info.dwSize.X), L' ');
        DWORD got = 0;
        ReadConsoleOutputCharacterW(console, text.data(), static_cast<DWORD>(text.size()),
                                    COORD{0, y}, &got);
        text.resize(got);
        text.erase(text.find_last_not_of(L' ') + 1);
        return utf8_name(fs::path(text));
    };
    EXPECT_EQ(row(0), "Колокол-ü.iff created");
    EXPECT_EQ(row(1), "covox2svx: unable to input open file Ωμέγα.V8");
    CloseHandle(console);
}

// A name in the \\?\ form is taken as it is, as Windows takes it: "d." and
// "d" are two directories, and the run on d.\x.V8 reads and writes there.
TEST_F(e2e, a_name_in_the_extended_form_is_taken_as_it_is)
{
    const std::wstring here = L"\\\\?\\" + fs::absolute(dir.path).make_preferred().wstring();
    ASSERT_TRUE(CreateDirectoryW((here + L"\\d.").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((here + L"\\d").c_str(), nullptr));
    const bytes samples = sample_pattern(50);
    write_file(here + L"\\d.\\x.V8", covox_file_bytes(16, samples));
    write_file(here + L"\\d\\x.V8", covox_file_bytes(16, sample_pattern(7)));
    const bytes other(100, 0xEE);
    write_file(here + L"\\d\\x.iff", other);

    const std::string input = utf8_name(fs::path(here + L"\\d.\\x.V8"));
    const std::string output = utf8_name(fs::path(here + L"\\d.\\x.iff"));
    const run_result r = run({input, "8000"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, output + " created" + line_end);
    EXPECT_EQ(read_file(here + L"\\d.\\x.iff"), expected_svx(samples, 8000));
    EXPECT_EQ(read_file(here + L"\\d\\x.iff"), other);
}

// Whether the tool's temporary is in `dir`, with at least `size` bytes
// written to it.
bool temporary_in(const fs::path& dir, std::uint64_t size = 0)
{
    WIN32_FIND_DATAW found;
    const HANDLE find = FindFirstFileW((dir / L"covox2svx-*.tmp").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return false;
    FindClose(find);
    return ((std::uint64_t{found.nFileSizeHigh} << 32) | found.nFileSizeLow) >= size;
}

// Runs the tool in `dir` until a run is caught at a moment when `caught`
// holds, with its main thread stopped there, and does `act` to it. A run
// that gets past that moment before it is seen, or that the act reaches
// only as it ends (the event's thread starts late), has succeeded; `reset`
// then puts the files back, and the next run is tried.
template <class Caught, class Act, class Reset>
std::optional<run_result> run_caught(const std::vector<std::string>& args, const fs::path& dir,
                                     Caught caught, Act act, Reset reset)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        running_program child = start_program(tool, args, dir);
        // Looked at only while the tool stands still: a look that opens its
        // input would otherwise make the tool's own open fail now and then.
        bool was_caught = false;
        while (program_running(child)) {
            suspend_program(child);
            was_caught = caught();
            if (was_caught)
                break;
            resume_program(child);
            Sleep(1);
        }
        if (was_caught && !act(child)) {
            ADD_FAILURE() << "the act failed";
            resume_program(child);
            wait_program(child);
            return std::nullopt;
        }
        if (was_caught)
            resume_program(child);
        run_result r = wait_program(child);
        if (was_caught && r.status != 0)
            return r;
        reset();
    }
    ADD_FAILURE() << "no run was caught in time";
    return std::nullopt;
}

// The three kinds of output a regular file can be: new, replacing another
// file, and the input itself.
struct event_output_case {
    const char* input;
    const char* output;
    bool output_exists;
    const char* left;  // what the interrupted run's line says is on disk
};
constexpr event_output_case event_output_cases[] = {
    {"BIG.raw", "BIG.iff", false, "the incomplete output was removed"},
    {"BIG.raw", "BIG.iff", true, "the file is as it was"},
    {"BIG.iff", "BIG.iff", true, "the file is as it was"},
};

// Each event as the system delivers it, a thread of its own in the tool at
// the moment its main thread is stopped with the output open: what it
// wrote is gone, the files are as they were, one line says so and the
// status is 1. A process ended from outside once it has begun to write (as
// the system ends one whose handler has had its seconds after logoff or
// shutdown) says nothing, but leaves nothing either.
TEST_F(e2e, a_console_event_while_writing_leaves_every_file_as_it_was)
{
    constexpr unsigned long ended_from_outside = ~0ul;
    constexpr int ended_status = 9;
    std::vector<console_event> ways(std::begin(console_events), std::end(console_events));
    ways.push_back({ended_from_outside, "ended from outside"});
    // Long enough a conversion to be caught with its temporary open.
    const bytes samples = sample_pattern(16u << 20);
    const bytes old_output(1000, 0xEE);
    for (const auto& event : ways) {
        for (const auto& c : event_output_cases) {
            SCOPED_TRACE(std::string(event.name) + ", " + c.input + " to " + c.output +
                         (c.output_exists ? " (existing)" : ""));
            temp_dir here;
            const auto reset = [&] {
                write_file(here.path / c.input, samples);
                if (c.output_exists && std::string(c.input) != c.output)
                    write_file(here.path / c.output, old_output);
            };
            reset();
            const auto before = entries(here.path);
            const bytes kept = *read_file(here.path / (c.output_exists ? c.output : c.input));
            const bool ended = event.number == ended_from_outside;

            const std::optional<run_result> r = run_caught(
                {c.input, "8000"}, here.path,
                [&] { return temporary_in(here.path, ended ? 1 : 0); },
                [&](running_program& child) {
                    // Time for the handler to see the event before the
                    // run goes on.
                    return ended ? end_program(child, ended_status)
                                 : send_console_event(child, event.number, 200);
                },
                reset);
            ASSERT_TRUE(r);
            if (ended) {
                EXPECT_EQ(r->status, ended_status);
                EXPECT_EQ(r->out + r->err, "");
                // Ended in the instant between the temporary's unmarking
                // and its rename, the run leaves it whole (as the manual
                // says), never cut short.
                for (const auto& name : entries(here.path)) {
                    if (before.count(name) != 0 || name == c.output)
                        continue;
                    EXPECT_EQ(read_file(here.path / path_of(name)), expected_svx(samples, 8000)) << name;
                    fs::remove(here.path / path_of(name));
                }
            } else if (r->status == control_c_exit) {
                // Stopped in the rename: the conversion stood before the
                // event could count, so the event ends the tool after its line.
                EXPECT_EQ(r->out, std::string(c.output) + " created" + line_end);
                continue;
            } else {
                expect_failure_line(*r, std::string("covox2svx: ") + c.output +
                                            ": interrupted; " + c.left + line_end);
            }
            EXPECT_EQ(entries(here.path), before);
            EXPECT_EQ(read_file(here.path / (c.output_exists ? c.output : c.input)), kept);
        }
    }
}

// Before the output is opened, an event ends the tool with the status that
// Ctrl-C gives any program, and nothing on disk has changed.
TEST_F(e2e, a_console_event_while_reading_changes_nothing)
{
    const bytes samples = sample_pattern(64u << 20);
    const auto reset = [&] { write_file(dir.path / "BIG.iff", samples); };
    reset();
    for (const auto& event : console_events) {
        SCOPED_TRACE(event.name);
        const std::optional<run_result> r = run_caught(
            {"BIG.iff", "8000"}, dir.path,
            [&] { return open_elsewhere(dir.path / "BIG.iff") && !temporary_in(dir.path); },
            // The handler ends the run before it can go on.
            [&](running_program& child) { return send_console_event(child, event.number, 10000); },
            reset);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, control_c_exit);
        EXPECT_EQ(r->out + r->err, "");
        EXPECT_EQ(entries(dir.path), std::set<std::string>{"BIG.iff"});
        EXPECT_EQ(read_file(dir.path / "BIG.iff"), samples);
    }
}

// Once the replacement stands, an event waits for the line that says so,
// then ends the tool as it would have without the handler. A line that
// cannot go out (a full pipe that nobody reads) is cut short instead of
// keeping the tool from ending.
TEST_F(e2e, a_console_event_after_the_rename_keeps_the_conversion_and_its_line)
{
    const bytes samples = sample_pattern(1000);
    for (const auto& event : console_events) {
        for (const bool read : {true, false}) {
            SCOPED_TRACE(std::string(event.name) + (read ? ", line read" : ", line stuck"));
            temp_dir here;
            write_file(here.path / "BELL.raw", samples);
            // Standard output is a pipe that is full: the success line waits
            // in its write until the test reads.
            SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
            HANDLE read_end = nullptr;
            HANDLE write_end = nullptr;
            ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 1));
            DWORD mode = PIPE_NOWAIT;
            ASSERT_TRUE(SetNamedPipeHandleState(write_end, &mode, nullptr, nullptr));
            DWORD filled = 0;
            DWORD n = 0;
            while (WriteFile(write_end, "x", 1, &n, nullptr) && n == 1)
                ++filled;
            mode = PIPE_WAIT;
            ASSERT_TRUE(SetNamedPipeHandleState(write_end, &mode, nullptr, nullptr));
            run_options options;
            options.standard_output = _open_osfhandle(reinterpret_cast<intptr_t>(write_end), 0);

            running_program child = start_program(tool, {"BELL.raw", "8000"}, here.path, options);
            _close(*options.standard_output);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (read_file(here.path / "BELL.iff") != expected_svx(samples, 8000) ||
                   temporary_in(here.path)) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline);
                Sleep(1);
            }
            ASSERT_TRUE(send_console_event(child, event.number, 0));
            // Time for the event to be handled before the line can go.
            Sleep(100);
            EXPECT_TRUE(program_running(child));
            std::string out;
            if (read) {
                char buffer[4096];
                DWORD got = 0;
                while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0)
                    out.append(buffer, got);
            }
            const run_result r = wait_program(child);
            CloseHandle(read_end);
            EXPECT_EQ(r.status, control_c_exit);
            if (read) {
                EXPECT_EQ(out.substr(filled), "BELL.iff created" + line_end);
                EXPECT_EQ(r.err, "");
            } else {
                // What is on disk stands; the line says what became of the other.
                EXPECT_EQ(r.err.rfind("covox2svx: BELL.iff created, but standard output: ", 0), 0u) << r.err;
                EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
            }
            EXPECT_EQ(read_file(here.path / "BELL.iff"), expected_svx(samples, 8000));
            EXPECT_EQ(entries(here.path), (std::set<std::string>{"BELL.iff", "BELL.raw"}));
        }
    }
}

bool running_under_wine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// An output whose full name is just short enough for the system, in a
// directory where the temporary's longer name is not, is made and replaced
// all the same: the temporary is made by its name in the directory, not by
// a full name. On Windows the limit is 32,767 characters. Under wine it is
// the Unix one (PATH_MAX) on the name wine makes of a drive's path, which
// is longer than the name it keeps for an open file (the drive's own
// directory resolved); a rename goes by the kept one, so on the drive of
// the Unix root, whose directory the resolving drops whole, the names the
// test makes fit where the tool's rename needs them.
TEST_F(e2e, an_output_whose_full_name_leaves_no_room_for_a_longer_one_is_made_and_replaced)
{
    const auto can_create = [](const std::wstring& path) {
        const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return false;
        CloseHandle(h);
        return true;
    };
    // The shortest name the temporary can have: "covox2svx-" PID "-0.tmp".
    const std::wstring longer(17, L't');
    std::wstring deep = L"\\\\?\\" + fs::absolute(dir.path).make_preferred().wstring();
    if (running_under_wine()) {
        deep = L"\\\\?\\Z:\\tmp\\covox2svx-deep-" + std::to_wstring(GetCurrentProcessId());
        if (!CreateDirectoryW(deep.c_str(), nullptr))
            GTEST_SKIP() << "no directory can be made on the Unix side";
    }
    // Every directory made, removed at the end with the input and output:
    // each must be empty then, with no temporary left in it.
    struct tree {
        std::vector<std::wstring> made;
        ~tree()
        {
            if (!made.empty())
                for (const wchar_t* name : {L"\\X.raw", L"\\X.iff"})
                    DeleteFileW((made.back() + name).c_str());
            for (auto d = made.rbegin(); d != made.rend(); ++d)
                EXPECT_TRUE(RemoveDirectoryW(d->c_str())) << "a file left behind";
        }
    } made;
    if (running_under_wine())
        made.made.push_back(deep);
    // Down by the longest directory that still leaves room for X.iff in
    // it, until that is one shorter than the others: then X.iff takes the
    // last characters the system allows.
    std::wstring last;
    for (std::size_t length = 200; length == 200;) {
        for (; length > 0; --length) {
            const std::wstring next = deep + L"\\" + std::wstring(length, L'd');
            if (CreateDirectoryW(next.c_str(), nullptr)) {
                if (can_create(next + L"\\X.iff")) {
                    made.made.push_back(last = deep = next);
                    break;
                }
                RemoveDirectoryW(next.c_str());
            }
        }
        ASSERT_LT(made.made.size(), 200U) << "no limit on a full name found";
    }
    ASSERT_FALSE(last.empty());
    ASSERT_FALSE(can_create(last + L"\\" + longer)) << "room for the temporary after all";

    const bytes samples = sample_pattern(1000);
    write_file(last + L"\\X.raw", samples);
    const std::string input = utf8_name(fs::path(last + L"\\X.raw"));
    const std::string output = utf8_name(fs::path(last + L"\\X.iff"));
    std::optional<std::uint64_t> first_index;
    for (const char* road : {"new", "replaced"}) {
        SCOPED_TRACE(road);
        const run_result r = run({input, "8000"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, output + " created" + line_end);
        EXPECT_EQ(read_file(last + L"\\X.iff"), expected_svx(samples, 8000));
        const HANDLE h = CreateFileW((last + L"\\X.iff").c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
        BY_HANDLE_FILE_INFORMATION info{};
        ASSERT_TRUE(GetFileInformationByHandle(h, &info));
        CloseHandle(h);
        const std::uint64_t index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
        // Replaced through a temporary, not written where it is.
        if (first_index) {
            EXPECT_NE(index, *first_index);
        }
        first_index = index;
    }
}

// Runs a Unix program under wine, in `dir`, until `done` holds (wine gives
// a Unix process no exit code, and its handle may be signalled before the
// process has run). Whether it came to hold within ten seconds.
template <class Done>
bool unix_command(const wchar_t* program, std::wstring line, const fs::path& dir, Done done)
{
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program, line.data(), nullptr, nullptr, FALSE, 0, nullptr, dir.c_str(),
                        &si, &pi))
        return false;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    for (int waited_ms = 0; waited_ms < 10000; waited_ms += 10) {
        if (done())
            return true;
        Sleep(10);
    }
    return false;
}

bool name_opens(const fs::path& name)
{
    const HANDLE h = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(h);
    return true;
}

// Under wine, a symlink of the Unix file system under the drive, made by
// the Unix ln (wine follows such a link as the kernel does; its
// CreateSymbolicLinkW makes nothing). False where the system is not wine.
bool unix_symlink(const std::string& target, const fs::path& link)
{
    return running_under_wine() &&
           unix_command(L"/bin/ln", L"ln -s " + path_of(target).wstring() + L" " +
                                        link.filename().wstring(),
                        link.parent_path(), [&] { return name_opens(link); });
}

// A symlink named `link` to `target`, which is there, removed at the end:
// the system's own where it makes one, otherwise (wine) a Unix one,
// removed with rm (wine's DeleteFileW removes no link to a device, and a
// link left to nothing keeps the directory from being removed).
struct symlink_made {
    fs::path link;
    bool made = false;
    bool made_by_unix = false;
    symlink_made(const std::string& target, const fs::path& name, bool system_one = true)
        : link(name)
    {
        // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE, for a user in
        // developer mode. Wine says it made one, and makes nothing.
        if (system_one &&
            CreateSymbolicLinkW(link.c_str(), path_of(target).make_preferred().c_str(), 2)) {
            const DWORD attributes = GetFileAttributesW(link.c_str());
            made = attributes != INVALID_FILE_ATTRIBUTES &&
                   (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        }
        if (!made)
            made = made_by_unix = unix_symlink(target, link);
    }
    ~symlink_made()
    {
        if (made_by_unix)
            unix_command(L"/bin/rm", L"rm -f " + link.filename().wstring(), link.parent_path(),
                         [&] { return !name_opens(link); });
    }
    symlink_made(const symlink_made&) = delete;
    symlink_made& operator=(const symlink_made&) = delete;
};

// A write that fails only as the C library's buffer is flushed (3,000 bytes
// sit in it until then; wine's fclose does not say what its flush met) is a
// failure, told as one: a device is written where it is, and the line says
// it is incomplete.
TEST_F(e2e, a_write_that_fails_as_a_device_output_is_closed_is_no_success)
{
    const symlink_made full("/dev/full", dir.path / "B.iff", false);
    if (!full.made)
        GTEST_SKIP() << "needs wine, whose Unix devices a link can lead to";
    write_file(dir.path / "B.raw", sample_pattern(3000));
    const run_result r = run({"B.raw", "8000"});
    expect_failure_line(r, "covox2svx: B.iff: write error: No space left on device; the output "
                           "is incomplete" + line_end);
    EXPECT_EQ(entries(dir.path), (std::set<std::string>{"B.iff", "B.raw"}));
}

// A FIFO of wine's Unix side, which wine opens for reading as well as
// writing, would take a small conversion with nobody reading it: a pipe
// that no named pipe's name leads to is refused.
TEST_F(e2e, a_fifo_that_wine_gives_as_a_pipe_is_refused_as_output)
{
    if (!running_under_wine())
        GTEST_SKIP() << "needs wine, whose Unix side has FIFOs";
    write_file(dir.path / "B.raw", sample_pattern(3000));
    if (!unix_command(L"/usr/bin/mkfifo", L"mkfifo B.iff", dir.path, [&] { return name_opens(dir.path / "B.iff"); }))
        GTEST_SKIP() << "no FIFO can be made here";
    expect_failure_line(run({"B.raw", "8000"}), "covox2svx: unable to open output file B.iff" + line_end);
    unix_command(L"/bin/rm", L"rm -f B.iff", dir.path, [&] { return !name_opens(dir.path / "B.iff"); });
}

// A disk that fills while the output is written is told as a full disk,
// whatever the C library makes of it (wine's says "Invalid argument"), and
// nothing of the output is left. The disk is a small tmpfs that wine's Unix
// side mounts, where it may (as root).
TEST_F(e2e, a_disk_that_fills_during_the_write_is_told_as_a_full_disk)
{
    if (!running_under_wine())
        GTEST_SKIP() << "needs wine, whose Unix side can mount a small disk";
    const fs::path small = dir.path / "small";
    fs::create_directory(small);
    const auto free_bytes = [&] {
        ULARGE_INTEGER available{};
        return GetDiskFreeSpaceExW(small.c_str(), &available, nullptr, nullptr) ? available.QuadPart : 0;
    };
    if (!unix_command(L"/bin/mount", L"mount -t tmpfs -o size=512k tmpfs small", dir.path,
                      [&] { return free_bytes() > 0 && free_bytes() <= 512 * 1024; }))
        GTEST_SKIP() << "no small disk can be mounted here";
    struct unmount {
        fs::path dir;
        std::function<bool()> gone;
        // Lazily: wine's server may still hold the directory of a process
        // that has just ended.
        ~unmount() { unix_command(L"/bin/umount", L"umount -l small", dir, gone); }
    } unmount_at_end{dir.path, [&] { return free_bytes() > 512 * 1024; }};
    // The input fits, and its output beside it does not.
    write_file(small / "BIG.raw", sample_pattern(300 * 1024));
    // Run from outside it, so that no process has the small disk for its
    // directory.
    const run_result created = run_program(tool, {"small\\BIG.raw", "8000"}, dir.path);
    expect_failure_line(created, "covox2svx: small\\BIG.iff: write error: No space left on device; "
                                 "the incomplete output was removed" + line_end);
    fs::rename(small / "BIG.raw", small / "SONG.raw");
    write_file(small / "SONG.iff", bytes(10, 0xEE));
    const run_result replaced = run_program(tool, {"small\\SONG.raw", "8000"}, dir.path);
    expect_failure_line(replaced, "covox2svx: small\\SONG.iff: write error: No space left on device; "
                                  "the file is as it was" + line_end);
    EXPECT_EQ(read_file(small / "SONG.iff"), bytes(10, 0xEE));
    EXPECT_EQ(entries(small), (std::set<std::string>{"SONG.raw", "SONG.iff"}));
    for (const char* name : {"SONG.raw", "SONG.iff"})
        fs::remove(small / name);
}

// A symlink as the output stays a link, and the file it leads to gets the
// conversion, in its own directory: as a new output, as a replaced one and
// as the input itself.
TEST_F(e2e, a_symlink_as_the_output_stays_a_link_and_its_file_gets_the_conversion)
{
    const bytes samples = sample_pattern(3000);
    const bytes old_output(100, 0xEE);
    struct link_case {
        const char* input;
        const char* target;  // what LINK.iff leads to, from the test's directory
    };
    for (const link_case c : {link_case{"LINK.raw", "real/SONG.iff"}, {"LINK.raw", "SONG.iff"},
                              {"LINK.iff", "real/SONG.iff"}}) {
        SCOPED_TRACE(std::string(c.input) + ", LINK.iff leading to " + c.target);
        temp_dir here;
        fs::create_directory(here.path / "real");
        const bool in_place = std::string(c.input) == "LINK.iff";
        write_file(here.path / c.target, in_place ? samples : old_output);
        const symlink_made link(c.target, here.path / "LINK.iff");
        if (!link.made)
            GTEST_SKIP() << "no symlink can be made here";
        if (!in_place)
            write_file(here.path / c.input, samples);
        const auto before = entries(here.path);
        const auto before_real = entries(here.path / "real");
        const run_result r = run_program(tool, {c.input, "8000"}, here.path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "LINK.iff created" + line_end);
        // The file the link leads to has it, and the link still leads there.
        EXPECT_EQ(read_file(here.path / c.target), expected_svx(samples, 8000));
        EXPECT_EQ(read_file(here.path / "LINK.iff"), expected_svx(samples, 8000));
        EXPECT_EQ(entries(here.path), before);
        EXPECT_EQ(entries(here.path / "real"), before_real);
    }
}

// A ':' that is not a drive's names a stream of a file on NTFS: the output
// beside it would be another stream of the input's own file. Such a name is
// refused before anything is opened, with a line that says why.
TEST_F(e2e, a_name_with_a_stream_is_refused_with_a_line_that_says_so)
{
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, sample_pattern(30)));
    for (const char* name : {"BELL.V8:x", "BELL.V8::$DATA", "C:BELL.V8:x"}) {
        SCOPED_TRACE(name);
        const run_result r = run({name, "8000"});
        expect_failure_line(r, std::string("covox2svx: ") + name +
                                   ": a ':' other than a drive's names a stream of a file, "
                                   "which is not converted" + line_end);
        EXPECT_EQ(entries(dir.path), std::set<std::string>{"BELL.V8"});
    }
}

// Eight runs at once on one output, six times over: each writes a whole
// file, and the last to finish stays; none fails because another one looks
// at the old file or renames its own over it.
TEST_F(e2e, runs_at_once_on_one_output_each_write_a_whole_file)
{
    const bytes samples = sample_pattern(2u << 20);
    write_file(dir.path / "B.V8", covox_file_bytes(16, samples));
    const bytes expected = expected_svx(samples, 8000);
    int failed = 0;
    for (int round = 0; round < 6; ++round) {
        std::vector<running_program> runs;
        run_options held;
        held.suspended = true;
        for (int i = 0; i < 8; ++i)
            runs.push_back(start_program(tool, {"B.V8", "8000"}, dir.path, held));
        for (running_program& child : runs)
            resume_program(child);
        for (running_program& child : runs) {
            const run_result r = wait_program(child);
            if (r.status != 0) {
                ++failed;
                ADD_FAILURE() << r.err;
            } else {
                EXPECT_EQ(r.out, "B.iff created" + line_end);
            }
        }
        EXPECT_EQ(read_file(dir.path / "B.iff"), expected);
        EXPECT_EQ(entries(dir.path), (std::set<std::string>{"B.V8", "B.iff"}));
    }
    RecordProperty("failed_runs_of_48", failed);
    std::printf("%d of 48 runs failed\n", failed);
}

// Another program holds the output open, sharing everything, as the run
// puts its conversion in place: a rename cannot replace an open file there
// (a system that renames over open files lets the run succeed). After a
// bounded wait the run fails, and its line says what it looked at: its own
// conversion gone, and under the name the file the other made or the old
// one, as it was.
TEST_F(e2e, an_output_held_open_elsewhere_fails_with_a_line_that_says_what_is_on_disk)
{
    const bytes samples = sample_pattern(16u << 20);
    const bytes theirs(100, 0xEE);
    for (const bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "replacing a file" : "a new file");
        temp_dir here;
        write_file(here.path / "BIG.raw", samples);
        if (existed)
            write_file(here.path / "BIG.iff", theirs);
        HANDLE held = INVALID_HANDLE_VALUE;
        const auto hold = [&] {
            if (!existed)
                write_file(here.path / "BIG.iff", theirs);
            held = CreateFileW((here.path / "BIG.iff").c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            return held != INVALID_HANDLE_VALUE;
        };
        run_result r;
        if (existed) {
            ASSERT_TRUE(hold());
            r = run_program(tool, {"BIG.raw", "8000"}, here.path);
        } else {
            // Made while the run writes, after it found no file of that name.
            running_program child = start_program(tool, {"BIG.raw", "8000"}, here.path);
            while (program_running(child)) {
                suspend_program(child);
                const bool writing = temporary_in(here.path);
                if (writing) {
                    EXPECT_TRUE(hold());
                }
                resume_program(child);
                if (writing)
                    break;
                Sleep(1);
            }
            r = wait_program(child);
            ASSERT_NE(held, INVALID_HANDLE_VALUE) << "the run was not caught writing";
        }
        CloseHandle(held);
        if (r.status == 0) {
            EXPECT_EQ(read_file(here.path / "BIG.iff"), expected_svx(samples, 8000));
        } else {
            expect_failure_line(r, std::string("covox2svx: BIG.iff: cannot put the finished file "
                                               "in its place: Permission denied; ") +
                                       (existed ? "the file is as it was"
                                                : "the finished output was removed, and the file "
                                                  "now under that name is another's") +
                                       line_end);
            EXPECT_EQ(read_file(here.path / "BIG.iff"), theirs);
        }
        EXPECT_EQ(entries(here.path), (std::set<std::string>{"BIG.iff", "BIG.raw"}));
    }
}

// A process ended from outside (TerminateProcess) at random moments of its
// run leaves no temporary: the deletion mark is set as the temporary is
// created and taken off only for the rename that follows at once. Only a
// kill in one of those two instants may leave it, and then empty (before
// the mark) or whole (before the rename), never cut short: those are
// counted. Under the output's name is the old file or the whole
// conversion. The number of runs of each kind is COVOX2SVX_KILL_RUNS, 25
// unless set.
TEST_F(e2e, a_process_ended_from_outside_at_any_moment_leaves_no_temporary)
{
    int runs = 25;
    if (const char* set = std::getenv("COVOX2SVX_KILL_RUNS"))
        runs = std::atoi(set);
    const bytes samples = sample_pattern(48u << 20);
    const bytes expected = expected_svx(samples, 8000);
    const bytes old_output(1000, 0xEE);
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (const bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "replacing a file" : "a new file");
        temp_dir here;
        write_file(here.path / "BIG.raw", samples);
        // How long a whole run takes here (the quickest of three), to kill
        // within it.
        long long whole = 0;
        for (int i = 0; i < 3; ++i) {
            const auto start = std::chrono::steady_clock::now();
            ASSERT_EQ(run_program(tool, {"BIG.raw", "8000"}, here.path).status, 0);
            const long long took = std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - start).count();
            whole = i == 0 ? took : std::min(whole, took);
        }
        int left = 0;
        int in_an_instant = 0;
        int killed = 0;
        for (int i = 0; i < runs; ++i) {
            fs::remove(here.path / "BIG.iff");
            if (existed)
                write_file(here.path / "BIG.iff", old_output);
            // Now and then after the end, so that the end itself is hit too.
            const auto at = std::uniform_int_distribution<long long>(0, whole + whole / 10)(random);
            running_program child = start_program(tool, {"BIG.raw", "8000"}, here.path);
            const auto started = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() - started < std::chrono::microseconds(at) &&
                   program_running(child))
                ;
            if (program_running(child) && end_program(child, 9))
                ++killed;
            wait_program(child);
            const auto there = entries(here.path);
            if (there != std::set<std::string>{"BIG.iff", "BIG.raw"} &&
                there != std::set<std::string>{"BIG.raw"}) {
                ++left;
                for (const auto& name : entries(here.path)) {
                    if (name == "BIG.iff" || name == "BIG.raw")
                        continue;
                    const std::optional<bytes> temporary = read_file(here.path / path_of(name));
                    if (temporary && (temporary->empty() || *temporary == expected))
                        ++in_an_instant;
                    else
                        ADD_FAILURE() << name << " of " << fs::file_size(here.path / path_of(name))
                                      << " bytes left after a kill at " << at << " us of " << whole;
                    fs::remove(here.path / path_of(name));
                }
            }
            const std::optional<bytes> output = read_file(here.path / "BIG.iff");
            if (existed || output) {
                EXPECT_TRUE(output == expected || output == old_output);
            }
        }
        std::printf("%s: %d of %d runs killed, %d left a temporary (%d empty or whole)\n",
                    existed ? "replace" : "new file", killed, runs, left, in_an_instant);
    }
}

#endif

}  // namespace
