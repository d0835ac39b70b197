// DOS: the files beside the output while it is made (output.cpp): the
// temporary that the conversion is written to, which DOS names, the name
// aside that the file it replaces takes while the conversion takes its
// name, and where each of them is after a rename that failed, or the old
// file after a removal that failed, in the DOS host's words.
#include "dos_host.hpp"
#include "temporary_name.hpp"

#include "lines.hpp"

#include <cerrno>
#include <cstring>
#include <cstdarg>

namespace host::dos_host {

// The name aside: the temporary's own, which DOS made unique, with an
// extension that DOS's temporaries never have (temporary_name.hpp).
std::string aside_name(const std::string& temporary)
{
    // The extension is a literal's, whose characters end in a NUL.
    static_assert(aside_extension.data()[aside_extension.size()] == '\0');
    return temporary + aside_extension.data();
}

// In the directory of the output's full name. The name as typed will not
// do: with no directory in it DOSBox makes the temporary in the drive's
// root, and a name DOS cannot make full cannot be renamed to either. Near
// DOS's limit on a full name, where the output's name fits but the longest
// name the run gives a file beside it does not (the temporary's; for a file
// that was there, the old one's name aside, which has an extension more:
// temporary_name.hpp), or where not even the output's does, the run stops
// here, before anything is written, and says why. DOS's own call, of the
// same name, makes the temporary and names it.
int create_temporary(output_file& out, const std::string& name)
{
    dos::full_name_buffer full;
    if (const int e = dos::true_name(name.c_str(), full); e != 0) {
        if (e == ENOENT || e == ENAMETOOLONG)
            say_left(out, left_state::refused, "its full name would be longer than DOS allows");
        return e;
    }
    const std::string directory = directory_part(full);
    std::string longest = directory + std::string(temporary_name_length, 'T');
    if (out.road != output_road::created)
        longest = aside_name(longest);
    dos::full_name_buffer probe;
    if (dos::true_name(longest.c_str(), probe) != 0) {
        say_left(out, left_state::refused, "its directory's name is too long for a temporary file beside it");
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
        say_left(out, left_state::refused, "%s",
                 e == EMFILE ? "its directory has no room for another file" : std::strerror(e));
        return e;
    }
    return attach_stream(out, handle, path, true);
}

seen look(const std::string& name)
{
    std::uint16_t attributes = 0;
    const int e = dos::attributes(name.c_str(), attributes);
    return e == 0 ? seen::present : e == ENOENT ? seen::absent : seen::unknown;
}

void say_left(output_file& out, left_state state, const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    out.left.state = state;
    out.left.words = vformat_line(format, args);
    va_end(args);
}

void left_apart(output_file& out, const std::string& aside)
{
    say_left(out, left_state::in_host_words, "; the file it replaces is left as %s, and the conversion as %s",
             aside.c_str(), out.written.c_str());
}

// A removal that reported an error may have done part of its work, or all
// of it: the old file is named unless DOS shows it gone.
void old_not_removed(output_file& out, const std::string& aside, int error)
{
    out.step = output_step::own;
    out.step_words =
        look(aside) != seen::absent
            ? format_line("the file it replaced could not be removed, and may be left as %s: %s", aside.c_str(),
                          std::strerror(error))
            : format_line("the file it replaced could not be removed cleanly: %s", std::strerror(error));
}

void left_unsure(output_file& out, const std::string& aside)
{
    if (aside.empty())
        say_left(out, left_state::in_host_words,
                 "; whether the conversion took its name cannot be told: it is under it or left as %s",
                 out.written.c_str());
    else
        say_left(out, left_state::in_host_words,
                 "; which file has the name cannot be told: the conversion is under it or left as %s, and the "
                 "file it replaces under it or left as %s",
                 out.written.c_str(), aside.c_str());
}

}  // namespace host::dos_host
