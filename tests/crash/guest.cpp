// The crash harness's helper inside the guest (linked statically: the
// guest has busybox and nothing else).
//
//   crash_guest mark DEVICE OFFSET WORD
//       One O_DIRECT write of a block saying WORD at OFFSET of DEVICE, past
//       the end of its file system: in the log of the device's writes, the
//       moment the guest had reached.
//   crash_guest run DEVICE OFFSET UID GID DIR PROGRAM ARGS...
//       Runs PROGRAM in DIR as UID:GID, its standard output through a pipe;
//       marks "created" the moment a line says it, echoes every line, and
//       says how the program ended.
//   crash_guest attach FILE OFFSET SIZE / crash_guest detach LOOP
//       A new loop device over SIZE bytes of FILE from OFFSET, its name
//       printed: one crash state of the many that one disk holds end to
//       end. Each state has a device of its own, removed after it, so that
//       no state's file system meets a device another has just left.
//   crash_guest append_only DIR
//       Makes DIR append-only (chattr +a, which busybox lacks).
//   crash_guest judge NAME CONVERSION OLD
//       What the file NAME holds: "absent", "conversion", "old" or "other"
//       with its size and bytes (OLD may be "-": a new output).
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view mark_magic = "covox2svx crash harness mark:";
constexpr std::size_t block = 4096;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "crash_guest: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

std::uint64_t number(const char* text)
{
    return std::strtoull(text, nullptr, 0);
}

void mark(const char* device, std::uint64_t offset, std::string_view word)
{
    const int fd = open(device, O_WRONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0)
        fail(device);
    void* buffer = nullptr;
    if (posix_memalign(&buffer, block, block) != 0)
        fail("memory");
    std::memset(buffer, 0, block);
    std::string text(mark_magic);
    text.append(word).push_back('\n');
    std::memcpy(buffer, text.data(), text.size());
    if (pwrite(fd, buffer, block, static_cast<off_t>(offset)) != static_cast<ssize_t>(block))
        fail("mark");
    std::free(buffer);
    close(fd);
}

int run(char** argv)
{
    const char* device = argv[0];
    const std::uint64_t offset = number(argv[1]);
    const auto uid = static_cast<uid_t>(number(argv[2]));
    const auto gid = static_cast<gid_t>(number(argv[3]));
    const char* dir = argv[4];
    char** program = argv + 5;
    int lines[2];
    if (pipe(lines) != 0)
        fail("pipe");
    const pid_t child = fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        if (chdir(dir) != 0 || setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            fail("becoming the user");
        dup2(lines[1], 1);
        close(lines[0]);
        close(lines[1]);
        execv(program[0], program);
        fail(program[0]);
    }
    close(lines[1]);
    FILE* from = fdopen(lines[0], "r");
    char line[4096];
    while (std::fgets(line, sizeof line, from) != nullptr) {
        if (std::strstr(line, " created") != nullptr)
            mark(device, offset, "created");
        std::printf("tool: %s", line);
        std::fflush(stdout);
    }
    int status = 0;
    waitpid(child, &status, 0);
    std::printf("tool: ended with status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return 0;
}

void attach(const char* file, std::uint64_t offset, std::uint64_t size)
{
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int number = control < 0 ? -1 : ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0)
        fail("a free loop device");
    close(control);
    const std::string loop = "/dev/loop" + std::to_string(number);
    const int backing = open(file, O_RDWR | O_CLOEXEC);
    int device = -1;
    // devtmpfs makes the node a moment after the device is added.
    for (int tries = 0; (device = open(loop.c_str(), O_RDWR | O_CLOEXEC)) < 0 && tries < 100; ++tries)
        usleep(10000);
    if (backing < 0 || device < 0)
        fail("opening the loop device and its file");
    loop_config config{};
    config.fd = static_cast<std::uint32_t>(backing);
    config.info.lo_offset = offset;
    config.info.lo_sizelimit = size;
    if (ioctl(device, LOOP_CONFIGURE, &config) != 0)
        fail("LOOP_CONFIGURE");
    close(backing);
    close(device);
    std::puts(loop.c_str());
}

void detach(const char* loop)
{
    const int device = open(loop, O_RDWR | O_CLOEXEC);
    if (device < 0 || ioctl(device, LOOP_CLR_FD, 0) != 0)
        fail("LOOP_CLR_FD");
    close(device);
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const long number = std::strtol(loop + std::strlen("/dev/loop"), nullptr, 10);
    // The removal waits for the detach to be done; a device still busy
    // stays, unused.
    for (int tries = 0; control >= 0 && ioctl(control, LOOP_CTL_REMOVE, number) != 0 && errno == EBUSY &&
                        tries < 100;
         ++tries)
        usleep(10000);
    close(control);
}

void make_append_only(const char* dir)
{
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd < 0 || ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
        fail(dir);
    flags |= FS_APPEND_FL;
    if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
        fail("FS_IOC_SETFLAGS");
    close(fd);
}

std::vector<unsigned char> contents(const char* name)
{
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t common_head(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b)
{
    std::size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n])
        ++n;
    return n;
}

// What a file that is neither expected one holds, told so that a reader
// can see what went wrong: its size, its first bytes, how far it agrees
// with each, and how much of it is blocks of zeros.
void describe(const std::vector<unsigned char>& got, const std::vector<unsigned char>& conversion,
              const std::vector<unsigned char>& old)
{
    std::size_t zero_blocks = 0, blocks = 0;
    for (std::size_t at = 0; at < got.size(); at += block, ++blocks) {
        const std::size_t n = std::min(block, got.size() - at);
        bool zero = true;
        for (std::size_t i = 0; i < n && zero; ++i)
            zero = got[at + i] == 0;
        zero_blocks += zero ? 1 : 0;
    }
    std::size_t as_conversion = 0, as_old = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        as_conversion += i < conversion.size() && got[i] == conversion[i] ? 1 : 0;
        as_old += i < old.size() && got[i] == old[i] ? 1 : 0;
    }
    std::printf("other: size %zu, starts", got.size());
    for (std::size_t i = 0; i < std::min<std::size_t>(8, got.size()); ++i)
        std::printf(" %02x", got[i]);
    std::printf(", its first %zu bytes the conversion's and %zu the old file's, %zu bytes as the conversion's "
                "and %zu as the old file's where they stand, %zu of %zu blocks zeros\n",
                common_head(got, conversion), common_head(got, old), as_conversion, as_old, zero_blocks,
                blocks);
}

void judge(const char* name, const char* conversion_file, const char* old_file)
{
    struct stat st {};
    if (lstat(name, &st) != 0) {
        std::puts(errno == ENOENT ? "absent" : "unreadable");
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        std::puts("other: not a regular file");
        return;
    }
    const auto got = contents(name);
    const auto conversion = contents(conversion_file);
    const auto old = std::strcmp(old_file, "-") == 0 ? std::vector<unsigned char>{} : contents(old_file);
    if (got.size() != static_cast<std::size_t>(st.st_size))
        std::puts("unreadable");
    else if (got == conversion)
        std::puts("conversion");
    else if (std::strcmp(old_file, "-") != 0 && got == old)
        std::puts("old");
    else
        describe(got, conversion, old);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string_view verb = argc > 1 ? argv[1] : "";
    if (verb == "mark" && argc == 5)
        mark(argv[2], number(argv[3]), argv[4]);
    else if (verb == "run" && argc >= 8)
        return run(argv + 2);
    else if (verb == "attach" && argc == 5)
        attach(argv[2], number(argv[3]), number(argv[4]));
    else if (verb == "detach" && argc == 3)
        detach(argv[2]);
    else if (verb == "append_only" && argc == 3)
        make_append_only(argv[2]);
    else if (verb == "judge" && argc == 5)
        judge(argv[2], argv[3], argv[4]);
    else {
        std::fprintf(stderr, "usage: crash_guest mark|run|attach|detach|append_only|judge ...\n");
        return 2;
    }
    return 0;
}
