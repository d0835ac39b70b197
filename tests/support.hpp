// Fixtures and a process runner shared by the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using bytes = std::vector<std::uint8_t>;

// A fresh directory, removed with everything in it at the end of the test.
struct temp_dir {
    std::filesystem::path path;
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
};

void write_file(const std::filesystem::path& p, const bytes& content);
std::optional<bytes> read_file(const std::filesystem::path& p);
// Names in the tests are UTF-8 bytes, as the tool prints them on every host.
std::string utf8_name(const std::filesystem::path& p);
std::filesystem::path path_of(const std::string& utf8);
// On Windows, the \\?\ form of a path, which takes no limit of 260
// characters; elsewhere the path itself.
std::filesystem::path any_length(const std::filesystem::path& p);
// The names in `dir`, in UTF-8.
std::set<std::string> entries(const std::filesystem::path& dir);

// Sample bytes that cover every value, in an order that is not their own.
bytes sample_pattern(std::size_t n);
// A Covox file: a header of `header_length` bytes of 0x55, then the samples.
bytes covox_file_bytes(std::size_t header_length, const bytes& samples);
// The 8SVX file the tool must write, spelled out field by field.
bytes expected_svx(const bytes& unsigned_samples, std::uint16_t rate);

struct run_options {
    // argv[0] as the child sees it; empty optional: an empty argument vector.
    std::optional<std::string> argv0 = std::string("covox2svx");
    // RLIMIT_FSIZE for the child (SIGXFSZ keeps its default action).
    std::optional<std::uint64_t> file_size_limit;
    // RLIMIT_AS for the child, so that a large allocation fails.
    std::optional<std::uint64_t> memory_limit;
    // A signal that is already pending, and blocked, when the child starts:
    // it arrives the moment the child unblocks it.
    std::optional<int> pending_signal;
    // A descriptor of the test's that is the child's fd 1 instead of the capture; out stays empty.
    // On Windows, a C runtime descriptor whose handle is inheritable.
    std::optional<int> standard_output;
    // Descriptors the child starts with closed; 0, 1 and 2 may be among them.
    // On Windows, only those three: the child has no such standard handle.
    std::vector<int> closed_descriptors;
#if defined(_WIN32)
    // A console screen buffer, inheritable, that is the child's standard
    // output and error instead of the capture.
    void* console = nullptr;
    // Started with its main thread stopped, for resume_program to let go, so
    // that several runs can be let go at once.
    bool suspended = false;
#endif
    // POSIX only, from here on.
    // System calls (<sys/syscall.h> numbers) that fail in the child with the given errno.
    std::vector<std::pair<long, int>> failing_syscalls;
    // Every openat that would create a file fails in the child with this errno,
    // as a disk with no free inode makes it fail.
    std::optional<int> failing_creates;
    // System calls that raise SIGSYS in the child, as a fault of its own does.
    std::vector<long> trapping_syscalls;
    // The uid and gid the child runs as (only when the tests run as root).
    std::optional<std::pair<unsigned, unsigned>> user;
    // An open directory the child starts in instead of cwd, for paths longer than PATH_MAX.
    std::optional<int> directory;
};

struct run_result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// True when CI runs the suite: a missing tool is then a failure, not a skip.
bool running_in_ci();

// The program a suite runs: the one the environment variable `variable`
// names (an installed one, say), or else `built`, the one this build made.
// A name that is no file ends the test program with a line that says so.
std::string program_under_test(const char* variable, const std::string& built);

// The kernel's transparent huge-page size, 0 where it does not say.
std::size_t kernel_huge_page_size();

// True when the tool runs under an emulator (qemu-user, in a cross build for
// another Linux): the system calls a trace or a seccomp filter sees are then
// the emulator's, and the tool cannot be given an empty argument vector.
bool tool_emulated();
// The emulator that runs the tool, empty where none does.
std::string_view tool_emulator();

// A child started by start_program, its output captured to files.
struct running_program {
#if defined(_WIN32)
    void* process = nullptr;
    void* thread = nullptr;  // the main thread
#else
    int pid = -1;
#endif
    std::unique_ptr<temp_dir> capture;
};
running_program start_program(const std::string& binary, const std::vector<std::string>& args,
                              const std::filesystem::path& cwd, const run_options& options = {});
run_result wait_program(running_program& child);

#if defined(_WIN32)
bool program_running(running_program& child);
// Whether another process has `file` open now.
bool open_elsewhere(const std::filesystem::path& file);
// The child's main thread stopped and let go again.
void suspend_program(running_program& child);
void resume_program(running_program& child);
// The child ended at once with `status`, as TerminateProcess ends it.
bool end_program(running_program& child, unsigned status);
// A console event (CTRL_C_EVENT ... CTRL_SHUTDOWN_EVENT) delivered to the
// child as the system delivers one, on a thread of its own: true when it
// was. Waits up to `wait_ms` for the child's handlers to return (for close,
// logoff and shutdown, a handler may hold its thread until the process ends).
bool send_console_event(running_program& child, unsigned long event, unsigned wait_ms);
#else
// The full path of a program on PATH.
std::optional<std::string> find_program(const std::string& name);

// A system call the traced child is entering.
struct syscall_entry {
    long number;  // as <sys/syscall.h> numbers it
    std::uint64_t args[6];
    int index;  // 1 for the first call the child makes after its execve
};
// Whether this machine lets a test trace its children (ptrace with PTRACE_GET_SYSCALL_INFO).
bool tracing_available();
// Runs `binary` like run_program, traced: at the entry of every system call the child makes,
// `at_entry` is called while the child is stopped there. It may send the child a signal
// (kill(pid, sig)), run other programs, or look at files; the child continues when it returns.
// Signals sent to the child are delivered to it as they would be untraced.
run_result run_traced(const std::string& binary, const std::vector<std::string>& args,
                      const std::filesystem::path& cwd, const run_options& options,
                      const std::function<void(int pid, const syscall_entry&)>& at_entry);
#endif

// Runs `binary` with `args` in `cwd`, capturing both output streams.
run_result run_program(const std::string& binary, const std::vector<std::string>& args,
                       const std::filesystem::path& cwd, const run_options& options = {});
