// Files that only Windows has, or wine under it: Unix devices, FIFOs and
// disks under a drive, symlinks of either kind, and outputs that other
// processes hold open or write at once.
#include "e2e.hpp"

#include <windows.h>

#include <io.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>

namespace {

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

// Runs on one name take turns from the rename until their line, across
// processes, so that the last to say "created" is the one whose file
// stands. The first run's line waits in a full pipe, after its rename: a
// second run onto the same name (from another input of the same output
// name) waits for it, and renames only once the first has said its line.
// A console event ends a wait: that run fails, and changes nothing.
TEST_F(e2e, a_run_on_a_name_waits_for_the_line_of_the_run_that_renamed_before_it)
{
    const bytes first = sample_pattern(1000);
    const bytes second(800, 0x11);
    write_file(dir.path / "X.V8", covox_file_bytes(16, first));
    write_file(dir.path / "X.vmf", covox_file_bytes(128, second));
    write_file(dir.path / "X.raw", sample_pattern(600));
    full_pipe pipe;
    ASSERT_TRUE(make_full_pipe(pipe));
    run_options to_pipe;
    to_pipe.standard_output = _open_osfhandle(reinterpret_cast<intptr_t>(pipe.write_end), 0);
    running_program a = start_program(tool, {"X.V8", "8000"}, dir.path, to_pipe);
    _close(*to_pipe.standard_output);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (read_file(dir.path / "X.iff") != expected_svx(first, 8000) || temporary_in(dir.path)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        Sleep(1);
    }
    running_program b = start_program(tool, {"X.vmf", "8000"}, dir.path);
    // A third, which Ctrl-C ends while it waits: it fails, and leaves the
    // file as it was.
    running_program c = start_program(tool, {"X.raw", "8000"}, dir.path);
    // The second run has all the time it needs to rename, had it not to
    // wait: its conversion is small.
    Sleep(1500);
    EXPECT_TRUE(program_running(a));
    EXPECT_TRUE(program_running(b)) << "the second run did not wait for the first's line";
    ASSERT_TRUE(program_running(c));
    ASSERT_TRUE(send_console_event(c, 0, 200));
    const run_result rc = wait_program(c);
    expect_failure_line(rc, "covox2svx: X.iff: interrupted; the file is as it was" + line_end);
    EXPECT_EQ(read_file(dir.path / "X.iff"), expected_svx(first, 8000));
    std::string out;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe.read_end, buffer, sizeof buffer, &got, nullptr) && got > 0)
        out.append(buffer, got);
    CloseHandle(pipe.read_end);
    const run_result ra = wait_program(a);
    const run_result rb = wait_program(b);
    EXPECT_EQ(ra.status, 0) << ra.err;
    EXPECT_EQ(out.substr(pipe.filled), "X.iff created" + line_end);
    EXPECT_EQ(rb.status, 0) << rb.err;
    EXPECT_EQ(rb.out, "X.iff created" + line_end);
    EXPECT_EQ(read_file(dir.path / "X.iff"), expected_svx(second, 8000));
    EXPECT_EQ(entries(dir.path), (std::set<std::string>{"X.V8", "X.vmf", "X.raw", "X.iff"}));
}

// A player or an editor holds the old output open, letting others read it
// but not remove it: the run refuses before writing anything, and says so.
TEST_F(e2e, an_output_another_program_holds_without_sharing_its_removal_is_refused_with_why)
{
    write_file(dir.path / "B.raw", sample_pattern(100));
    const bytes theirs(100, 0xEE);
    write_file(dir.path / "B.iff", theirs);
    const HANDLE held = CreateFileW((dir.path / "B.iff").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const run_result r = run({"B.raw", "8000"});
    CloseHandle(held);
    expect_failure_line(r, "covox2svx: unable to open output file B.iff: another program has it open, and "
                           "lets nobody replace it" + line_end);
    EXPECT_EQ(read_file(dir.path / "B.iff"), theirs);
    EXPECT_EQ(entries(dir.path), (std::set<std::string>{"B.raw", "B.iff"}));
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

}  // namespace
