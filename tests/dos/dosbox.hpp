// The DOS program, COVOX2SV.COM, run as a DOS user would run it: under
// DOSBox, from a batch file, with C: a fresh directory of the test. Each
// run goes through HARNESS.COM, which puts its standard error in a file and
// its exit status in another, and can play Ctrl-C or a failing disk at a
// chosen DOS call. Every file it writes must be byte for byte what the Linux
// build writes for the same input and rate.
#pragma once

#include "support.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

inline const std::string program_name = "C:\\COVOX2SV.COM";

struct dos_command {
    std::string args;        // after the program's name
    std::string hook;        // HARNESS's options (/B:..., /C:..., /L:...), or none
    std::string where = "";  // a drive to run on instead of C:, such as "A:"
    std::vector<std::string> before = {};  // batch lines just before the run
    std::vector<std::string> after = {};   // and just after it
};

struct dos_result {
    int status = -1;
    int answer = -1;  // what the program's INT 24h handler answered
    std::string out;
    std::string err;
};

struct dos_session {
    std::vector<dos_command> commands;
    std::optional<fs::path> floppy;          // mounted as A:
    std::vector<std::string> after;          // batch lines after the commands
};

// A file's bytes as text; empty where there is no such file.
std::string slurp(const fs::path& p);

// All commands in one DOSBox session: starting DOSBox is most of the time.
std::vector<dos_result> run_in_dosbox(const fs::path& dir, const dos_session& session);

// What the Linux build writes for these input bytes, under a name with the
// same header length, and this rate.
bytes linux_output(const bytes& input, const std::string& name, const std::string& rate);

// Every file below `dir`, as paths relative to it.
std::set<std::string> all_files(const fs::path& dir);

// A line as DOS ends it, and one of the program's own failures.
inline std::string line(const std::string& text)
{
    return text + "\r\n";
}

inline std::string error_line(const std::string& text)
{
    return line(program_name + ": " + text);
}

// A run, and the line it must end with on standard error.
struct failing_case {
    std::string args;
    std::string hook;
    std::string message;
};

dos_session session_of(const std::vector<failing_case>& cases);

// The run failed with status 1, printed nothing on standard output and
// this one line on standard error.
void expect_failure(const dos_result& r, const std::string& message);
