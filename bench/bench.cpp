// Times covox2svx against the least any program spends moving the same bytes
// (dd with a reused 1 MiB buffer), against dd with one whole-input buffer, and
// against SoX doing the same conversion. Runs are interleaved (A B C D A B C D
// ...) after a warm-up, with a short untimed pause after each: SoX leaves the
// machine busy for a while after it exits (it writes the whole sound to a
// temporary file first, then frees it), and whoever always came right after
// it would pay for that. Only medians are reported: these machines are shared
// and noisy.
//
//   covox2svx_bench --tool PATH --data DIR [--large] [--smoke] [--runs N]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct input_file {
    std::string label;
    std::string name;  // the extension chooses the header length
    std::size_t header;
    std::uint64_t samples;
};

struct timing {
    double seconds;
    long peak_kib;
};

std::optional<std::string> find_program(const char* name)
{
    const char* path = std::getenv("PATH");
    std::string rest = path != nullptr ? path : "";
    std::size_t start = 0;
    while (start <= rest.size()) {
        const std::size_t colon = std::min(rest.find(':', start), rest.size());
        const fs::path candidate = fs::path(rest.substr(start, colon - start)) / name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
        start = colon + 1;
    }
    return std::nullopt;
}

// One run of a command, its output streams sent to /dev/null.
timing run(const std::vector<std::string>& command)
{
    std::vector<char*> argv;
    for (const auto& a : command)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    timespec t0{}, t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "bench: cannot run %s\n", argv[0]);
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench: %s failed\n", argv[0]);
        std::exit(1);
    }
    // ru_maxrss is what /usr/bin/time reports as %M: peak resident KiB.
    return {static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) * 1e-9,
            usage.ru_maxrss};
}

void settle()
{
    const timespec pause{0, 200 * 1000 * 1000};
    nanosleep(&pause, nullptr);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void make_input(const fs::path& path, std::size_t header, std::uint64_t samples)
{
    std::uintmax_t want = header + samples;
    std::error_code ec;
    if (fs::exists(path, ec) && fs::file_size(path, ec) == want)
        return;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::vector<unsigned char> chunk(1 << 20);
    std::uint32_t x = 12345;
    for (auto& b : chunk) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 24);
    }
    std::uint64_t left = want;
    while (left > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        if (std::fwrite(chunk.data(), 1, n, f) != n) {
            std::perror(path.c_str());
            std::exit(1);
        }
        left -= n;
    }
    std::fclose(f);
}

// Peak resident memory of one run in KiB, as /usr/bin/time -f %M reports it
// (the child's own, not that of the process that started it), or from wait4
// where there is no time(1).
double peak_kib(const std::string& time_program, const std::vector<std::string>& command)
{
    if (time_program.empty())
        return static_cast<double>(run(command).peak_kib);
    char report[] = "/tmp/covox2svx-bench-time-XXXXXX";
    const int fd = mkstemp(report);
    if (fd < 0)
        return static_cast<double>(run(command).peak_kib);
    close(fd);
    std::vector<std::string> timed = {time_program, "-f", "%M", "-o", report};
    timed.insert(timed.end(), command.begin(), command.end());
    run(timed);
    double kib = 0;
    if (std::FILE* f = std::fopen(report, "r")) {
        if (std::fscanf(f, "%lf", &kib) != 1)
            kib = 0;
        std::fclose(f);
    }
    std::remove(report);
    return kib;
}

// User-space instructions of one run, start-up included, from callgrind.
std::optional<double> instructions(const std::string& valgrind, const std::vector<std::string>& command)
{
    std::string line = valgrind + " --tool=callgrind --callgrind-out-file=/dev/null";
    for (const auto& a : command)
        line += " '" + a + "'";
    line += " 2>&1 >/dev/null";
    std::FILE* p = popen(line.c_str(), "r");
    if (p == nullptr)
        return std::nullopt;
    char buf[512];
    std::optional<double> collected;
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
        const char* at = std::strstr(buf, "Collected :");
        if (at != nullptr)
            collected = std::strtod(at + std::strlen("Collected :"), nullptr);
    }
    pclose(p);
    return collected;
}

}  // namespace

int main(int argc, char* argv[])
{
    std::string tool;
    fs::path data;
    bool large = false, smoke = false;
    int runs = 7;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--tool" && i + 1 < argc)
            tool = argv[++i];
        else if (a == "--data" && i + 1 < argc)
            data = argv[++i];
        else if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--large")
            large = true;
        else if (a == "--smoke")
            smoke = true;
        else {
            std::fprintf(stderr, "usage: covox2svx_bench --tool PATH --data DIR [--large] [--smoke] [--runs N]\n");
            return 1;
        }
    }
    if (tool.empty() || data.empty()) {
        std::fprintf(stderr, "bench: --tool and --data are needed\n");
        return 1;
    }
    fs::create_directories(data);
    const auto dd = find_program("dd");
    const auto sox = find_program("sox");
    const auto valgrind = find_program("valgrind");
    const auto time_program = find_program("time").value_or("");
    if (!dd) {
        std::fprintf(stderr, "bench: dd not found\n");
        return 1;
    }

    std::vector<input_file> inputs = {
        {"64 KiB", "s64k.raw", 0, 64u << 10},
        {"1 MiB", "s1m.V8", 16, 1u << 20},
        {"16 MiB", "s16m.VMF", 128, 16u << 20},
        {"256 MiB", "s256m.raw", 0, 256u << 20},
    };
    if (large)
        inputs.push_back({"1 GiB", "s1g.VMF", 128, 1ull << 30});
    if (smoke) {
        inputs.resize(1);
        runs = 3;
    }
    if (!sox)
        std::printf("SoX not found: its column is left out.\n");

    const int rate = 8000;
    std::printf("%d runs of each after a warm-up, interleaved; medians of wall time.\n\n", runs);
    std::printf("%-8s %11s %11s %11s %11s %8s %8s %8s %10s %10s\n", "size", "covox2svx", "dd bs=1M",
                "dd bs=N", sox ? "sox" : "-", "c/dd", "c/ddN", sox ? "sox/c" : "-", "peak KiB",
                "N KiB");
    std::vector<std::pair<std::uint64_t, double>> per_byte;
    for (const auto& in : inputs) {
        const fs::path path = data / in.name;
        make_input(path, in.header, in.samples);
        const std::string stem = in.name.substr(0, in.name.find('.'));
        const std::string out_tool = (data / (stem + ".iff")).string();
        const std::string whole = std::to_string(in.header + in.samples);
        std::vector<std::vector<std::string>> commands = {
            {tool, path.string(), std::to_string(rate)},
            {*dd, "if=" + path.string(), "of=" + (data / "dd.out").string(), "bs=1M", "status=none"},
            {*dd, "if=" + path.string(), "of=" + (data / "ddn.out").string(), "bs=" + whole, "count=1",
             "iflag=fullblock", "status=none"},
        };
        if (sox)
            commands.push_back({*sox, "--temp", data.string(), "-t", "raw", "-r", std::to_string(rate), "-e", "unsigned", "-b", "8",
                                "-c", "1", path.string(), (data / "sox.8svx").string()});
        std::vector<std::vector<double>> times(commands.size());
        std::vector<double> peaks;  // one run: memory is not noisy
        for (auto& c : commands) {
            run(c);  // warm-up: inputs in the page cache, outputs allocated once
            settle();
        }
        for (int r = 0; r < runs; ++r)
            for (std::size_t c = 0; c < commands.size(); ++c) {
                times[c].push_back(run(commands[c]).seconds);
                settle();
            }
        peaks.push_back(peak_kib(time_program, commands[0]));
        const double ours = median(times[0]), floor = median(times[1]), whole_dd = median(times[2]);
        const double sx = sox ? median(times[3]) : 0;
        std::printf("%-8s %9.3fms %9.3fms %9.3fms ", in.label.c_str(), ours * 1e3, floor * 1e3, whole_dd * 1e3);
        if (sox)
            std::printf("%9.3fms ", sx * 1e3);
        else
            std::printf("%11s ", "-");
        std::printf("%8.3f %8.3f ", ours / floor, ours / whole_dd);
        if (sox)
            std::printf("%8.2f ", sx / ours);
        else
            std::printf("%8s ", "-");
        std::printf("%10.0f %10llu\n", median(peaks), static_cast<unsigned long long>(in.samples >> 10));
        per_byte.push_back({in.samples, ours / static_cast<double>(in.samples)});
        std::fflush(stdout);

        if (in.samples == (16u << 20) && !smoke) {
            if (!valgrind) {
                std::printf("         valgrind not found: no instruction count\n");
            } else if (auto n = instructions(*valgrind, commands[0])) {
                std::printf("         user-space instructions per input byte at 16 MiB: %.3f (%.0f in all)\n",
                            *n / static_cast<double>(in.samples), *n);
            }
        }
        std::error_code ec;
        for (const char* f : {"dd.out", "ddn.out", "sox.8svx"})
            fs::remove(data / f, ec);
        fs::remove(out_tool, ec);
    }
    for (std::size_t i = 1; i < per_byte.size(); ++i)
        if (per_byte[i].first == (1ull << 30) && per_byte[i - 1].first == (256u << 20))
            std::printf("\ntime per byte, 1 GiB over 256 MiB: %.3f\n", per_byte[i].second / per_byte[i - 1].second);
    return 0;
}
