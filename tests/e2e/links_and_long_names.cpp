// What the output's name leads to: hard links and symlinks to the input or
// elsewhere, directories moved during the run, and names and paths as long
// as the system allows.
#include "e2e.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include "host/posix/temporary_name.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <set>
#include <string>

namespace {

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
            using host::posix::temporary_letters;
            using host::posix::temporary_prefix;
            const std::string before = "covox2svx: sounds/BELL.iff: write error: File too large; "
                                       "the incomplete output " +
                                       fs::canonical(dir.path).string() + "/sounds.old/";
            expect_failure_line(r, before + std::string(temporary_prefix));
            const std::string name = r.err.substr(before.size(), temporary_prefix.size() + temporary_letters);
            EXPECT_EQ(r.err, before + name + " could not be removed: Permission denied\n");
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