// Files, fixtures and facts of the environment that every test program
// shares; the programs under test are run by programs/posix.cpp or
// programs/windows.cpp.
#include "support.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <stdlib.h>
#endif

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

namespace fs = std::filesystem;

temp_dir::temp_dir()
{
#if defined(_WIN32)
    // create_directory returns false when the directory already exists, so the loop moves on to
    // the next number and two fixtures never share one. Other errors throw from the call itself.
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
    // mkdtemp writes the name it chose over the six X's, so it needs a writable string, and
    // pattern holds the real path afterwards.
    std::string pattern = (fs::temp_directory_path() / "covox2svx-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path = pattern;
#endif
}

fs::path any_length(const fs::path& p)
{
#if defined(_WIN32)
    // Windows takes a path with this prefix literally, without resolving relative parts or turning
    // slashes round, so it must be absolute and use backslashes before the prefix goes on.
    return fs::path(L"\\\\?\\" + fs::absolute(p).make_preferred().wstring());
#else
    return p;
#endif
}

temp_dir::~temp_dir()
{
    // The overload with an error code is used because an exception leaving a destructor would end
    // the test program. A directory that can't be removed is left behind without a word.
    std::error_code ec;
    fs::remove_all(any_length(path), ec);
}

void write_file(const fs::path& p, const bytes& content)
{
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(content.data()),
            static_cast<std::streamsize>(content.size()));
    // This also catches a file that did not open, since writing to a failed stream leaves it
    // failed.
    if (!f)
        throw std::runtime_error("cannot write " + p.string());
}

// An empty file gives an empty vector, and only one that can't be opened gives nullopt. The stream
// buffer iterators take the bytes as they are, where formatted input would skip white space.
std::optional<bytes> read_file(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    if (!f)
        return std::nullopt;
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string utf8_name(const fs::path& p)
{
    const std::u8string name = p.u8string();
    return std::string(name.begin(), name.end());
}

// The inverse of utf8_name. Going through u8string marks the bytes as UTF-8; on Windows a path
// made from a plain std::string would be read in the system's code page.
fs::path path_of(const std::string& utf8)
{
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::set<std::string> entries(const fs::path& dir)
{
    std::set<std::string> names;
#if defined(_WIN32)
    // The C runtime under std::filesystem lists no directory whose path is
    // over 260 characters.
    WIN32_FIND_DATAW found;
    const HANDLE find = FindFirstFileW((any_length(dir) / L"*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot list " + utf8_name(dir));
    // FindFirstFileW has already filled in the first entry, so the body runs before the next one
    // is asked for. The two dot entries are dropped to match directory_iterator, which leaves them
    // out.
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..")
            names.insert(utf8_name(fs::path(name)));
    } while (FindNextFileW(find, &found));
    FindClose(find);
#else
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(utf8_name(e.path().filename()));
#endif
    return names;
}

// As 151 is odd, each full run of 256 bytes holds every value once, and i / 256 moves each run on
// by one: byte 0 is 7, byte 1 is 158, byte 256 is 8. A piece put 256 bytes off therefore shows up.
// The pattern repeats after 65,536 bytes.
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

// The layout is 48 bytes of header and then one byte per sample, with no pad byte after an odd
// count. The FORM size leaves out its own 8 bytes of id and size, hence n + 40: for 300 samples it
// is 340, in a file of 348 bytes.
bytes expected_svx(const bytes& unsigned_samples, std::uint16_t rate)
{
    const auto n = static_cast<std::uint32_t>(unsigned_samples.size());
    bytes b;
    b.reserve(48 + unsigned_samples.size());
    auto text = [&](const char* id) {
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<std::uint8_t>(id[i]));
    };
    // The highest byte goes first: 300 is written as 00 00 01 2C.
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
    // Subtracting 128 gives the same byte as flipping the top bit: 0 becomes 0x80 (-128), 128
    // becomes 0 and 255 becomes 0x7F.
    for (std::uint8_t s : unsigned_samples)
        b.push_back(static_cast<std::uint8_t>(static_cast<int>(s) - 128));
    return b;
}

bool running_in_ci()
{
    // A variable set to nothing counts as unset, while any other value, even "false", counts as
    // CI.
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
}

// A relative name is resolved against the directory that is current at the time of this call, so
// it must be called before that changes.
std::string program_under_test(const char* variable, const std::string& built)
{
    const char* named = std::getenv(variable);
    if (named == nullptr || *named == '\0')
        return built;
    std::error_code ec;
    fs::path program(named);
#if !defined(_WIN32)
    // The tests run the program from a directory of their own.
    program = fs::absolute(program, ec);
#endif
    // The first test of ec catches a failure of fs::absolute, before is_regular_file sets ec anew.
    if (ec || !fs::is_regular_file(program, ec)) {
        std::fprintf(stderr, "%s=%s: no such program\n", variable, named);
        std::exit(1);
    }
    return program.string();
}

// Where the file is missing or holds no number, the extraction fails and the result is 0.
std::size_t kernel_huge_page_size()
{
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size");
    std::size_t size = 0;
    return in >> size ? size : 0;
}

// Set by the build that runs a cross-built tool under an emulator.
#ifndef COVOX2SVX_EMULATOR
#define COVOX2SVX_EMULATOR ""
#endif

std::string_view tool_emulator()
{
    return COVOX2SVX_EMULATOR;
}

bool tool_emulated()
{
    return !tool_emulator().empty();
}
run_result run_program(const std::string& binary, const std::vector<std::string>& args,
                       const fs::path& cwd, const run_options& options)
{
    // The child owns its capture directory, so it has to stay alive until wait_program has
    // returned the result.
    running_program child = start_program(binary, args, cwd, options);
    return wait_program(child);
}
