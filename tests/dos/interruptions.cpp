// Ctrl-C, critical errors, calls that fail after doing their work and a
// full disk, at every DOS call where they can come: the run never costs
// the only copy of the old file or of the conversion, and says what is on
// the disk.
#include "dosbox.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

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
        {"CLOSE.V8 8000", "/B:3E:2", "CLOSE.iff: interrupted; the written output was removed"},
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
        {"INPUT.V8 8000", "/C:3D:1:2", "unable to input open file INPUT.V8: No medium found"},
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
        {"INPUT.V8 8000", "/I:3D:1:2", "unable to input open file INPUT.V8: No medium found"},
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
    const std::string start = program_name + ": CLOSE.iff: close error: No medium found; the written output C:\\";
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
