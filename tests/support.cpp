#include "support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

temp_dir::temp_dir()
{
    std::string pattern = (fs::temp_directory_path() / "covox2svx-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path = pattern;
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

bool running_in_ci()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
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
