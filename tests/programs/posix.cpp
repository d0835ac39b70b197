// Programs run on Linux: fork and execve with the descriptors, limits and
// seccomp filter a test asks for, and a ptrace loop that stops the tool at
// a chosen system call.
#include "support.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

std::optional<std::string> find_program(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    while (true) {
        const std::size_t colon = rest.find(':');
        const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
        if (colon == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

namespace {

#if defined(__x86_64__)
#define COVOX2SVX_TEST_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define COVOX2SVX_TEST_AUDIT_ARCH AUDIT_ARCH_AARCH64
#elif defined(__s390x__)
#define COVOX2SVX_TEST_AUDIT_ARCH AUDIT_ARCH_S390X
#endif

bool makes_calls_fail(const run_options& o)
{
    return !o.failing_syscalls.empty() || o.failing_creates || !o.trapping_syscalls.empty();
}

// A seccomp program that fails each of the calls `o` names with its errno
// (or traps it) and allows everything else, calls of another architecture's
// numbering included.
std::vector<sock_filter> failing_filter(const run_options& o)
{
    std::vector<sock_filter> program;
#if defined(COVOX2SVX_TEST_AUDIT_ARCH)
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, COVOX2SVX_TEST_AUDIT_ARCH, 1, 0));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
#endif
    const auto load_number = [&] {
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    };
    const auto errno_of = [](int error) {
        return SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA);
    };
    load_number();
    for (const auto& [number, error] : o.failing_syscalls) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, errno_of(error)));
    }
    for (const long number : o.trapping_syscalls) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
    }
    if (o.failing_creates) {
        // openat(dir, name, flags, ...): the flags are its third argument
        // (the low half of it, where O_CREAT lies).
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 1, 0));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        constexpr std::uint32_t low_half = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0;
        program.push_back(
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2]) + low_half));
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_CREAT, 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, errno_of(*o.failing_creates)));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return program;
}

// The environment of a traced child: LeakSanitizer stops the process's
// threads with ptrace, which a process already traced cannot do. And the
// traced tests send the signals of a fault from outside, which a tool under
// AddressSanitizer would take, once its run is over, to the sanitizer's own
// handlers for a crash rather than to their default course.
std::vector<std::string> traced_environment()
{
    const std::string asan = "ASAN_OPTIONS=";
    const std::string options = "detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0";
    std::vector<std::string> env;
    bool found = false;
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
        if (env.back().starts_with(asan)) {
            env.back() += env.back().size() == asan.size() ? options : ":" + options;
            found = true;
        }
    }
    if (!found)
        env.push_back(asan + options);
    return env;
}

// Everything the child needs between fork and execve, built before the fork:
// the child itself only makes async-signal-safe calls and allocates nothing.
struct child_setup {
    const char* binary;
    char* const* argv;
    char* const* envp;
    const char* out_path;  // nullptr: fd 1 is options->standard_output
    const char* err_path;
    const char* cwd;
    const run_options* options;
    const sock_fprog* filter;  // nullptr: no system call is made to fail
    bool traced;
};

[[noreturn]] void exec_child(const child_setup& s)
{
    const run_options& o = *s.options;
    // Close-on-exec: the child has the captures only as its fds 1 and 2.
    const int out = s.out_path != nullptr
                        ? open(s.out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)
                        : *o.standard_output;
    const int err = open(s.err_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
        _exit(126);
    if (o.directory ? fchdir(*o.directory) != 0 : chdir(s.cwd) != 0)
        _exit(126);
    // A signal such as SIGQUIT that ends the child leaves no core in the
    // directory under test.
    const rlimit no_core{0, 0};
    if (setrlimit(RLIMIT_CORE, &no_core) != 0)
        _exit(126);
    if (o.file_size_limit) {
        const rlimit limit{*o.file_size_limit, *o.file_size_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(126);
    }
    if (o.memory_limit) {
        const rlimit limit{*o.memory_limit, *o.memory_limit};
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(126);
    }
    if (o.pending_signal) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, *o.pending_signal);
        if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0 || raise(*o.pending_signal) != 0)
            _exit(126);
    }
    if (o.user && (setgroups(0, nullptr) != 0 || setgid(o.user->second) != 0 ||
                   setuid(o.user->first) != 0))
        _exit(126);
    for (const int fd : o.closed_descriptors)
        close(fd);
    // The filter goes in last but for the trace, so that none of the set-up
    // above is among the calls it fails.
    if (s.filter != nullptr && (prctl(PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) != 0 ||
                                prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, s.filter) != 0))
        _exit(126);
    if (s.traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
        _exit(126);
    execve(s.binary, s.argv, s.envp);
    _exit(127);
}

running_program start_child(const std::string& binary, const std::vector<std::string>& args,
                            const fs::path& cwd, const run_options& options, bool traced)
{
    running_program child;
    child.capture = std::make_unique<temp_dir>();
    const std::string out_path = (child.capture->path / "out").string();
    const std::string err_path = (child.capture->path / "err").string();

    std::vector<std::string> argv_text;
    std::string program_path = binary;
    if (tool_emulated()) {
        // qemu-user runs the tool with the argv[0] that -0 gives it.
        if (!options.argv0)
            throw std::runtime_error("an empty argument vector cannot pass through the emulator");
        program_path = tool_emulator();
        argv_text = {program_path, "-0", *options.argv0, binary};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        if (options.memory_limit) {
            // An emulated process cannot limit the address space (qemu-user
            // keeps that limit off itself), so a shell of the build host
            // sets it for the emulator.
            program_path = "/bin/sh";
            argv_text.insert(argv_text.begin(), {"sh", "-c", "ulimit -v \"$0\" && exec \"$@\"",
                                                 std::to_string(*options.memory_limit / 1024)});
        }
    } else if (options.argv0) {
        argv_text.push_back(*options.argv0);
        argv_text.insert(argv_text.end(), args.begin(), args.end());
    }
    std::vector<char*> argv;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text = traced ? traced_environment() : std::vector<std::string>{};
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<sock_filter> filter = failing_filter(options);
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};

    const child_setup setup{program_path.c_str(),
                            argv.data(),
                            traced ? envp.data() : environ,
                            options.standard_output ? nullptr : out_path.c_str(),
                            err_path.c_str(),
                            cwd.c_str(),
                            &options,
                            makes_calls_fail(options) ? &program : nullptr,
                            traced};
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
        exec_child(setup);
    child.pid = pid;
    return child;
}

// The result of a child that ended with `wstatus`.
run_result finish(running_program& child, int wstatus)
{
    run_result r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    const bytes out = read_file(child.capture->path / "out").value_or(bytes{});
    const bytes err = read_file(child.capture->path / "err").value_or(bytes{});
    r.out.assign(out.begin(), out.end());
    r.err.assign(err.begin(), err.end());
    child.capture.reset();
    return r;
}

// ptrace's data argument, which the kernel reads as a number.
void* ptrace_data(long value)
{
    return reinterpret_cast<void*>(value);
}

int wait_for(pid_t pid)
{
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
    }
    return wstatus;
}

bool probe_tracing()
{
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0)
            raise(SIGSTOP);
        _exit(0);
    }
    // Stopped by its SIGSTOP, then at the entry of its next system call.
    bool works = false;
    int wstatus = wait_for(pid);
    if (WIFSTOPPED(wstatus) &&
        ptrace(PTRACE_SETOPTIONS, pid, nullptr,
               ptrace_data(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)) == 0 &&
        ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) == 0) {
        wstatus = wait_for(pid);
        __ptrace_syscall_info info{};
        works = WIFSTOPPED(wstatus) && WSTOPSIG(wstatus) == (SIGTRAP | 0x80) &&
                ptrace(PTRACE_GET_SYSCALL_INFO, pid, ptrace_data(sizeof info), &info) > 0 &&
                info.op == PTRACE_SYSCALL_INFO_ENTRY;
    }
    if (WIFSTOPPED(wstatus)) {
        kill(pid, SIGKILL);
        wait_for(pid);
    }
    return works;
}

}  // namespace

running_program start_program(const std::string& binary, const std::vector<std::string>& args,
                              const fs::path& cwd, const run_options& options)
{
    return start_child(binary, args, cwd, options, false);
}

run_result wait_program(running_program& child)
{
    return finish(child, wait_for(child.pid));
}

bool tracing_available()
{
    static const bool available = probe_tracing();
    return available;
}

run_result run_traced(const std::string& binary, const std::vector<std::string>& args,
                      const fs::path& cwd, const run_options& options,
                      const std::function<void(int pid, const syscall_entry&)>& at_entry)
{
    running_program child = start_child(binary, args, cwd, options, true);
    const pid_t pid = child.pid;
    bool execed = false;
    int index = 0;
    int wstatus = 0;
    try {
        while (true) {
            wstatus = wait_for(pid);
            if (WIFEXITED(wstatus) || WIFSIGNALED(wstatus))
                break;
            long signal = 0;
            if (!execed) {
                // The SIGTRAP that stops a child tracing itself at its execve.
                execed = true;
                if (ptrace(PTRACE_SETOPTIONS, pid, nullptr,
                           ptrace_data(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL |
                                       PTRACE_O_TRACEEXEC)) != 0)
                    throw std::runtime_error("cannot set the trace options");
            } else if (WSTOPSIG(wstatus) == (SIGTRAP | 0x80)) {
                __ptrace_syscall_info info{};
                if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, ptrace_data(sizeof info), &info) <= 0)
                    throw std::runtime_error("cannot read the system call");
                if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                    syscall_entry entry{static_cast<long>(info.entry.nr), {}, ++index};
                    std::copy(std::begin(info.entry.args), std::end(info.entry.args),
                              entry.args);
                    at_entry(pid, entry);
                }
            } else if (wstatus >> 16 == 0) {
                // A signal on its way to the child, not the stop of a later execve.
                signal = WSTOPSIG(wstatus);
            }
            ptrace(PTRACE_SYSCALL, pid, nullptr, ptrace_data(signal));
        }
    } catch (...) {
        kill(pid, SIGKILL);
        wait_for(pid);
        throw;
    }
    return finish(child, wstatus);
}

