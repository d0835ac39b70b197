// The crash harness's replayer, on the host.
//
//   crash_replay LOG BASE FS_SIZE STATES LIST
//
// LOG is what qemu's blklogwrites driver kept of a disk's writes (the
// dm-log-writes format: a super block, then each write, flush or discard
// as an entry of one sector followed by its data). BASE is the disk as it
// was before the first of them. Every write at or past FS_SIZE is a mark
// the guest wrote ("ready", "start", "created", "ended").
//
// A crash state is the disk with the log's first k entries applied: what a
// machine that stopped at that moment leaves, the writes after them lost.
// The states checked are: every k that ends at a flush between "ready" and
// "start" (what the file system holds before the run), then every write
// from "start" on, and the last flush before "created". They are written
// end to end to STATES, FS_SIZE bytes each (sparse: only blocks that hold
// data), and LIST says, a line each, "index k before|after". A state is
// "after" from that last flush on: a crash the moment the line is out may
// lose every write since the disk's last flush, so what the line promises
// must hold from there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::uint64_t super_magic = 0x6a736677736872ULL;
constexpr std::uint64_t flush_flag = 1, fua_flag = 2, discard_flag = 4;
constexpr std::uint64_t block = 4096;
constexpr std::string_view mark_magic = "covox2svx crash harness mark:";

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "crash_replay: %s%s%s\n", what.c_str(), errno != 0 ? ": " : "",
                 errno != 0 ? std::strerror(errno) : "");
    std::exit(2);
}

std::uint64_t le64(const unsigned char* p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

struct entry {
    std::uint64_t offset = 0;  // bytes
    std::uint64_t length = 0;  // bytes
    std::uint64_t flags = 0;
    std::uint64_t data_at = 0;  // where its data starts in the log
    std::string mark;           // the word, for a write to the mark area
};

void read_at(int fd, void* to, std::uint64_t n, std::uint64_t at)
{
    auto* p = static_cast<unsigned char*>(to);
    while (n > 0) {
        const ssize_t got = pread(fd, p, n, static_cast<off_t>(at));
        if (got <= 0)
            fail("reading the log");
        p += got;
        n -= static_cast<std::uint64_t>(got);
        at += static_cast<std::uint64_t>(got);
    }
}

std::vector<entry> read_log(int log, std::uint64_t fs_size, std::uint64_t& sector_size)
{
    unsigned char super[32];
    read_at(log, super, sizeof super, 0);
    if (le64(super) != super_magic)
        fail("not a dm-log-writes log");
    const std::uint64_t count = le64(super + 16);
    sector_size = super[24] | super[25] << 8 | super[26] << 16 | static_cast<std::uint64_t>(super[27]) << 24;
    if (le64(super + 8) != 1 || sector_size < 512 || sector_size > 4096 || (sector_size & (sector_size - 1)) != 0)
        fail("a log of another version, or with sectors of no size a disk has");
    std::vector<entry> entries;
    std::uint64_t at = sector_size;  // the first entry follows the super block
    std::vector<unsigned char> head(sector_size);
    for (std::uint64_t i = 0; i < count; ++i) {
        read_at(log, head.data(), sector_size, at);
        entry e;
        e.offset = le64(head.data()) * sector_size;
        e.length = le64(head.data() + 8) * sector_size;
        e.flags = le64(head.data() + 16);
        at += sector_size;
        e.data_at = at;
        if ((e.flags & discard_flag) == 0)
            at += e.length;
        if (e.length > 0 && e.offset >= fs_size && (e.flags & discard_flag) == 0) {
            std::string text(mark_magic.size() + 16, '\0');
            read_at(log, text.data(), text.size(), e.data_at);
            if (text.compare(0, mark_magic.size(), mark_magic) != 0)
                fail("a write past the file system that is no mark");
            text.erase(0, mark_magic.size());
            e.mark = text.substr(0, text.find('\n'));
        }
        entries.push_back(e);
    }
    return entries;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: crash_replay LOG BASE FS_SIZE STATES LIST\n");
        return 2;
    }
    const std::uint64_t fs_size = std::strtoull(argv[3], nullptr, 0);
    const int log = open(argv[1], O_RDONLY | O_CLOEXEC);
    const int base = open(argv[2], O_RDONLY | O_CLOEXEC);
    const int states = open(argv[4], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FILE* list = std::fopen(argv[5], "w");
    if (log < 0 || base < 0 || states < 0 || list == nullptr || fs_size % block != 0)
        fail("opening the files");
    std::uint64_t sector_size = 0;
    const std::vector<entry> entries = read_log(log, fs_size, sector_size);

    // The disk in memory, and which of its blocks hold anything: the base's
    // data (its holes are zeros) and every block a write reached.
    std::vector<unsigned char> disk(fs_size);
    std::vector<bool> touched(fs_size / block);
    for (off_t at = 0;;) {
        const off_t data = lseek(base, at, SEEK_DATA);
        if (data < 0 || static_cast<std::uint64_t>(data) >= fs_size)
            break;
        off_t hole = lseek(base, data, SEEK_HOLE);
        hole = std::min<off_t>(hole, static_cast<off_t>(fs_size));
        read_at(base, disk.data() + data, static_cast<std::uint64_t>(hole - data),
                static_cast<std::uint64_t>(data));
        for (auto b = static_cast<std::uint64_t>(data) / block; b * block < static_cast<std::uint64_t>(hole); ++b)
            touched[b] = true;
        at = hole;
    }

    std::size_t ready = entries.size(), start = entries.size(), created = entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].mark == "ready" && ready == entries.size())
            ready = i;
        else if (entries[i].mark == "start" && start == entries.size())
            start = i;
        else if (entries[i].mark == "created" && created == entries.size())
            created = i;
    }
    if (ready == entries.size() || start == entries.size())
        fail("the log has no mark of the run's start");
    // The disk's last flush before the line (or the line itself, where none
    // came between the run's start and it).
    std::size_t durable = created;
    for (std::size_t i = created; created < entries.size() && i-- > start;)
        if ((entries[i].flags & flush_flag) != 0) {
            durable = i;
            break;
        }

    std::uint64_t index = 0, writes = 0, flushes = 0;
    const auto keep = [&](std::size_t k) {
        for (std::uint64_t b = 0; b < touched.size(); ++b) {
            if (!touched[b])
                continue;
            const std::uint64_t at = index * fs_size + b * block;
            if (pwrite(states, disk.data() + b * block, block, static_cast<off_t>(at)) != static_cast<ssize_t>(block))
                fail("writing the states");
        }
        std::fprintf(list, "%llu %zu %s\n", static_cast<unsigned long long>(index), k,
                     k > durable ? "after" : "before");
        ++index;
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const entry& e = entries[i];
        const bool in_fs = e.length > 0 && e.offset < fs_size;
        if (in_fs) {
            if (e.offset + e.length > fs_size)
                fail("a write across the end of the file system");
            if ((e.flags & discard_flag) != 0)
                std::memset(disk.data() + e.offset, 0, e.length);
            else
                read_at(log, disk.data() + e.offset, e.length, e.data_at);
            for (std::uint64_t b = e.offset / block; b * block < e.offset + e.length; ++b)
                touched[b] = true;
            ++writes;
        }
        if ((e.flags & flush_flag) != 0 && e.length == 0)
            ++flushes;
        const std::size_t k = i + 1;
        if (i < ready)
            continue;
        const bool flush = (e.flags & (flush_flag | fua_flag)) != 0;
        if (i < start ? flush || i == ready : i == start || i == durable || i == created || in_fs)
            keep(k);
    }
    if (ftruncate(states, static_cast<off_t>(index * fs_size)) != 0)
        fail("sizing the states");
    std::fclose(list);
    std::printf("%zu log entries (%llu writes, %llu flushes, sectors of %llu bytes), %llu states\n", entries.size(),
                static_cast<unsigned long long>(writes), static_cast<unsigned long long>(flushes),
                static_cast<unsigned long long>(sector_size), static_cast<unsigned long long>(index));
    return 0;
}
