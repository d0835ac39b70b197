// libFuzzer target: one whole run of the tool per input, on a file that the
// input describes, with the result checked against what the formats promise.
//
// An input is three fields: NAME '\n' RATE '\n' CONTENT. NAME is the file
// name passed to the tool, RATE its second argument, CONTENT the file's bytes.
// The run happens two directories deep in a private scratch tree, so names
// may climb out with up to two "..", and no further.
#include "driver.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path scratch;  // scratch/t is made anew for every input
fs::path workdir;  // scratch/t/w1/w2, where the tool runs
int home = -1;     // the fuzzer's own directory, for its relative paths

[[noreturn]] void broken(const std::string& what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
    std::abort();
}

void check(bool ok, const std::string& what)
{
    if (!ok)
        broken(what);
}

// The header length as the Covox naming rule gives it, written afresh.
std::size_t header_for(const std::string& name)
{
    for (const char* ext : {".VMF", ".vmf"})
        if (name.find(ext) != std::string::npos)
            return 128;
    for (const char* ext : {".V8", ".v8"})
        if (name.find(ext) != std::string::npos)
            return 16;
    return 0;
}

// The rate modulo 65,536 as "%d" would read the text with unbounded digits.
std::optional<std::uint16_t> rate_for(std::string_view t)
{
    std::size_t i = 0;
    while (i < t.size() && (t[i] == ' ' || (t[i] >= '\t' && t[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+'))
        negative = t[i++] == '-';
    if (i == t.size() || t[i] < '0' || t[i] > '9')
        return std::nullopt;
    unsigned value = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i)
        value = (value * 10 + static_cast<unsigned>(t[i] - '0')) % 65536;
    return static_cast<std::uint16_t>(negative ? (65536 - value) % 65536 : value);
}

// Every regular file below scratch/t, with its bytes.
std::map<fs::path, std::string> snapshot()
{
    std::map<fs::path, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(scratch / "t"))
        if (e.is_regular_file()) {
            std::ifstream f(e.path(), std::ios::binary);
            files[e.path()] = std::string(std::istreambuf_iterator<char>(f), {});
        }
    return files;
}

std::uint32_t be32(const std::string& s, std::size_t at)
{
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i)
        v = (v << 8) | static_cast<std::uint8_t>(s[at + i]);
    return v;
}

// Whether a name stays inside the scratch tree, and whether its last
// component can be a file at all.
bool usable(const std::string& name, bool& names_directory)
{
    if (name.empty() || name.front() == '/' || name.size() > 200)
        return false;
    int depth = 0;
    std::string component;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = name.find('/', start);
        component = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (component.size() > 200)
            return false;
        if (component == "..")
            --depth;
        else if (!component.empty() && component != ".")
            ++depth;
        if (depth < -2)
            return false;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    names_directory = component.empty() || component == "." || component == "..";
    return true;
}

struct captured {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* stream = nullptr;
    std::string take()
    {
        std::fclose(stream);
        std::string s(text, size);
        std::free(text);
        return s;
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* base = fs::is_directory("/dev/shm") ? "/dev/shm" : P_tmpdir;
    std::string pattern = std::string(base) + "/covox2svx-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        broken("no scratch directory");
    scratch = pattern;
    home = open(".", O_RDONLY | O_DIRECTORY);
    if (home < 0)
        broken("cannot open the current directory");
    workdir = scratch / "t" / "w1" / "w2";
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(scratch, ec);
    });
    return 0;
}

namespace {

// A name as a line shows it: every control character as a C escape, C0
// and DEL, and C1 (U+0080 to U+009F) byte by byte, whether UTF-8 encodes
// it or a byte of that range stands alone. Decoded here as a code point,
// where the tool checks each byte's range.
std::string as_shown(const std::string& name)
{
    std::string shown;
    const auto escape = [&](unsigned char byte) {
        char text[5];
        std::snprintf(text, sizeof text, "\\x%02x", byte);
        shown += byte == '\n' ? "\\n" : byte == '\r' ? "\\r" : byte == '\t' ? "\\t" : text;
    };
    for (std::size_t i = 0; i < name.size();) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (byte < 0x20 || byte == 0x7F) {
            escape(byte);
            ++i;
            continue;
        }
        if (byte < 0x80) {
            shown += name[i++];
            continue;
        }
        // A character of n bytes, well formed: its continuation bytes, and
        // a code point that needs all n, is no surrogate, and is Unicode's.
        const std::size_t n = byte >= 0xF8 ? 0 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
        std::uint32_t point = n == 4 ? byte & 0x07u : n == 3 ? byte & 0x0Fu : byte & 0x1Fu;
        bool whole = n != 0 && i + n <= name.size();
        for (std::size_t k = 1; whole && k < n; ++k) {
            const auto next = static_cast<unsigned char>(name[i + k]);
            whole = (next & 0xC0) == 0x80;
            point = point << 6 | (next & 0x3Fu);
        }
        const std::uint32_t least = n == 4 ? 0x10000 : n == 3 ? 0x800 : 0x80;
        whole = whole && point >= least && point <= 0x10FFFF && (point < 0xD800 || point > 0xDFFF);
        if (!whole) {
            if (byte < 0xA0)
                escape(byte);
            else
                shown += name[i];
            ++i;
            continue;
        }
        for (std::size_t k = 0; k < n; ++k) {
            if (point <= 0x9F)
                escape(static_cast<unsigned char>(name[i + k]));
            else
                shown += name[i + k];
        }
        i += n;
    }
    return shown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::size_t end_name = all.find('\n');
    if (end_name == std::string_view::npos)
        return -1;
    const std::size_t end_rate = all.find('\n', end_name + 1);
    if (end_rate == std::string_view::npos)
        return -1;
    std::string name(all.substr(0, end_name));
    std::erase(name, '\0');
    const std::string rate(all.substr(end_name + 1, end_rate - end_name - 1));
    if (rate.find('\0') != std::string::npos)
        return -1;
    const std::string content(all.substr(end_rate + 1));

    bool names_directory = false;
    if (!usable(name, names_directory))
        return -1;

    std::error_code ec;
    fs::remove_all(scratch / "t", ec);
    fs::create_directories(workdir, ec);
    if (ec)
        broken("cannot make " + workdir.string());
    const std::size_t slash = name.rfind('/');
    const std::string dir_part = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    const std::string last = name.substr(dir_part.size());
    if (!dir_part.empty()) {
        fs::create_directories(workdir / dir_part, ec);
        if (ec)
            return -1;
    }
    const fs::path input = workdir / name;
    if (!names_directory && !fs::is_directory(input)) {
        std::ofstream f(input, std::ios::binary);
        f.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!f)
            return -1;
    }
    const bool input_is_file = fs::is_regular_file(input);
    const std::string output_name = dir_part + last.substr(0, last.find('.')) + ".iff";
    const fs::path output = workdir / output_name;

    // What must happen, worked out from the formats alone.
    const std::size_t h = header_for(name);
    const std::optional<std::uint16_t> expected_rate = rate_for(rate);
    const bool should_succeed = input_is_file && expected_rate && content.size() >= h &&
                                !fs::is_directory(output);

    const auto before = snapshot();
    if (chdir(workdir.c_str()) != 0)
        broken("chdir");
    captured out, err;
    out.stream = open_memstream(&out.text, &out.size);
    err.stream = open_memstream(&err.text, &err.size);
    std::FILE* const real_stdout = stdout;
    std::FILE* const real_stderr = stderr;
    stdout = out.stream;
    stderr = err.stream;
    std::string arg0 = "covox2svx", arg1 = name, arg2 = rate;
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
    // A run ends its process, and leaves its signal handlers to go with it:
    // the fuzzer's own (and the sanitizers') are put back after each.
    struct sigaction actions[NSIG];
    for (int sig = 1; sig < NSIG; ++sig)
        sigaction(sig, nullptr, &actions[sig]);
    const int status = covox2svx_main(3, argv);
    for (int sig = 1; sig < NSIG; ++sig)
        sigaction(sig, &actions[sig], nullptr);
    stdout = real_stdout;
    stderr = real_stderr;
    if (fchdir(home) != 0)
        broken("fchdir");
    const std::string said = out.take();
    const std::string complained = err.take();
    const auto after = snapshot();

    // libFuzzer's own timer (SIGALRM, for -timeout) may land while the
    // output is open, and the tool rightly takes it as an interruption: the
    // run must then fail and leave every file as it was.
    if (status == 1 && complained.rfind("covox2svx: " + as_shown(output_name) + ": interrupted", 0) == 0) {
        check(said.empty(), "standard output on an interruption: " + said);
        check(complained.find('\n') == complained.size() - 1, "not one message line: " + complained);
        check(after == before, "files changed by an interrupted run");
        return 0;
    }
    if (!should_succeed) {
        check(status == 1, "status " + std::to_string(status) + " where a failure was due");
        check(said.empty(), "standard output on failure: " + said);
        check(complained.rfind("covox2svx: ", 0) == 0 && complained.find('\n') == complained.size() - 1,
              "not one message line: " + complained);
        check(after == before, "files changed by a failed run");
        return 0;
    }
    check(status == 0, "status " + std::to_string(status) + ": " + complained);
    check(complained.empty(), "standard error on success: " + complained);
    check(said == as_shown(output_name) + " created\n", "success line: " + said);

    // Exactly one file is new or changed, and it is the output, in the
    // input's own directory.
    std::vector<fs::path> changed;
    for (const auto& [path, bytes] : after) {
        const auto old = before.find(path);
        if (old == before.end() || old->second != bytes)
            changed.push_back(path);
    }
    check(after.size() >= before.size() && changed.size() == 1, "not one file written");
    check(fs::equivalent(changed[0], output), "written: " + changed[0].string());
    check(fs::equivalent(changed[0].parent_path(), input.parent_path()),
          "output outside the input's directory");

    const std::string& svx = after.at(changed[0]);
    const std::size_t n = content.size() - h;
    check(svx.size() == 48 + n, "file size");
    check(svx.compare(0, 4, "FORM") == 0 && svx.compare(8, 8, "8SVXVHDR") == 0 &&
              svx.compare(40, 4, "BODY") == 0,
          "chunk IDs");
    check(be32(svx, 4) == n + 40 && be32(svx, 20) == n && be32(svx, 44) == n, "size fields");
    check(be32(svx, 16) == 20 && be32(svx, 24) == 0 && be32(svx, 28) == 32 &&
              be32(svx, 36) == 0x10000 && svx[34] == 1 && svx[35] == 0,
          "fixed VHDR fields");
    const auto rate_field = static_cast<std::uint16_t>(
        (static_cast<std::uint8_t>(svx[32]) << 8) | static_cast<std::uint8_t>(svx[33]));
    check(rate_field == *expected_rate, "rate field");
    for (std::size_t i = 0; i < n; ++i)
        check((static_cast<std::uint8_t>(svx[48 + i]) ^ 0x80) == static_cast<std::uint8_t>(content[h + i]),
              "sample " + std::to_string(i));
    return 0;
}
