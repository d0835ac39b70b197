// An existing file under the output's name is replaced through a temporary
// that takes its name at once: through symlinks, hard links and moved
// directories, with names and paths as long as the system allows, flushed
// where a crash could otherwise leave less than the old file or the new.
#include "e2e.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <set>
#include <stdexcept>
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
        EXPECT_EQ(fs::status(dir.path / "SONG.iff").permissions(), fs::perms(0640));
    }
    EXPECT_EQ(entries(dir.path), std::set<std::string>{"SONG.iff"});
}

// The longest name a file in `dir` may have (NAME_MAX, or the volume's
// longest component on Windows); 0 where the system does not say.
std::size_t longest_name(const fs::path& dir)
{
#if defined(_WIN32)
    DWORD longest = 0;
    const std::wstring root = fs::absolute(dir).root_path().make_preferred().wstring();
    if (!GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, &longest, nullptr, nullptr, 0))
        return 0;
    return longest;
#else
    const long longest = pathconf(dir.c_str(), _PC_NAME_MAX);
    return longest > 0 ? static_cast<std::size_t>(longest) : 0;
#endif
}

// An output whose name is as long as a name may be leaves no room for a
// longer one beside it: the temporary's name must not grow from it, or the
// run would find no temporary can be made and write the file where it is.
// The file under the name is another one afterwards, holding the
// conversion, and nothing else is left beside it.
TEST_F(e2e, an_output_whose_name_is_as_long_as_a_name_may_be_is_replaced_through_a_temporary)
{
    const std::size_t longest = longest_name(dir.path);
    if (longest == 0 || longest > 1024)
        GTEST_SKIP() << "the system gives no limit on a name's length here";
    const std::string stem(longest - 4, 'n');
    const std::string output = stem + ".iff";
    const bytes samples = sample_pattern(5000);
    struct long_name_case {
        const char* what;
        std::string input;
    };
    for (const auto& c : {long_name_case{"an output made from another input", stem + ".V8"},
                          long_name_case{"an input converted in place", output}}) {
        SCOPED_TRACE(c.what);
        temp_dir here;
        try {
            write_file(here.path / output, samples);
        } catch (const std::exception& e) {
            GTEST_SKIP() << "no file of a name " << longest << " characters long can be made here: "
                         << e.what();
        }
        if (c.input != output)
            write_file(here.path / c.input, covox_file_bytes(16, samples));
        const std::optional<std::uint64_t> old_file = file_identity(here.path / output);
        ASSERT_TRUE(old_file);
        const run_result r = run_program(tool, {c.input, "8000"}, here.path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, output + " created" + line_end);
        EXPECT_EQ(read_file(here.path / output), expected_svx(samples, 8000));
        const std::optional<std::uint64_t> new_file = file_identity(here.path / output);
        ASSERT_TRUE(new_file);
        EXPECT_NE(*new_file, *old_file) << "written where it is, not replaced";
        EXPECT_EQ(entries(here.path), (std::set<std::string>{c.input, output}));
    }
}

// The input is known by its file, not by its name: a hard link to it under
// the output's name is replaced by the conversion, and the input's own name
// keeps its samples.
TEST_F(e2e, a_hard_link_to_the_input_under_the_output_name_leaves_the_input)
{
    const bytes samples = sample_pattern(3000);
    write_file(dir.path / "BELL.raw", samples);
    fs::create_hard_link(dir.path / "BELL.raw", dir.path / "BELL.iff");
    const run_result r = run({"BELL.raw", "8000"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "BELL.iff created" + line_end);
    EXPECT_EQ(read_file(dir.path / "BELL.iff"), expected_svx(samples, 8000));
    EXPECT_EQ(read_file(dir.path / "BELL.raw"), samples);
}

#if !defined(_WIN32)

TEST_F(in_place, through_a_symlink_replaces_the_file_and_keeps_the_link)
{
    fs::create_symlink("SONG.iff", dir.path / "LINK.iff");
    const run_result r = run({"LINK.iff", "8000"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir.path / "LINK.iff"));
    EXPECT_EQ(read_file(dir.path / "SONG.iff"), expected_svx(samples, 8000));
    EXPECT_EQ(entries(dir.path), (std::set<std::string>{"LINK.iff", "SONG.iff"}));
}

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
    // RENAME_NOREPLACE), which a new output's takes.
    const bytes samples = sample_pattern(5000);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, samples));
    run_options no_flags;
#ifdef SYS_renameat2
    no_flags.failing_syscalls = {{SYS_renameat2, EINVAL}};
#endif
    const run_result r = run({"BELL.V8", "8000"}, no_flags);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path / "BELL.iff"), expected_svx(samples, 8000));
    EXPECT_EQ(entries(dir.path), (std::set<std::string>{"BELL.V8", "BELL.iff"}));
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

TEST_F(e2e, an_input_converted_in_place_is_flushed_around_its_rename_and_a_new_output_is_not)
{
    SKIP_UNLESS_TRACEABLE();
    // The input is the only copy of the sound: its replacement must be on
    // the disk before it takes the input's name.
    write_file(dir.path / "SONG.iff", sample_pattern(5000));
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, sample_pattern(5000)));
    for (const char* input : {"SONG.iff", "BELL.V8"}) {
        SCOPED_TRACE(input);
        const syscall_map m = map_syscalls({input, "8000"}, dir.path, {});
        int fsyncs_before_rename = 0, fsyncs_after_rename = 0;
        bool renamed = false;
        for (const auto& e : m.calls) {
            if (is_rename(e))
                renamed = true;
            if (e.number == SYS_fsync || e.number == SYS_fdatasync)
                ++(renamed ? fsyncs_after_rename : fsyncs_before_rename);
        }
        EXPECT_TRUE(renamed);
        const bool in_place = std::string(input) == "SONG.iff";
        EXPECT_EQ(fsyncs_before_rename, in_place ? 1 : 0);
        EXPECT_EQ(fsyncs_after_rename, in_place ? 1 : 0);  // the directory
    }
}

TEST_F(e2e, a_replacement_is_on_the_disk_before_its_rename_where_the_rename_alone_does_not_see_to_it)
{
    SKIP_UNLESS_TRACEABLE();
    // After a crash, the name of a replaced file must hold the old file or
    // the whole new one. A rename over the old file gives that on ext4 (it
    // writes the new one out first) but not elsewhere, where the new file
    // is flushed before the rename; a swap of the two files would give it
    // nowhere. A file system the tool cannot ask is taken to promise
    // nothing.
    const bytes samples = sample_pattern(5000);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, samples));
    for (const bool asked : {true, false}) {
        SCOPED_TRACE(asked ? "the file system as it is" : "a file system that cannot be asked");
        write_file(dir.path / "BELL.iff", bytes(5, 0xEE));
        run_options options;
        if (!asked)
            options.failing_syscalls = {{SYS_fstatfs, ENOSYS}};
        bool flushed = false, renamed = false, swapped = false;
        const run_result r = run_traced(tool, {"BELL.V8", "8000"}, dir.path, options,
                                        [&](int, const syscall_entry& e) {
            if (is_rename(e)) {
                renamed = true;
#ifdef SYS_renameat2
                swapped = swapped || (e.number == SYS_renameat2 && (e.args[4] & RENAME_EXCHANGE) != 0);
#endif
            }
            if (!renamed && (e.number == SYS_fsync || e.number == SYS_fdatasync))
                flushed = true;
        });
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir.path / "BELL.iff"), expected_svx(samples, 8000));
        EXPECT_TRUE(renamed);
        EXPECT_FALSE(swapped);
        if (!asked) {
            EXPECT_TRUE(flushed);
        }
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
    fs::permissions(d, fs::perms(0755));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(d / "SONG.iff"), expected_svx(sample_pattern(5000), 8000));
    EXPECT_TRUE(flushed_after);
}

TEST_F(e2e, a_directory_moved_during_the_run_keeps_its_output_beside_its_input)
{
    SKIP_WITHOUT(PROC, "tells where a moved directory is now");
    SKIP_UNLESS_TRACEABLE();
    // While the output is being written, its directory is renamed and a new
    // one made under the old name: the run finishes, or cleans up, in the
    // directory it started in, where its input is.
    const bytes samples = sample_pattern(5000);
    struct moved_case {
        const char* what;
        bool existing;
        std::optional<std::uint64_t> file_size_limit;
        bool removal_fails = false;
    };
    for (const moved_case c : {moved_case{"a new output", false, std::nullopt},
                               moved_case{"a replacement", true, std::nullopt},
                               moved_case{"a write that fails", false, 1000},
                               moved_case{"a replacement whose write fails", true, 1000},
                               moved_case{"a write that fails, and its cleanup", false, 1000, true}}) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir.path / "sounds");
        fs::remove_all(dir.path / "sounds.old");
        fs::create_directory(dir.path / "sounds");
        write_file(dir.path / "sounds" / "BELL.V8", covox_file_bytes(16, samples));
        if (c.existing)
            write_file(dir.path / "sounds" / "BELL.iff", bytes(5, 0xEE));
        tree expected = snapshot(dir.path / "sounds");
        run_options options;
        options.file_size_limit = c.file_size_limit;
        if (c.removal_fails) {
            for (long n : unlink_calls())
                options.failing_syscalls.push_back({n, EACCES});
        }
        bool moved = false;
        const run_result r = run_traced(tool, {"sounds/BELL.V8", "8000"}, dir.path, options,
                                        [&](int, const syscall_entry& e) {
            if (moved || !is_write(e))
                return;
            moved = true;
            fs::rename(dir.path / "sounds", dir.path / "sounds.old");
            fs::create_directory(dir.path / "sounds");
        });
        ASSERT_TRUE(moved);
        if (c.removal_fails) {
            // The line names the temporary where it now is.
            const std::string start = "covox2svx: sounds/BELL.iff: write error: File too large; "
                                      "the incomplete output " +
                                      fs::canonical(dir.path).string() + "/sounds.old/.covox2svx-";
            expect_failure_line(r, start);
            const std::string name = r.err.substr(start.size() - 11, 19);
            EXPECT_EQ(r.err, start.substr(0, start.size() - 11) + name +
                                 " could not be removed: Permission denied\n");
            EXPECT_TRUE(fs::is_regular_file(dir.path / "sounds.old" / name));
            fs::remove(dir.path / "sounds.old" / name);
        } else if (c.file_size_limit) {
            expect_failure_line(r, c.existing ? "covox2svx: sounds/BELL.iff: write error: File too large; "
                                                "the file is as it was\n"
                                              : "covox2svx: sounds/BELL.iff: write error: File too large; "
                                                "the incomplete output was removed\n");
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "sounds/BELL.iff created\n");
            expected["BELL.iff"] = {'f', expected_svx(samples, 8000)};
        }
        EXPECT_EQ(snapshot(dir.path / "sounds.old"), expected);
        EXPECT_EQ(entries(dir.path / "sounds"), std::set<std::string>{});
    }
}

// Directories below `at`, `length` bytes of path in all: the relative path,
// and the deepest opened.
std::pair<std::string, int> deep_directory(const fs::path& at, std::size_t length)
{
    std::string path;
    int fd = open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd >= 0 && path.size() < length) {
        const std::string component(std::min<std::size_t>(200, length - path.size() - (path.empty() ? 0 : 1)), 'd');
        path += (path.empty() ? "" : "/") + component;
        const int next = mkdirat(fd, component.c_str(), 0755) == 0
                             ? openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                             : -1;
        close(fd);
        fd = next;
    }
    return {path, fd};
}

void write_at(int dir, const char* name, const bytes& content)
{
    const int fd = openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
}

bytes read_at(int dir, const char* name)
{
    const int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    const bytes got = read_all(fd);
    close(fd);
    return got;
}

TEST_F(e2e, a_directory_path_that_leaves_no_room_for_a_longer_name_takes_the_usual_road)
{
    // The output's full path fits the system's limit, that of a longer
    // temporary beside it would not: the temporary is made relative to the
    // directory, so new files, replacements and conversions in place all
    // go the usual way there, and a failure leaves the old file.
    const auto [path, fd] = deep_directory(dir.path, PATH_MAX - 16);
    ASSERT_GE(fd, 0);
    const bytes samples = sample_pattern(5000);
    write_at(fd, "A.V8", covox_file_bytes(16, samples));
    write_at(fd, "SONG.iff", samples);
    const run_result created = run({path + "/A.V8", "8000"});
    EXPECT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(read_at(fd, "A.iff"), expected_svx(samples, 8000));

    write_at(fd, "A.iff", bytes(5, 0xEE));
    if (can_trace()) {
        // Interrupted as it writes (a file-size limit would cut the long
        // line short too).
        const run_result r = run_traced(tool, {path + "/A.V8", "8000"}, dir.path, {},
                                        [](int pid, const syscall_entry& e) {
            if (is_write(e))
                kill(pid, SIGINT);
        });
        expect_failure_line(r, "covox2svx: " + path + "/A.iff: interrupted; the file is as it was");
        EXPECT_EQ(read_at(fd, "A.iff"), bytes(5, 0xEE));
    }
    const run_result replaced = run({path + "/A.V8", "8000"});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(read_at(fd, "A.iff"), expected_svx(samples, 8000));

    const run_result in_place = run({path + "/SONG.iff", "8000"});
    EXPECT_EQ(in_place.status, 0) << in_place.err;
    EXPECT_EQ(read_at(fd, "SONG.iff"), expected_svx(samples, 8000));
    DIR* listing = fdopendir(fd);
    ASSERT_NE(listing, nullptr);
    std::set<std::string> names;
    while (const dirent* e = readdir(listing))
        names.insert(e->d_name);
    closedir(listing);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "A.V8", "A.iff", "SONG.iff"}));
}

TEST_F(e2e, a_link_to_a_file_with_no_path_of_its_own_is_refused)
{
    // Through /proc, a link reaches a file that has been removed from its
    // directory: no rename can replace it, and it must not be emptied.
    const bytes old = sample_pattern(500);
    write_file(dir.path / "held.dat", old);
    const int held = open((dir.path / "held.dat").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    fs::remove(dir.path / "held.dat");
    fs::create_symlink("/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(held),
                       dir.path / "BELL.iff");
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, sample_pattern(5000)));
    const tree before = snapshot(dir.path);
    const run_result r = run({"BELL.V8", "8000"});
    expect_failure_line(r, "covox2svx: unable to open output file BELL.iff");
    EXPECT_EQ(snapshot(dir.path), before);
    bytes now(old.size() + 1);
    EXPECT_EQ(pread(held, now.data(), now.size(), 0), static_cast<ssize_t>(old.size()));
    now.pop_back();
    EXPECT_EQ(now, old);
    close(held);
}

TEST_F(in_place, through_a_symlink_in_a_directory_deeper_than_path_max)
{
    // The link's full path is longer than any path the system resolves in
    // one piece; the link must stay a link all the same.
    const std::string component(200, 'd');
    int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int depth = 0; depth < 24; ++depth) {
        ASSERT_EQ(mkdirat(fd, component.c_str(), 0700), 0);
        const int next = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    // Copied in by descriptor: the deep path cannot be named whole.
    const int song = openat(fd, "SONG.iff", O_WRONLY | O_CREAT | O_EXCL, 0640);
    ASSERT_GE(song, 0);
    ASSERT_EQ(write(song, samples.data(), samples.size()), static_cast<ssize_t>(samples.size()));
    close(song);
    ASSERT_EQ(symlinkat("SONG.iff", fd, "LINK.iff"), 0);
    run_options deep;
    deep.directory = fd;
    const run_result r = run({"LINK.iff", "8000"}, deep);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "LINK.iff created\n");
    struct stat st {};
    ASSERT_EQ(fstatat(fd, "LINK.iff", &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    const int converted = openat(fd, "SONG.iff", O_RDONLY);
    ASSERT_GE(converted, 0);
    bytes got(expected_svx(samples, 8000).size() + 1);
    EXPECT_EQ(read(converted, got.data(), got.size()), static_cast<ssize_t>(got.size() - 1));
    got.pop_back();
    EXPECT_EQ(got, expected_svx(samples, 8000));
    close(converted);
    close(fd);
}

#endif

}  // namespace
