#include "support.hpp"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

temp_dir::temp_dir()
{
#if defined(_WIN32)
    for (unsigned attempt = 0;; ++attempt) {
        const fs::path candidate =
            fs::temp_directory_path() / ("covox2svx-test-" + std::to_string(GetCurrentProcessId()) +
                                         "-" + std::to_string(GetTickCount64()) + "-" +
                                         std::to_string(attempt));
        if (fs::create_directory(candidate)) {
            path = candidate;
            return;
        }
        if (attempt > 1000)
            throw std::runtime_error("cannot make a temporary directory");
    }
#else
    std::string pattern = (fs::temp_directory_path() / "covox2svx-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path = pattern;
#endif
}

temp_dir::~temp_dir()
{
    std::error_code ec;
    fs::remove_all(path, ec);
}

void write_file(const fs::path& p, const bytes& content)
{
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(content.data()),
            static_cast<std::streamsize>(content.size()));
    if (!f)
        throw std::runtime_error("cannot write " + p.string());
}

std::optional<bytes> read_file(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    if (!f)
        return std::nullopt;
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::set<std::string> entries(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

bytes sample_pattern(std::size_t n)
{
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>((i * 151 + i / 256 + 7) & 0xFF);
    return b;
}

bytes covox_file_bytes(std::size_t header_length, const bytes& samples)
{
    bytes b(header_length, 0x55);
    b.insert(b.end(), samples.begin(), samples.end());
    return b;
}

bytes expected_svx(const bytes& unsigned_samples, std::uint16_t rate)
{
    const auto n = static_cast<std::uint32_t>(unsigned_samples.size());
    bytes b;
    b.reserve(48 + unsigned_samples.size());
    auto text = [&](const char* id) {
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<std::uint8_t>(id[i]));
    };
    auto be32 = [&](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            b.push_back(static_cast<std::uint8_t>(v >> shift));
    };
    text("FORM");
    be32(n + 40);
    text("8SVX");
    text("VHDR");
    be32(20);
    be32(n);   // oneShotHiSamples
    be32(0);   // repeatHiSamples
    be32(32);  // samplesPerHiCycle
    b.push_back(static_cast<std::uint8_t>(rate >> 8));
    b.push_back(static_cast<std::uint8_t>(rate));
    b.push_back(1);  // ctOctave
    b.push_back(0);  // sCompression
    be32(0x10000);   // volume
    text("BODY");
    be32(n);
    for (std::uint8_t s : unsigned_samples)
        b.push_back(static_cast<std::uint8_t>(static_cast<int>(s) - 128));
    return b;
}

bool running_in_ci()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
}

#if defined(_WIN32)

namespace {

// One argument as the C runtime's command-line parser gives it back.
std::string quoted(const std::string& arg)
{
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos)
        return arg;
    std::string q = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"')
            q.append(backslashes * 2 + 1, '\\');
        else
            q.append(backslashes, '\\');
        backslashes = 0;
        q += c;
    }
    q.append(backslashes * 2, '\\');
    q += '"';
    return q;
}

HANDLE inheritable_file(const std::string& path)
{
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

run_result run_program(const std::string& binary, const std::vector<std::string>& args,
                       const fs::path& cwd, const run_options& options)
{
    temp_dir capture;
    const std::string out_path = (capture.path / "out").string();
    const std::string err_path = (capture.path / "err").string();
    // Built on Linux, the binary's path is a Unix one: wine finds it on Z:.
    std::string program = binary;
    if (!program.empty() && program[0] == '/')
        program = std::string("Z:").append(binary);

    std::string line = quoted(options.argv0.value_or(program));
    for (const auto& a : args) {
        line += ' ';
        line += quoted(a);
    }

    HANDLE out = inheritable_file(out_path);
    HANDLE err = inheritable_file(err_path);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = INVALID_HANDLE_VALUE;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    const std::string dir = cwd.string();
    const BOOL started = CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, dir.c_str(), &si, &pi);
    CloseHandle(out);
    CloseHandle(err);
    if (!started)
        throw std::runtime_error("cannot start " + program);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);

    run_result r;
    r.status = static_cast<int>(code);
    const bytes o = read_file(out_path).value_or(bytes{});
    const bytes e = read_file(err_path).value_or(bytes{});
    r.out.assign(o.begin(), o.end());
    r.err.assign(e.begin(), e.end());
    return r;
}

#else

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

running_program start_program(const std::string& binary, const std::vector<std::string>& args,
                              const fs::path& cwd, const run_options& options)
{
    running_program child;
    child.capture = std::make_unique<temp_dir>();
    const std::string out_path = (child.capture->path / "out").string();
    const std::string err_path = (child.capture->path / "err").string();

    std::vector<std::string> argv_text;
    if (options.argv0) {
        argv_text.push_back(*options.argv0);
        argv_text.insert(argv_text.end(), args.begin(), args.end());
    }
    std::vector<char*> argv;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(cwd.c_str()) != 0)
            _exit(126);
        if (options.file_size_limit) {
            const rlimit limit{*options.file_size_limit, *options.file_size_limit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(126);
        }
        if (options.memory_limit) {
            const rlimit limit{*options.memory_limit, *options.memory_limit};
            if (setrlimit(RLIMIT_AS, &limit) != 0)
                _exit(126);
        }
        if (options.pending_signal) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, *options.pending_signal);
            if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0 || raise(*options.pending_signal) != 0)
                _exit(126);
        }
        execve(binary.c_str(), argv.data(), environ);
        _exit(127);
    }
    child.pid = pid;
    return child;
}

run_result wait_program(running_program& child)
{
    int wstatus = 0;
    while (waitpid(child.pid, &wstatus, 0) < 0) {
    }
    run_result r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    const bytes out = read_file(child.capture->path / "out").value_or(bytes{});
    const bytes err = read_file(child.capture->path / "err").value_or(bytes{});
    r.out.assign(out.begin(), out.end());
    r.err.assign(err.begin(), err.end());
    child.capture.reset();
    return r;
}

run_result run_program(const std::string& binary, const std::vector<std::string>& args,
                       const fs::path& cwd, const run_options& options)
{
    running_program child = start_program(binary, args, cwd, options);
    return wait_program(child);
}

#endif
