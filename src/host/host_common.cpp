// The host rules that both I/O layers share: path components and what the
// output is. stat() and its kin exist on every host the tool is built for;
// Windows spells them with an underscore and has no links or inodes.
#include "host/host.hpp"

#include <sys/stat.h>
#include <sys/types.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace host {

std::size_t last_component_start(std::string_view path)
{
    const std::size_t last = path.find_last_of(path_separators);
    return last == std::string_view::npos ? 0 : last + 1;
}

#if defined(_WIN32)

output_identity identify_output(std::FILE* output)
{
    struct _stat64 st {};
    if (_fstat64(_fileno(output), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG)
        return {};
    return {true, 0, 0};
}

void remove_incomplete_output(const char* name, const output_identity& identity)
{
    if (identity.regular)
        std::remove(name);
}

#else

output_identity identify_output(std::FILE* output)
{
    struct stat st {};
    if (fstat(fileno(output), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    return {true, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

void remove_incomplete_output(const char* name, const output_identity& identity)
{
    // Only the regular file that the name itself is, and only while it is
    // still the one that was written: a symlink, a device, or a file put there
    // by someone else in the meantime stays.
    struct stat st {};
    if (!identity.regular || lstat(name, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    if (static_cast<std::uint64_t>(st.st_dev) != identity.device ||
        static_cast<std::uint64_t>(st.st_ino) != identity.inode)
        return;
    unlink(name);
}

#endif

}  // namespace host
