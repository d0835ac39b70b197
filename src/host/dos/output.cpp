// DOS: the output of a run. DOS names ignore letter case and have several
// spellings (C:BELL.IFF, bell.iff, .\BELL.IFF), so a file is known by the
// full name DOS gives it. Every output that is a file is written as a
// temporary file beside it, which DOS names, and takes the output's name
// once complete, committed and closed; so a run that DOS itself ends (an
// Abort after a critical error, a reset) leaves no truncated file under
// that name. A DOS rename cannot replace a file: an existing one, the input
// included, is renamed aside first and removed once the conversion has its
// name. At every moment a whole copy of the old file or of the conversion
// is on the disk under a name: its own, the temporary's or the one aside,
// which a failure's line gives. A device (NUL, CON, PRN) is written where
// it is, and never removed; no regular input leads to one, as DOS ignores
// the extension of a device's name.
//
// The roads (output_road, host.hpp), and the steps of each in order:
//
//   every road  open_output (here): a break counted since the guard was
//               armed fails the run; the name opened to see what it is
//   created     open_output (here): no file has the name
//               create_temporary (temporary.cpp): the full name, room
//               for a name beside it, and DOS's temporary in its directory
//               attach_stream (here): the temporary's stream
//               write_output (write.cpp): the header and the body, with a
//               look for a break before each call and after the last
//               commit_output (here): flushed, committed, closed; a look
//               for a break; the temporary renamed to the name; DOS's
//               buffers written
//   replaced    open_output (here): a file, not read-only, whose full name
//               is not the input's (same_name)
//               create_temporary (temporary.cpp): as created, with room
//               for the name aside (aside_name) as well
//               attach_stream (here), write_output (write.cpp): as created
//               commit_output (here): flushed, committed, closed; the old
//               file's attributes read; a look for a break; the old file
//               renamed aside, the temporary to the name: the conversion
//               stands; DOS's buffers written; the old file removed (where
//               that fails, the name aside looked at: old_not_removed,
//               temporary.cpp); its hidden and system attributes, where it
//               had them, set on the conversion; the buffers written
//   in_place    as replaced, where the full name is the input's
//   direct      open_output (here): a device
//               open_device (here): the device opened for writing
//               attach_stream (here), write_output (write.cpp): as created
//               commit_output (here): flushed, closed; a look for a break
//   on failure  discard_output (here): closed; the temporary removed,
//               unless its close failed, or a rename that failed left
//               files where the line is to name them (commit_output: the
//               old file renamed back, or look, left_apart and
//               left_unsure: temporary.cpp); a device is never removed
#include "dos_host.hpp"

#include <cerrno>
#include <string>

namespace host {

namespace dos_host {

int attach_stream(output_file& out, int handle, const std::string& written, bool made)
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

}  // namespace dos_host

using dos_host::aside_name;
using dos_host::left_apart;
using dos_host::old_not_removed;
using dos_host::left_unsure;
using dos_host::look;
using dos_host::seen;

namespace {

// The error of the output's close, where it failed.
int failed_close = 0;

// The full name, or the name as typed where DOS gives none.
std::string full_name(const std::string& name)
{
    dos::full_name_buffer full;
    if (dos::true_name(name.c_str(), full) == 0)
        return full;
    return name;
}

// Whether two names are one name to DOS: their full names, with letters
// in either case.
bool same_name(const std::string& a, const std::string& b)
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

int open_device(output_file& out, const std::string& name)
{
    int handle = -1;
    if (const int e = dos::open(name.c_str(), dos::access::write, handle); e != 0)
        return e;
    out.road = output_road::direct;
    return dos_host::attach_stream(out, handle, name, false);
}

}  // namespace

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
        return dos_host::create_temporary(out, name);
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
    out.road = same_name(name, input_name) ? output_road::in_place : output_road::replaced;
    return dos_host::create_temporary(out, name);
}

int commit_output(output_file& out)
{
    // What the stream still holds is the last of the writes; then what
    // DOS buffers of a file is committed, and the output closed.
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
        dos_host::complete = true;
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
    // A break that came up to here fails the run: one that DOS saw during
    // a call (with BREAK ON it looks for one during every call, the look at
    // the old file's attributes included), or that it sees now. One from
    // here on comes too late to undo anything: it ends the run once the
    // line is out, as a signal does on other hosts.
    dos::check_break();
    if (interrupted())
        return EINTR;
    dos_host::breaks_at_completion = dos_break_count;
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
                    left_apart(out, aside);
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
    dos_host::complete = true;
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
    // The conversion stands. A removal that reported an error fails the
    // run all the same, so that a batch file sees.
    if (removal != 0) {
        old_not_removed(out, aside, removal);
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
    // The conversion failed to take its name and the old file, renamed
    // aside, could not be put back, or DOS cannot say which file has the
    // name: each is left where the line names it.
    if (out.left.state == left_state::in_host_words)
        return;
    // A file whose close failed is not removed: DOS's view of its clusters
    // may not be the disk's, and a removal then may free clusters of
    // another file (the input's, in place). It is named instead, with why.
    int removal = 0;
    if (out.identity.regular)
        removal = failed_close != 0 ? failed_close : dos::remove(out.written.c_str());
    left_after_removal(out, removal);
}

}  // namespace host
