// The DOSBox session that runs the DOS program, and the Linux build's
// conversion that its files are compared with.
#include "dosbox.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

// A missing file and an empty one look alike here, so run_in_dosbox checks the status text, which
// HARNESS.COM never leaves empty on a finished run.
std::string slurp(const fs::path& p)
{
    const auto b = read_file(p);
    return b ? std::string(b->begin(), b->end()) : std::string();
}

// All commands in one DOSBox session: starting DOSBox is most of the time.
std::vector<dos_result> run_in_dosbox(const fs::path& dir, const dos_session& session)
{
    // copy_file throws if the target exists, so `dir` must not already hold either program; both
    // are removed again at the end.
    fs::copy_file(COVOX2SV_COM, dir / "COVOX2SV.COM");
    fs::copy_file(HARNESS_COM, dir / "HARNESS.COM");
    std::string batch = "@ECHO OFF\r\n";
    for (std::size_t i = 0; i < session.commands.size(); ++i) {
        const dos_command& c = session.commands[i];
        const std::string n = std::to_string(i);
        for (const std::string& line : c.before)
            batch += line + "\r\n";
        if (!c.where.empty())
            batch += c.where + "\r\n";
        // The paths are absolute because `where` may have changed the drive. The hook goes before
        // the program, since HARNESS stops reading options at the first argument without a slash.
        // Command 0 with hook /C:68:2:2 and args "NEW.V8 8000" becomes C:\HARNESS.COM C:\E0.TXT
        // C:\S0.TXT /C:68:2:2 C:\COVOX2SV.COM NEW.V8 8000 > C:\O0.TXT.
        batch += "C:\\HARNESS.COM C:\\E" + n + ".TXT C:\\S" + n + ".TXT " +
                 (c.hook.empty() ? "" : c.hook + " ") + program_name + " " + c.args + " > C:\\O" + n +
                 ".TXT\r\n";
        if (!c.where.empty())
            batch += "C:\r\n";
        for (const std::string& line : c.after)
            batch += line + "\r\n";
    }
    for (const std::string& line : session.after)
        batch += line + "\r\n";
    batch += "EXIT\r\n";
    write_file(dir / "RUN.BAT", bytes(batch.begin(), batch.end()));
    const std::string conf =
        "[sdl]\nnosound=true\n[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n"
        "[dosbox]\nmemsize=16\n[cpu]\ncycles=max\n";
    // A directory of its own keeps dosbox.conf off the mounted C:, where all_files would list it.
    temp_dir home;
    write_file(home.path / "dosbox.conf", bytes(conf.begin(), conf.end()));
    std::vector<std::string> args = {"-conf", (home.path / "dosbox.conf").string(), "-c",
                                     "mount c " + dir.string()};
    if (session.floppy)
        args.insert(args.end(), {"-c", "imgmount a " + session.floppy->string() + " -t floppy"});
    args.insert(args.end(), {"-c", "c:", "-c", "RUN.BAT", "-exit"});
    // These change the test process's own environment and stay set after the return; the next
    // session overwrites HOME.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("HOME", home.path.c_str(), 1);
    run_options options;
    options.argv0 = "dosbox";
    const run_result r = run_program(DOSBOX, args, dir, options);
    EXPECT_EQ(r.status, 0) << "DOSBox: " << r.err;

    std::vector<dos_result> results;
    for (std::size_t i = 0; i < session.commands.size(); ++i) {
        const std::string n = std::to_string(i);
        dos_result d;
        d.out = slurp(dir / ("O" + n + ".TXT"));
        d.err = slurp(dir / ("E" + n + ".TXT"));
        const std::string status = slurp(dir / ("S" + n + ".TXT"));
        EXPECT_FALSE(status.empty()) << "no status for: " << session.commands[i].args << "\n" << d.err;
        // "1 3" gives status 1 and answer 3. A lone "0" sets just the status and leaves answer at
        // -1, and an empty text leaves both at -1.
        std::sscanf(status.c_str(), "%d %d", &d.status, &d.answer);
        results.push_back(d);
        // Tests compare all_files with exact sets, so the session's own files must go.
        fs::remove(dir / ("O" + n + ".TXT"));
        fs::remove(dir / ("E" + n + ".TXT"));
        fs::remove(dir / ("S" + n + ".TXT"));
    }
    fs::remove(dir / "COVOX2SV.COM");
    fs::remove(dir / "HARNESS.COM");
    fs::remove(dir / "RUN.BAT");
    return results;
}

// What the Linux build writes for these input bytes, under a name with the
// same header length, and this rate.
bytes linux_output(const bytes& input, const std::string& name, const std::string& rate)
{
    temp_dir d;
    write_file(d.path / name, input);
    const run_result r = run_program(NATIVE_TOOL, {name, rate}, d.path);
    EXPECT_EQ(r.status, 0) << r.err;
    // The name is cut at its first dot: "a.V8" gives a.iff, and so does "a.iff", where the input
    // itself is replaced.
    const fs::path out = d.path / (name.substr(0, name.find('.')) + ".iff");
    return read_file(out).value_or(bytes{});
}

// Every file below `dir`, as paths relative to it.
std::set<std::string> all_files(const fs::path& dir)
{
    std::set<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file())
            files.insert(fs::relative(e.path(), dir).generic_string());
    }
    return files;
}

// Order is kept, so result i belongs to cases[i]; the message stays behind for the caller to
// compare.
dos_session session_of(const std::vector<failing_case>& cases)
{
    dos_session session;
    for (const failing_case& c : cases)
        session.commands.push_back({c.args, c.hook, ""});
    return session;
}

// The checks don't stop the test, so one bad run reports every mismatch. `message` comes without
// the program's name and line ending, which error_line adds.
void expect_failure(const dos_result& r, const std::string& message)
{
    EXPECT_EQ(r.status, 1) << message;
    EXPECT_EQ(r.out, "") << message;
    EXPECT_EQ(r.err, error_line(message));
}
