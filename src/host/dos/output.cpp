// DOS: the files of a run. DOS names ignore letter case and have several
// spellings (C:BELL.IFF, bell.iff, .\BELL.IFF), so a file is known by the
// full name DOS gives it. Every output that is a file is written as a
// temporary file beside it, which DOS names, and takes the output's name
// once complete and closed; so a run that DOS itself ends (an Abort after a
// critical error, a reset) leaves no truncated file under that name. A DOS
// rename cannot replace a file: an existing one, the input included, is
// renamed aside first and removed once the conversion has its name. At
// every moment a whole copy of the old file or of the conversion is on the
// disk, under a name the user can see. A device
// (NUL, CON, PRN) is written where it is, and never removed; no regular
// input leads to one, as DOS ignores the extension of a device's name.
//
// Ctrl-C and Ctrl-Break reach the program as INT 23h inside a DOS call. From
// the output's opening until the run is over, the handler only counts them;
// the writer looks between writes.
#include "host/host.hpp"

#include "dos.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace host {

namespace {

enum break_action : std::uint8_t { end_run = 0, count = 1 };

bool complete = false;
std::uint16_t breaks_at_completion = 0;
// The error of the output's close, where it failed.
int failed_close = 0;

// The file beside the temporary that the old file is renamed to while the
// conversion takes its name: the temporary's own name, which DOS made
// unique, with an extension that DOS's temporaries never have.
std::string aside_name(const std::string& temporary)
{
    return temporary + ".OLD";
}

// The full name, or the name as typed where DOS gives none.
std::string full_name(const std::string& name)
{
    dos::full_name_buffer full;
    if (dos::true_name(name.c_str(), full) == 0)
        return full;
    return name;
}

bool same_file(const std::string& a, const std::string& b)
{
    const std::string x = full_name(a), y = full_name(b);
    if (x.size() != y.size())
        return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
        if (up(x[i]) != up(y[i]))
            return false;
    }
    return true;
}

// `made`: the run created `written`, and removes it if it cannot go on.
int attach(output_file& out, int handle, const std::string& written, bool made)
{
    out.stream = fdopen(handle, "wb");
    if (out.stream == nullptr) {
        const int e = errno;
        dos::close(handle);
        if (made)
            dos::remove(written.c_str());
        return e;
    }
    out.written = written;
    out.identity = identify(out.stream);
    return 0;
}

int open_device(output_file& out, const std::string& name)
{
    int handle = -1;
    if (const int e = dos::open(name.c_str(), dos::access::write, handle); e != 0)
        return e;
    out.road = output_road::direct;
    return attach(out, handle, name, false);
}

// A temporary beside the file, in the directory of its full name. The name
// as typed will not do: with no directory in it DOSBox makes the temporary
// in the drive's root, and a name DOS cannot make full cannot be renamed to
// either. Near DOS's limit on a full name, where the output's name fits but
// the longest name the run gives a file beside it does not (the temporary's
// eight letters; for a file that was there, the old one's name aside, which
// has four more), or where not even the output's does, the run stops here,
// before anything is written, and says why.
int open_temporary(output_file& out, const std::string& name)
{
    dos::full_name_buffer full;
    if (const int e = dos::true_name(name.c_str(), full); e != 0) {
        if (e == ENOENT || e == ENAMETOOLONG)
            out.left = {left_state::refused, {}, 0, "its full name would be longer than DOS allows"};
        return e;
    }
    const std::string directory = directory_part(full);
    const std::string longest =
        directory + (out.road == output_road::created ? std::string("TEMPNAME") : aside_name("TEMPNAME"));
    dos::full_name_buffer probe;
    if (dos::true_name(longest.c_str(), probe) != 0) {
        out.left = {left_state::refused, {}, 0,
                    "its directory's name is too long for a temporary file beside it"};
        return ENAMETOOLONG;
    }
    char path[sizeof(dos::full_name_buffer) + 13];
    std::memcpy(path, directory.c_str(), directory.size() + 1);
    int handle = -1;
    if (const int e = dos::create_temporary(path, handle); e != 0) {
        // A write-protected disk, a drive not ready: DOS's reason is the
        // only word the user gets of it. FreeDOS says "too many open
        // files" where the directory has no free entry (a disk's root
        // directory holds a fixed number of files): the run holds no file
        // but the standard ones, and the input's, just closed, left a free
        // handle. (MS-DOS says "access denied" of it, DOSBox "file not
        // found".)
        out.left = {left_state::refused, {}, e,
                    e == EMFILE ? "its directory has no room for another file" : std::strerror(e)};
        return e;
    }
    return attach(out, handle, path, true);
}

// What DOS shows of a name. A call that failed did nothing, but one whose
// error was answered Ignore may have done its work or not: this is how the
// run finds out. A look that itself fails (a drive gone) says nothing:
// such a file is neither removed on a guess nor left unnamed in the line.
enum class seen : std::uint8_t { present, absent, unknown };

seen look(const std::string& name)
{
    std::uint16_t attributes = 0;
    const int e = dos::attributes(name.c_str(), attributes);
    return e == 0 ? seen::present : e == ENOENT ? seen::absent : seen::unknown;
}

void left_in_words(output_file& out, std::string words)
{
    out.left = {left_state::in_host_words, {}, 0, std::move(words)};
}

// Which file has the name cannot be told: the conversion is under it or
// as written, and the file it replaces (`aside`, where there is one) under
// it or aside.
void left_unsure(output_file& out, const std::string& aside)
{
    if (aside.empty())
        left_in_words(out, "; whether the conversion took its name cannot be told: it is under it or left as " +
                               out.written);
    else
        left_in_words(out, "; which file has the name cannot be told: the conversion is under it or left as " +
                               out.written + ", and the file it replaces under it or left as " + aside);
}

}  // namespace

file_identity identify(std::FILE* stream)
{
    std::uint16_t info = 0;
    if (dos::device_info(fileno(stream), info) != 0 || (info & dos::is_device) != 0)
        return {};
    return {true, info & 0x3Fu, 0};
}

int open_output(output_file& out, const std::string& name, const char* input_name,
                const file_identity&, std::uint64_t)
{
    out = output_file{};
    failed_close = 0;
    if (interrupted())
        return EINTR;
    out.target = name;
    int handle = -1;
    const int missing = dos::open(name.c_str(), dos::access::read, handle);
    if (missing == ENOENT) {
        out.road = output_road::created;
        return open_temporary(out, name);
    }
    if (missing != 0)
        return missing;
    std::uint16_t info = 0;
    const int e = dos::device_info(handle, info);
    dos::close(handle);
    if (e != 0)
        return e;
    if ((info & dos::is_device) != 0)
        return open_device(out, name);
    std::uint16_t attributes = 0;
    if (const int a = dos::attributes(name.c_str(), attributes); a != 0)
        return a;
    if ((attributes & dos::read_only) != 0)
        return EACCES;
    out.road = same_file(name, input_name) ? output_road::in_place : output_road::replaced;
    return open_temporary(out, name);
}

int commit_output(output_file& out)
{
    // What the stream still holds is the last of the writes; then the
    // close, where DOS writes what it buffers of the file.
    out.step = output_step::write;
    if (std::fflush(out.stream) != 0)
        return errno != 0 ? errno : EIO;
    // "Created" means on the disk: a file's data and its entry are
    // committed before it takes its name, and what the renames change is
    // written before the line (below).
    if (out.road != output_road::direct) {
        out.step = output_step::flush;
        if (const int error = dos::commit(fileno(out.stream)); error != 0)
            return error;
    }
    out.step = output_step::close;
    if (const int error = close_output_stream(out); error != 0) {
        failed_close = error;
        return error;
    }
    if (out.road == output_road::direct) {
        dos::check_break();
        if (interrupted())
            return EINTR;
        complete = true;
        return 0;
    }
    // The old file's hidden and system attributes go to the new file, but
    // only once it has its name: a conversion left under its temporary name
    // must be seen. Its archive bit does not: the new content carries the
    // one DOS gives written data, so that a backup takes it.
    std::uint16_t old_attributes = 0;
    if (out.road != output_road::created) {
        out.step = output_step::keep_mode;
        if (const int e = dos::attributes(out.target.c_str(), old_attributes); e != 0)
            return e;
    }
    // A break that came up to here, the look at the old file's attributes
    // included (DOS looks for one during every call), fails the run; one
    // from here on comes too late to undo anything: it ends the run once
    // the line is out, as a signal does on other hosts.
    dos::check_break();
    if (interrupted())
        return EINTR;
    breaks_at_completion = dos_break_count;
    out.step = output_step::rename;
    // A DOS rename cannot replace a file, and a removal writes the
    // directory and the FAT apart, so that one that fails may have freed
    // the file's clusters and left its entry: the old file is renamed
    // aside (a rename in one directory is one write of its entry), the
    // conversion renamed in, and only then the old file removed. At no
    // moment is the only copy of either without a name. A call that
    // reports an error may have done its work all the same: what DOS shows
    // afterwards decides.
    const std::string aside = aside_name(out.written);
    // An error after which the conversion stands all the same.
    int late_error = 0;
    if (out.road != output_road::created) {
        if (const int e = dos::rename(out.target.c_str(), aside.c_str()); e != 0) {
            // Where DOS cannot say, the old file may be aside: the run goes
            // on as if it were, and the steps below name it where it may be.
            if (look(out.target) == seen::present || look(aside) == seen::absent)
                return e;  // the old file is as it was, under its name
            late_error = e;
        }
    }
    if (const int e = dos::rename(out.written.c_str(), out.target.c_str()); e != 0) {
        const seen conversion = look(out.written);
        if (conversion == seen::present) {
            // Not made: the old file back under its name, or both left where
            // the line can name them.
            if (out.road != output_road::created && dos::rename(aside.c_str(), out.target.c_str()) != 0) {
                const seen old = look(aside);
                if (old == seen::present)
                    left_in_words(out, "; the file it replaces is left as " + aside + ", and the conversion as " +
                                           out.written);
                else if (old == seen::unknown || look(out.target) != seen::present)
                    left_unsure(out, aside);
            }
            return e;
        }
        if (conversion == seen::unknown || look(out.target) != seen::present) {
            // DOS cannot say whether the conversion took the name (the
            // drive went during the rename, or after it): nothing is removed
            // on a guess, and the line names where each file may be.
            left_unsure(out, out.road != output_road::created ? aside : std::string());
            return e;
        }
        late_error = e;
    }
    complete = true;
    // The renames reach the disk before the old file's clusters are freed:
    // a write-behind cache may write the FAT first, and a crash then would
    // leave the name on freed clusters.
    dos::flush_buffers();
    const int removal = out.road != output_road::created ? dos::remove(aside.c_str()) : 0;
    const std::uint16_t kept = old_attributes & dos::hidden_system;
    if (kept != 0 && late_error == 0) {
        std::uint16_t attributes = 0;
        int e = dos::attributes(out.target.c_str(), attributes);
        if (e == 0)
            e = dos::set_attributes(out.target.c_str(), (attributes & dos::kept_attributes) | kept);
        if (e != 0) {
            out.step = output_step::keep_mode;
            late_error = e;
        }
    }
    dos::flush_buffers();
    // The conversion stands. A removal that reported an error may have
    // done part of its work, or all of it: the run fails, so that a batch
    // file sees, and the old file is named unless DOS shows it gone.
    if (removal != 0) {
        out.step = output_step::own;
        out.step_words = look(aside) != seen::absent
                             ? "the file it replaced could not be removed, and may be left as " + aside + ": "
                             : std::string("the file it replaced could not be removed cleanly: ");
        out.step_words += std::strerror(removal);
        late_error = removal;
    }
    if (late_error != 0)
        out.left.state = left_state::conversion_stands;
    return late_error;
}

void discard_output(output_file& out)
{
    if (out.stream != nullptr) {
        std::fclose(out.stream);
        out.stream = nullptr;
    }
    // The old file, renamed aside, could be neither put back nor removed
    // when the conversion failed to take its name, or DOS cannot say which
    // has the name: both are left.
    if (out.left.state == left_state::in_host_words)
        return;
    // A file whose close failed is not removed: the kernel's view of its
    // clusters may not be the disk's, and a removal then frees clusters of
    // another file (the input's, in place). It is named instead, with why.
    int removal = 0;
    if (out.identity.regular)
        removal = failed_close != 0 ? failed_close : dos::remove(out.written.c_str());
    left_after_removal(out, removal);
}

bool interrupted()
{
    return !complete && dos_break_count != 0;
}

void arm_interrupt(const char*, const char*)
{
    complete = false;
    dos_break_count = 0;
    dos_break_action = count;
}

void disarm_interrupt()
{
    dos_break_action = end_run;
    // One that came once the conversion stood ends the run now, as the
    // signal would on other hosts, after the line that says so.
    if (complete && dos_break_count != breaks_at_completion)
        dos::terminate(1);
}

}  // namespace host
