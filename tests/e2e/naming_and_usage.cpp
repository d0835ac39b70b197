// How the tool is called and how it names what it writes: the usage line,
// the program's name, the rate argument, and output names beside inputs in
// any script and by each host's path rules.
#include "e2e.hpp"

#include <string>
#include <utility>
#include <vector>

namespace {

TEST_F(e2e, usage_line_for_fewer_than_two_arguments_touches_nothing)
{
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, sample_pattern(10)));
    const auto before = entries(dir.path);
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"BELL.V8"}}) {
        const run_result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, usage_line);
    }
    EXPECT_EQ(entries(dir.path), before);
}

TEST_F(e2e, program_name_is_as_given_or_fixed_when_missing)
{
    run_options named;
    named.argv0 = "/opt/bin/c2s";
    EXPECT_EQ(run({}, named).err, "/opt/bin/c2s: covox_file samples_per_second" + line_end);

    run_options empty_name;
    empty_name.argv0 = "";
    EXPECT_EQ(run({"NOPE.V8", "8000"}, empty_name).err,
              "covox2svx: unable to input open file NOPE.V8" + line_end);

    if (!posix_host || tool_emulated())
        return;  // Windows, and qemu-user, always give a program a command line
    run_options no_argv;
    no_argv.argv0.reset();
    const run_result r = run({}, no_argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, usage_line);
}

TEST_F(e2e, missing_input_is_reported_before_a_bad_rate)
{
    const run_result r = run({"NOPE.V8", "not-a-rate"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "covox2svx: unable to input open file NOPE.V8" + line_end);
    EXPECT_TRUE(entries(dir.path).empty());
}

TEST_F(e2e, rate_without_digits_gives_the_usage_line_and_no_output)
{
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, sample_pattern(10)));
    for (const char* rate : {"", "abc", "-", " ", "+x1"}) {
        const run_result r = run({"BELL.V8", rate});
        EXPECT_EQ(r.status, 1) << '"' << rate << '"';
        EXPECT_EQ(r.err, usage_line);
        EXPECT_FALSE(fs::exists(dir.path / "BELL.iff"));
    }
}

struct conversion_case {
    const char* input;      // relative to the test directory
    std::size_t header_length;
    std::size_t samples;
    const char* rate;
    const char* output;     // as printed, and where it must lie
    std::uint16_t rate_field;
};

TEST_F(e2e, converts_and_names_the_output_beside_the_input)
{
    const conversion_case cases[] = {
        {"BELL.VMF", 128, 300, "8000", "BELL.iff", 8000},
        {"bell.v8", 16, 1, "11025", "bell.iff", 11025},
        {"A.B.V8", 16, 301, "22050", "A.iff", 22050},
        {"BELL", 0, 70000, "70000", "BELL.iff", 4464},
        {"EMPTY.VMF", 128, 0, "44100", "EMPTY.iff", 44100},
        {"odd.raw", 0, 255, " +8000Hz", "odd.iff", 8000},
        {"neg.V8", 16, 3, "-1", "neg.iff", 0xFFFF},
        {"zero.V8", 16, 3, "0", "zero.iff", 0},
        {"wide.V8", 16, 3, "123456789012345678901", "wide.iff", 27701},
        {"snd.x/sub.V8/bell.vmf", 128, 50, "8000", "snd.x/sub.V8/bell.iff", 8000},
        {"a_sound_name_well_over_nineteen_characters.V8", 16, 20, "8000",
         "a_sound_name_well_over_nineteen_characters.iff", 8000},
        // Large enough to span several huge pages, read pieces and write
        // rounds, and not a whole number of any of them.
        {"LONG.V8", 16, (9u << 20) + 4097, "8000", "LONG.iff", 8000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const fs::path in = dir.path / c.input;
        fs::create_directories(in.parent_path());
        const bytes samples = sample_pattern(c.samples);
        write_file(in, covox_file_bytes(c.header_length, samples));

        const run_result r = run({c.input, c.rate});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string(c.output) + " created" + line_end);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(dir.path / c.output), expected_svx(samples, c.rate_field));
    }
}

TEST_F(e2e, backslash_and_drive_follow_the_host_path_rules)
{
    for (const auto& c : host_path_cases) {
        SCOPED_TRACE(c.argument);
        const fs::path in = dir.path / c.input_file;
        fs::create_directories(in.parent_path());
        const bytes samples = sample_pattern(64);
        write_file(in, covox_file_bytes(covox_header_length_of(c.argument), samples));
        const run_result r = run({c.argument, "8000"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(c.printed) + " created" + line_end);
        EXPECT_EQ(read_file(dir.path / c.output_file), expected_svx(samples, 8000));
    }
}

TEST_F(e2e, output_of_a_path_through_the_parent_lies_beside_its_input)
{
    fs::create_directories(dir.path / "work");
    fs::create_directories(dir.path / "sounds");
    const bytes samples = sample_pattern(40);
    write_file(dir.path / "sounds" / "bell.vmf", covox_file_bytes(128, samples));

    const run_result r = run_program(tool, {"../sounds/bell.vmf", "8000"}, dir.path / "work");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "../sounds/bell.iff created" + line_end);
    EXPECT_EQ(read_file(dir.path / "sounds" / "bell.iff"), expected_svx(samples, 8000));
    EXPECT_TRUE(entries(dir.path / "work").empty());
}

// Names are taken as typed, in any script, and every line shows them as
// they are: UTF-8 where a line goes to a file (here, on every host).
TEST_F(e2e, names_in_any_script_are_opened_named_and_printed_exactly)
{
    // Over 260 characters in all, the old limit of a Windows path.
    const std::string deep = std::string("Klänge-") + std::string(90, 'k') + "/Звуки-" +
                             std::string(90, 'z') + "/音-" + std::string(90, 'o');
    const std::pair<std::string, std::string> cases[] = {
        {"Glocke-ü.VMF", "Glocke-ü.iff"},
        {"Колокол.V8", "Колокол.iff"},
        {"鐘の音.V8", "鐘の音.iff"},
        {"Ça sonne, señor.raw", "Ça sonne, señor.iff"},
        {deep + "/Glöckchen.V8", deep + "/Glöckchen.iff"},
    };
    ASSERT_GT(deep.size(), 260u);
    for (const auto& [input, output] : cases) {
        SCOPED_TRACE(input);
        const fs::path in = dir.path / path_of(input);
        fs::create_directories(in.parent_path());
        const bytes samples = sample_pattern(99);
        write_file(in, covox_file_bytes(covox_header_length_of(input), samples));
        const auto before = entries(in.parent_path());

        const run_result r = run({input, "8000"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, output + " created" + line_end);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(dir.path / path_of(output)), expected_svx(samples, 8000));
        auto expected = before;
        expected.insert(utf8_name(path_of(output).filename()));
        EXPECT_EQ(entries(in.parent_path()), expected);
    }
    const run_result missing = run({"Пусто-鐘.V8", "8000"});
    expect_failure_line(missing, "covox2svx: unable to input open file Пусто-鐘.V8" + line_end);
    const run_result failed = run({deep + "/Нет.V8", "8000"});
    expect_failure_line(failed, "covox2svx: unable to input open file " + deep + "/Нет.V8" + line_end);
}

#if !defined(_WIN32)

TEST_F(e2e, a_name_with_a_line_end_is_shown_on_one_line)
{
    // Every line of a run is one line, and no name speaks to the terminal,
    // whatever it holds: a control character is shown as a C escape, C0 and
    // DEL, and C1 (U+0080 to U+009F, CSI among them) as UTF-8 encodes it
    // or as a byte that is no part of a UTF-8 character. Other characters,
    // and other bytes (Latin-1's letters), are shown as they are.
    struct shown {
        const char* name;
        const char* as;
    };
    const shown names[] = {
        {"A\nB\x01", "A\\nB\\x01"},
        {"\x7f\x1b[2J", "\\x7f\\x1b[2J"},
        {"\xc2\x9b" "31m", "\\xc2\\x9b" "31m"},
        {"\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
        {"\x9b" "31m\x85", "\\x9b" "31m\\x85"},
        {"\xc2\xa0\xc3\xa9\xe9\xe2\x82\xac\xf0\x9f\x94\x94", "\xc2\xa0\xc3\xa9\xe9\xe2\x82\xac\xf0\x9f\x94\x94"},
        {"\xe2\x82", "\xe2\\x82"},
    };
    const bytes samples = sample_pattern(100);
    for (const auto& c : names) {
        SCOPED_TRACE(c.as);
        write_file(dir.path / c.name, samples);
        const run_result r = run({c.name, "8000"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(c.as) + ".iff created\n");
        EXPECT_EQ(read_file(dir.path / (std::string(c.name) + ".iff")), expected_svx(samples, 8000));
    }
    expect_failure_line(run({"no\tsuch\r", "8000"}), "covox2svx: unable to input open file no\\tsuch\\r\n");
}

#endif

}  // namespace
