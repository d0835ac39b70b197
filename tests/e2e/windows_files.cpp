// What only Windows has, or wine under it: missing standard handles, a
// console, names in the \\?\ form and with streams, full names near the
// system's limit, Unix devices, FIFOs and disks under a drive, symlinks of
// either kind, and outputs that other processes hold open.
#include "e2e.hpp"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>

namespace {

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
        const std::optional<std::uint64_t> index = file_identity(last + L"\\X.iff");
        ASSERT_TRUE(index);
        // Replaced through a temporary, not written where it is.
        if (first_index) {
            EXPECT_NE(*index, *first_index);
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

}  // namespace
