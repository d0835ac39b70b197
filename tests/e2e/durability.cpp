// "Created" means the conversion is on the disk, on every road: what the
// run flushes, and when, and what a failed flush leaves. (tests/crash
// replays a crash at every write, on a real kernel.)
#include "e2e.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

TEST_F(e2e, created_means_the_conversion_is_on_the_disk_on_every_road)
{
    SKIP_UNLESS_TRACEABLE();
    // One rule, whatever the road: every regular file the run writes is
    // flushed before the rename that gives it its name, or before the line
    // where it is written where it is, and the directory that got the name
    // after the rename (before the line, for a file the run made where it
    // is), so that a crash after "created" leaves the conversion, and one
    // before it the old file, or none, or the whole new one. A device is
    // not flushed. A flush that fails fails the run, and the line says
    // what is left: the old file or none, or, written where it is, the
    // conversion, which may not outlast a crash. (tests/crash replays a
    // crash at every write, on a real kernel.) On an ext4 without a
    // journal, a directory's flush stays in the disk's cache: the whole
    // file system is flushed after it, where the build can tell one.
    using flushes = std::vector<std::string>;
    flushes directory{"directory"}, file_then_directory{"file", "directory"};
    if (COVOX2SVX_HAVE_STATFS && on_ext4_without_journal(dir.path)) {
        directory.push_back("file system");
        file_then_directory.push_back("file system");
    }
    const flushes file{"file"}, none{};
    const std::string stands = "; the conversion stands under its name all the same\n";
    struct road {
        const char* what;
        const char* input;
        const char* output;
        void (*make)(const fs::path& d);
        bool direct;       // in a directory that takes no new file, as a user
        bool append_only;  // in an append-only directory (made where it is)
        flushes before;    // before the rename, or before the line
        flushes after;     // after the rename
        std::string left;  // the end of the line when every flush fails ("" for none)
    };
    const road roads[] = {
        {"a new output", "BELL.V8", "BELL.iff", [](const fs::path&) {}, false, false, file, directory,
         "; the written output was removed\n"},
        {"a replacement", "BELL.V8", "BELL.iff",
         [](const fs::path& d) { write_file(d / "BELL.iff", bytes(5, 0xEE)); }, false, false, file, directory,
         "; the file is as it was\n"},
        {"a replacement through a symlink", "BELL.V8", "BELL.iff",
         [](const fs::path& d) {
             write_file(d / "old.iff", bytes(5, 0xEE));
             fs::create_symlink("old.iff", d / "BELL.iff");
         },
         false, false, file, directory, "; the file is as it was\n"},
        {"in place", "SONG.iff", "SONG.iff",
         [](const fs::path& d) { write_file(d / "SONG.iff", sample_pattern(5000)); }, false, false, file,
         directory, "; the file is as it was\n"},
        {"a device, through a symlink", "BELL.V8", "BELL.iff",
         [](const fs::path& d) { fs::create_symlink("/dev/null", d / "BELL.iff"); }, false, false, none, none,
         ""},
        {"an existing file written where it is", "BELL.V8", "BELL.iff", [](const fs::path&) {}, true, false, file,
         none, stands},
        {"a new file made where it is (an append-only directory)", "BELL.V8", "BELL.iff",
         [](const fs::path&) {}, false, true, file_then_directory, none, stands},
    };
    const bytes samples = sample_pattern(5000);
    for (const auto& c : roads) {
        SCOPED_TRACE(c.what);
        const user_run user = c.direct ? as_a_user(dir.path) : user_run{tool, {}};
        std::optional<append_only> locked;
        const auto fresh = [&] {
            locked.reset();
            if (c.direct && fs::exists(dir.path / "d")) {
                put_back_old_output(dir.path / "d");
                return dir.path / "d";
            }
            if (c.direct)
                return direct_write_directory(dir.path, samples);
            const fs::path d = fresh_run_directory(dir.path, samples);
            c.make(d);
            if (c.append_only)
                locked.emplace(d);
            return d;
        };
        if (c.append_only && !COVOX2SVX_HAVE_STATX && !COVOX2SVX_HAVE_FS_FLAGS) {
            std::cout << "[ SKIPPED  ] " << c.what << ": built without STATX and FS_FLAGS, which tell one\n";
            continue;
        }
        const fs::path d = fresh();
        if (c.append_only && !locked->on) {
            std::cout << "[ SKIPPED  ] " << c.what << ": no append-only directory here\n";
            continue;
        }
        // What the run flushed, and when: before the rename or the line,
        // and after the rename; a file or a directory.
        flushes flushed_before, flushed_after;
        bool renamed = false, said = false, swapped = false;
        const run_result r = run_traced(user.tool, {c.input, "8000"}, d, user.options,
                                        [&](int pid, const syscall_entry& e) {
            if (is_rename(e)) {
                renamed = true;
#ifdef SYS_renameat2
                swapped = swapped || (e.number == SYS_renameat2 && (e.args[4] & RENAME_EXCHANGE) != 0);
#endif
            }
            if (is_write(e) && e.args[0] == STDOUT_FILENO)
                said = true;
            const bool whole = e.number == SYS_syncfs || e.number == SYS_sync;
            if (said || (e.number != SYS_fsync && e.number != SYS_fdatasync && !whole))
                return;
            struct stat st {};
            const std::string fd = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(e.args[0]);
            const std::string what = whole                        ? "file system"
                                     : stat(fd.c_str(), &st) != 0 ? "?"
                                     : S_ISDIR(st.st_mode)        ? "directory"
                                                                  : "file";
            (renamed ? flushed_after : flushed_before).push_back(what);
        });
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(c.output) + " created\n");
        EXPECT_EQ(flushed_before, c.before);
        EXPECT_EQ(flushed_after, c.after);
        EXPECT_FALSE(swapped);

        // The flush fails: the run fails, and the line says what is left.
        if (tool_emulated())
            continue;  // no system call can be made to fail under an emulator
        const fs::path again = fresh();
        const tree before = snapshot(again);
        run_options failing = user.options;
        failing.failing_syscalls = {{SYS_fsync, EIO}, {SYS_fdatasync, EIO}};
        const run_result f = run_program(user.tool, {c.input, "8000"}, again, failing);
        if (c.left.empty()) {
            EXPECT_EQ(f.status, 0) << f.err;
            continue;
        }
        expect_failure_line(f, "covox2svx: " + std::string(c.output) + ": cannot flush it to the disk: " +
                                   std::strerror(EIO) + c.left);
        if (c.left == stands)
            EXPECT_EQ(read_file(again / c.output), expected_svx(samples, 8000));
        else
            EXPECT_EQ(snapshot(again), before);
    }
}

TEST_F(e2e, an_in_place_conversion_in_a_directory_that_may_not_be_read_is_flushed_all_the_same)
{
    SKIP_WITHOUT(O_PATH, "opens a directory that may only be searched");
    SKIP_UNLESS_TRACEABLE();
    // A directory that may be searched and written but not read gives only
    // a handle that cannot be flushed: the rename is made lasting another
    // way, after it.
    const user_run user = as_a_user(dir.path);
    const fs::path d = dir.path / "d";
    fs::create_directory(d);
    write_file(d / "SONG.iff", sample_pattern(5000));
    if (user.options.user) {
        ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown((d / "SONG.iff").c_str(), 65534, 65534), 0);
    }
    fs::permissions(d, fs::perms(0333));
    bool renamed = false, flushed_after = false;
    const run_result r = run_traced(user.tool, {"SONG.iff", "8000"}, d, user.options,
                                    [&](int, const syscall_entry& e) {
        if (is_rename(e))
            renamed = true;
        else if (renamed && e.number == SYS_syncfs)
            flushed_after = true;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(d / "SONG.iff"), expected_svx(sample_pattern(5000), 8000));
    EXPECT_TRUE(flushed_after);

    // That flush fails: the conversion has the name, but may not outlast a
    // crash, and the line says both.
    if (!tool_emulated()) {
        fs::permissions(d, fs::perms(0755));
        write_file(d / "SONG.iff", sample_pattern(5000));
        if (user.options.user) {
            ASSERT_EQ(chown((d / "SONG.iff").c_str(), 65534, 65534), 0);
        }
        fs::permissions(d, fs::perms(0333));
        run_options failing = user.options;
        failing.failing_syscalls = {{SYS_syncfs, EIO}};
        expect_failure_line(run_program(user.tool, {"SONG.iff", "8000"}, d, failing),
                            "covox2svx: SONG.iff: cannot flush it to the disk: " + std::string(std::strerror(EIO)) +
                                "; the conversion stands under its name all the same\n");
    }
    fs::permissions(d, fs::perms(0755));
    EXPECT_EQ(read_file(d / "SONG.iff"), expected_svx(sample_pattern(5000), 8000));
}

}  // namespace
