// Runs at once on one name (POSIX): each waits for the file's lock that
// another holds, by either road, so that every run ends whole and the file
// is the conversion of the run that ended last.
#include "e2e.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace {

TEST_F(e2e, two_runs_on_one_name_each_finish_whole)
{
    SKIP_UNLESS_TRACEABLE();
    const bytes samples = sample_pattern(5000);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, samples));
    // One run is held at a moment of its own, its output half made, while
    // another runs beside it; then a third is interrupted there. Held at its
    // first write, it leaves the other free to finish; held at its rename,
    // with the name's file locked, it makes the other wait its turn (where
    // the build can lock; each finishes whole all the same).
    for (const bool at_rename : {false, true}) {
        SCOPED_TRACE(at_rename ? "held at its rename" : "held at its first write");
        std::optional<running_program> other;
        bool other_waited = false;
        const run_result held = run_traced(tool, {"BELL.V8", "8000"}, dir.path, {},
                                           [&](int, const syscall_entry& e) {
            const bool here = at_rename ? is_rename(e) : is_write(e);
            if (other || !here)
                return;
            other = start_program(tool, {"BELL.V8", "8000"}, dir.path);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            other_waited = still_running(*other);
            run_options interrupted;
            interrupted.pending_signal = SIGINT;
            expect_failure_line(run({"BELL.V8", "8000"}, interrupted), "covox2svx: BELL.iff: interrupted");
        });
        ASSERT_TRUE(other);
        const run_result r = wait_program(*other);
        EXPECT_EQ(other_waited, at_rename && COVOX2SVX_HAVE_FLOCK);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(held.status, 0) << held.err;
        EXPECT_EQ(held.out, "BELL.iff created\n");
        EXPECT_EQ(read_file(dir.path / "BELL.iff"), expected_svx(samples, 8000));
        EXPECT_EQ(entries(dir.path), (std::set<std::string>{"BELL.V8", "BELL.iff"}));
    }
}

TEST_F(e2e, two_runs_writing_one_file_where_it_is_take_turns)
{
    SKIP_WITHOUT(FLOCK, "makes runs on one name take turns");
    SKIP_UNLESS_TRACEABLE();
    // One run is held after its first piece; another, on an input of
    // another name for the same output, is started then. It waits for the
    // first to finish, and only then empties the file and writes its own.
    const bytes first = sample_pattern(3u << 19), second = sample_pattern(3000);
    const fs::path d = direct_write_directory(dir.path, first);
    fs::permissions(d, fs::perms(0755));
    write_file(d / "BELL", second);
    fs::permissions(d, fs::perms(0555));
    const user_run user = as_a_user(dir.path);
    std::optional<running_program> other;
    int writes = 0;
    const run_result held = run_traced(user.tool, {"BELL.V8", "8000"}, d, user.options,
                                       [&](int, const syscall_entry& e) {
        if (!is_write(e) || ++writes != 2)
            return;
        other = start_program(user.tool, {"BELL", "11025"}, d, user.options);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    ASSERT_TRUE(other);
    const run_result r = wait_program(*other);
    EXPECT_EQ(held.status, 0) << held.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "BELL.iff created\n");
    EXPECT_EQ(read_file(d / "BELL.iff"), expected_svx(second, 11025));
    fs::permissions(d, fs::perms(0755));
}

TEST_F(e2e, runs_on_one_name_by_either_road_wait_for_each_other)
{
    SKIP_WITHOUT(FLOCK, "makes runs on one name take turns");
    SKIP_UNLESS_TRACEABLE();
    // One run writes the existing file where it is (no inode is free for a
    // temporary), the other converts another input to the same name through
    // a temporary. Whichever holds the file, the other waits for it; the
    // file at the end is the conversion of the run that ended last, and
    // both say "created".
    const bytes direct_samples = sample_pattern(3u << 19), temporary_samples = sample_pattern(3000);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, direct_samples));
    write_file(dir.path / "BELL", temporary_samples);
    run_options no_inode;
    no_inode.failing_creates = ENOSPC;
    struct road_case {
        const char* what;
        bool held_writes_where_it_is;
    };
    for (const road_case c : {road_case{"held while it writes the file where it is", true},
                              road_case{"held at the rename of its temporary", false}}) {
        SCOPED_TRACE(c.what);
        write_file(dir.path / "BELL.iff", bytes(5, 0xEE));
        const run_options held_options = c.held_writes_where_it_is ? no_inode : run_options{};
        const run_options other_options = c.held_writes_where_it_is ? run_options{} : no_inode;
        const std::vector<std::string> held_args = c.held_writes_where_it_is
                                                       ? std::vector<std::string>{"BELL.V8", "8000"}
                                                       : std::vector<std::string>{"BELL", "11025"};
        const std::vector<std::string> other_args = c.held_writes_where_it_is
                                                        ? std::vector<std::string>{"BELL", "11025"}
                                                        : std::vector<std::string>{"BELL.V8", "8000"};
        std::optional<running_program> other;
        bool other_waited = false;
        int writes = 0;
        const run_result held = run_traced(tool, held_args, dir.path, held_options,
                                           [&](int, const syscall_entry& e) {
            const bool write = is_write(e);
            const bool rename = is_rename(e);
            if (other || !(c.held_writes_where_it_is ? write && ++writes == 2 : rename))
                return;
            other = start_program(tool, other_args, dir.path, other_options);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            other_waited = still_running(*other);
        });
        ASSERT_TRUE(other);
        const run_result r = wait_program(*other);
        EXPECT_TRUE(other_waited) << "the other run did not wait for the file's lock";
        EXPECT_EQ(held.status, 0) << held.err;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "BELL.iff created\n");
        EXPECT_EQ(read_file(dir.path / "BELL.iff"),
                  c.held_writes_where_it_is ? expected_svx(temporary_samples, 11025)
                                            : expected_svx(direct_samples, 8000));
        EXPECT_EQ(entries(dir.path), (std::set<std::string>{"BELL", "BELL.V8", "BELL.iff"}));
    }
}

TEST_F(e2e, a_lock_another_program_holds_on_the_output_is_waited_for_and_a_signal_ends_the_wait)
{
    SKIP_WITHOUT(FLOCK, "waits for a lock");
    SKIP_UNLESS_TRACEABLE();
    // The test holds the old file's lock, as flock(1) would: the run waits
    // for it, and finishes once it is let go. A signal at any moment around
    // the start of the wait ends the run at once, with the file as it was.
    const bytes samples = sample_pattern(5000);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, samples));
    write_file(dir.path / "BELL.iff", bytes(5, 0xEE));
    // The run's locks: its temporary's, taken at once, then the old file's.
    const syscall_map m = map_syscalls({"BELL.V8", "8000"}, dir.path, {});
    int flocks = 0, old_lock = 0;
    for (const auto& e : m.calls)
        if (e.number == SYS_flock && ++flocks == 2)
            old_lock = e.index;
    ASSERT_GT(old_lock, 0);
    struct held_lock {
        int fd;
        explicit held_lock(const fs::path& p) : fd(open(p.c_str(), O_RDONLY | O_CLOEXEC)) { flock(fd, LOCK_EX); }
        ~held_lock() { close(fd); }
    };
    {
        write_file(dir.path / "BELL.iff", bytes(5, 0xEE));
        held_lock lock(dir.path / "BELL.iff");
        running_program child = start_program(tool, {"BELL.V8", "8000"}, dir.path);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(still_running(child)) << "the run did not wait for the lock";
        EXPECT_EQ(read_file(dir.path / "BELL.iff"), bytes(5, 0xEE));
        close(lock.fd);
        lock.fd = -1;
        const run_result r = wait_program(child);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir.path / "BELL.iff"), expected_svx(samples, 8000));
    }
    for (int k = old_lock - 3; k <= old_lock + 6; ++k) {
        SCOPED_TRACE("SIGTERM at system call " + std::to_string(k));
        write_file(dir.path / "BELL.iff", bytes(5, 0xEE));
        held_lock lock(dir.path / "BELL.iff");
        // Let go after a while, so that a run that missed the signal ends.
        std::atomic<bool> over {false};
        std::thread let_go([fd = lock.fd, &over] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (!over && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            flock(fd, LOCK_UN);
        });
        const auto began = std::chrono::steady_clock::now();
        const run_result r = run_traced(tool, {"BELL.V8", "8000"}, dir.path, {}, [&](int pid, const syscall_entry& e) {
            if (e.index == k)
                kill(pid, SIGTERM);
        });
        const auto took = std::chrono::steady_clock::now() - began;
        over = true;
        let_go.join();
        EXPECT_LT(took, std::chrono::seconds(2)) << "the signal did not end the wait";
        expect_failure_line(r, "covox2svx: BELL.iff: interrupted");
        EXPECT_EQ(read_file(dir.path / "BELL.iff"), bytes(5, 0xEE));
        if (HasFailure())
            break;
    }
}

}  // namespace
