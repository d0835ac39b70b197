// The DOS program, COVOX2SV.COM, run as a DOS user would run it: under
// DOSBox, from a batch file, with C: a fresh directory of the test. Each
// run goes through HARNESS.COM, which puts its standard error in a file and
// its exit status in another, and can play Ctrl-C or a failing disk at a
// chosen DOS call. Every file it writes must be byte for byte what the Linux
// build writes for the same input and rate.
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string program_name = "C:\\COVOX2SV.COM";

struct dos_command {
    std::string args;        // after the program's name
    std::string hook;        // HARNESS's options (/B:..., /C:..., /L:...), or none
    std::string where = "";  // a drive to run on instead of C:, such as "A:"
    std::vector<std::string> before = {};  // batch lines just before the run
    std::vector<std::string> after = {};   // and just after it
};

struct dos_result {
    int status = -1;
    int answer = -1;  // what the program's INT 24h handler answered
    std::string out;
    std::string err;
};

struct dos_session {
    std::vector<dos_command> commands;
    std::optional<fs::path> floppy;          // mounted as A:
    std::vector<std::string> after;          // batch lines after the commands
};

std::string slurp(const fs::path& p)
{
    const auto b = read_file(p);
    return b ? std::string(b->begin(), b->end()) : std::string();
}

// All commands in one DOSBox session: starting DOSBox is most of the time.
std::vector<dos_result> run_in_dosbox(const fs::path& dir, const dos_session& session)
{
    fs::copy_file(COVOX2SV_COM, dir / "COVOX2SV.COM");
    fs::copy_file(HARNESS_COM, dir / "HARNESS.COM");
    std::string batch = "@ECHO OFF\r\n";
    for (std::size_t i = 0; i < session.commands.size(); ++i) {
        const dos_command& c = session.commands[i];
        const std::string n = std::to_string(i);
        for (const std::string& line : c.before)
            batch += line + "\r\n";
        if (!c.where.empty())
            batch += c.where + "\r\n";
        batch += "C:\\HARNESS.COM C:\\E" + n + ".TXT C:\\S" + n + ".TXT " +
                 (c.hook.empty() ? "" : c.hook + " ") + program_name + " " + c.args + " > C:\\O" + n +
                 ".TXT\r\n";
        if (!c.where.empty())
            batch += "C:\r\n";
        for (const std::string& line : c.after)
            batch += line + "\r\n";
    }
    for (const std::string& line : session.after)
        batch += line + "\r\n";
    batch += "EXIT\r\n";
    write_file(dir / "RUN.BAT", bytes(batch.begin(), batch.end()));
    const std::string conf =
        "[sdl]\nnosound=true\n[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n"
        "[dosbox]\nmemsize=16\n[cpu]\ncycles=max\n";
    temp_dir home;
    write_file(home.path / "dosbox.conf", bytes(conf.begin(), conf.end()));
    std::vector<std::string> args = {"-conf", (home.path / "dosbox.conf").string(), "-c",
                                     "mount c " + dir.string()};
    if (session.floppy)
        args.insert(args.end(), {"-c", "imgmount a " + session.floppy->string() + " -t floppy"});
    args.insert(args.end(), {"-c", "c:", "-c", "RUN.BAT", "-exit"});
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("HOME", home.path.c_str(), 1);
    run_options options;
    options.argv0 = "dosbox";
    const run_result r = run_program(DOSBOX, args, dir, options);
    EXPECT_EQ(r.status, 0) << "DOSBox: " << r.err;

    std::vector<dos_result> results;
    for (std::size_t i = 0; i < session.commands.size(); ++i) {
        const std::string n = std::to_string(i);
        dos_result d;
        d.out = slurp(dir / ("O" + n + ".TXT"));
        d.err = slurp(dir / ("E" + n + ".TXT"));
        const std::string status = slurp(dir / ("S" + n + ".TXT"));
        EXPECT_FALSE(status.empty()) << "no status for: " << session.commands[i].args << "\n" << d.err;
        std::sscanf(status.c_str(), "%d %d", &d.status, &d.answer);
        results.push_back(d);
        fs::remove(dir / ("O" + n + ".TXT"));
        fs::remove(dir / ("E" + n + ".TXT"));
        fs::remove(dir / ("S" + n + ".TXT"));
    }
    fs::remove(dir / "COVOX2SV.COM");
    fs::remove(dir / "HARNESS.COM");
    fs::remove(dir / "RUN.BAT");
    return results;
}

// What the Linux build writes for these input bytes, under a name with the
// same header length, and this rate.
bytes linux_output(const bytes& input, const std::string& name, const std::string& rate)
{
    temp_dir d;
    write_file(d.path / name, input);
    const run_result r = run_program(NATIVE_TOOL, {name, rate}, d.path);
    EXPECT_EQ(r.status, 0) << r.err;
    const fs::path out = d.path / (name.substr(0, name.find('.')) + ".iff");
    return read_file(out).value_or(bytes{});
}

// Every file below `dir`, as paths relative to it.
std::set<std::string> all_files(const fs::path& dir)
{
    std::set<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file())
            files.insert(fs::relative(e.path(), dir).generic_string());
    }
    return files;
}

std::string line(const std::string& text)
{
    return text + "\r\n";
}

std::string error_line(const std::string& text)
{
    return line(program_name + ": " + text);
}

// A run, and the line it must end with on standard error.
struct failing_case {
    std::string args;
    std::string hook;
    std::string message;
};

dos_session session_of(const std::vector<failing_case>& cases)
{
    dos_session session;
    for (const failing_case& c : cases)
        session.commands.push_back({c.args, c.hook, ""});
    return session;
}

void expect_failure(const dos_result& r, const std::string& message)
{
    EXPECT_EQ(r.status, 1) << message;
    EXPECT_EQ(r.out, "") << message;
    EXPECT_EQ(r.err, error_line(message));
}

}  // namespace

TEST(dos, converts_as_the_linux_build_does)
{
    struct case_ {
        std::string dos_path;  // as the host sees it, below C:
        std::string argument;  // as typed to the DOS program
        std::string output;    // the name in the success line
        std::string written;   // what the host sees of it
        std::size_t header;
        std::size_t n;
        std::string rate;
        std::string linux_name;  // a name with the same header length
    };
    const std::vector<case_> cases = {
        {"BELL.VMF", "BELL.VMF", "BELL.iff", "BELL.IFF", 128, 300, "8000", "a.VMF"},
        {"EMPTY.V8", "EMPTY.V8", "EMPTY.iff", "EMPTY.IFF", 16, 0, "11025", "a.V8"},
        {"ODD.RAW", "ODD.RAW", "ODD.iff", "ODD.IFF", 0, 301, "22050", "a.RAW"},
        {"SOUNDS.OLD/BELL.VMF", "SOUNDS.OLD\\BELL.VMF", "SOUNDS.OLD\\BELL.iff", "SOUNDS.OLD/BELL.IFF", 128, 1000, "8000", "a.VMF"},
        {"DRIVE.V8", "C:DRIVE.V8", "C:DRIVE.iff", "DRIVE.IFF", 16, 777, "8000", "a.V8"},
        {"SLASH/FWD.V8", "SLASH/FWD.V8", "SLASH/FWD.iff", "SLASH/FWD.IFF", 16, 500, "8000", "a.V8"},
        {"MAX.V8", "MAX.V8", "MAX.iff", "MAX.IFF", 16, 65535, "8000", "a.V8"},
        // Far beyond one segment: the block spans several.
        {"HUGE.RAW", "HUGE.RAW", "HUGE.iff", "HUGE.IFF", 0, 400000, "44100", "a.RAW"},
        {"NEG.V8", "NEG.V8", "NEG.iff", "NEG.IFF", 16, 100, "-1", "a.V8"},
        {"WIDE.V8", "WIDE.V8", "WIDE.iff", "WIDE.IFF", 16, 100, "70000", "a.V8"},
        {"TAIL.V8", "TAIL.V8", "TAIL.iff", "TAIL.IFF", 16, 100, "12abc", "a.V8"},
        // Arguments after the rate change nothing.
        {"EXTRA.V8", "EXTRA.V8", "EXTRA.iff", "EXTRA.IFF", 16, 10, "8000 more words", "a.V8"},
        // DOS names ignore case; the name in the line is as typed.
        {"LOWER.V8", "lower.v8", "lower.iff", "LOWER.IFF", 16, 200, "8000", "a.V8"},
        // Already named .IFF: converted in place, through a temporary file,
        // whatever the case it is typed in.
        {"SELF.IFF", "SELF.IFF", "SELF.iff", "SELF.IFF", 0, 1234, "8000", "a.iff"},
        {"MIXED.IFF", "mixed.IFF", "mixed.iff", "MIXED.IFF", 0, 99, "8000", "a.iff"},
    };
    temp_dir dir;
    dos_session session;
    std::vector<bytes> inputs;
    for (const case_& c : cases) {
        inputs.push_back(covox_file_bytes(c.header, sample_pattern(c.n)));
        fs::create_directories((dir.path / c.dos_path).parent_path());
        write_file(dir.path / c.dos_path, inputs.back());
        session.commands.push_back({c.argument + " " + c.rate, "", ""});
    }
    const auto results = run_in_dosbox(dir.path, session);
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const case_& c = cases[i];
        SCOPED_TRACE(c.argument + " " + c.rate);
        EXPECT_EQ(results[i].status, 0);
        EXPECT_EQ(results[i].err, "");
        EXPECT_EQ(results[i].out, line(c.output + " created"));
        const auto written = read_file(dir.path / c.written);
        ASSERT_TRUE(written.has_value()) << c.written;
        EXPECT_TRUE(*written == linux_output(inputs[i], c.linux_name, c.rate)) << c.written;
    }
    // Nothing else was left: no temporary file of the in-place run.
    std::set<std::string> expected;
    for (const case_& c : cases) {
        expected.insert(c.dos_path);
        expected.insert(c.written);
    }
    EXPECT_EQ(all_files(dir.path), expected);
}

TEST(dos, each_failure_is_one_line_on_standard_error_and_creates_nothing)
{
    temp_dir dir;
    write_file(dir.path / "SHORT.V8", bytes(10, 0x80));
    write_file(dir.path / "LARGE.RAW", sample_pattern(700000));
    write_file(dir.path / "BLOCKED.V8", covox_file_bytes(16, sample_pattern(50)));
    fs::create_directory(dir.path / "BLOCKED.IFF");
    fs::create_directory(dir.path / "FOLDER");
    const std::vector<failing_case> cases = {
        {"", "", "covox_file samples_per_second"},
        {"SHORT.V8", "", "covox_file samples_per_second"},
        {"SHORT.V8 abc", "", "covox_file samples_per_second"},
        {"MISSING.V8 8000", "", "unable to input open file MISSING.V8"},
        {"MISSING.V8 abc", "", "unable to input open file MISSING.V8"},
        {"SHORT.V8 8000", "", "SHORT.V8: file of 10 bytes is shorter than its 16-byte header"},
        // More than conventional memory holds.
        {"LARGE.RAW 8000", "", "LARGE.RAW: cannot obtain 700000 bytes of memory for the samples"},
        {"NUL 8000", "", "NUL: not a regular file"},
        {"FOLDER 8000", "", "unable to input open file FOLDER"},
        {"BLOCKED.V8 8000", "", "unable to open output file BLOCKED.iff"},
    };
    dos_session session = session_of(cases);
    // Under DOS 2 the program refuses before anything else. HARNESS needs
    // DOS 3 as well, so only the status and standard output are seen here.
    write_file(dir.path / "OLD.V8", covox_file_bytes(16, sample_pattern(50)));
    session.after = {"VER SET 2 11", program_name + " OLD.V8 8000 > C:\\OLDOUT.TXT",
                     "IF ERRORLEVEL 1 ECHO refused> C:\\OLDDOS.TXT", "VER SET 5 0"};
    const auto results = run_in_dosbox(dir.path, session);
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].args);
        expect_failure(results[i], cases[i].message);
    }
    EXPECT_EQ(slurp(dir.path / "OLDDOS.TXT"), line("refused"));
    EXPECT_EQ(slurp(dir.path / "OLDOUT.TXT"), "");
    fs::remove(dir.path / "OLDDOS.TXT");
    fs::remove(dir.path / "OLDOUT.TXT");
    EXPECT_EQ(all_files(dir.path), (std::set<std::string>{"SHORT.V8", "LARGE.RAW", "BLOCKED.V8", "OLD.V8"}));
}

// The most samples that the README says DOSBox's memory holds convert, and
// one more is refused before anything is written (the README's figures are
// checked against the build's link map beside this).
TEST(dos, as_many_samples_as_the_readme_says_fit_and_no_more)
{
    std::string readme = slurp(README_MD);
    for (char& c : readme)
        if (c == '\n')
            c = ' ';
    const std::string claim = "that is ";
    const std::size_t at = readme.find(claim);
    ASSERT_NE(at, std::string::npos);
    std::size_t most = 0;
    for (std::size_t i = at + claim.size(); i < readme.size() && (std::isdigit(static_cast<unsigned char>(readme[i])) || readme[i] == ','); ++i)
        if (readme[i] != ',')
            most = most * 10 + static_cast<std::size_t>(readme[i] - '0');
    ASSERT_GT(most, 100000u);
    temp_dir dir;
    write_file(dir.path / "MOST.RAW", sample_pattern(most));
    write_file(dir.path / "MORE.RAW", sample_pattern(most + 1));
    // Straight from DOSBox's shell, not under HARNESS, which would take
    // memory of its own.
    dos_session session;
    session.after = {program_name + " MOST.RAW 8000 > C:\\MOST.TXT", "IF ERRORLEVEL 1 ECHO failed> C:\\MOSTERR.TXT",
                     program_name + " MORE.RAW 8000 > C:\\MORE.TXT", "IF ERRORLEVEL 1 ECHO failed> C:\\MOREERR.TXT"};
    run_in_dosbox(dir.path, session);
    EXPECT_EQ(slurp(dir.path / "MOST.TXT"), line("MOST.iff created"));
    EXPECT_EQ(slurp(dir.path / "MOSTERR.TXT"), "");  // DOSBox makes the file before it looks at the IF
    EXPECT_TRUE(read_file(dir.path / "MOST.IFF") == linux_output(sample_pattern(most), "a.raw", "8000"));
    EXPECT_EQ(slurp(dir.path / "MORE.TXT"), "");
    EXPECT_EQ(slurp(dir.path / "MOREERR.TXT"), line("failed"));
    EXPECT_FALSE(fs::exists(dir.path / "MORE.IFF"));
}

// Ctrl-C and Ctrl-Break reach a DOS program as INT 23h, called by DOS in the
// middle of a DOS call; HARNESS calls it there, at the n-th call of one DOS
// function, as DOS would (DOSBox itself never does).
TEST(dos, ctrl_c_leaves_every_file_as_it_was_until_the_conversion_stands)
{
    temp_dir dir;
    const bytes input = covox_file_bytes(16, sample_pattern(70000));
    const bytes old_output = {'o', 'l', 'd'};
    const bytes in_place = sample_pattern(70000);
    for (const char* name : {"NEW.V8", "WRITE.V8", "CLOSE.V8", "READ.V8", "OLD.V8"})
        write_file(dir.path / name, input);
    write_file(dir.path / "OLD.IFF", old_output);
    for (const char* name : {"SELF.IFF", "LATE.IFF", "ATTR.IFF"})
        write_file(dir.path / name, in_place);
    // An empty message: none, and status 1 all the same.
    const std::vector<failing_case> cases = {
        // At the first write of the output, and at DOS's look for the key,
        // which the writer makes between writes.
        {"NEW.V8 8000", "/B:40:1", "NEW.iff: interrupted; the incomplete output was removed"},
        {"WRITE.V8 8000", "/B:0B:2", "WRITE.iff: interrupted; the incomplete output was removed"},
        // At the close of the output: the second close of the run.
        {"CLOSE.V8 8000", "/B:3E:2", "CLOSE.iff: interrupted; the incomplete output was removed"},
        {"OLD.V8 8000", "/B:40:2", "OLD.iff: interrupted; the file is as it was"},
        {"SELF.IFF 8000", "/B:40:2", "SELF.iff: interrupted; the file is as it was"},
        // At the look at the old file's attributes after the close, the
        // second call of 43h: nothing is renamed yet.
        {"ATTR.IFF 8000", "/B:43:2", "ATTR.iff: interrupted; the file is as it was"},
        // While the input is read: nothing is written yet.
        {"READ.V8 8000", "/B:3F:1", ""},
    };
    dos_session session = session_of(cases);
    // While the old file makes way for the conversion: too late to undo, so
    // the run ends once the line is out.
    session.commands.push_back({"LATE.IFF 8000", "/B:41:1", ""});
    const auto results = run_in_dosbox(dir.path, session);
    ASSERT_EQ(results.size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].args + " " + cases[i].hook);
        if (cases[i].message.empty()) {
            EXPECT_EQ(results[i].status, 1);
            EXPECT_EQ(results[i].out + results[i].err, "");
        } else {
            expect_failure(results[i], cases[i].message);
        }
    }
    EXPECT_EQ(results.back().status, 1);
    EXPECT_EQ(results.back().out, line("LATE.iff created"));
    EXPECT_EQ(results.back().err, "");
    EXPECT_TRUE(read_file(dir.path / "LATE.IFF") == linux_output(in_place, "a.iff", "8000"));
    EXPECT_TRUE(read_file(dir.path / "OLD.IFF") == old_output);
    EXPECT_TRUE(read_file(dir.path / "SELF.IFF") == in_place);
    EXPECT_TRUE(read_file(dir.path / "ATTR.IFF") == in_place);
    EXPECT_EQ(all_files(dir.path), (std::set<std::string>{"NEW.V8", "WRITE.V8", "CLOSE.V8", "READ.V8",
                                                          "OLD.V8", "OLD.IFF", "SELF.IFF", "LATE.IFF",
                                                          "ATTR.IFF"}));
}

// A critical error (a write-protected disk, a drive not ready) makes DOS
// call INT 24h; HARNESS does so at the chosen call with DOS's registers, and
// fails the call if the program's handler answers "fail" (3), as DOS does.
TEST(dos, a_critical_error_fails_the_call_and_the_run_says_why)
{
    temp_dir dir;
    const bytes input = covox_file_bytes(16, sample_pattern(3000));
    const bytes in_place = sample_pattern(3000);
    for (const char* name : {"WP.V8", "NOTREADY.V8", "INPUT.V8", "READ.V8"})
        write_file(dir.path / name, input);
    for (const char* name : {"KEEP.IFF", "MOVED.IFF", "BACK.IFF", "LEFT.IFF"})
        write_file(dir.path / name, in_place);
    // Codes in DI: 0 write-protected, 2 drive not ready.
    const std::vector<failing_case> cases = {
        {"WP.V8 8000", "/C:40:1:0", "WP.iff: write error: Read-only file system; the incomplete output was removed"},
        {"NOTREADY.V8 8000", "/C:5A:1:2", "unable to open output file NOTREADY.iff: No medium found"},
        {"INPUT.V8 8000", "/C:3D:1:2", "unable to input open file INPUT.V8"},
        {"READ.V8 8000", "/C:3F:1:2", "READ.V8: read error: No medium found"},
        // The old file is renamed aside, the conversion renamed in, and
        // the old file removed: a first rename that fails leaves the old
        // file under its name, and so does a second, once the old file is
        // put back.
        {"MOVED.IFF 8000", "/C:56:1:0",
         "MOVED.iff: cannot put the finished file in its place: Read-only file system; the file is as it was"},
        {"BACK.IFF 8000", "/C:56:2:0",
         "BACK.iff: cannot put the finished file in its place: Read-only file system; the file is as it was"},
        {"LEFT.IFF 8000", "/C:41:1:0", ""},
    };
    const auto results = run_in_dosbox(dir.path, session_of(cases));
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i + 1 < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].args + " " + cases[i].hook);
        EXPECT_EQ(results[i].answer, 3);
        expect_failure(results[i], cases[i].message);
    }
    for (const char* name : {"KEEP.IFF", "MOVED.IFF", "BACK.IFF"})
        EXPECT_TRUE(read_file(dir.path / name) == in_place) << name;

    // The old file cannot be removed once the conversion has its name: the
    // conversion stands, and the line names where the old file is left.
    const dos_result& left = results.back();
    EXPECT_EQ(left.answer, 3);
    EXPECT_EQ(left.status, 1);
    EXPECT_EQ(left.out, "");
    const std::string start = program_name + ": LEFT.iff: the file it replaced could not be removed, and may be left as C:\\";
    ASSERT_EQ(left.err.substr(0, start.size()), start);
    const std::string end = ": Read-only file system; the conversion stands under its name all the same\r\n";
    ASSERT_GT(left.err.size(), start.size() + end.size());
    EXPECT_EQ(left.err.substr(left.err.size() - end.size()), end);
    const std::string aside = left.err.substr(start.size(), left.err.size() - start.size() - end.size());
    EXPECT_TRUE(read_file(dir.path / aside) == in_place) << aside;
    EXPECT_TRUE(read_file(dir.path / "LEFT.IFF") == linux_output(in_place, "a.iff", "8000"));
    EXPECT_EQ(all_files(dir.path), (std::set<std::string>{"WP.V8", "NOTREADY.V8", "INPUT.V8", "READ.V8",
                                                          "KEEP.IFF", "MOVED.IFF", "BACK.IFF", "LEFT.IFF",
                                                          aside}));
}

// A removal, rename or close that reports an error may have done its
// work, or part of it (FreeDOS writes a removal's directory and FAT sectors
// apart): HARNESS lets DOS make the call and then says it failed. No such
// call leads the run to remove the only copy of the old file or of the
// conversion, and the line says what DOS shows.
TEST(dos, a_call_that_fails_after_doing_its_work_never_costs_the_only_copy)
{
    temp_dir dir;
    const bytes input = covox_file_bytes(16, sample_pattern(3000));
    const bytes in_place = sample_pattern(3000);
    for (const char* name : {"ASIDE.IFF", "IN.IFF", "GONE.IFF", "CLOSED.IFF", "NOTCLOSE.IFF"})
        write_file(dir.path / name, in_place);
    write_file(dir.path / "REPL.V8", input);
    write_file(dir.path / "REPL.IFF", bytes{'o', 'l', 'd'});
    const std::string stands = "the conversion stands under its name all the same";
    // 13h: write-protected.
    const std::vector<failing_case> cases = {
        {"ASIDE.IFF 8000", "/D:56:1:13", "ASIDE.iff: cannot put the finished file in its place: Read-only file system; " + stands},
        {"IN.IFF 8000", "/D:56:2:13", "IN.iff: cannot put the finished file in its place: Read-only file system; " + stands},
        {"GONE.IFF 8000", "/D:41:1:13", "GONE.iff: the file it replaced could not be removed cleanly: Read-only file system; " + stands},
        {"REPL.V8 8000", "/D:56:1:13", "REPL.iff: cannot put the finished file in its place: Read-only file system; " + stands},
    };
    dos_session session = session_of(cases);
    // The output's close (the third of the run, after the input's and that
    // of the look at the old file), made or not and said to have failed:
    // the file is not removed, as a removal could then free clusters of
    // another file.
    session.commands.push_back({"CLOSED.IFF 8000", "/D:3E:3:15"});
    session.commands.push_back({"NOTCLOSE.IFF 8000", "/C:3E:3:2"});
    const auto results = run_in_dosbox(dir.path, session);
    ASSERT_EQ(results.size(), cases.size() + 2);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].args + " " + cases[i].hook);
        expect_failure(results[i], cases[i].message);
    }
    const bytes converted = linux_output(in_place, "a.iff", "8000");
    for (const char* name : {"ASIDE.IFF", "IN.IFF", "GONE.IFF"})
        EXPECT_TRUE(read_file(dir.path / name) == converted) << name;
    EXPECT_TRUE(read_file(dir.path / "REPL.IFF") == linux_output(input, "a.V8", "8000"));

    std::set<std::string> expected = {"ASIDE.IFF", "IN.IFF", "GONE.IFF", "REPL.V8", "REPL.IFF",
                                      "CLOSED.IFF", "NOTCLOSE.IFF"};
    for (std::size_t i = cases.size(); i < results.size(); ++i) {
        const dos_result& r = results[i];
        const std::string name = i == cases.size() ? "CLOSED" : "NOTCLOSE";
        const std::string why = "No medium found";
        SCOPED_TRACE(name);
        EXPECT_EQ(r.status, 1);
        const std::string start = program_name + ": " + name + ".iff: close error: " + why +
                                  "; the file is as it was, but its temporary C:\\";
        ASSERT_EQ(r.err.substr(0, start.size()), start) << r.err;
        const std::string end = " could not be removed: " + why + "\r\n";
        ASSERT_GT(r.err.size(), start.size() + end.size());
        EXPECT_EQ(r.err.substr(r.err.size() - end.size()), end);
        const std::string temporary = r.err.substr(start.size(), r.err.size() - start.size() - end.size());
        EXPECT_TRUE(read_file(dir.path / (name + ".IFF")) == in_place);
        EXPECT_TRUE(fs::exists(dir.path / temporary)) << temporary;
        expected.insert(temporary);
    }
    EXPECT_EQ(all_files(dir.path), expected);
}

// Where DOS allows no Fail, the handler answers Ignore: DOS then lets the
// call go on as if it had worked (HARNESS lets DOSBox make it), and the
// program fails it all the same on its handler's record. The run cleans up
// what the call may have left, says what is on the disk, and ends with
// status 1: never the 0 that DOS gives a run it ends after an Abort, which
// a batch file's IF ERRORLEVEL 1 would miss.
TEST(dos, a_critical_error_that_may_not_fail_is_ignored_and_the_run_still_fails)
{
    temp_dir dir;
    const bytes input = covox_file_bytes(16, sample_pattern(3000));
    const bytes old_output = {'o', 'l', 'd'};
    for (const char* name : {"WRITE.V8", "CREATE.V8", "INPUT.V8", "READ.V8", "CLOSE.V8", "REMOVE.V8",
                             "RENAME.V8", "OLD.V8", "ABORT.V8"})
        write_file(dir.path / name, input);
    for (const char* name : {"REMOVE.IFF", "RENAME.IFF", "OLD.IFF"})
        write_file(dir.path / name, old_output);
    const bytes converted = linux_output(input, "a.V8", "8000");
    // The calls: the output's first write; the temporary's creation; the
    // input's open and read; the second close of the run, the output's;
    // the old file's removal, and the rename that DOS then makes.
    const std::vector<failing_case> cases = {
        {"WRITE.V8 8000", "/I:40:1:0", "WRITE.iff: write error: Read-only file system; the incomplete output was removed"},
        {"CREATE.V8 8000", "/I:5A:1:2", "unable to open output file CREATE.iff: No medium found"},
        {"INPUT.V8 8000", "/I:3D:1:2", "unable to input open file INPUT.V8"},
        {"READ.V8 8000", "/I:3F:1:2", "READ.V8: read error: No medium found"},
        {"OLD.V8 8000", "/I:40:1:0", "OLD.iff: write error: Read-only file system; the file is as it was"},
        {"RENAME.V8 8000", "/I:56:1:0",
         "RENAME.iff: cannot put the finished file in its place: Read-only file system; "
         "the conversion stands under its name all the same"},
    };
    dos_session session = session_of(cases);
    // The output's close: a file whose close failed is not removed, as a
    // removal could then free clusters of another file.
    session.commands.push_back({"CLOSE.V8 8000", "/I:3E:2:2"});
    // DOS removed the old file, renamed aside, all the same once the
    // conversion had its name.
    session.commands.push_back({"REMOVE.V8 8000", "/I:41:1:0"});
    // Where DOS allows only Retry, the answer is Abort, and DOS ends the
    // run with status 0; the old file stays, and only the temporary is left.
    session.commands.push_back({"ABORT.V8 8000", "/R:40:1:2"});
    const auto results = run_in_dosbox(dir.path, session);
    ASSERT_EQ(results.size(), cases.size() + 3);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].args + " " + cases[i].hook);
        EXPECT_EQ(results[i].answer, 0);
        expect_failure(results[i], cases[i].message);
    }
    EXPECT_TRUE(read_file(dir.path / "OLD.IFF") == old_output);
    EXPECT_TRUE(read_file(dir.path / "RENAME.IFF") == converted);

    const dos_result& closed = results[cases.size()];
    EXPECT_EQ(closed.answer, 0);
    EXPECT_EQ(closed.status, 1);
    const std::string start = program_name + ": CLOSE.iff: close error: No medium found; the incomplete output C:\\";
    ASSERT_EQ(closed.err.substr(0, start.size()), start);
    const std::string end = " could not be removed: No medium found\r\n";
    ASSERT_GT(closed.err.size(), start.size() + end.size());
    const std::string temporary = closed.err.substr(start.size(), closed.err.size() - start.size() - end.size());
    EXPECT_TRUE(fs::exists(dir.path / temporary)) << temporary;

    const dos_result& removed = results[cases.size() + 1];
    EXPECT_EQ(removed.answer, 0);
    expect_failure(removed, "REMOVE.iff: the file it replaced could not be removed cleanly: Read-only file system; "
                            "the conversion stands under its name all the same");
    EXPECT_TRUE(read_file(dir.path / "REMOVE.IFF") == converted);

    const dos_result& aborted = results.back();
    EXPECT_EQ(aborted.answer, 2);
    EXPECT_EQ(aborted.status, 0);
    EXPECT_EQ(aborted.out + aborted.err, "");
    // Nothing else is left but the aborted run's temporary, with a name that
    // is no output's.
    std::set<std::string> left = all_files(dir.path);
    for (const std::string& name : std::vector<std::string>{"WRITE.V8", "CREATE.V8", "INPUT.V8", "READ.V8",
                                                          "CLOSE.V8", "REMOVE.V8", "RENAME.V8", "OLD.V8",
                                                          "ABORT.V8", "RENAME.IFF", "OLD.IFF", "REMOVE.IFF",
                                                          temporary})
        EXPECT_EQ(left.erase(name), 1u) << name;
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.begin()->find('.'), std::string::npos) << *left.begin();
}

// DOS passes a program at most 126 characters of its command line. DOSBox
// cuts a longer one there and says nothing; MS-DOS 7 and 4DOS mark the tail
// with the length 7Fh and put the whole line in CMDLINE. Cut after the rate's
// first digits, a line would convert at a wrong rate: it is read from
// CMDLINE where that holds this line, and refused otherwise.
TEST(dos, a_command_line_cut_short_is_read_from_cmdline_or_refused)
{
    temp_dir dir;
    const bytes input = covox_file_bytes(16, sample_pattern(100));
    for (const char* name : {"A.V8", "B.V8", "C.V8", "D.V8", "E.V8", "F.V8", "G.V8", "H.V8", "I.V8",
                             "J.V8"})
        write_file(dir.path / name, input);
    const bytes at_8000 = linux_output(input, "a.V8", "8000");
    // 127 characters after the program's name: DOSBox keeps 126, and the
    // rate reads 800. With 110 blanks the line fits, and is whole.
    const std::string blanks(114, ' ');
    const auto tail = [&](const char* name) { return blanks + name + ".V8 00008000"; };
    const auto line_of = [&](const char* name) { return program_name + tail(name); };
    const std::string refused = "the command line may have been cut short, and no CMDLINE variable holds it whole";

    dos_session session;
    // Through HARNESS, which gives the tail from LINE as a shell would.
    const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
        // Cut as DOSBox cuts it; marked as MS-DOS 7 marks it; neither with
        // CMDLINE.
        {"/T:LINE", {"SET LINE=" + tail("A"), "SET CMDLINE="}},
        {"/M:LINE", {"SET LINE=" + tail("B"), "SET CMDLINE="}},
        // A CMDLINE of another command's.
        {"/M:LINE", {"SET LINE=" + tail("C"), "SET CMDLINE=" + program_name + " OTHER.V8 8000"}},
        // CMDLINE that holds this line, with words after the rate, and with
        // the program's name in quotes.
        {"/M:LINE", {"SET LINE=" + tail("D") + " and more", "SET CMDLINE=" + line_of("D") + " and more"}},
        {"/T:LINE", {"SET LINE=" + tail("E"), "SET CMDLINE=\"" + program_name + "\"" + tail("E")}},
        // Longer than the program takes.
        {"/M:LINE", {"SET LINE=" + tail("F"), "SET CMDLINE=" + line_of("F") + std::string(400, ' ') + "x"}},
    };
    for (const auto& [hook, before] : runs)
        session.commands.push_back({"", hook, "", before});
    // A tail without its carriage return.
    session.commands.push_back({"G.V8 8000", "/U", "", {"SET CMDLINE="}});
    // And as typed in DOSBox's own shell, which leaves CMDLINE alone.
    session.after = {
        "SET CMDLINE=",
        line_of("H") + " > C:\\H.TXT",
        "IF ERRORLEVEL 1 ECHO refused> C:\\H.TXT",
        "SET CMDLINE=" + line_of("I"),
        line_of("I") + " > C:\\I.TXT",
        "SET CMDLINE=",
        program_name + std::string(110, ' ') + "J.V8 00008000 > C:\\J.TXT",
    };
    const auto results = run_in_dosbox(dir.path, session);
    ASSERT_EQ(results.size(), runs.size() + 1);
    for (std::size_t i : {0u, 1u, 2u, 6u}) {
        SCOPED_TRACE(i);
        expect_failure(results[i], refused);
    }
    expect_failure(results[5], "the command line in CMDLINE is longer than 510 characters");
    for (std::size_t i : {3u, 4u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].status, 0);
        EXPECT_EQ(results[i].err, "");
    }
    EXPECT_EQ(results[3].out, line("D.iff created"));
    EXPECT_EQ(results[4].out, line("E.iff created"));
    EXPECT_EQ(slurp(dir.path / "H.TXT"), line("refused"));
    EXPECT_EQ(slurp(dir.path / "I.TXT"), line("I.iff created"));
    EXPECT_EQ(slurp(dir.path / "J.TXT"), line("J.iff created"));
    for (const char* name : {"D.IFF", "E.IFF", "I.IFF", "J.IFF"})
        EXPECT_TRUE(read_file(dir.path / name) == at_8000) << name;
    for (const char* name : {"A.IFF", "B.IFF", "C.IFF", "F.IFF", "G.IFF", "H.IFF", "OTHER.IFF"})
        EXPECT_FALSE(fs::exists(dir.path / name)) << name;
}

// DOS reports a full disk as a write that moves fewer bytes than asked. On
// a floppy image, as DOSBox keeps no read-only attribute of a host file.
//
// The runs here fill the disk during the write (the output has clusters
// before none is left), or fail before writing. A disk already full when
// the output is opened proves nothing under DOSBox: its FAT driver (0.74)
// writes a file that has no cluster, on a disk with no free one, to
// "cluster 0", which is the root directory's sectors 8 and 9 on a 360 KiB
// floppy (entries 48 to 79), and then reports the short write. The run
// fails as it must, but the image is damaged, so what is on it afterwards
// says nothing of what the tool did.
TEST(dos, a_full_disk_is_a_write_error_and_nothing_is_left_on_it)
{
    temp_dir dir;
    const bytes self = sample_pattern(120000);
    const bytes read_only = {'k', 'e', 'e', 'p'};
    write_file(dir.path / "FULL.V8", covox_file_bytes(16, sample_pattern(200000)));
    write_file(dir.path / "SELF.IFF", self);
    write_file(dir.path / "RO.V8", covox_file_bytes(16, sample_pattern(100)));
    write_file(dir.path / "RO.IFF", read_only);
    const fs::path image = dir.path / "FLOPPY.IMG";
    std::vector<std::string> args = {image.string(), "360"};
    for (const char* name : {"FULL.V8", "SELF.IFF", "RO.V8", "RO.IFF"}) {
        if (name == std::string("RO.IFF"))
            args.insert(args.end(), {"-a", "01"});
        args.push_back(std::string(name) + "=" + (dir.path / name).string());
    }
    const run_result made = run_program(MAKE_FLOPPY, args, dir.path);
    ASSERT_EQ(made.status, 0) << made.err;
    for (const char* name : {"FULL.V8", "SELF.IFF", "RO.V8", "RO.IFF"})
        fs::remove(dir.path / name);

    const std::vector<failing_case> cases = {
        {"FULL.V8 8000", "", "FULL.iff: write error: No space left on device; the incomplete output was removed"},
        {"SELF.IFF 8000", "", "SELF.iff: write error: No space left on device; the file is as it was"},
        // A file with the read-only attribute is not replaced.
        {"RO.V8 8000", "", "unable to open output file RO.iff"},
    };
    dos_session session = session_of(cases);
    session.floppy = image;
    for (dos_command& c : session.commands)
        c.where = "A:";
    // What is on the disk afterwards, copied out to C: to be looked at.
    session.after = {"DIR A:\\ /B > C:\\LIST.TXT", "COPY A:\\SELF.IFF C:\\SELF.IFF > NUL",
                     "COPY A:\\RO.IFF C:\\RO.IFF > NUL"};
    const auto results = run_in_dosbox(dir.path, session);
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        expect_failure(results[i], cases[i].message);
    EXPECT_TRUE(read_file(dir.path / "SELF.IFF") == self);
    EXPECT_TRUE(read_file(dir.path / "RO.IFF") == read_only);
    const std::string listing = slurp(dir.path / "LIST.TXT");
    EXPECT_NE(listing.find("FULL.V8"), std::string::npos) << listing;
    EXPECT_NE(listing.find("SELF.IFF"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("FULL.IFF"), std::string::npos) << listing;
}

// What a file that the run replaces keeps. Its hidden and system attributes
// go to the new file once that has the name, never to the temporary, which
// a failed rename leaves under a name DIR must show; its archive bit does
// not: the new content carries the one DOS gives written data, so that a
// backup of changed files (XCOPY /M) takes it. DOSBox sets no attribute
// (function 4301h does nothing there) and gives written data no archive
// bit, so the calls are looked at in HARNESS's log of them; on a floppy
// image, whose directory holds what DOS made of each file.
TEST(dos, a_replaced_file_keeps_hidden_and_system_once_the_conversion_has_its_name)
{
    temp_dir dir;
    const bytes input = covox_file_bytes(16, sample_pattern(100));
    const bytes old_output = {'o', 'l', 'd'};
    write_file(dir.path / "IN.V8", input);
    write_file(dir.path / "OLD", old_output);
    const fs::path image = dir.path / "FLOPPY.IMG";
    struct case_ {
        std::string name;
        std::string old_attributes;  // hex, as make_floppy takes them
        std::string hook;
    };
    const std::vector<case_> cases = {
        {"NEW", "", ""},
        // Hidden and system, the archive bit cleared by a backup.
        {"HIDDEN", "06", ""},
        {"ARCHIVE", "20", ""},
        {"HSA", "26", ""},
        // The rename of the old file aside fails: it stays, with its
        // attributes, and nothing else is set.
        {"MOVED", "06", "/C:56:1:0"},
        // The attributes cannot be set: the fourth call of 43h, after the
        // input's and the old file's reading, and the new file's.
        {"LOST", "06", "/I:43:4:0"},
    };
    std::vector<std::string> args = {image.string(), "360"};
    for (const case_& c : cases) {
        args.push_back(c.name + ".V8=" + (dir.path / "IN.V8").string());
        if (!c.old_attributes.empty())
            args.insert(args.end(), {"-a", c.old_attributes, c.name + ".IFF=" + (dir.path / "OLD").string()});
    }
    const run_result made = run_program(MAKE_FLOPPY, args, dir.path);
    ASSERT_EQ(made.status, 0) << made.err;
    fs::remove(dir.path / "IN.V8");
    fs::remove(dir.path / "OLD");

    dos_session session;
    session.floppy = image;
    for (std::size_t i = 0; i < cases.size(); ++i)
        session.commands.push_back({cases[i].name + ".V8 8000",
                                    cases[i].hook + (cases[i].hook.empty() ? "" : " ") + "/L:C:\\L" +
                                        std::to_string(i) + ".TXT",
                                    "A:"});
    const auto results = run_in_dosbox(dir.path, session);
    ASSERT_EQ(results.size(), cases.size());

    // NAME.EXT -> attributes, from the image's directory.
    const run_result listed = run_program(MAKE_FLOPPY, {"--list", image.string()}, dir.path);
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::map<std::string, unsigned> on_disk;
    std::istringstream listing(listed.out);
    for (std::string name, attributes, size; listing >> name >> attributes >> size;)
        on_disk[name] = static_cast<unsigned>(std::stoul(attributes, nullptr, 16));
    ASSERT_EQ(on_disk.count("NEW.IFF"), 1u) << listed.out;
    const unsigned written = on_disk["NEW.IFF"];  // what DOS gives written data

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const case_& c = cases[i];
        SCOPED_TRACE(c.name);
        // The calls that change a name, in order: "AH CX NAME".
        std::vector<std::string> calls;
        std::istringstream log(slurp(dir.path / ("L" + std::to_string(i) + ".TXT")));
        for (std::string call; std::getline(log, call);)
            calls.push_back(call.substr(0, call.find('\r')));
        fs::remove(dir.path / ("L" + std::to_string(i) + ".TXT"));
        const auto old_attributes =
            static_cast<unsigned>(c.old_attributes.empty() ? 0 : std::stoul(c.old_attributes, nullptr, 16));
        const unsigned kept = old_attributes & 0x06;
        // Whatever else happens, no attribute is set on any other name than
        // the output's, nor before the rename.
        const std::string output = c.name + ".iff";
        bool renamed = false;
        for (const std::string& call : calls) {
            if (call.substr(0, 2) == "56")
                renamed = true;
            if (call.substr(0, 2) == "43") {
                EXPECT_TRUE(renamed) << call;
                EXPECT_EQ(call.substr(8), output) << call;
            }
        }
        if (c.name == "MOVED") {
            EXPECT_EQ(results[i].answer, 3);
            expect_failure(results[i], "MOVED.iff: cannot put the finished file in its place: "
                                       "Read-only file system; the file is as it was");
            ASSERT_EQ(on_disk.count("MOVED.IFF"), 1u);
            EXPECT_EQ(on_disk["MOVED.IFF"] & 0x06u, kept);
            continue;
        }
        if (c.name == "LOST") {
            EXPECT_EQ(results[i].answer, 0);
            expect_failure(results[i], "LOST.iff: cannot keep its permissions: Read-only file system; "
                                       "the conversion stands under its name all the same");
        } else {
            EXPECT_EQ(results[i].status, 0);
            EXPECT_EQ(results[i].err, "");
            EXPECT_EQ(results[i].out, line(output + " created"));
        }
        // Set once, on the output after the rename, to what DOS gave the
        // written file and the old one's hidden and system bits; or, where
        // the old file had neither, not at all.
        std::vector<std::string> sets;
        for (const std::string& call : calls)
            if (call.substr(0, 2) == "43")
                sets.push_back(call);
        if (kept == 0) {
            EXPECT_TRUE(sets.empty()) << sets.front();
        } else {
            ASSERT_EQ(sets.size(), 1u);
            EXPECT_EQ(std::stoul(sets[0].substr(3, 4), nullptr, 16), written | kept) << sets[0];
        }
        // And what DOSBox shows: the archive bit the new file was written
        // with, not the old file's.
        ASSERT_EQ(on_disk.count(c.name + ".IFF"), 1u);
        EXPECT_EQ(on_disk[c.name + ".IFF"] & 0x20u, written & 0x20u);
    }
}

// DOS limits how long a full name may be (C:\ and some 78 characters under
// DOSBox, a little more for a short file name than for a longer one, as
// these cases show). The temporary, eight letters, is made in the
// output's own directory or nowhere: where the output's name fits but the
// temporary's does not, or where not even the output's does, the run fails
// before writing anything, and says why. From a current directory that deep,
// a name typed without a directory would otherwise lead DOSBox to make the
// temporary in the drive's root.
TEST(dos, near_the_path_limit_the_temporary_is_beside_the_output_or_the_run_says_why)
{
    temp_dir dir;
    const bytes input = covox_file_bytes(16, sample_pattern(100));
    // C:\ and seven directories of eight letters: 65 characters.
    std::string deep = "AAAAAAAA\\BBBBBBBB\\CCCCCCCC\\DDDDDDDD\\EEEEEEEE\\FFFFFFFF\\GGGGGGGG";
    struct case_ {
        std::string last;     // the directory below those
        std::string message;  // or empty, for a conversion
    };
    const std::vector<case_> cases = {
        // A directory of 72 characters, then of 73 and of 77.
        {"HHHHHH", ""},
        {"HHHHHHH", "unable to open output file X.iff: its directory's name is too long for a temporary file beside it"},
        {"HHHHHHHH\\II", "unable to open output file X.iff: its full name would be longer than DOS allows"},
    };
    dos_session session;
    std::set<std::string> expected;
    for (const case_& c : cases) {
        std::string path = deep + "\\" + c.last;
        std::string host_path = path;
        std::replace(host_path.begin(), host_path.end(), '\\', '/');
        fs::create_directories(dir.path / host_path);
        write_file(dir.path / host_path / "X.V8", input);
        expected.insert(host_path + "/X.V8");
        if (c.message.empty())
            expected.insert(host_path + "/X.IFF");
        session.commands.push_back({"X.V8 8000", "", "", {"CD \\" + path}, {"CD \\"}});
    }
    const auto results = run_in_dosbox(dir.path, session);
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].last);
        if (cases[i].message.empty()) {
            EXPECT_EQ(results[i].status, 0);
            EXPECT_EQ(results[i].err, "");
            EXPECT_EQ(results[i].out, line("X.iff created"));
        } else {
            expect_failure(results[i], cases[i].message);
        }
    }
    // Nothing written anywhere else, the drive's root included.
    EXPECT_EQ(all_files(dir.path), expected);
}
