// What the DOS program converts, byte for byte as the Linux build, and what
// it refuses with one line: the arguments, the memory DOSBox leaves it, and
// a command line that DOS cut short.
#include "dosbox.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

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

// The number, commas dropped, that follows CLAIM in the file at PATH, its line
// ends read as blanks; 0 where the file does not say CLAIM and a number.
static std::size_t number_after(const char* path, const std::string& claim)
{
    std::string text = slurp(path);
    for (char& c : text)
        if (c == '\n')
            c = ' ';
    const std::size_t at = text.find(claim);
    std::size_t number = 0;
    if (at == std::string::npos)
        return number;
    for (std::size_t i = at + claim.size(); i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == ','); ++i)
        if (text[i] != ',')
            number = number * 10 + static_cast<std::size_t>(text[i] - '0');
    return number;
}

// The most samples that DOSBox's memory holds, as the build worked them out
// from its link map, convert, and one more is refused before anything is
// written; and they are at least as many as the README says.
TEST(dos, as_many_samples_as_the_readme_says_fit_and_no_more)
{
    const std::size_t most = number_after(MEMORY_TXT, "under DOSBox at most ");
    const std::size_t at_least = number_after(README_MD, "under DOSBox, that is at least ");
    ASSERT_GT(at_least, 100000u);
    ASSERT_GE(most, at_least);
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
