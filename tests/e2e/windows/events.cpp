// Console events and processes ended from outside (Windows): whenever they
// come, what the run wrote is gone or whole, and the files are as they were
// or hold the conversion.
#include "e2e.hpp"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <io.h>
#include <optional>
#include <random>

namespace {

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
    // and what it says once the conversion was whole, before the rename
    const char* left_once_written;
};

constexpr event_output_case event_output_cases[] = {
    {"BIG.raw", "BIG.iff", false, "the incomplete output was removed", "the finished output was removed"},
    {"BIG.raw", "BIG.iff", true, "the file is as it was", "the file is as it was"},
    {"BIG.iff", "BIG.iff", true, "the file is as it was", "the file is as it was"},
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
    // The runs whose event came before the rename, and so were looked at
    // on the disk; one that the event reaches only in its rename is not.
    int checked = 0;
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
                const std::string interrupted = std::string("covox2svx: ") + c.output + ": interrupted; ";
                expect_failure_line(*r, interrupted + (r->err == interrupted + c.left_once_written + line_end
                                                           ? c.left_once_written
                                                           : c.left) +
                                            line_end);
            }
            ++checked;
            EXPECT_EQ(entries(here.path), before);
            EXPECT_EQ(read_file(here.path / (c.output_exists ? c.output : c.input)), kept);
        }
    }
    const int runs = static_cast<int>(ways.size() * std::size(event_output_cases));
    std::printf("%d of %d runs caught before the rename\n", checked, runs);
    EXPECT_GE(checked, runs * 2 / 3) << "too few runs were caught before the rename to show anything";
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
            full_pipe pipe;
            ASSERT_TRUE(make_full_pipe(pipe));
            run_options options;
            options.standard_output = _open_osfhandle(reinterpret_cast<intptr_t>(pipe.write_end), 0);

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
                while (ReadFile(pipe.read_end, buffer, sizeof buffer, &got, nullptr) && got > 0)
                    out.append(buffer, got);
            }
            const run_result r = wait_program(child);
            CloseHandle(pipe.read_end);
            EXPECT_EQ(r.status, control_c_exit);
            if (read) {
                EXPECT_EQ(out.substr(pipe.filled), "BELL.iff created" + line_end);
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
            // Counted by the status the kill gives, which the tool never
            // ends with: a kill that comes as the tool ends is no kill.
            if (program_running(child))
                end_program(child, 9);
            if (wait_program(child).status == 9)
                ++killed;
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
        // Else the test would pass on runs that were over before the kill.
        EXPECT_GE(killed, runs / 3) << "too few runs were killed while running";
    }
}

}  // namespace
