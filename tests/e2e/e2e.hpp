// What the end-to-end tests share: the tool they run, the fixture that
// gives each test a fresh directory, and the ways of looking at what a run
// left. The tests run the built binary as a user would.
#pragma once

#include "host_expectations.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace fs = std::filesystem;

// The program under test: each test executable says which (the tool, or
// its portable twin), so that one build of these files serves both.
extern const std::string tool;

inline const std::string usage_line = "covox2svx: covox_file samples_per_second" + line_end;

struct e2e : ::testing::Test {
    temp_dir dir;
    run_result run(const std::vector<std::string>& args, const run_options& options = {})
    {
        return run_program(tool, args, dir.path, options);
    }
};

// Converting X.iff in place: the samples must survive any failure.
struct in_place : e2e {
    const bytes samples = sample_pattern(5000);
    void SetUp() override
    {
        write_file(dir.path / "SONG.iff", samples);
        if (posix_host)
            fs::permissions(dir.path / "SONG.iff", fs::perms(0640));
    }
};

// The mode a replacement keeps of an old file's plain mode (one with no
// access list): all of it, but in a build that cannot read access lists,
// which gives the group no more than others have (there the group bits
// may be a list's mask).
inline unsigned kept_mode(unsigned mode)
{
#if defined(COVOX2SVX_HAVE_ACL_XATTR) && !COVOX2SVX_HAVE_ACL_XATTR
    return mode & ~(070u & ~((mode & 07u) << 3));
#else
    return mode;
#endif
}

// The header length the naming rule gives, for the names used here.
std::size_t covox_header_length_of(const std::string& name);

// One line on standard error that names the tool and the file, nothing on
// standard output, status 1.
void expect_failure_line(const run_result& r, const std::string& starts_with);

// What tells one file from another on its disk (the inode; on Windows, the
// file index), so that a file replaced can be told from one written where
// it is. Empty where the file cannot be opened.
std::optional<std::uint64_t> file_identity(const fs::path& p);

#if defined(_WIN32)

bool running_under_wine();

// Whether the tool's temporary is in `dir`, with at least `size` bytes
// written to it.
bool temporary_in(const fs::path& dir, std::uint64_t size = 0);

// A pipe whose buffer is full, both ends inheritable: a write to it waits
// until the test reads from `read_end`. `filled`: the bytes already in it.
struct full_pipe {
    void* read_end = nullptr;
    void* write_end = nullptr;
    unsigned long filled = 0;
};
bool make_full_pipe(full_pipe& pipe);

#else

// Every entry below a directory: its kind and its bytes, or a symlink's
// text, so that a run can be shown to have changed nothing, or one thing.
using tree = std::map<std::string, std::pair<char, bytes>>;
tree snapshot(const fs::path& dir);

// Everything there is to read from `fd`, to its end.
bytes read_all(int fd);

// The tool started on BELL.V8 with a FIFO as its output BELL.iff, and read
// until its header has come through: from there it is writing, and blocks
// once the FIFO is full.
struct fifo_run {
    running_program child;
    int fifo = -1;
    bytes got;
};
fifo_run start_writing_to_fifo(const fs::path& dir, const run_options& options = {});

// An empty directory `run` below `parent`, made anew, holding BELL.V8.
fs::path fresh_run_directory(const fs::path& parent, const bytes& samples);

// Whether a child started by start_program has yet to end; it is left to
// wait_program either way.
bool still_running(running_program& child);

// Whether this machine lets the tests trace the tool; in CI it must, but
// for a tool under an emulator, whose own calls a trace would not see.
bool can_trace();

#define SKIP_UNLESS_TRACEABLE()                                                 \
    do {                                                                        \
        if (!can_trace())                                                       \
            GTEST_SKIP() << "the tool's system calls cannot be traced here";    \
    } while (false)

// For the tests that make the tool's system calls fail with a seccomp
// filter: qemu-user installs none for the process it runs (the child fails
// at once), and one on the emulator itself would meet the host's numbering.
#define SKIP_IF_EMULATED()                                                           \
    do {                                                                             \
        if (tool_emulated())                                                         \
            GTEST_SKIP() << "the tool's system calls cannot be made to fail under an emulator"; \
    } while (false)

// A test of what a call beyond POSIX.1-2008 gives the tool (see
// cmake/posix_extras.cmake): skipped, with its reason, in a build without
// it (COVOX2SVX_EXTRAS=OFF, or a system that lacks it). Hosts that do not
// ask (Windows) have what the test needs in their own way.
#ifndef COVOX2SVX_HAVE_FLOCK
#define COVOX2SVX_HAVE_STATX 1
#define COVOX2SVX_HAVE_FS_FLAGS 1
#define COVOX2SVX_HAVE_O_PATH 1
#define COVOX2SVX_HAVE_PROC 1
#define COVOX2SVX_HAVE_ACL_XATTR 1
#define COVOX2SVX_HAVE_FALLOCATE 1
#define COVOX2SVX_HAVE_FLOCK 1
#endif
#define SKIP_WITHOUT(extra, what)                                                   \
    do {                                                                            \
        if (!COVOX2SVX_HAVE_##extra)                                                \
            GTEST_SKIP() << "built without " #extra ", which " what;                \
    } while (false)

// A build tells an append-only directory by statx, or else by the flags
// that chattr sets.
#define SKIP_UNLESS_APPEND_ONLY_KNOWN()                                                  \
    do {                                                                                 \
        if (!COVOX2SVX_HAVE_STATX && !COVOX2SVX_HAVE_FS_FLAGS)                           \
            GTEST_SKIP() << "built without STATX and FS_FLAGS, which tell an append-only " \
                            "directory";                                                 \
    } while (false)

// For the tests that set up what only root may: another user's files.
#define SKIP_UNLESS_ROOT(why)                                                   \
    do {                                                                        \
        if (geteuid() != 0)                                                     \
            GTEST_SKIP() << (why);                                              \
    } while (false)

// A run of the tool whose system calls are listed: the first call after the
// signal handlers are in place, and how many calls there are in all.
struct syscall_map {
    int armed = 0;
    int total = 0;
    std::vector<syscall_entry> calls;
};
syscall_map map_syscalls(const std::vector<std::string>& args, const fs::path& cwd,
                         const run_options& options, const std::string& binary = tool);

// The rename and unlink families, as a libc may call them.
std::vector<long> rename_calls();
std::vector<long> unlink_calls();
bool is_rename(const syscall_entry& e);
bool is_write(const syscall_entry& e);

// The signals of a fault: caught as the others when another process sends
// them, left to their default course when the tool's own fault raises them.
extern const std::vector<int> fault_signals;
// Every signal whose default action would end a run from outside.
extern const std::vector<int> ending_signals;

// The moment a signal was sent: as the tool entered its system call `call`
// of `total`.
struct signal_moment {
    int signal;
    int call;
    int total;
};

// Runs `binary` once for each system call it makes once its signal
// handlers are in place, each time with a signal sent as it enters that
// call (every signal another process may send, in turn). `reset` puts the
// files back before each run, the first one that lists the calls included;
// `check` judges what each run left. Stops at the first failure.
void signal_at_every_call(const std::string& binary, const std::vector<std::string>& args,
                          const fs::path& cwd, const run_options& options,
                          const std::function<void()>& reset,
                          const std::function<void(const signal_moment&, const run_result&)>& check);

// The tool as another user can run it: the build tree may lie where only
// its owner may enter, so a copy goes into `dir`, which that user may.
std::string tool_for_another_user(const fs::path& dir);

// A run as a user other than root, which may write anywhere.
struct user_run {
    std::string tool;
    run_options options;
};
user_run as_a_user(const fs::path& dir);

// A directory `d` below `dir` that takes no new file, holding BELL.V8 and a
// BELL.iff that a user may write: the output is written where it is.
fs::path direct_write_directory(const fs::path& dir, const bytes& samples);
// BELL.iff in such a directory, as it was before a run.
void put_back_old_output(const fs::path& d);

// A directory append-only (chattr +a) for as long as this lives, where it
// can be made so (root, on ext4 or the like): `on` tells.
struct append_only {
    fs::path d;
    bool on;
    explicit append_only(const fs::path& dir);
    ~append_only();
    append_only(const append_only&) = delete;
    append_only& operator=(const append_only&) = delete;
};

// Whether `dir` is on an ext4 that its kernel shows without a journal
// (/sys/fs/ext4/DEVICE/journal_task says "<none>"), whose directory flushes
// stay in the disk's cache.
bool on_ext4_without_journal(const fs::path& dir);

#endif
