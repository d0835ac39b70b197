// An existing file under the output's name is replaced through a temporary
// that takes its name at once, or is left as it was by a failed run,
// whatever the name stands for. (What reaches the disk before "created":
// durability.cpp.)
#include "e2e.hpp"

#if !defined(_WIN32)
#include "host/posix/temporary_name.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

namespace {

TEST_F(e2e, extra_arguments_change_nothing_and_an_old_output_is_replaced)
{
    const bytes samples = sample_pattern(100);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, samples));
    write_file(dir.path / "BELL.iff", bytes(5000, 0xEE));

    const run_result r = run({"BELL.V8", "8000", "extra", "--more"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "BELL.iff created" + line_end);
    EXPECT_EQ(read_file(dir.path / "BELL.iff"), expected_svx(samples, 8000));
}

TEST_F(e2e, an_input_named_iff_is_replaced_by_its_own_conversion)
{
    const bytes samples = sample_pattern(1000);
    write_file(dir.path / "SONG.iff", samples);
    const run_result r = run({"SONG.iff", "8000"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "SONG.iff created" + line_end);
    EXPECT_EQ(read_file(dir.path / "SONG.iff"), expected_svx(samples, 8000));
}

TEST_F(in_place, conversion_replaces_the_input_keeping_its_permissions)
{
    const run_result r = run({"SONG.iff", "8000"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "SONG.iff created" + line_end);
    EXPECT_EQ(read_file(dir.path / "SONG.iff"), expected_svx(samples, 8000));
    if (posix_host) {
        EXPECT_EQ(fs::status(dir.path / "SONG.iff").permissions(), fs::perms(kept_mode(0640)));
    }
    EXPECT_EQ(entries(dir.path), std::set<std::string>{"SONG.iff"});
}

#if !defined(_WIN32)

// The names an output may have. Whatever it is, a failed or interrupted run
// leaves every file as it was, and a successful one changes the one file
// that the name stands for and nothing else.
struct output_name_case {
    const char* what;
    void (*set_up)(const fs::path& dir);
    const char* written;  // the file the conversion ends up in
};

const output_name_case output_name_cases[] = {
    {"a new name", [](const fs::path&) {}, "BELL.iff"},
    {"an existing file", [](const fs::path& d) { write_file(d / "BELL.iff", bytes(5, 0xEE)); },
     "BELL.iff"},
    {"a symlink to a file elsewhere",
     [](const fs::path& d) {
         fs::create_directory(d / "other");
         write_file(d / "other" / "target.iff", bytes(5, 0xEE));
         fs::create_symlink("other/target.iff", d / "BELL.iff");
     },
     "other/target.iff"},
    {"a symlink to nothing yet",
     [](const fs::path& d) {
         fs::create_directory(d / "other");
         fs::create_symlink("other/new.iff", d / "BELL.iff");
     },
     "other/new.iff"},
    {"a chain of relative symlinks",
     [](const fs::path& d) {
         fs::create_directory(d / "other");
         write_file(d / "other" / "target.iff", bytes(5, 0xEE));
         fs::create_symlink("target.iff", d / "other" / "link.iff");
         fs::create_symlink("other/link.iff", d / "BELL.iff");
     },
     "other/target.iff"},
    {"a hard link to another name",
     [](const fs::path& d) {
         write_file(d / "keep.dat", bytes(5, 0xEE));
         fs::create_hard_link(d / "keep.dat", d / "BELL.iff");
     },
     "BELL.iff"},
};

TEST_F(e2e, a_failed_run_leaves_every_file_as_it_was_whatever_the_output_name)
{
    const bytes samples = sample_pattern(5000);
    for (const auto& c : output_name_cases) {
        SCOPED_TRACE(c.what);
        const fs::path d = fresh_run_directory(dir.path, samples);
        c.set_up(d);
        const tree before = snapshot(d);

        run_options limited;
        limited.file_size_limit = 1000;
        expect_failure_line(run_program(tool, {"BELL.V8", "8000"}, d, limited),
                            "covox2svx: BELL.iff: write error: File too large; ");
        EXPECT_EQ(snapshot(d), before);

        run_options interrupted;
        interrupted.pending_signal = SIGTERM;
        expect_failure_line(run_program(tool, {"BELL.V8", "8000"}, d, interrupted),
                            "covox2svx: BELL.iff: interrupted");
        EXPECT_EQ(snapshot(d), before);

        const run_result r = run_program(tool, {"BELL.V8", "8000"}, d);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "BELL.iff created\n");
        tree after = before;
        after[c.written] = {'f', expected_svx(samples, 8000)};
        EXPECT_EQ(snapshot(d), after);
    }
}

TEST_F(e2e, where_a_rename_cannot_be_told_to_keep_a_new_name_free_a_plain_one_is_used)
{
    SKIP_IF_EMULATED();
    // Some file systems refuse a rename that may not replace (renameat2's
    // RENAME_NOREPLACE), which a new output's takes; a build without
    // renameat2 takes the name by a link, which a file system with no
    // links (FAT) refuses.
    const bytes samples = sample_pattern(5000);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, samples));
    run_options no_flags;
    no_flags.failing_syscalls = {{SYS_linkat, EPERM}};
#ifdef SYS_renameat2
    no_flags.failing_syscalls.push_back({SYS_renameat2, EINVAL});
#endif
    const run_result r = run({"BELL.V8", "8000"}, no_flags);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path / "BELL.iff"), expected_svx(samples, 8000));
    EXPECT_EQ(entries(dir.path), (std::set<std::string>{"BELL.V8", "BELL.iff"}));
}

TEST_F(e2e, a_temporary_name_left_beside_a_new_output_is_named)
{
    SKIP_IF_EMULATED();
    // Without renameat2, a new output takes its name by a link, and the
    // temporary's name then goes: where it cannot (an append-only directory
    // that such a build cannot tell, a disk error), the conversion stands
    // under both names, and the line says so and names the other.
    if (COVOX2SVX_HAVE_RENAMEAT2)
        GTEST_SKIP() << "built with renameat2, which takes a new name in one call";
    const bytes samples = sample_pattern(5000);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, samples));
    run_options failing;
    for (long n : unlink_calls())
        failing.failing_syscalls.push_back({n, EIO});
    const run_result r = run({"BELL.V8", "8000"}, failing);
    const std::string line = "covox2svx: BELL.iff: its temporary could not be removed: " +
                             std::string(std::strerror(EIO)) +
                             "; the conversion stands under its name all the same, and as ";
    expect_failure_line(r, line);
    const std::string rest = r.err.substr(std::min(r.err.size(), line.size()));
    const std::string name = rest.substr(0, rest.find(' '));
    EXPECT_EQ(rest, name + " too\n");
    EXPECT_EQ(name.rfind(host::posix::temporary_prefix, 0), 0u) << name;
    EXPECT_EQ(read_file(dir.path / "BELL.iff"), expected_svx(samples, 8000));
    EXPECT_EQ(file_identity(dir.path / name), file_identity(dir.path / "BELL.iff"));
    EXPECT_EQ(entries(dir.path), (std::set<std::string>{"BELL.V8", "BELL.iff", name}));
}

TEST_F(e2e, a_file_whose_lock_cannot_be_had_is_replaced_all_the_same)
{
    SKIP_IF_EMULATED();
    // NFS makes a flock a lock of POSIX's, which a handle for reading
    // cannot take (EBADF); a file that another program holds a write lease
    // on (Samba's oplocks, say) cannot even be opened without breaking it.
    // Neither keeps a replacement from its place.
    const bytes samples = sample_pattern(5000);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, samples));
    write_file(dir.path / "BELL.iff", bytes(5, 0xEE));
    run_options nfs_like;
    nfs_like.failing_syscalls = {{SYS_flock, EBADF}};
    const run_result r = run({"BELL.V8", "8000"}, nfs_like);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path / "BELL.iff"), expected_svx(samples, 8000));

    write_file(dir.path / "BELL.iff", bytes(5, 0xEE));
    const int leased = open((dir.path / "BELL.iff").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(leased, 0);
    if (fcntl(leased, F_SETLEASE, F_WRLCK) != 0) {
        close(leased);
        GTEST_SKIP() << "no lease can be taken here: " << std::strerror(errno);
    }
    // The break of the lease comes as SIGIO, which would end the test.
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGIO, &ignore, &before);
    const run_result leased_run = run({"BELL.V8", "11025"});
    fcntl(leased, F_SETLEASE, F_UNLCK);
    close(leased);
    sigaction(SIGIO, &before, nullptr);
    EXPECT_EQ(leased_run.status, 0) << leased_run.err;
    EXPECT_EQ(read_file(dir.path / "BELL.iff"), expected_svx(samples, 11025));
}

#endif

}  // namespace
