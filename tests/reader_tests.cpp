// What we write, read back by programs that are not ours: libsndfile, linked
// in, and SoX, run as a user runs it.
#include "support.hpp"

#include <gtest/gtest.h>

#if COVOX2SVX_HAVE_SNDFILE
#include <sndfile.h>
#endif

#include <cstdint>
#include <string>

namespace fs = std::filesystem;

namespace {

const std::string tool = COVOX2SVX_BINARY;

// The tool picks the header length from the name (.VMF or .vmf 128, .V8 or .v8 16, anything else
// 0), so header_length has to agree with name, or the body would start at the wrong byte.
struct reader_case {
    const char* name;
    std::size_t header_length;
    std::size_t samples;
    int rate;
};

// GoogleTest prints a failing parameter through this operator; without it the report would be a
// dump of the struct's raw bytes.
std::ostream& operator<<(std::ostream& os, const reader_case& c)
{
    return os << c.name << " N=" << c.samples << " rate=" << c.rate;
}

// The counts take in no sample at all, a single one, odd and even bodies, and bodies past 65,536
// and past 1,048,576 samples. Both HUGE rows produce HUGE.iff, which is harmless because each test
// has a directory of its own.
const reader_case reader_cases[] = {
    {"EMPTY.VMF", 128, 0, 8000},
    {"ONE.v8", 16, 1, 11025},
    {"ODD.raw", 0, 301, 22050},
    {"BELL.VMF", 128, 300, 44100},
    {"LONG.V8", 16, 70000, 65535},
    {"HUGE.vmf", 128, (1u << 20) + 4097, 44100},
    {"HUGE", 0, 3 * (1u << 19) + 1, 8000},
    {"LOW.V8", 16, 5000, 1},
};

struct readers : ::testing::TestWithParam<reader_case> {
    temp_dir dir;
    bytes samples;
    fs::path output;

    // A fatal failure here keeps the test body from running, so the tests can rely on output
    // naming a file that exists.
    void SetUp() override
    {
        const reader_case& c = GetParam();
        samples = sample_pattern(c.samples);
        write_file(dir.path / c.name, covox_file_bytes(c.header_length, samples));
        const run_result r = run_program(tool, {c.name, std::to_string(c.rate)}, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        // EMPTY.VMF gives EMPTY.iff. For a name with no dot, find returns npos and substr keeps
        // the whole name, so HUGE gives HUGE.iff.
        output = dir.path / (std::string(c.name).substr(0, std::string(c.name).find('.')) + ".iff");
        ASSERT_TRUE(fs::exists(output)) << r.out;
    }

    // Skipped where the reader is not installed, but never in CI. The
    // caller returns right after.
    static void reader_missing(const char* what)
    {
        // FAIL and GTEST_SKIP return from this function only, which is why a caller with more
        // statements after the call needs its own return.
        if (running_in_ci())
            FAIL() << what << " is not installed, and CI must run this test";
        GTEST_SKIP() << what << " is not installed";
    }
};

TEST_P(readers, libsndfile_decodes_every_sample)
{
#if COVOX2SVX_HAVE_SNDFILE
    const reader_case& c = GetParam();
    SF_INFO info{};
    SNDFILE* f = sf_open(output.string().c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.format, SF_FORMAT_SVX | SF_FORMAT_PCM_S8);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.samplerate, c.rate);
    EXPECT_EQ(info.frames, static_cast<sf_count_t>(c.samples));

    // 8-bit samples come out of sf_read_short scaled by 256.
    std::vector<short> decoded(c.samples + 16);
    // The buffer has room for 16 samples more than expected, so a reader that finds extra data
    // returns a larger count instead of being cut off at the right one.
    const sf_count_t got =
        sf_read_short(f, decoded.data(), static_cast<sf_count_t>(decoded.size()));
    // Closed before the assertions below, which return from the test when they fail.
    sf_close(f);
    ASSERT_EQ(got, static_cast<sf_count_t>(c.samples));
    for (std::size_t i = 0; i < c.samples; ++i) {
        // Flipping the top bit turns unsigned into signed: the pattern's first byte, 0x07, becomes
        // 0x87, that is -121, and is read back as -30976.
        const auto expected = static_cast<std::int8_t>(samples[i] ^ 0x80);
        ASSERT_EQ(decoded[i], expected * 256) << "sample " << i;
    }
#else
    reader_missing("libsndfile (Debian: libsndfile1-dev, at build time)");
#endif
}

TEST_P(readers, sox_reports_rate_and_count_and_gives_back_the_body)
{
    const reader_case& c = GetParam();
    const auto soxi = find_program("soxi");
    const auto sox = find_program("sox");
    if (!soxi || !sox) {
        reader_missing("SoX (Debian: sox)");
        return;
    }
    const std::string out = output.filename().string();
    // soxi is sox under another name, so argv[0] must be its own.
    run_options as_soxi, as_sox;
    as_soxi.argv0 = *soxi;
    as_sox.argv0 = *sox;
    const run_result rate = run_program(*soxi, {"-r", out}, dir.path, as_soxi);
    ASSERT_EQ(rate.status, 0) << rate.err;
    EXPECT_EQ(rate.out, std::to_string(c.rate) + "\n");
    const run_result count = run_program(*soxi, {"-s", out}, dir.path, as_soxi);
    ASSERT_EQ(count.status, 0) << count.err;
    EXPECT_EQ(count.out, std::to_string(c.samples) + "\n");

    const run_result body =
        run_program(*sox, {out, "-t", "raw", "-e", "signed", "-b", "8", "-"}, dir.path, as_sox);
    ASSERT_EQ(body.status, 0) << body.err;
    // The file is compared from byte 48 to its very end, so a byte written after the last sample
    // would count as a difference, also where the number of samples is odd.
    const bytes written = read_file(output).value();
    EXPECT_TRUE(body.out == std::string(written.begin() + 48, written.end()))
        << "SoX gave back " << body.out.size() << " bytes, the body has " << written.size() - 48;
}

// GoogleTest accepts only letters, digits and underscores in these names and needs each to be
// unique: HUGE.vmf becomes HUGE_vmf_1052673, and HUGE becomes HUGE_1572865.
std::string case_name(const ::testing::TestParamInfo<reader_case>& info)
{
    std::string name = info.param.name;
    for (char& ch : name)
        if (ch == '.')
            ch = '_';
    return name + "_" + std::to_string(info.param.samples);
}

INSTANTIATE_TEST_SUITE_P(conversions, readers, ::testing::ValuesIn(reader_cases), case_name);

}  // namespace
