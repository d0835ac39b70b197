// Names and lines on Windows, or wine under it: missing standard handles, a
// console, names in the \\?\ form and with streams, and full names near the
// system's limit.
#include "e2e.hpp"
#include "host/windows/temporary_name.hpp"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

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

// A name in the \\?\ form (or the system's own \??\) is taken as it is,
// as Windows takes it: "d." and "d" are two directories, and the run on
// d.\x.V8 reads and writes there.
TEST_F(e2e, a_name_in_the_extended_form_is_taken_as_it_is)
{
    const std::wstring here = any_length(dir.path).wstring();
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

    // The system's own form of it, \??\, which the shell's tools give for
    // some names, is the same name.
    const std::wstring own = L"\\??\\" + here.substr(4);
    const run_result again = run({utf8_name(fs::path(own + L"\\d\\x.V8")), "8000"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, utf8_name(fs::path(own + L"\\d\\x.iff")) + " created" + line_end);
    EXPECT_EQ(read_file(here + L"\\d\\x.iff"), expected_svx(sample_pattern(7), 8000));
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
    // As long as the shortest name the temporary can have.
    const std::wstring longer(host::windows::shortest_temporary_name, L't');
    std::wstring deep = any_length(dir.path).wstring();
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

}  // namespace
