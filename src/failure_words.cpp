// What a run that failed once its output was open says: what went wrong,
// then what is left, as the host found it.
#include "failure_words.hpp"

#include "lines.hpp"

#include <cerrno>
#include <cstring>

std::string interruption(const char* prog, const char* name)
{
    return format_line("%s: %s: interrupted", prog, name);
}

std::string failure_text(const char* prog, const char* name, const host::output_file& out,
                         int error)
{
    if (error == EINTR && host::interrupted())
        return interruption(prog, name);
    const char* reason = std::strerror(error);
    switch (out.step) {
    case host::output_step::open:
        break;  // an open that fails leaves nothing to tell of
    case host::output_step::keep_mode:
        return format_line("%s: %s: cannot keep its permissions: %s", prog, name, reason);
    case host::output_step::reserve:
        return format_line("%s: %s: cannot make room for the whole conversion: %s", prog, name, reason);
    case host::output_step::write:
        return format_line("%s: %s: write error: %s", prog, name, reason);
    case host::output_step::close:
        return format_line("%s: %s: close error: %s", prog, name, reason);
    case host::output_step::flush:
        return format_line("%s: %s: cannot flush it to the disk: %s", prog, name, reason);
    case host::output_step::rename:
        return format_line("%s: %s: cannot put the finished file in its place: %s", prog, name,
                           reason);
    case host::output_step::remove_old:
        // Where the old file may still be there, under the name it was
        // renamed to, the line names it.
        if (!out.left.name.empty())
            return format_line("%s: %s: the file it replaced could not be removed, and may be left as "
                               "%s: %s",
                               prog, name, out.left.name.c_str(), reason);
        return format_line("%s: %s: the file it replaced could not be removed cleanly: %s", prog, name,
                           reason);
    case host::output_step::remove_temporary:
        return format_line("%s: %s: its temporary could not be removed: %s", prog, name, reason);
    case host::output_step::superseded:
        return format_line("%s: %s: another program moved, removed or replaced the file while the "
                           "conversion was written to it, and the name no longer leads to it",
                           prog, name);
    }
    return format_line("%s: %s: %s", prog, name, reason);
}

std::string what_is_left(const host::output_file& out)
{
    const host::left_on_disk& left = out.left;
    const char* const name = left.name.empty() ? out.written.c_str() : left.name.c_str();
    // A rename that failed had the whole conversion to put in place; a
    // close or a flush, all of it written, but perhaps not all on the disk.
    const char* const what = out.step == host::output_step::rename ? "finished"
                             : out.step == host::output_step::close || out.step == host::output_step::flush
                                 ? "written"
                                 : "incomplete";
    switch (left.state) {
    case host::left_state::as_it_was:
        return "; the file is as it was";
    case host::left_state::temporary_stays:
        return format_line("; the file is as it was, but its temporary %s could not be removed: %s", name,
                           std::strerror(left.error));
    case host::left_state::made_and_stays:
        return format_line("; nothing was written, but %s, which it made, stays", name);
    case host::left_state::incomplete:
        return special_output_left;
    case host::left_state::removed:
        return format_line("; the %s output was removed", what);
    case host::left_state::removed_name_taken:
        return "; the finished output was removed, and the file now under that name is another's";
    case host::left_state::stays:
        return format_line("; the %s output %s could not be removed: %s", what, name,
                           std::strerror(left.error));
    case host::left_state::apart:
        return format_line("; the file it replaces is left as %s, and the conversion as %s", name,
                           out.written.c_str());
    case host::left_state::unsure:
        if (left.name.empty())
            return format_line("; whether the conversion took its name cannot be told: it is under it or left "
                               "as %s",
                               out.written.c_str());
        return format_line("; which file has the name cannot be told: the conversion is under it or left as %s, "
                           "and the file it replaces under it or left as %s",
                           out.written.c_str(), name);
    case host::left_state::conversion_stands:
        // The temporary's name left beside it (the old file aside, on DOS,
        // is told by its step's own words).
        if (!left.name.empty() && out.step != host::output_step::remove_old)
            return format_line("; the conversion stands under its name all the same, and as %s too", name);
        return "; the conversion stands under its name all the same";
    case host::left_state::told:
    case host::left_state::refused_for:
    case host::left_state::name_too_long:
    case host::left_state::directory_too_long:
    case host::left_state::directory_full:
    case host::left_state::in_use:
    case host::left_state::made_empty_stays:
        break;
    }
    return "";
}

const char* refusal(const host::left_on_disk& left)
{
    switch (left.state) {
    case host::left_state::refused_for:
        return std::strerror(left.error);
    case host::left_state::name_too_long:
        return "its full name would be longer than DOS allows";
    case host::left_state::directory_too_long:
        return "its directory's name is too long for a temporary file beside it";
    case host::left_state::directory_full:
        return "its directory has no room for another file";
    case host::left_state::in_use:
        return "another program has it open, and lets nobody replace it";
    case host::left_state::made_empty_stays:
        return "it was made, empty, and cannot be removed";
    default:
        return nullptr;
    }
}

