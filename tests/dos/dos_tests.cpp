// The DOS program, COVOX2SV.COM, run as a DOS user would run it: under
// DOSBox, from a batch file, with C: a fresh directory of the test. Each
// run goes through HARNESS.COM, which puts its standard error in a file and
// its exit status in another, and can play Ctrl-C or a failing disk at a
// chosen DOS call. Every file it writes must be byte for byte what the Linux
// build writes for the same input and rate.
#include "support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string program_name = "C:\\COVOX2SV.COM";

struct dos_command {
    std::string args;        // after the program's name
    std::string hook;        // HARNESS's /B:... or /C:..., or none
    std::string where = "";  // a drive to run on instead of C:, such as "A:"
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
        if (!c.where.empty())
            batch += c.where + "\r\n";
        batch += "C:\\HARNESS.COM C:\\E" + n + ".TXT C:\\S" + n + ".TXT " +
                 (c.hook.empty() ? "" : c.hook + " ") + program_name + " " + c.args + " > C:\\O" + n +
                 ".TXT\r\n";
        if (!c.where.empty())
            batch += "C:\r\n";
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
    for (const char* name : {"SELF.IFF", "LATE.IFF"})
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
    EXPECT_EQ(all_files(dir.path), (std::set<std::string>{"NEW.V8", "WRITE.V8", "CLOSE.V8", "READ.V8",
                                                          "OLD.V8", "OLD.IFF", "SELF.IFF", "LATE.IFF"}));
}

// A critical error (a write-protected disk, a drive not ready) makes DOS
// call INT 24h; HARNESS does so at the chosen call with DOS's registers, and
// fails the call if the program's handler answers "fail" (3), as DOS does.
TEST(dos, a_critical_error_fails_the_call_and_the_run_says_why)
{
    temp_dir dir;
    const bytes input = covox_file_bytes(16, sample_pattern(3000));
    const bytes in_place = sample_pattern(3000);
    for (const char* name : {"WP.V8", "NOTREADY.V8", "INPUT.V8", "READ.V8", "ABORT.V8"})
        write_file(dir.path / name, input);
    for (const char* name : {"KEEP.IFF", "MOVED.IFF"})
        write_file(dir.path / name, in_place);
    // Codes in DI: 0 write-protected, 2 drive not ready.
    const std::vector<failing_case> cases = {
        {"WP.V8 8000", "/C:40:1:0", "WP.iff: write error: Read-only file system; the incomplete output was removed"},
        {"NOTREADY.V8 8000", "/C:5A:1:2", "unable to open output file NOTREADY.iff"},
        {"INPUT.V8 8000", "/C:3D:1:2", "unable to input open file INPUT.V8"},
        {"READ.V8 8000", "/C:3F:1:2", "READ.V8: read error: No medium found"},
        {"KEEP.IFF 8000", "/C:41:1:0",
         "KEEP.iff: cannot put the finished file in its place: Read-only file system; the file is as it was"},
    };
    dos_session session = session_of(cases);
    // The old file is gone when the rename fails: the conversion is whole
    // under its temporary name, and the line says which.
    session.commands.push_back({"MOVED.IFF 8000", "/C:56:1:0", ""});
    // Where DOS allows no failing, the answer is Abort and DOS ends the run:
    // nothing is left under the output's name.
    session.commands.push_back({"ABORT.V8 8000", "/A:40:1:2", ""});
    const auto results = run_in_dosbox(dir.path, session);
    ASSERT_EQ(results.size(), cases.size() + 2);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].args + " " + cases[i].hook);
        EXPECT_EQ(results[i].answer, 3);
        expect_failure(results[i], cases[i].message);
    }
    EXPECT_TRUE(read_file(dir.path / "KEEP.IFF") == in_place);

    const dos_result& aborted = results.back();
    EXPECT_EQ(aborted.answer, 2);
    EXPECT_EQ(aborted.out + aborted.err, "");
    const dos_result& moved = results[cases.size()];
    EXPECT_EQ(moved.answer, 3);
    EXPECT_EQ(moved.status, 1);
    const std::string start = program_name +
        ": MOVED.iff: cannot put the finished file in its place: Read-only file system; "
        "the file it replaces was removed, and the conversion is left as C:\\";
    ASSERT_EQ(moved.err.substr(0, start.size()), start);
    const std::string temporary = moved.err.substr(start.size(), moved.err.size() - start.size() - 2);
    EXPECT_TRUE(read_file(dir.path / temporary) == linux_output(in_place, "a.iff", "8000")) << temporary;
    // And the aborted run's temporary, with a name that is no output's.
    std::set<std::string> left = all_files(dir.path);
    for (const std::string& name : std::vector<std::string>{"WP.V8", "NOTREADY.V8", "INPUT.V8", "READ.V8",
                                                          "ABORT.V8", "KEEP.IFF", temporary})
        EXPECT_EQ(left.erase(name), 1u) << name;
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.begin()->find('.'), std::string::npos) << *left.begin();
}

// DOS reports a full disk as a write that moves fewer bytes than asked. On
// a floppy image, as DOSBox keeps no read-only attribute of a host file.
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
