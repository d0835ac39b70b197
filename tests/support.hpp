// Fixtures and a process runner shared by the tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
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
};

struct run_result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// True when CI runs the suite: a missing tool is then a failure, not a skip.
bool running_in_ci();

#if !defined(_WIN32)
// The full path of a program on PATH.
std::optional<std::string> find_program(const std::string& name);

// A child started by start_program, its output captured to files.
struct running_program {
    int pid = -1;
    std::unique_ptr<temp_dir> capture;
};
running_program start_program(const std::string& binary, const std::vector<std::string>& args,
                              const std::filesystem::path& cwd, const run_options& options = {});
run_result wait_program(running_program& child);
#endif

// Runs `binary` with `args` in `cwd`, capturing both output streams.
run_result run_program(const std::string& binary, const std::vector<std::string>& args,
                       const std::filesystem::path& cwd, const run_options& options = {});
