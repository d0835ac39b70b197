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
    case host::output_step::own:
        return format_line("%s: %s: %s", prog, name, out.step_words.c_str());
    }
    return format_line("%s: %s: %s", prog, name, reason);
}

std::string what_is_left(const host::output_file& out)
{
    const host::left_on_disk& left = out.left;
    const char* const name = out.written.c_str();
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
    case host::left_state::incomplete:
        return special_output_left;
    case host::left_state::removed:
        return format_line("; the %s output was removed", what);
    case host::left_state::stays:
        return format_line("; the %s output %s could not be removed: %s", what, name,
                           std::strerror(left.error));
    case host::left_state::conversion_stands:
        // With what the host adds (where the temporary's name is left
        // beside it, say).
        return "; the conversion stands under its name all the same" + left.words;
    case host::left_state::in_host_words:
        return left.words;
    case host::left_state::told:
    case host::left_state::refused:
        break;
    }
    return "";
}

const char* refusal(const host::left_on_disk& left)
{
    return left.state == host::left_state::refused ? left.words.c_str() : nullptr;
}
