// Signals (POSIX): whatever arrives, whenever, a run leaves the old files
// or the whole conversion, and one line that says which; a fault of the
// tool's own takes its default course.
#include "e2e.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <thread>

namespace {

TEST_F(in_place, an_interruption_leaves_the_input_as_it_was)
{
    run_options interrupted;
    interrupted.pending_signal = SIGTERM;
    const run_result r = run({"SONG.iff", "8000"}, interrupted);
    expect_failure_line(r, "covox2svx: SONG.iff: interrupted");
    EXPECT_EQ(read_file(dir.path / "SONG.iff"), samples);
    EXPECT_EQ(entries(dir.path), std::set<std::string>{"SONG.iff"});
}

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

TEST_F(e2e, a_signal_at_any_moment_leaves_the_old_files_or_the_whole_conversion)
{
    SKIP_UNLESS_TRACEABLE();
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
        tree after = before;
        if (c.written != nullptr)
            after[c.written] = {'f', expected_svx(samples, 8000)};
        // The call that makes the temporary: a signal before it finds
        // nothing made, and the line says just that.
        int made = 0;
        for (const auto& e : map_syscalls(c.args, d, options).calls)
            if (made == 0 && e.number == SYS_openat && (e.args[2] & O_CREAT) != 0)
                made = e.index;
        ASSERT_GT(made, 0);
        fresh();

        // Both ends are met along the way: the signal sent early fails the
        // run, and sent late finds the conversion whole.
        int failed = 0, whole = 0;
        signal_at_every_call(tool, c.args, d, options, fresh,
                             [&](const signal_moment& at, const run_result& r) {
            const std::string prefix = "covox2svx: " + std::string(c.name) + ": ";
            if (r.status == 1) {
                ++failed;
                expect_failure_line(r, prefix);
                if (at.call < made) {
                    EXPECT_EQ(r.err, prefix + "interrupted before anything was written\n");
                }
                EXPECT_EQ(snapshot(d), before);
            } else {
                ++whole;
                EXPECT_TRUE(r.status == 0 || r.status == 128 + at.signal) << r.status;
                EXPECT_EQ(r.out, std::string(c.name) + " created\n");
                EXPECT_EQ(r.err, "");
                EXPECT_NE(c.written, nullptr);
                EXPECT_EQ(snapshot(d), after);
            }
        });
        if (HasFailure())
            return;
        EXPECT_GT(failed, 0);
        EXPECT_EQ(whole > 0, c.written != nullptr);
    }
}

TEST_F(e2e, a_signal_at_any_moment_of_a_write_where_it_is_never_removes_the_file)
{
    SKIP_UNLESS_TRACEABLE();
    // Written where it is, the file was there before the run: a signal
    // leaves it as it was, or, once the file has begun to change, waits
    // until the conversion is whole; the line says which.
    const bytes samples = sample_pattern(5000);
    const fs::path d = direct_write_directory(dir.path, samples);
    const user_run user = as_a_user(dir.path);
    int as_it_was = 0, whole = 0;
    signal_at_every_call(user.tool, {"BELL.V8", "8000"}, d, user.options, [&] { put_back_old_output(d); },
                         [&](const signal_moment& at, const run_result& r) {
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
            EXPECT_TRUE(r.status == 0 || r.status == 128 + at.signal) << r.status;
            EXPECT_EQ(r.out, "BELL.iff created\n");
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(*now, expected_svx(samples, 8000));
        }
    });
    fs::permissions(d, fs::perms(0755));
    EXPECT_GT(as_it_was, 0);
    EXPECT_GT(whole, 0);
}

TEST_F(e2e, a_fault_signal_that_another_process_sends_is_an_interruption_whoever_it_claims_to_be)
{
    SKIP_UNLESS_TRACEABLE();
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
            if (sent || !is_write(e))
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
    SKIP_UNLESS_TRACEABLE();
    // Sent as the finished temporary is closed: the run fails before its
    // rename, and says what it removed.
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, sample_pattern(5000)));
    bool written = false, sent = false;
    const run_result r = run_traced(tool, {"BELL.V8", "8000"}, dir.path, {},
                                    [&](int pid, const syscall_entry& e) {
        if (is_write(e))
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
    SKIP_UNLESS_TRACEABLE();
    // Sent as the one write begins, the signal is taken as that write
    // returns, every byte out: the reader has the whole conversion, and the
    // run says so before the signal ends it.
    const bytes samples = sample_pattern(5000);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, samples));
    ASSERT_EQ(mkfifo((dir.path / "BELL.iff").c_str(), 0600), 0);
    bytes got;
    std::thread reader([&] {
        const int fifo = open((dir.path / "BELL.iff").c_str(), O_RDONLY | O_CLOEXEC);
        if (fifo >= 0)
            got = read_all(fifo);
        close(fifo);
    });
    const run_result r = run_traced(tool, {"BELL.V8", "8000"}, dir.path, {},
                                    [](int pid, const syscall_entry& e) {
        if (is_write(e))
            kill(pid, SIGTERM);
    });
    reader.join();
    EXPECT_EQ(got, expected_svx(samples, 8000));
    EXPECT_EQ(r.out, "BELL.iff created\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 128 + SIGTERM);
}

TEST_F(e2e, a_signal_still_ends_the_tool_while_its_last_line_cannot_be_written)
{
    SKIP_UNLESS_TRACEABLE();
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

}  // namespace
