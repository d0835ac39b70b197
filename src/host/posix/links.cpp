// What the output's name leads to: the symlinks of its last component
// followed as the kernel would follow them, and the directory the file
// lies in opened, so that every later step works relative to it.
#include "host/posix/posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace host::posix {

namespace {

// Whether the kernel would follow the link `link`, owned by `owner`: not
// one in a world-writable sticky directory that neither we nor the
// directory's owner own, where the kernel protects such links (Linux's
// fs.protected_symlinks, set by default). A link that changed after the
// kernel's own look is held to the kernel's rule that way.
bool may_follow(const std::string& link, uid_t owner)
{
    if (owner == geteuid())
        return true;
    const std::string dir = directory_part(link);
    struct stat d {};
    if (stat(dir.empty() ? "." : dir.c_str(), &d) != 0)
        return false;
    if ((d.st_mode & S_ISVTX) == 0 || (d.st_mode & S_IWOTH) == 0 || d.st_uid == owner)
        return true;
    return !symlinks_protected();
}

// The file that a name finally stands for: the symlinks of its last
// component followed, each relative one from the link's own directory. A
// name that does not exist (a dangling link's target among them) is a new
// file. `first` is what the name itself was when the kernel was asked to
// follow it, or null where there was nothing: a link put there after that
// is not followed, but found by the caller's check.
int resolve_links(std::string& path, const struct stat* first)
{
    if (first == nullptr)
        return 0;
    struct stat st = *first;
    for (int hops = 0; hops < 40; ++hops) {
        if (hops > 0 && lstat(path.c_str(), &st) != 0)
            return errno == ENOENT ? 0 : errno;
        if (!S_ISLNK(st.st_mode))
            return 0;
        if (!may_follow(path, st.st_uid))
            return EACCES;
        std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
        const ssize_t n = readlink(path.c_str(), text.data(), text.size());
        if (n < 0)
            return errno == EINVAL || errno == ENOENT ? EAGAIN : errno;  // no longer a link
        if (static_cast<std::size_t>(n) >= text.size())
            return EAGAIN;  // it changed under us: look again
        text.resize(static_cast<std::size_t>(n));
        path = !text.empty() && text[0] == '/' ? text : directory_part(path) + text;
    }
    return ELOOP;
}

// The directory a file lies in, opened: for reading where it may be read,
// so that it can be flushed and its flags asked, and as a mere handle
// (O_PATH, where the host has it) where it may only be searched.
int open_directory_of(const std::string& file)
{
    const std::string dir = directory_part(file);
    const char* const path = dir.empty() ? "." : dir.c_str();
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
        return open_searchable_directory(path);
    return fd;
}

}  // namespace

// What a regular file or nothing yet, seen by the kernel through `name`,
// stands for as the links lead to it: `target`, and `old` where it exists,
// with its directory opened as the output's. EAGAIN when the two differ,
// which a concurrent run or a hostile user can make happen for a moment,
// and a link through /proc to a file with no path of its own makes happen
// for good.
int look_up(output_state& state, const std::string& name, const struct stat* first, bool exists, const struct stat& seen,
            std::string& target, struct stat& old)
{
    target = name;
    if (const int error = resolve_links(target, first); error != 0)
        return error;
    const int dir = open_directory_of(target);
    if (dir < 0)
        return errno;
    state.directory.reset(dir);
    if (fstatat(dir, base_name(target).c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            return errno;
        return exists ? EAGAIN : 0;
    }
    if (!exists || !S_ISREG(old.st_mode) || !same_inode(old, seen))
        return EAGAIN;
    return 0;
}

// A file of the output's directory, by a name that leads to it now: as
// named when the directory still has the name it was opened by, else
// through the directory's present path (it was moved during the run),
// where the host can tell it, so that a line about something left there
// says where it is.
std::string where_now(const output_state& state, const std::string& path)
{
    const std::string dir = directory_part(path);
    struct stat named {}, held {};
    if (fstat(state.directory.fd, &held) != 0 ||
        (stat(dir.empty() ? "." : dir.c_str(), &named) == 0 && same_inode(named, held)))
        return path;
    const std::string now = path_of_directory(state.directory.fd);
    return now.empty() ? path : now + "/" + base_name(path);
}

}  // namespace host::posix
