// A file that the run replaces: the attributes it keeps, and the temporary
// beside it, near the limit of a full name.
#include "dosbox.hpp"
#include "host/dos/temporary_name.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// What a file that the run replaces keeps. Its hidden and system attributes
// go to the new file once that has the name, never to the temporary, which
// a failed rename leaves under a name DIR must show; its archive bit does
// not: the new content carries the one DOS gives written data, so that a
// backup of changed files (XCOPY /M) takes it. DOSBox sets no attribute
// (function 4301h does nothing there) and gives written data no archive
// bit, so the calls are looked at in HARNESS's log of them; on a floppy
// image, whose directory holds what DOS made of each file.
TEST(dos, a_replaced_file_keeps_hidden_and_system_once_the_conversion_has_its_name)
{
    temp_dir dir;
    const bytes input = covox_file_bytes(16, sample_pattern(100));
    const bytes old_output = {'o', 'l', 'd'};
    write_file(dir.path / "IN.V8", input);
    write_file(dir.path / "OLD", old_output);
    const fs::path image = dir.path / "FLOPPY.IMG";
    struct case_ {
        std::string name;
        std::string old_attributes;  // hex, as make_floppy takes them
        std::string hook;
    };
    const std::vector<case_> cases = {
        {"NEW", "", ""},
        // Hidden and system, the archive bit cleared by a backup.
        {"HIDDEN", "06", ""},
        {"ARCHIVE", "20", ""},
        {"HSA", "26", ""},
        // The rename of the old file aside fails: it stays, with its
        // attributes, and nothing else is set.
        {"MOVED", "06", "/C:56:1:0"},
        // The attributes cannot be set: the fourth call of 43h, after the
        // input's and the old file's reading, and the new file's.
        {"LOST", "06", "/I:43:4:0"},
    };
    std::vector<std::string> args = {image.string(), "360"};
    for (const case_& c : cases) {
        args.push_back(c.name + ".V8=" + (dir.path / "IN.V8").string());
        if (!c.old_attributes.empty())
            args.insert(args.end(), {"-a", c.old_attributes, c.name + ".IFF=" + (dir.path / "OLD").string()});
    }
    const run_result made = run_program(MAKE_FLOPPY, args, dir.path);
    ASSERT_EQ(made.status, 0) << made.err;
    fs::remove(dir.path / "IN.V8");
    fs::remove(dir.path / "OLD");

    dos_session session;
    session.floppy = image;
    for (std::size_t i = 0; i < cases.size(); ++i)
        session.commands.push_back({cases[i].name + ".V8 8000",
                                    cases[i].hook + (cases[i].hook.empty() ? "" : " ") + "/L:C:\\L" +
                                        std::to_string(i) + ".TXT",
                                    "A:"});
    const auto results = run_in_dosbox(dir.path, session);
    ASSERT_EQ(results.size(), cases.size());

    // NAME.EXT -> attributes, from the image's directory.
    const run_result listed = run_program(MAKE_FLOPPY, {"--list", image.string()}, dir.path);
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::map<std::string, unsigned> on_disk;
    std::istringstream listing(listed.out);
    for (std::string name, attributes, size; listing >> name >> attributes >> size;)
        on_disk[name] = static_cast<unsigned>(std::stoul(attributes, nullptr, 16));
    ASSERT_EQ(on_disk.count("NEW.IFF"), 1u) << listed.out;
    const unsigned written = on_disk["NEW.IFF"];  // what DOS gives written data

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const case_& c = cases[i];
        SCOPED_TRACE(c.name);
        // The calls that change a name, in order: "AH CX NAME".
        std::vector<std::string> calls;
        const fs::path log_file = dir.path / std::string("L").append(std::to_string(i)).append(".TXT");
        std::istringstream log(slurp(log_file));
        for (std::string call; std::getline(log, call);)
            calls.push_back(call.substr(0, call.find('\r')));
        fs::remove(log_file);
        const auto old_attributes =
            static_cast<unsigned>(c.old_attributes.empty() ? 0 : std::stoul(c.old_attributes, nullptr, 16));
        const unsigned kept = old_attributes & 0x06;
        // Whatever else happens, no attribute is set on any other name than
        // the output's, nor before the rename.
        const std::string output = c.name + ".iff";
        bool renamed = false;
        for (const std::string& call : calls) {
            if (call.substr(0, 2) == "56")
                renamed = true;
            if (call.substr(0, 2) == "43") {
                EXPECT_TRUE(renamed) << call;
                EXPECT_EQ(call.substr(8), output) << call;
            }
        }
        if (c.name == "MOVED") {
            EXPECT_EQ(results[i].answer, 3);
            expect_failure(results[i], "MOVED.iff: cannot put the finished file in its place: "
                                       "Read-only file system; the file is as it was");
            ASSERT_EQ(on_disk.count("MOVED.IFF"), 1u);
            EXPECT_EQ(on_disk["MOVED.IFF"] & 0x06u, kept);
            continue;
        }
        if (c.name == "LOST") {
            EXPECT_EQ(results[i].answer, 0);
            expect_failure(results[i], "LOST.iff: cannot keep its permissions: Read-only file system; "
                                       "the conversion stands under its name all the same");
        } else {
            EXPECT_EQ(results[i].status, 0);
            EXPECT_EQ(results[i].err, "");
            EXPECT_EQ(results[i].out, line(output + " created"));
        }
        // Set once, on the output after the rename, to what DOS gave the
        // written file and the old one's hidden and system bits; or, where
        // the old file had neither, not at all.
        std::vector<std::string> sets;
        for (const std::string& call : calls)
            if (call.substr(0, 2) == "43")
                sets.push_back(call);
        if (kept == 0) {
            EXPECT_TRUE(sets.empty()) << sets.front();
        } else {
            ASSERT_EQ(sets.size(), 1u);
            EXPECT_EQ(std::stoul(sets[0].substr(3, 4), nullptr, 16), written | kept) << sets[0];
        }
        // And what DOSBox shows: the archive bit the new file was written
        // with, not the old file's.
        ASSERT_EQ(on_disk.count(c.name + ".IFF"), 1u);
        EXPECT_EQ(on_disk[c.name + ".IFF"] & 0x20u, written & 0x20u);
    }
}

// DOS limits how long a full name may be (C:\ and 78 characters under
// DOSBox, as these cases show). The temporary is made in the output's own directory
// or nowhere, and the old file's name aside, the temporary's with an
// extension, beside it (temporary_name.hpp): where the output's name fits
// but the longest of those does not, or where not even the output's does,
// the run fails before writing anything, and says why. From a current
// directory that deep, a name typed without a directory would otherwise
// lead DOSBox to make the temporary in the drive's root.
TEST(dos, near_the_path_limit_the_temporary_is_beside_the_output_or_the_run_says_why)
{
    using host::dos_host::aside_extension;
    using host::dos_host::temporary_name_length;
    temp_dir dir;
    const bytes input = covox_file_bytes(16, sample_pattern(100));
    // The longest full name DOSBox gives the temporary and the name aside:
    // C:\ and 78 characters.
    const std::string root = "C:\\";
    const std::size_t longest_full_name = root.size() + 78;
    // The longest directory, without its last separator, that leaves room
    // for the temporary's name, and for the name aside.
    const std::size_t room_for_temporary = longest_full_name - 1 - temporary_name_length;
    const std::size_t room_for_aside = room_for_temporary - aside_extension.size();
    // C:\ and seven directories of eight letters.
    std::string deep = "AAAAAAAA\\BBBBBBBB\\CCCCCCCC\\DDDDDDDD\\EEEEEEEE\\FFFFFFFF\\GGGGGGGG";
    const std::size_t deep_length = root.size() + deep.size();
    // The directory below those that makes a directory of `length`
    // characters, of `letter`s.
    const auto below = [&](std::size_t length, char letter) {
        return std::string(length - deep_length - 1, letter);
    };
    struct case_ {
        std::string last;     // the directory below those
        std::string message;  // or empty, for a conversion
        bool replacing = false;  // X.IFF is there before the run
    };
    const std::string too_long_for_temporary =
        "unable to open output file X.iff: its directory's name is too long for a temporary file beside it";
    const std::vector<case_> cases = {
        // A directory with room for the temporary, then one a character
        // longer, then one where not even X.IFF's full name fits.
        {below(room_for_temporary, 'H'), ""},
        {below(room_for_temporary + 1, 'H'), too_long_for_temporary},
        {"HHHHHHHH\\II", "unable to open output file X.iff: its full name would be longer than DOS allows"},
        // Where X.IFF is there, its name aside is longer than the
        // temporary's: refused in a directory with room for the temporary
        // and in one a character too long for the name aside, before
        // anything is written, and replaced in one with room for it.
        {below(room_for_temporary, 'R'), too_long_for_temporary, true},
        {below(room_for_aside + 1, 'R'), too_long_for_temporary, true},
        {below(room_for_aside, 'R'), "", true},
    };
    dos_session session;
    std::set<std::string> expected;
    for (const case_& c : cases) {
        std::string path = deep + "\\" + c.last;
        std::string host_path = path;
        std::replace(host_path.begin(), host_path.end(), '\\', '/');
        fs::create_directories(dir.path / host_path);
        write_file(dir.path / host_path / "X.V8", input);
        expected.insert(host_path + "/X.V8");
        if (c.replacing) {
            write_file(dir.path / host_path / "X.IFF", bytes{'o', 'l', 'd'});
            expected.insert(host_path + "/X.IFF");
        }
        if (c.message.empty())
            expected.insert(host_path + "/X.IFF");
        session.commands.push_back({"X.V8 8000", "", "", {"CD \\" + path}, {"CD \\"}});
    }
    const auto results = run_in_dosbox(dir.path, session);
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].last);
        if (cases[i].message.empty()) {
            EXPECT_EQ(results[i].status, 0);
            EXPECT_EQ(results[i].err, "");
            EXPECT_EQ(results[i].out, line("X.iff created"));
        } else {
            expect_failure(results[i], cases[i].message);
        }
        if (cases[i].replacing) {
            std::string host_path = deep + "\\" + cases[i].last;
            std::replace(host_path.begin(), host_path.end(), '\\', '/');
            const bytes old_output = {'o', 'l', 'd'};
            EXPECT_EQ(read_file(dir.path / host_path / "X.IFF") == old_output, !cases[i].message.empty());
        }
    }
    // Nothing written anywhere else, the drive's root included.
    EXPECT_EQ(all_files(dir.path), expected);
}
