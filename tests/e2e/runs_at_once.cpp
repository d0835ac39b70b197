// Runs at once on one name (POSIX): each waits for the file's lock that
// another holds, by either road, so that every run ends whole and the file
// is the conversion of the run that ended last.
#include "e2e.hpp"
#include "host/posix/temporary_name.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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
    // The run's locks on its output: its temporary's, taken at once, then
    // the old file's (its input's is shared).
    const syscall_map m = map_syscalls({"BELL.V8", "8000"}, dir.path, {});
    int flocks = 0, old_lock = 0;
    for (const auto& e : m.calls)
        if (e.number == SYS_flock && (e.args[1] & LOCK_EX) != 0 && ++flocks == 2)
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

TEST_F(e2e, a_lock_another_program_holds_is_waited_for_on_every_road_and_said_after_a_second)
{
    SKIP_WITHOUT(FLOCK, "waits for a lock");
    // Another program holds the file a run is to read, as a writer holds
    // it (whole), or the file it is to replace, as a reader may (shared,
    // flock -s): the run waits as long as it is held, says so once after
    // about a second, and goes on when it is let go, with what the file
    // holds then. A wait shorter than that says nothing. A signal ends the
    // wait, and the run's last line says so, every file as it was.
    struct road {
        const char* what;
        const char* input;
        const char* locked;
        int lock;
        const char* output;
        bool direct;  // written where it is, as a user
    };
    const road roads[] = {
        {"the input of a new output", "BELL.V8", "BELL.V8", LOCK_EX, "BELL.iff", false},
        {"an input converted in place", "SONG.iff", "SONG.iff", LOCK_EX, "SONG.iff", false},
        {"an output replaced through a temporary", "BELL.V8", "BELL.iff", LOCK_SH, "BELL.iff", false},
        {"an output written where it is", "BELL.V8", "BELL.iff", LOCK_SH, "BELL.iff", true},
    };
    enum class ending { let_go_late, let_go_soon, signalled };
    const bytes samples = sample_pattern(5000), rewritten = sample_pattern(7000);
    for (const auto& c : roads) {
        for (const ending how : {ending::let_go_late, ending::let_go_soon, ending::signalled}) {
            SCOPED_TRACE(std::string(c.what) + (how == ending::let_go_late   ? ", let go after 1.5 s"
                                                : how == ending::let_go_soon ? ", let go after 0.1 s"
                                                                             : ", signalled after 1.5 s"));
            const user_run user = c.direct ? as_a_user(dir.path) : user_run{tool, {}};
            fs::path d = dir.path / "d";
            if (c.direct && fs::exists(d))
                put_back_old_output(d);
            else if (c.direct)
                d = direct_write_directory(dir.path, samples);
            else {
                d = fresh_run_directory(dir.path, samples);
                write_file(d / "BELL.iff", bytes(5, 0xEE));
                write_file(d / "SONG.iff", samples);
            }
            const bool input_locked = std::string(c.locked) == c.input;
            const tree before = snapshot(d);
            const int fd = open((d / c.locked).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(flock(fd, c.lock), 0);
            running_program child = start_program(user.tool, {c.input, "8000"}, d, user.options);
            std::this_thread::sleep_for(std::chrono::milliseconds(how == ending::let_go_soon ? 100 : 1500));
            if (how != ending::let_go_soon) {
                // Every name as it was (the run's hidden temporary aside).
                EXPECT_TRUE(still_running(child)) << "the run did not wait for the lock";
                tree now = snapshot(d);
                std::erase_if(now, [](const auto& e) { return e.first.starts_with(host::posix::temporary_prefix); });
                EXPECT_EQ(now, before);
            }
            // The holder of the input was writing it: the run reads what
            // it wrote. A signal ends the wait while the lock is held.
            if (how == ending::signalled)
                kill(child.pid, SIGTERM);
            else if (input_locked)
                write_file(d / c.locked, std::string(c.input) == "SONG.iff" ? rewritten
                                                                            : covox_file_bytes(16, rewritten));
            if (how != ending::signalled)
                close(fd);
            const run_result r = wait_program(child);
            if (how == ending::signalled)
                close(fd);
            const std::string waiting =
                "covox2svx: " + std::string(c.locked) + ": waiting for another program to let go of it\n";
            if (how == ending::signalled) {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.out, "");
                const std::string interrupted = "covox2svx: " + std::string(c.output) + ": interrupted";
                EXPECT_EQ(r.err.substr(0, waiting.size() + interrupted.size()), waiting + interrupted) << r.err;
                EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
                EXPECT_EQ(snapshot(d), before);
                continue;
            }
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, std::string(c.output) + " created\n");
            EXPECT_EQ(r.err, how == ending::let_go_late ? waiting : std::string()) << r.err;
            EXPECT_EQ(read_file(d / c.output), expected_svx(input_locked ? rewritten : samples, 8000));
        }
    }
}

TEST_F(e2e, a_run_whose_input_another_run_is_writing_converts_that_run_s_whole_conversion)
{
    SKIP_WITHOUT(FLOCK, "waits for a lock");
    SKIP_UNLESS_TRACEABLE();
    // A user's run writes an existing BELL.iff where it is (a directory
    // that takes no new file), held at its first write, the file emptied
    // to its new length; another run reads BELL.iff meanwhile, in place (as
    // root, who may make a temporary there) or through a link for a new
    // output. The reader waits for the writer's lock and converts the
    // writer's whole conversion, never the zeros of a file half written.
    struct reader {
        const char* what;
        const char* input;
        const char* output;
        bool needs_root;
    };
    const reader readers[] = {
        {"in place", "BELL.iff", "d/BELL.iff", true},
        {"through a link, to a new output", "x/BELL", "x/BELL.iff", false},
    };
    const bytes samples = sample_pattern(5000);
    for (const auto& c : readers) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && geteuid() != 0)
            continue;
        const fs::path d = dir.path / "d";
        if (fs::exists(d))
            put_back_old_output(d);
        else
            direct_write_directory(dir.path, samples);
        fs::remove_all(dir.path / "x");
        fs::create_directory(dir.path / "x");
        fs::create_symlink("../d/BELL.iff", dir.path / "x" / "BELL");
        const user_run user = as_a_user(dir.path);
        const fs::path reader_cwd = c.needs_root ? d : dir.path;
        std::optional<running_program> other;
        bool other_waited = false;
        const run_result writer = run_traced(user.tool, {"BELL.V8", "8000"}, d, user.options,
                                             [&](int, const syscall_entry& e) {
            if (other || !is_write(e) || e.args[0] == STDOUT_FILENO || e.args[0] == STDERR_FILENO)
                return;
            other = start_program(tool, {c.input, "11025"}, reader_cwd);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            other_waited = still_running(*other);
        });
        ASSERT_TRUE(other.has_value());
        const run_result r = wait_program(*other);
        EXPECT_EQ(writer.status, 0) << writer.err;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(other_waited);
        const bytes written = expected_svx(samples, 8000);
        EXPECT_EQ(read_file(dir.path / c.output), expected_svx(written, 11025));
    }
}
