// Times covox2svx writing a new output against the least any program spends
// moving the same bytes to a new file (dd with a reused 1 MiB buffer),
// against dd with one whole-input buffer, the same made durable (the tool
// flushes every file before it says "created"), against SoX doing the same
// conversion, and, given --against, another build of the tool. Each run's output is removed before it, untimed, so that every
// run makes a new file. Runs are interleaved (A B C D A B C D ...) after a
// warm-up, with a short untimed pause after each: SoX leaves the machine busy
// for a while after it exits (it writes the whole sound to a temporary file
// first, then frees it), and whoever always came right after it would pay
// for that. Only medians are reported: these machines are shared and noisy.
// A last line, after the table, sets replacing an existing output, and
// converting X.iff in place, against the same copy made durable and renamed
// over the old file, at 16 MiB: what a replacement must do for the same
// promise.
//
//   covox2svx_bench --tool PATH --data DIR [--large] [--smoke] [--runs N] [--against PATH]
//   covox2svx_bench --durable-copy FROM TO   (the replacement's yardstick)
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

// The bytes of one file copied over another with plain reads and writes, so
// that the copy sits in the page cache as a file read a moment ago would
// (copy_file_range may share the extents instead and leave it uncached), then
// flushed to the disk.
void copy_to_disk(const fs::path& from, const fs::path& to)
{
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) {
        std::perror(in < 0 ? from.c_str() : to.c_str());
        std::exit(1);
    }
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = read(in, buffer.data(), buffer.size());
        if (got < 0) {
            std::perror(from.c_str());
            std::exit(1);
        }
        if (got == 0)
            break;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0) {
                std::perror(to.c_str());
                std::exit(1);
            }
            done += put;
        }
    }
    if (fsync(out) != 0 || close(out) != 0) {
        std::perror(to.c_str());
        std::exit(1);
    }
    close(in);
}

// The yardstick of a replacement: FROM copied to a temporary beside TO in
// 1 MiB reads and writes, flushed, renamed over TO, and the directory
// flushed: what a replacement that is on the disk when it says so must do
// at least, less the conversion.
int durable_copy(const fs::path& from, const fs::path& to)
{
    const fs::path temporary = to.string() + ".tmp";
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0)
        return 1;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = read(in, buffer.data(), buffer.size());
        if (got < 0)
            return 1;
        if (got == 0)
            break;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0)
                return 1;
            done += put;
        }
    }
    if (fsync(out) != 0 || close(out) != 0 || rename(temporary.c_str(), to.c_str()) != 0)
        return 1;
    close(in);
    const fs::path parent = to.has_parent_path() ? to.parent_path() : fs::path(".");
    const int dir = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || fsync(dir) != 0)
        return 1;
    close(dir);
    return 0;
}

// Each of the files that exists flushed to the disk, so that the run timed
// next does not pay for writing back what the runs before it left dirty.
void flush_existing(const std::vector<fs::path>& paths)
{
    for (const auto& p : paths) {
        const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        fsync(fd);
        close(fd);
    }
}

// Replacing an existing output, and converting X.iff in place (which gives
// the input's name to its output), against the same copy made durable and
// renamed over (durable_copy, run as a program of its own as the others
// are) and dd bs=1M, at 16 MiB. The in-place input is put back from a
// pristine copy before each of its runs, untimed; before every run the files
// this row writes are flushed and the machine left to settle.
void time_replacement(const std::string& tool, const std::string& self, const std::string& dd,
                      const fs::path& data, int runs, int rate)
{
    const std::uint64_t samples = 16u << 20;
    const fs::path pristine = data / "s16m_pristine.raw";
    const fs::path in_place = data / "s16m_inplace.iff";
    const fs::path plain = data / "s16m_plain.raw";
    const fs::path plain_out = data / "s16m_plain.iff";
    const fs::path copy_out = data / "durable_copy.out";
    const fs::path dd_out = data / "dd_replace.out";
    // No .VMF or .V8 in the names, so no header; make_input writes the same
    // bytes for the same length.
    make_input(pristine, 0, samples);
    make_input(plain, 0, samples);
    const std::vector<std::vector<std::string>> commands = {
        {tool, plain.string(), std::to_string(rate)},
        {tool, in_place.string(), std::to_string(rate)},
        {self, "--durable-copy", plain.string(), copy_out.string()},
        {dd, "if=" + plain.string(), "of=" + dd_out.string(), "bs=1M", "status=none"},
    };
    const std::vector<fs::path> written = {plain_out, in_place, copy_out, dd_out};
    auto timed = [&](std::size_t c) {
        if (c == 1)
            copy_to_disk(pristine, in_place);
        flush_existing(written);
        settle();
        const double seconds = run(commands[c]).seconds;
        std::error_code ec;
        if (c == 1 && fs::file_size(in_place, ec) <= samples) {
            std::fprintf(stderr, "bench: %s was not converted in place\n", in_place.c_str());
            std::exit(1);
        }
        return seconds;
    };
    for (std::size_t c = 0; c < commands.size(); ++c)
        timed(c);  // warm-up: every output of the row exists from here on
    std::vector<std::vector<double>> times(commands.size());
    for (int r = 0; r < runs; ++r)
        for (std::size_t c = 0; c < commands.size(); ++c)
            times[c].push_back(timed(c));
    const double replacing = median(times[0]), ours_in_place = median(times[1]), durable = median(times[2]),
                 floor = median(times[3]);
    std::printf("\nreplacing, 16 MiB: %.1fms, in place %.1fms, the same copy made durable and renamed over "
                "%.1fms, dd bs=1M over it %.1fms; replacing / durable copy %.2f, in place / durable copy %.2f\n",
                replacing * 1e3, ours_in_place * 1e3, durable * 1e3, floor * 1e3, replacing / durable,
                ours_in_place / durable);
    std::fflush(stdout);
    std::error_code ec;
    for (const auto& p : written)
        fs::remove(p, ec);
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc == 4 && std::string(argv[1]) == "--durable-copy")
        return durable_copy(argv[2], argv[3]);
    std::string tool, against;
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
        else if (a == "--against" && i + 1 < argc)
            against = argv[++i];
        else if (a == "--large")
            large = true;
        else if (a == "--smoke")
            smoke = true;
        else {
            std::fprintf(stderr, "usage: covox2svx_bench --tool PATH --data DIR [--large] [--smoke] [--runs N] "
                                 "[--against PATH]\n");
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
    // Another build of the tool, timed in the same runs: what a change
    // costs, or gains.
    if (!against.empty())
        std::printf("against: %s\n\n", against.c_str());
    std::printf("%-8s %11s %11s %11s %11s %8s %8s %8s %10s %10s %11s %8s%s\n", "size", "covox2svx", "dd bs=1M",
                "dd bs=N", sox ? "sox" : "-", "c/dd", "c/ddN", sox ? "sox/c" : "-", "peak KiB", "N KiB",
                "ddN fsync", "c/ddNf", against.empty() ? "" : "     against   c/against");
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
        // Each command's output, removed before each of its runs: every run
        // makes a new file.
        std::vector<fs::path> outputs = {out_tool, data / "dd.out", data / "ddn.out"};
        if (sox)
            outputs.push_back(data / "sox.8svx");
        // The same whole buffer made durable, as the tool makes every
        // file it writes (its directory apart): a new output's yardstick.
        const std::size_t durable_dd = commands.size();
        commands.push_back({*dd, "if=" + path.string(), "of=" + (data / "ddf.out").string(), "bs=" + whole,
                            "count=1", "iflag=fullblock", "conv=fsync", "status=none"});
        outputs.push_back(data / "ddf.out");
        const std::size_t other = commands.size();
        if (!against.empty()) {
            commands.push_back({against, path.string(), std::to_string(rate)});
            outputs.push_back(out_tool);
        }
        const auto fresh = [&](std::size_t c) {
            std::error_code ec;
            fs::remove(outputs[c], ec);
        };
        std::vector<std::vector<double>> times(commands.size());
        std::vector<double> peaks;  // one run: memory is not noisy
        for (std::size_t c = 0; c < commands.size(); ++c) {
            fresh(c);
            run(commands[c]);  // warm-up: inputs in the page cache
            settle();
        }
        for (int r = 0; r < runs; ++r)
            for (std::size_t c = 0; c < commands.size(); ++c) {
                fresh(c);
                times[c].push_back(run(commands[c]).seconds);
                settle();
            }
        fresh(0);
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
        std::printf("%10.0f %10llu", median(peaks), static_cast<unsigned long long>(in.samples >> 10));
        std::printf(" %9.3fms %8.3f", median(times[durable_dd]) * 1e3, ours / median(times[durable_dd]));
        if (!against.empty())
            std::printf(" %9.3fms %11.3f", median(times[other]) * 1e3, ours / median(times[other]));
        std::printf("\n");
        per_byte.push_back({in.samples, ours / static_cast<double>(in.samples)});
        std::fflush(stdout);

        if (in.samples == (16u << 20) && !smoke) {
            fresh(0);
            if (!valgrind) {
                std::printf("         valgrind not found: no instruction count\n");
            } else if (auto n = instructions(*valgrind, commands[0])) {
                std::printf("         user-space instructions per input byte at 16 MiB: %.3f (%.0f in all)\n",
                            *n / static_cast<double>(in.samples), *n);
            }
        }
        std::error_code ec;
        for (const char* f : {"dd.out", "ddn.out", "ddf.out", "sox.8svx"})
            fs::remove(data / f, ec);
        fs::remove(out_tool, ec);
    }
    for (std::size_t i = 1; i < per_byte.size(); ++i)
        if (per_byte[i].first == (1ull << 30) && per_byte[i - 1].first == (256u << 20))
            std::printf("\ntime per byte, 1 GiB over 256 MiB: %.3f\n", per_byte[i].second / per_byte[i - 1].second);
    if (!smoke)
        time_replacement(tool, argv[0], *dd, data, runs, rate);
    return 0;
}
