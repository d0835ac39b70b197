// The direct road (POSIX): where no rename can put a temporary in the
// file's place (a device, a FIFO, a directory that takes no new file, an
// append-only one, a disk with no free inode, a mount point), the file is
// written where it is, and never lost for it.
#include "e2e.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <optional>

namespace {

TEST_F(e2e, a_failed_write_is_reported_and_no_success_claimed)
{
    // A device: the write fails, the line says so, and the device stays.
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, sample_pattern(5000)));
    fs::create_symlink("/dev/full", dir.path / "BELL.iff");
    const run_result r = run({"BELL.V8", "8000"});
    expect_failure_line(r, "covox2svx: BELL.iff: ");
    EXPECT_TRUE(fs::is_symlink(dir.path / "BELL.iff"));
}

TEST_F(e2e, a_symlink_to_standard_output_writes_the_file_there)
{
    // /dev/stdout leads to a pipe by a link that no path spells out: the
    // output is opened by its name, as the kernel follows it.
    const bytes samples = sample_pattern(1000);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, samples));
    fs::create_symlink("/dev/stdout", dir.path / "BELL.iff");
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    run_options to_pipe;
    to_pipe.standard_output = pipe_ends[1];
    const run_result r = run({"BELL.V8", "8000"}, to_pipe);
    close(pipe_ends[1]);
    EXPECT_EQ(r.status, 0) << r.err;
    const bytes got = read_all(pipe_ends[0]);
    close(pipe_ends[0]);
    bytes expected = expected_svx(samples, 8000);
    for (char c : std::string("BELL.iff created\n"))
        expected.push_back(static_cast<std::uint8_t>(c));
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(fs::is_symlink(dir.path / "BELL.iff"));
}

TEST_F(e2e, a_file_that_cannot_be_replaced_by_a_rename_is_written_where_it_is)
{
    // As a user, since root may write anywhere. The directory refuses a
    // temporary, or the rename over another's file, so the file is written
    // directly; a conversion that a limit on file sizes would cut short is
    // refused before the file loses a byte.
    struct directory_case {
        const char* what;
        fs::perms mode;
        bool file_of_another;  // owned by root, which only root can set up
    };
    const directory_case cases[] = {
        {"a directory that takes no new file", fs::perms(0555), false},
        {"a sticky directory, the file another's", fs::perms(01777), true},
    };
    const bool root = geteuid() == 0;
    const bytes samples = sample_pattern(5000);
    const std::string runner = root ? tool_for_another_user(dir.path) : tool;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.file_of_another && !root)
            continue;
        const fs::path d = dir.path / "d";
        fs::create_directory(d);
        write_file(d / "BELL.V8", covox_file_bytes(16, samples));
        write_file(d / "BELL.iff", bytes(5, 0xEE));
        fs::permissions(d / "BELL.iff", fs::perms(0666));
        fs::permissions(d, c.mode);
        run_options as_user;
        if (root)
            as_user.user = std::pair{65534u, 65534u};
        const run_result r = run_program(runner, {"BELL.V8", "8000"}, d, as_user);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(d / "BELL.iff"), expected_svx(samples, 8000));
        struct stat st {};
        ASSERT_EQ(stat((d / "BELL.iff").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, geteuid()) << "the file is written, not replaced";

        as_user.file_size_limit = 1000;
        expect_failure_line(run_program(runner, {"BELL.V8", "11025"}, d, as_user),
                            "covox2svx: BELL.iff: cannot make room for the whole conversion: File too large; "
                            "the file is as it was");
        EXPECT_EQ(read_file(d / "BELL.iff"), expected_svx(samples, 8000));
        fs::permissions(d, fs::perms(0755));
        fs::remove_all(d);
    }
}

TEST_F(e2e, a_file_written_where_it_is_whose_write_fails_is_cut_to_what_reached_it)
{
    SKIP_IF_EMULATED();
    // Cut to its new length before the write, a file whose write then fails
    // would hold a header that gives the whole length over the old bytes.
    const bytes samples = sample_pattern(5000);
    write_file(dir.path / "A.V8", covox_file_bytes(16, samples));
    write_file(dir.path / "A.iff", bytes(20000, 0xEE));
    run_options failing;
    failing.failing_creates = ENOSPC;
    // Every write fails, the line's too: the file and the status tell.
    failing.failing_syscalls = {{SYS_write, EIO}, {SYS_writev, EIO}};
    const run_result r = run({"A.V8", "8000"}, failing);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dir.path / "A.iff"), bytes{});
}

TEST_F(e2e, a_file_written_where_it_is_that_loses_its_name_meanwhile_is_no_success)
{
    SKIP_UNLESS_TRACEABLE();
    // A program that takes no lock renames another file over the name while
    // the run writes the old one where it is: the conversion is then under
    // no name, and the run must not say "created".
    const bytes samples = sample_pattern(3u << 19);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, samples));
    write_file(dir.path / "BELL.iff", bytes(5, 0xEE));
    write_file(dir.path / "other", bytes(7, 0x77));
    run_options no_inode;
    no_inode.failing_creates = ENOSPC;
    int writes = 0;
    const run_result r = run_traced(tool, {"BELL.V8", "8000"}, dir.path, no_inode,
                                    [&](int, const syscall_entry& e) {
        if (is_write(e) && ++writes == 2)
            fs::rename(dir.path / "other", dir.path / "BELL.iff");
    });
    expect_failure_line(r, "covox2svx: BELL.iff: another program moved, removed or replaced the file "
                           "while the conversion was written to it, and the name no longer leads to it");
    EXPECT_EQ(read_file(dir.path / "BELL.iff"), bytes(7, 0x77));
}

TEST_F(e2e, nothing_is_emptied_before_a_file_written_where_it_is_is_open)
{
    SKIP_WITHOUT(FLOCK, "locks the file first");
    SKIP_UNLESS_TRACEABLE();
    const bytes samples = sample_pattern(5000);
    const fs::path d = direct_write_directory(dir.path, samples);
    const user_run user = as_a_user(dir.path);
    // The file is opened as it is, made a stream, locked, and only then
    // emptied.
    std::vector<long> order;
    const run_result r = run_traced(user.tool, {"BELL.V8", "8000"}, d, user.options,
                                    [&](int, const syscall_entry& e) {
        if (e.number == SYS_openat && (e.args[2] & O_TRUNC) != 0)
            order.push_back(-1);
        // The input's lock is shared; the output's is the file's whole.
        if (e.number == SYS_fcntl || (e.number == SYS_flock && (e.args[1] & LOCK_EX) != 0) ||
            e.number == SYS_ftruncate)
            order.push_back(e.number);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::count(order.begin(), order.end(), -1), 0) << "opened with O_TRUNC";
    const auto truncate = std::find(order.begin(), order.end(), SYS_ftruncate);
    ASSERT_NE(truncate, order.end());
    EXPECT_NE(std::find(order.begin(), truncate, SYS_flock), truncate);
    EXPECT_NE(std::find(order.begin(), truncate, SYS_fcntl), truncate);

    // An open that fails at that last step has changed nothing.
    put_back_old_output(d);
    const tree before = snapshot(d);
    run_options failing = user.options;
    failing.failing_syscalls = {{SYS_ftruncate, EIO}};
    expect_failure_line(run_program(user.tool, {"BELL.V8", "8000"}, d, failing),
                        "covox2svx: BELL.iff: cannot make room for the whole conversion: Input/output error; "
                        "the file is as it was");
    EXPECT_EQ(snapshot(d), before);
    fs::permissions(d, fs::perms(0755));
}

TEST_F(e2e, a_file_on_a_disk_with_no_free_inode_is_written_where_it_is_and_kept)
{
    SKIP_IF_EMULATED();
    // No temporary can be made: the existing file is written where it is.
    // A disk with no inode free is likely to have few blocks too: the room
    // for the whole conversion is taken before the file loses a byte, and
    // where it cannot be had, the file stays as it was. (A build without
    // fallocate asks the free room instead, which this disk has.)
    const bytes samples = sample_pattern(5000);
    write_file(dir.path / "A.V8", covox_file_bytes(16, samples));
    write_file(dir.path / "A.iff", bytes(24, 0xEE));
    run_options no_inode;
    no_inode.failing_creates = ENOSPC;
    for (const int error : {ENOSPC, EDQUOT}) {
        if (!COVOX2SVX_HAVE_FALLOCATE)
            break;
        SCOPED_TRACE(std::strerror(error));
        run_options full = no_inode;
        full.failing_syscalls = {{SYS_fallocate, error}};
        expect_failure_line(run({"A.V8", "8000"}, full),
                            "covox2svx: A.iff: cannot make room for the whole conversion: " +
                                std::string(std::strerror(error)) + "; the file is as it was");
        EXPECT_EQ(read_file(dir.path / "A.iff"), bytes(24, 0xEE));
    }
    const run_result r = run({"A.V8", "8000"}, no_inode);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path / "A.iff"), expected_svx(samples, 8000));
    no_inode.file_size_limit = 1000;
    expect_failure_line(run({"A.V8", "11025"}, no_inode),
                        "covox2svx: A.iff: cannot make room for the whole conversion: File too large; "
                        "the file is as it was");
    EXPECT_EQ(read_file(dir.path / "A.iff"), expected_svx(samples, 8000));
    EXPECT_EQ(entries(dir.path), (std::set<std::string>{"A.V8", "A.iff"}));
    // A new file cannot be made there at all.
    fs::remove(dir.path / "A.iff");
    no_inode.file_size_limit.reset();
    expect_failure_line(run({"A.V8", "8000"}, no_inode), "covox2svx: unable to open output file A.iff");
    EXPECT_EQ(entries(dir.path), std::set<std::string>{"A.V8"});
}

TEST_F(e2e, an_append_only_directory_is_written_without_a_temporary)
{
    SKIP_UNLESS_APPEND_ONLY_KNOWN();
    // There a file can be made but never renamed or removed: a temporary
    // would fail to take its name and stay for good.
    const fs::path d = dir.path / "log";
    fs::create_directory(d);
    const bytes samples = sample_pattern(5000);
    write_file(d / "BELL.V8", covox_file_bytes(16, samples));
    write_file(d / "SONG.iff", samples);
    const append_only made(d);
    if (!made.on)
        GTEST_SKIP() << "no append-only directory here (it takes root, and ext4 or the like)";

    const run_result created = run({"log/BELL.V8", "8000"});
    EXPECT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(read_file(d / "BELL.iff"), expected_svx(samples, 8000));
    const run_result replaced = run({"log/BELL.V8", "11025"});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(read_file(d / "BELL.iff"), expected_svx(samples, 11025));
    run_options limited;
    limited.file_size_limit = 1000;
    expect_failure_line(run({"log/BELL.V8", "8000"}, limited),
                        "covox2svx: log/BELL.iff: cannot make room for the whole conversion: File too large; "
                        "the file is as it was");
    EXPECT_EQ(read_file(d / "BELL.iff"), expected_svx(samples, 11025));
    // Where the kernel's statx is refused, the directory's flags are had
    // another way (not shown under an emulator, where no system call can
    // be made to fail).
    run_options no_statx;
    no_statx.failing_syscalls = {{SYS_statx, ENOSYS}};
    if (!tool_emulated()) {
        const run_result without_statx = run({"log/BELL.V8", "22050"}, no_statx);
        EXPECT_EQ(without_statx.status, 0) << without_statx.err;
        EXPECT_EQ(read_file(d / "BELL.iff"), expected_svx(samples, 22050));
    }
    // The input itself is never written where it is.
    expect_failure_line(run({"log/SONG.iff", "8000"}), "covox2svx: unable to open output file log/SONG.iff");
    EXPECT_EQ(read_file(d / "SONG.iff"), samples);
    EXPECT_EQ(entries(d), (std::set<std::string>{"BELL.V8", "BELL.iff", "SONG.iff"}));
    // A new file is made before its room is asked for, and here it cannot
    // be removed again.
    write_file(d / "NEW.raw", samples);
    expect_failure_line(run({"log/NEW.raw", "8000"}, limited),
                        "covox2svx: log/NEW.iff: cannot make room for the whole conversion: File too large; "
                        "nothing was written, but log/NEW.iff, which it made, stays");
    EXPECT_EQ(read_file(d / "NEW.iff"), bytes{});
}

TEST_F(e2e, a_new_file_made_as_itself_in_an_append_only_directory_is_one_whole_conversion)
{
    SKIP_UNLESS_APPEND_ONLY_KNOWN();
    SKIP_UNLESS_TRACEABLE();
    // A run that has just made the file, and not yet locked it, is held
    // while another run on the same name writes a longer conversion into
    // it; or it is interrupted there, and the file it made, which nobody
    // may remove, is named.
    const fs::path d = dir.path / "log";
    fs::create_directory(d);
    const bytes first = sample_pattern(3000), second = sample_pattern(200000);
    write_file(d / "a.V8", covox_file_bytes(16, first));
    write_file(d / "a", second);
    write_file(d / "b.V8", covox_file_bytes(16, first));
    const append_only made(d);
    if (!made.on)
        GTEST_SKIP() << "no append-only directory here (it takes root, and ext4 or the like)";

    bool done = false;
    const run_result held = run_traced(tool, {"log/a.V8", "8000"}, dir.path, {},
                                       [&](int, const syscall_entry& e) {
        if (done || e.number != SYS_flock || (e.args[1] & LOCK_EX) == 0)
            return;
        done = true;
        const run_result other = run({"log/a", "11025"});
        EXPECT_EQ(other.status, 0) << other.err;
    });
    ASSERT_TRUE(done);
    EXPECT_EQ(held.status, 0) << held.err;
    EXPECT_EQ(read_file(d / "a.iff"), expected_svx(first, 8000));

    const run_result r = run_traced(tool, {"log/b.V8", "8000"}, dir.path, {},
                                    [&](int pid, const syscall_entry& e) {
        if (e.number == SYS_flock && (e.args[1] & LOCK_EX) != 0)
            kill(pid, SIGTERM);
    });
    expect_failure_line(r, "covox2svx: log/b.iff: interrupted; nothing was written, but log/b.iff, "
                           "which it made, stays");
    EXPECT_EQ(read_file(d / "b.iff"), bytes{});
}

TEST_F(e2e, an_append_only_directory_that_may_not_be_read_is_known_all_the_same)
{
    SKIP_UNLESS_APPEND_ONLY_KNOWN();
    // A user who may make files in it but not list it: its flags are asked
    // of a handle that such a directory still gives.
    SKIP_UNLESS_ROOT("only root can set up another user's append-only directory");
    const fs::path d = dir.path / "drop";
    fs::create_directory(d);
    const bytes samples = sample_pattern(5000);
    write_file(d / "b.V8", covox_file_bytes(16, samples));
    write_file(d / "c.V8", covox_file_bytes(16, samples));
    write_file(d / "c.iff", bytes(5, 0xEE));
    fs::permissions(d / "c.iff", fs::perms(0666));
    ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
    fs::permissions(d, fs::perms(0333));
    const append_only made(d);
    if (!made.on)
        GTEST_SKIP() << "no append-only directory here (ext4 or the like)";
    const user_run user = as_a_user(dir.path);
    for (const char* input : {"b.V8", "c.V8"}) {
        SCOPED_TRACE(input);
        const run_result r = run_program(user.tool, {std::string("drop/") + input, "8000"}, dir.path,
                                         user.options);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(read_file(d / "b.iff"), expected_svx(samples, 8000));
    EXPECT_EQ(read_file(d / "c.iff"), expected_svx(samples, 8000));
    EXPECT_EQ(entries(d), (std::set<std::string>{"b.V8", "b.iff", "c.V8", "c.iff"}));
}

TEST_F(e2e, a_file_mounted_over_its_name_is_written_where_it_is)
{
    SKIP_WITHOUT(STATX, "tells a file mounted over its name");
    // No rename can replace a mount point, but an open for writing can
    // write it: in a mount namespace of its own, a file is bind-mounted over
    // BELL.iff, and the conversion goes into the mounted file.
    const std::optional<std::string> unshare = find_program("unshare");
    if (geteuid() != 0 || !unshare || tool_emulated())
        GTEST_SKIP() << "needs root, unshare(1) and the tool run natively";
    // Root may still lack what a mount namespace takes (CAP_SYS_ADMIN, in
    // a container or a chroot): asked first, so that a failure below is
    // the tool's.
    const std::vector<std::string> namespace_of_its_own = {"--mount", "--propagation", "private"};
    std::vector<std::string> probe = namespace_of_its_own;
    probe.insert(probe.end(), {"/bin/sh", "-c", "mount --bind . ."});
    if (const run_result can = run_program(*unshare, probe, dir.path); can.status != 0)
        GTEST_SKIP() << "no mount namespace or bind mount here: " << can.err;
    const bytes samples = sample_pattern(5000);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, samples));
    write_file(dir.path / "BELL.iff", bytes(5, 0xEE));
    write_file(dir.path / "mounted.iff", bytes(7, 0xDD));
    std::vector<std::string> args = namespace_of_its_own;
    args.insert(args.end(),
                {"/bin/sh", "-c", "mount --bind mounted.iff BELL.iff && exec \"$0\" BELL.V8 8000", tool});
    const run_result r = run_program(*unshare, args, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "BELL.iff created\n");
    EXPECT_EQ(read_file(dir.path / "mounted.iff"), expected_svx(samples, 8000));
    EXPECT_EQ(read_file(dir.path / "BELL.iff"), bytes(5, 0xEE));
    EXPECT_EQ(entries(dir.path), (std::set<std::string>{"BELL.V8", "BELL.iff", "mounted.iff"}));
}

}  // namespace
