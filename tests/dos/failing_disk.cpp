// A disk that fails as a real one does: the drive taken away in the middle
// of a run, a full root directory, a read error where the output is opened,
// and a line on standard output that cannot reach the disk. The run never
// says "created" of what is not there, and its line names every copy it
// leaves.
#include "dosbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The names a line gives of files on C:, as DOS spells them; `certain`
// gets those it says are there (not "may be left as" nor "or left as").
std::set<std::string> named_in(const std::string& line, std::set<std::string>& certain)
{
    std::set<std::string> names;
    const std::regex name(R"((may be left as |or left as )?C:\\([A-Z0-9~_]+(\.[A-Z0-9~_]+)?))");
    for (auto m = std::sregex_iterator(line.begin(), line.end(), name); m != std::sregex_iterator(); ++m) {
        names.insert((*m)[2]);
        if (!(*m)[1].matched)
            certain.insert((*m)[2]);
    }
    return names;
}

}  // namespace

// From one call of the run on, every call on a file or a name fails with
// "drive not ready", the looks that would tell what an earlier call did
// included: HARNESS's /G at each call of the road that changes the disk,
// and /H, where the call itself is made first. Whatever the call, the run
// fails with one line and status 1; the old file is whole under its name
// or under a name the line gives; no file is left that the line does not
// name, and none that it says is there is missing; and the conversion,
// where it is on the disk, is under the output's name or named too.
TEST(dos, a_drive_gone_at_any_call_leaves_a_line_that_names_every_copy)
{
    temp_dir dir;
    const bytes samples = sample_pattern(3000);
    const bytes old_output(500, 0xEE);
    const bytes converted = linux_output(covox_file_bytes(16, samples), "a.V8", "8000");
    struct case_ {
        std::string hook;
        bool replacing;
        std::string starts;  // what the line says went wrong
    };
    // The calls: the temporary's creation, the first write, the output's
    // close (the run's third), the look at the old file's attributes after
    // it, the rename aside and the rename in, and the old file's removal.
    const std::vector<case_> cases = {
        {"/G:5A:1:2", true, "unable to open output file G0.iff: No medium found"},
        {"/G:40:1:2", true, "G1.iff: write error: No medium found"},
        {"/G:3E:3:2", true, "G2.iff: close error: No medium found"},
        {"/G:43:2:2", true, "G3.iff: cannot keep its permissions: No medium found"},
        {"/G:56:1:2", true, "G4.iff: cannot put the finished file in its place: No medium found"},
        {"/G:56:2:2", true, "G5.iff: cannot put the finished file in its place: No medium found"},
        {"/G:41:1:2", true, "G6.iff: the file it replaced could not be removed, and may be left as C:\\"},
        {"/G:40:1:2", false, "G7.iff: write error: No medium found"},
        {"/G:56:1:2", false, "G8.iff: cannot put the finished file in its place: No medium found"},
        {"/H:56:1:2", true, "G9.iff: cannot put the finished file in its place: No medium found"},
        {"/H:56:2:2", true, "G10.iff: cannot put the finished file in its place: No medium found"},
        {"/H:41:1:2", true, "G11.iff: the file it replaced could not be removed, and may be left as C:\\"},
        {"/H:56:1:2", false, "G12.iff: cannot put the finished file in its place: No medium found"},
    };
    std::set<std::string> inputs;
    dos_session session;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string name = std::string("G").append(std::to_string(i));
        write_file(dir.path / (name + ".V8"), covox_file_bytes(16, samples));
        inputs.insert(name + ".V8");
        if (cases[i].replacing)
            write_file(dir.path / (name + ".IFF"), old_output);
        session.commands.push_back({name + ".V8 8000", cases[i].hook});
    }
    const auto results = run_in_dosbox(dir.path, session);
    ASSERT_EQ(results.size(), cases.size());

    std::set<std::string> left = all_files(dir.path);
    for (const std::string& input : inputs)
        left.erase(input);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const case_& c = cases[i];
        const std::string name = std::string("G").append(std::to_string(i));
        SCOPED_TRACE(name + " " + c.hook);
        const dos_result& r = results[i];
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const std::string start = program_name + ": " + c.starts;
        EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        std::set<std::string> certain;
        const std::set<std::string> named = named_in(r.err.substr(program_name.size()), certain);
        for (const std::string& file : certain)
            EXPECT_TRUE(fs::exists(dir.path / file)) << file << " is said to be there: " << r.err;
        // The old file may go once the conversion has its name.
        bool old_kept = !c.replacing || read_file(dir.path / (name + ".IFF")) == converted;
        // The files of this run: its output's name, and those its line
        // names (the temporary, which DOS names, and the old file aside).
        for (auto it = left.begin(); it != left.end();) {
            const std::string& file = *it;
            const bool mine = file == name + ".IFF";
            const bool run_s = named.count(file) != 0;
            if (!mine && !run_s) {
                ++it;
                continue;
            }
            const auto content = read_file(dir.path / file);
            if (content == old_output) {
                old_kept = true;
            } else if (mine) {
                EXPECT_TRUE(content == converted) << file << " is neither the old file nor the conversion";
            }
            it = left.erase(it);
        }
        EXPECT_TRUE(old_kept) << "the old file is under no name the line gives: " << r.err;
    }
    // Nothing else: every file of a run is named by its line.
    EXPECT_TRUE(left.empty()) << *left.begin();
}

// A line on standard output that goes to a file is committed to the disk
// before the run ends, on every road: a disk that fails at the commit
// (function 68h) gives the line that says so on standard error, and status
// 1, the conversion standing. Standard output here is a file, as in every
// run of these tests.
TEST(dos, a_success_line_that_cannot_reach_the_disk_is_told_with_status_1)
{
    temp_dir dir;
    const bytes input = covox_file_bytes(16, sample_pattern(3000));
    const bytes in_place = sample_pattern(3000);
    write_file(dir.path / "NEW.V8", input);
    write_file(dir.path / "REPL.V8", input);
    write_file(dir.path / "REPL.IFF", bytes{'o', 'l', 'd'});
    write_file(dir.path / "SELF.IFF", in_place);
    write_file(dir.path / "OK.V8", input);
    const std::vector<failing_case> cases = {
        // The second commit: the first is the output's own, before its
        // rename.
        {"NEW.V8 8000", "/C:68:2:2", "NEW.iff created, but standard output: No medium found"},
        {"REPL.V8 8000", "/C:68:2:2", "REPL.iff created, but standard output: No medium found"},
        {"SELF.IFF 8000", "/C:68:2:2", "SELF.iff created, but standard output: No medium found"},
        {"OK.V8 8000", "", ""},
    };
    const auto results = run_in_dosbox(dir.path, session_of(cases));
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].args + " " + cases[i].hook);
        if (cases[i].message.empty()) {
            EXPECT_EQ(results[i].status, 0);
            EXPECT_EQ(results[i].out, line("OK.iff created"));
            EXPECT_EQ(results[i].err, "");
            continue;
        }
        EXPECT_EQ(results[i].answer, 3);
        EXPECT_EQ(results[i].status, 1);
        EXPECT_EQ(results[i].err, error_line(cases[i].message));
    }
    const bytes converted = linux_output(input, "a.V8", "8000");
    for (const char* name : {"NEW.IFF", "REPL.IFF", "OK.IFF"})
        EXPECT_TRUE(read_file(dir.path / name) == converted) << name;
    EXPECT_TRUE(read_file(dir.path / "SELF.IFF") == linux_output(in_place, "a.iff", "8000"));
    EXPECT_EQ(all_files(dir.path), (std::set<std::string>{"NEW.V8", "NEW.IFF", "REPL.V8", "REPL.IFF",
                                                          "SELF.IFF", "OK.V8", "OK.IFF"}));
}

// "Created" means the conversion is on the disk, on every road: the file's
// data and entry are committed (function 68h) before the rename that gives
// it its name, and every buffer DOS holds (a disk cache's too) is written
// (function 0Dh) after the renames, before the old file's removal frees
// its clusters, and again before the line, which is then committed itself. A commit of the output that fails fails the
// run before the name is taken: every file is as it was.
TEST(dos, created_means_the_conversion_is_on_the_disk_on_every_road)
{
    temp_dir dir;
    const bytes input = covox_file_bytes(16, sample_pattern(3000));
    const bytes samples = sample_pattern(3000);
    const bytes old = {'o', 'l', 'd'};
    struct road {
        std::string input, output;
        bool replaces;
        std::string left;  // by a failed commit
    };
    const std::vector<road> roads = {{"NEW.V8", "NEW.iff", false, "the written output was removed"},
                                     {"REPL.V8", "REPL.iff", true, "the file is as it was"},
                                     {"SELF.IFF", "SELF.iff", true, "the file is as it was"}};
    dos_session session;
    for (std::size_t i = 0; i < roads.size(); ++i) {
        for (const std::string prefix : {"", "F"}) {
            const std::string name = prefix + roads[i].input;
            write_file(dir.path / name, name.ends_with(".IFF") ? samples : input);
            if (roads[i].input == "REPL.V8")
                write_file(dir.path / (prefix + "REPL.IFF"), old);
        }
        session.commands.push_back(
            {roads[i].input + " 8000", std::string("/L:C:\\L").append(std::to_string(i)).append(".TXT"), ""});
        session.commands.push_back({"F" + roads[i].input + " 8000", "/C:68:1:2", ""});
    }
    const std::set<std::string> before = all_files(dir.path);
    const auto results = run_in_dosbox(dir.path, session);
    ASSERT_EQ(results.size(), 2 * roads.size());
    std::set<std::string> made;
    for (std::size_t i = 0; i < roads.size(); ++i) {
        const road& c = roads[i];
        SCOPED_TRACE(c.input);
        const dos_result& r = results[2 * i];
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, line(c.output + " created"));
        // The calls that write to the disk or change a name, in order.
        const fs::path log_file = dir.path / std::string("L").append(std::to_string(i)).append(".TXT");
        std::vector<std::string> calls;
        std::istringstream log(slurp(log_file));
        std::string output_commit;  // the first commit's "AH CX"
        for (std::string call; std::getline(log, call);) {
            if (output_commit.empty() && call.substr(0, 2) == "68")
                output_commit = call.substr(0, 7);
            calls.push_back(call.substr(0, 2));
        }
        fs::remove(log_file);
        const auto first = [&](const char* call) {
            return static_cast<long>(std::find(calls.begin(), calls.end(), call) - calls.begin());
        };
        // The last such call before position `before`.
        const auto last = [&](const char* call, long before = -1) {
            const auto end = before < 0 ? calls.end() : calls.begin() + before;
            const auto at = std::find(std::make_reverse_iterator(end), calls.rend(), call);
            return at == calls.rend() ? -1L : static_cast<long>(calls.rend() - at) - 1;
        };
        const long n = static_cast<long>(calls.size());
        EXPECT_LT(first("68"), first("56")) << "no commit before the rename";
        EXPECT_LT(first("56"), n) << "no rename";
        EXPECT_GT(last("0D"), std::max(last("56"), last("41"))) << "no disk reset after the renames";
        EXPECT_GT(last("68"), last("0D")) << "the line is not committed after it";
        // The output's own handle: none of the standard ones.
        EXPECT_GE(output_commit.size() == 7 ? std::stoul(output_commit.substr(3), nullptr, 16) : 0, 5u)
            << output_commit;
        if (c.replaces) {
            ASSERT_GE(last("41"), 0) << "the old file set aside is never removed";
            const long reset = last("0D", last("41"));
            EXPECT_GT(reset, last("56")) << "the old file is removed before the renames are on the disk";
        }

        const dos_result& f = results[2 * i + 1];
        EXPECT_EQ(f.answer, 3);
        expect_failure(f, "F" + c.output + ": cannot flush it to the disk: No medium found; " + c.left);
    }
    const bytes converted = linux_output(input, "a.V8", "8000");
    EXPECT_TRUE(read_file(dir.path / "NEW.IFF") == converted);
    EXPECT_TRUE(read_file(dir.path / "REPL.IFF") == converted);
    EXPECT_TRUE(read_file(dir.path / "SELF.IFF") == linux_output(samples, "a.iff", "8000"));
    EXPECT_TRUE(read_file(dir.path / "FREPL.IFF") == old);
    EXPECT_TRUE(read_file(dir.path / "FSELF.IFF") == samples);
    std::set<std::string> after = before;
    after.insert("NEW.IFF");
    EXPECT_EQ(all_files(dir.path), after);
}

// Where the output is opened, DOS may fail for the disk's sake rather than
// the name's: the line gives the reason. A root directory with no free
// entry makes FreeDOS fail the temporary's creation with "too many open
// files" (DOSBox says "file not found" of a full one: the error is given
// here as FreeDOS gives it), which the line tells as what it is. Nothing
// is created.
TEST(dos, an_output_that_cannot_be_opened_for_the_disk_s_sake_says_why)
{
    temp_dir dir;
    const bytes input = covox_file_bytes(16, sample_pattern(300));
    for (const char* name : {"FULL.V8", "READ.V8"})
        write_file(dir.path / name, input);
    const bytes old_output = {'o', 'l', 'd'};
    write_file(dir.path / "READ.IFF", old_output);
    // The second open of the run is the look at the old file (the input's
    // is the first).
    const std::vector<failing_case> cases = {
        {"FULL.V8 8000", "/E:5A:1:4", "unable to open output file FULL.iff: its directory has no room for another file"},
        {"READ.V8 8000", "/C:3D:2:2", "unable to open output file READ.iff: No medium found"},
    };
    const auto results = run_in_dosbox(dir.path, session_of(cases));
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].args + " " + cases[i].hook);
        expect_failure(results[i], cases[i].message);
    }
    EXPECT_TRUE(read_file(dir.path / "READ.IFF") == old_output);
    EXPECT_EQ(all_files(dir.path), (std::set<std::string>{"FULL.V8", "READ.V8", "READ.IFF"}));
}
