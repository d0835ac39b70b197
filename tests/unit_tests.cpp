/*
 * Checks the converter's parts one at a time by direct calls, with no child process. Tables of
 * names and numbers pin down how a file name decides the header length and the output name, which
 * colons are refused, how the rate is parsed and how the 48 header bytes are laid out. The tests
 * of sample conversion, block allocation and the reader compare whole buffers with generated data,
 * where a sample is converted by flipping its top bit. The tests share no state, and those that
 * need files make a temporary directory of their own.
 */
#include "covox/covox_reader.hpp"
#include "driver.hpp"
#include "host/host.hpp"
#include "iff/svx_writer.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>

namespace {

struct name_case {
    const char* name;
    std::size_t header_length;
};

// The ending is looked for anywhere in the path, directories included: SND.V8/BELL has 16 and
// BELL.VMFX has 128. VMF wins over V8 whichever comes first, mixed case such as .Vmf does not
// count, and V8 without its dot gives 0.
TEST(header_length, is_chosen_from_the_whole_name_with_case_significant)
{
    const name_case cases[] = {
        {"BELL.VMF", 128}, {"BELL.vmf", 128}, {"BELL.V8", 16},   {"BELL.v8", 16},
        {"BELL.Vmf", 0},   {"BELL.vMF", 0},   {"BELL.RAW", 0},   {"BELL", 0},
        {"A.V8.VMF", 128}, {"A.VMF.V8", 128}, {"SND.V8/BELL", 16}, {"SND.VMF/B.V8", 128},
        {"BELL.VMFX", 128}, {"X.v8.raw", 16}, {"V8", 0},         {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(covox_header_length(c.name), c.header_length) << c.name;
}

struct iff_name_case {
    const char* input;
    const char* output;
};

// The name is cut at the first dot of the last component, not the last dot, so A.B.V8 becomes
// A.iff. Dots in directories are left alone, and an empty last component still gets .iff. An input
// already called SONG.iff keeps its name, so input and output are then the same path.
TEST(iff_name, replaces_the_extension_of_the_last_component_only)
{
    const iff_name_case cases[] = {
        {"BELL.VMF", "BELL.iff"},
        {"BELL", "BELL.iff"},
        {"A.B.V8", "A.iff"},
        {"SONG.iff", "SONG.iff"},
        {"SONG.IFF", "SONG.iff"},
        {".V8", ".iff"},
        {"../sounds/bell.vmf", "../sounds/bell.iff"},
        {"/home/a.b/x.vmf", "/home/a.b/x.iff"},
        {"./BELL", "./BELL.iff"},
        {"dir.x/sub/", "dir.x/sub/.iff"},
        {"a_sound_name_well_over_nineteen_characters.V8",
         "a_sound_name_well_over_nineteen_characters.iff"},
        {"C:BELL.V8", "C:BELL.iff"},
        // What '\' and ':' are depends on the host: separators on DOS and
        // Windows, ordinary characters in a file name on POSIX hosts.
#if defined(_WIN32)
        {"SOUNDS.OLD\\BELL.VMF", "SOUNDS.OLD\\BELL.iff"},
        {"C:.X\\B.V8", "C:.X\\B.iff"},
        {"D:.V8", "D:.iff"},
#else
        {"SOUNDS.OLD\\BELL.VMF", "SOUNDS.iff"},
        {"C:.X\\B.V8", "C:.iff"},
        {"D:.V8", "D:.iff"},
#endif
    };
    for (const auto& c : cases)
        EXPECT_EQ(make_iff_name(c.input), c.output) << c.input;
}

// On Windows a ':' that is not a drive's makes a name a stream of a file,
// which the tool refuses; a drive's, after a letter at the start or after
// the \\?\ or \\.\ prefix, does not. On other hosts no ':' does.
TEST(stream_colon, is_any_colon_but_a_drive_s_on_windows_and_none_elsewhere)
{
    struct colon_case {
        const char* name;
        std::size_t on_windows;
    };
    constexpr std::size_t none = std::string_view::npos;
    const colon_case cases[] = {
        {"BELL.V8", none},          {"C:BELL.V8", none},         {"c:\\s\\BELL.V8", none},
        {"C:/s/BELL.V8", none},     {"\\\\?\\C:\\BELL.V8", none}, {"\\\\.\\z:\\B.V8", none},
        {"BELL.V8:x", 7},           {"BELL.V8::$DATA", 7},       {"C:BELL.V8:x", 9},
        {"C:\\s:t\\BELL.V8", 4},   {"1:BELL.V8", 1},            {":BELL.V8", 0},
        {"\\\\?\\C:\\B.V8:x", 11}, {"\\\\?\\UNC\\h\\s\\B:x", 13}, {"CC:BELL", 2},
        {"C:", none},               {"C", none},                 {"", none},
        {"\\??\\Z:\\B.V8", none},   {"\\??\\Z:\\B.V8:x", 11},
    };
    for (const auto& c : cases) {
#if defined(_WIN32)
        EXPECT_EQ(host::stream_colon(c.name), c.on_windows) << c.name;
#else
        EXPECT_EQ(host::stream_colon(c.name), none) << c.name;
#endif
    }
}

TEST(svx_header, empty_sound_is_the_template_with_form_size_40)
{
    // The size of 40 is the 48 header bytes less the 8 of FORM and its size field. The 32 in the
    // second row is samplesPerHiCycle, and the third row starts with the two bytes of the rate,
    // then one octave, no compression and the volume 0x10000.
    const svx_header expected = {
        'F', 'O', 'R', 'M', 0, 0, 0, 40, '8', 'S', 'V', 'X', 'V', 'H', 'D', 'R',
        0,   0,   0,   20,  0, 0, 0, 0,  0,   0,   0,   0,   0,   0,   0,   32,
        0,   0,   1,   0,   0, 1, 0, 0,  'B', 'O', 'D', 'Y', 0,   0,   0,   0,
    };
    EXPECT_EQ(build_svx_header(0, 0), expected);
}

TEST(svx_header, sizes_and_rate_are_big_endian)
{
    // 300 samples give a FORM size of 340, or 0x154, and 0x12C both in VHDR and in BODY; the rate
    // 8000 is 0x1F40.
    const svx_header h = build_svx_header(300, 8000);
    const svx_header expected = {
        'F', 'O', 'R', 'M', 0x00, 0x00, 0x01, 0x54, '8', 'S', 'V', 'X', 'V', 'H', 'D', 'R',
        0,   0,   0,   20,  0x00, 0x00, 0x01, 0x2C, 0,   0,   0,   0,   0,   0,   0,   32,
        0x1F, 0x40, 1,  0,  0,    1,    0,    0,    'B', 'O', 'D', 'Y', 0x00, 0x00, 0x01, 0x2C,
    };
    EXPECT_EQ(h, expected);

    // The largest count is the one whose FORM size just fits in 32 bits: 0xFFFFFFD7 + 40 is
    // 0xFFFFFFFF. One sample more would wrap that field to 0.
    const svx_header largest = build_svx_header(static_cast<std::uint32_t>(max_sample_count), 1);
    EXPECT_EQ((bytes{largest.begin() + 4, largest.begin() + 8}), (bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ((bytes{largest.begin() + 44, largest.end()}), (bytes{0xFF, 0xFF, 0xFF, 0xD7}));
}

// The field at bytes 32 and 33 has only 16 bits, so 70000 is stored as 70000 - 65536 = 4464, or
// 0x1170, and -1 as 0xFFFF. Neither is refused.
TEST(svx_header, keeps_the_rate_modulo_65536)
{
    const std::pair<int, bytes> cases[] = {
        {0, {0x00, 0x00}},     {-1, {0xFF, 0xFF}},    {65535, {0xFF, 0xFF}},
        {65536, {0x00, 0x00}}, {70000, {0x11, 0x70}}, {44100, {0xAC, 0x44}},
        {-32768, {0x80, 0x00}}, {11025, {0x2B, 0x11}},
    };
    for (const auto& [rate, field] : cases) {
        const svx_header h = build_svx_header(1, rate);
        EXPECT_EQ((bytes{h.begin() + 32, h.begin() + 34}), field) << rate;
    }
}

// White space and one sign may come before the digits, and reading stops at the first character
// that is not a digit, so 8000Hz is 8000 and 0x10 is 0. Without a single digit there is no value,
// which is not the same as a rate of 0. The smallest int is written as a subtraction because
// 2147483648 by itself does not fit an int.
TEST(rate, is_read_as_percent_d_reads_it_without_overflow)
{
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"8000", 8000},  {"  8000", 8000}, {"\t\n+8000", 8000}, {"-1", -1},
        {"8000Hz", 8000}, {"0", 0},         {"-0", 0},           {"0x10", 0},
        {"007", 7},      {"", std::nullopt}, {"abc", std::nullopt}, {"-", std::nullopt},
        {"+", std::nullopt}, {" ", std::nullopt}, {"--5", std::nullopt}, {"+ 5", std::nullopt},
        {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(parse_rate(text), value) << '"' << text << '"';

    // Far beyond an int: only the value modulo 65,536 reaches the header.
    const std::pair<const char*, std::uint16_t> wide[] = {
        {"123456789012345678901", 27701},
        {"-123456789012345678901", 37835},
        {"99999999999999999999", 65535},
        {"4294967296", 0},
    };
    // The low 16 bits must be right even where the number has more digits than 64 bits can hold.
    // The sign counts too: 27701 and 37835, from the same digits with and without a minus, add up
    // to 65,536.
    for (const auto& [text, low] : wide) {
        const auto v = parse_rate(text);
        ASSERT_TRUE(v.has_value()) << text;
        EXPECT_EQ(static_cast<std::uint16_t>(*v), low) << text;
    }
}

TEST(sample_conversion, inverts_the_top_bit_at_every_length_and_alignment)
{
    // 0x80, the middle of the unsigned range, becomes 0, and the extremes 0x00 and 0xFF become
    // 0x80 (-128) and 0x7F (127).
    bytes fixed = {0x80, 0x00, 0xFF, 0x7F, 0x81, 0x01};
    host::invert_sign_bits(fixed);
    EXPECT_EQ(fixed, (bytes{0x00, 0x80, 0x7F, 0xFF, 0x01, 0x81}));

    // Lengths and offsets around the 64-byte step and the 8-byte word, so
    // that every way of finishing a block is taken.
    for (std::size_t offset = 0; offset < 8; ++offset) {
        // Lengths up to 199 take in three 64-byte steps with up to 7 bytes over, and eight offsets
        // in a row reach every position within an 8-byte word.
        for (std::size_t length = 0; length < 200; ++length) {
            // The bytes before offset and the 8 after the span are not to be touched. The loop
            // below goes over the whole buffer, so a write outside the span fails the test as
            // well.
            bytes buf = sample_pattern(offset + length + 8);
            const bytes before = buf;
            host::invert_sign_bits(std::span(buf).subspan(offset, length));
            for (std::size_t i = 0; i < buf.size(); ++i) {
                const bool inside = i >= offset && i < offset + length;
                ASSERT_EQ(buf[i], inside ? before[i] ^ 0x80 : before[i])
                    << "offset " << offset << " length " << length << " at " << i;
            }
        }
    }
}

TEST(sample_block, is_whole_at_every_size_around_a_huge_page_and_large_ones_start_on_one)
{
    // The block is malloc'd or mapped by its size, and released the same
    // way; a mapped one must start on a huge page to be backed by them.
    const std::size_t huge = kernel_huge_page_size();
    // Where the kernel gives no huge-page size, 2 MiB only serves to choose the sizes; alignment
    // is then not checked.
    const std::size_t unit = huge != 0 ? huge : 2 * 1024 * 1024;
    for (const std::size_t size : {std::size_t{4096}, std::size_t{(1 << 20) - 1}, std::size_t{1 << 20},
                                   unit - 1, unit, unit + 1, 3 * unit + 4095}) {
        host::memory_block block = host::obtain_block(size);
        ASSERT_TRUE(block) << size;
        // Writing the first and last byte shows that the block reaches its full size, and the flip
        // then runs over everything between them: 0x11 becomes 0x91 and 0x22 becomes 0xA2.
        block[0] = 0x11;
        block[size - 1] = 0x22;
        host::invert_sign_bits(std::span(block.get(), size));
        EXPECT_EQ(block[0], 0x91) << size;
        EXPECT_EQ(block[size - 1], 0xA2) << size;
        // A block smaller than a huge page, such as unit - 1, may start anywhere.
        if (COVOX2SVX_POSIX_IO && huge != 0 && size >= huge) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.get()) % huge, 0u) << size;
        }
    }
}

// unique_ptr does not call its deleter for a null pointer, so a failed fopen never reaches fclose.
struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

TEST(covox_reader, skips_the_header_and_converts_every_piece_of_a_large_body)
{
    // Declared before the file handle and so destroyed after it: the file is closed by the time
    // the directory is removed, which Windows insists on.
    temp_dir dir;
    // Over one read piece, with a remainder, so piece boundaries are crossed.
    const bytes samples = sample_pattern(read_chunk * 2 + 77);
    const auto path = dir.path / "big.VMF";
    write_file(path, covox_file_bytes(128, samples));

    std::unique_ptr<std::FILE, file_closer> f(std::fopen(path.string().c_str(), "rb"));
    ASSERT_TRUE(f);
    const covox_read r = read_covox_samples(f.get(), 128);
    // Both assertions come before the loop, which would otherwise index past the samples when
    // fewer were read.
    ASSERT_EQ(r.failure, covox_failure::none);
    ASSERT_EQ(r.data.sample_count, samples.size());
    const auto got = r.data.samples();
    for (std::size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ(got[i], samples[i] ^ 0x80) << "at " << i;
}

TEST(covox_reader, refuses_a_file_shorter_than_its_header_and_accepts_one_just_as_long)
{
    temp_dir dir;
    const auto path = dir.path / "x.V8";
    // With a 16-byte header, 15 bytes are one too few, while 16 are a valid sound with no samples.
    // The handle belongs to the loop body, so it is closed before the next round writes the same
    // path again.
    for (std::size_t length : {0, 15, 16}) {
        write_file(path, bytes(length, 0x80));
        std::unique_ptr<std::FILE, file_closer> f(std::fopen(path.string().c_str(), "rb"));
        ASSERT_TRUE(f);
        const covox_read r = read_covox_samples(f.get(), 16);
        if (length < 16) {
            EXPECT_EQ(r.failure, covox_failure::shorter_than_header) << length;
        } else {
            EXPECT_EQ(r.failure, covox_failure::none);
            EXPECT_EQ(r.data.sample_count, 0u);
        }
    }
}

}  // namespace
