// The sample block and the read on POSIX hosts: the stdio stream is only a
// handle here; the bytes go with read(2) on its descriptor, straight from
// the file into the block, with no stdio buffer in between. A block of a
// huge page or more is mapped (MAP_ANONYMOUS) to start on one, a smaller
// one malloc'd.
#include "host/posix/posix.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace host {

namespace {

// read(2) and write(2) move at most this much per call on Linux.
constexpr std::size_t max_transfer = 0x7ffff000;

}  // namespace

int read_input(std::FILE* input, std::span<std::uint8_t> into, std::size_t& got)
{
    const int fd = fileno(input);
    got = 0;
    while (got < into.size()) {
        const std::size_t want = std::min(into.size() - got, max_transfer);
        const ssize_t n = read(fd, into.data() + got, want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return 0;
}

namespace {

// Huge pages cut the cost of faulting in and zeroing a large fresh block
// several times over, but only where a whole, aligned huge page lies inside
// the block: so such a block is mapped to start on one. Their size is the
// kernel's, not the architecture's: 2 MiB on x86-64 and on arm64 with 4 KiB
// pages, 32 MiB or 512 MiB with 16 or 64 KiB pages, 1 MiB on s390x. Where
// the kernel does not say (no transparent huge pages, or no /sys), 2 MiB:
// the block is then mapped and faulted in as it would be on huge pages, and
// only the advice to use them goes unheeded.
std::size_t huge_page_size()
{
    constexpr std::size_t usual = 2 * 1024 * 1024;
    static const std::size_t size = [] {
        const int fd = open("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return usual;
        char text[32];
        const ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        if (n <= 0)
            return usual;
        text[n] = '\0';
        char* end = nullptr;
        const unsigned long long value = std::strtoull(text, &end, 10);
        const auto page = static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
        // A power of two, a whole number of pages, and small enough that
        // the slack of a mapping cannot overflow.
        if (end == text || (*end != '\n' && *end != '\0') || value < page ||
            (value & (value - 1)) != 0 || value % page != 0 || value > (SIZE_MAX >> 2))
            return usual;
        return static_cast<std::size_t>(value);
    }();
    return size;
}

// No kernel has huge pages smaller than this, so a smaller block needs no
// look at the kernel's size: a small file's run stays without the extra calls.
constexpr std::size_t smallest_huge_page = 1024 * 1024;

// Whether a block of `size` bytes is mapped for huge pages, not malloc'd.
bool on_huge_pages(std::size_t size)
{
    return size >= smallest_huge_page && size >= huge_page_size();
}

std::size_t round_up(std::size_t n, std::size_t to)
{
    return (n + to - 1) / to * to;
}

}  // namespace

void block_release::operator()(std::uint8_t* data) const noexcept
{
    if (on_huge_pages(size))
        munmap(data, round_up(size, static_cast<std::size_t>(sysconf(_SC_PAGESIZE))));
    else
        std::free(data);
}

memory_block obtain_block(std::size_t size)
{
    if (size == 0)
        return memory_block(nullptr, block_release{0});
    if (!on_huge_pages(size))
        return memory_block(static_cast<std::uint8_t*>(std::malloc(size)), block_release{size});
    const std::size_t huge_page = huge_page_size();
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t length = round_up(size, page);
    if (length > SIZE_MAX - huge_page)
        return memory_block(nullptr, block_release{size});
    // Map a huge page more than needed, then give back the slack on either
    // side of the aligned part.
    void* mapped = mmap(nullptr, length + huge_page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        // The slack may be what an address-space limit has no room for (a
        // huge page is 512 MiB with 64 KiB pages): the block still fits
        // unaligned, on small pages.
        mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return memory_block(mapped == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(mapped),
                            block_release{size});
    }
    auto* const start = static_cast<std::uint8_t*>(mapped);
    auto* const aligned = reinterpret_cast<std::uint8_t*>(
        round_up(reinterpret_cast<std::uintptr_t>(start), huge_page));
    const std::size_t head = static_cast<std::size_t>(aligned - start);
    if (head > 0)
        munmap(start, head);
    // head is at most a huge page less one page, so some slack always follows.
    munmap(aligned + length, huge_page - head);
    // Only the whole huge pages: a partial one at the end would be backed by
    // a full huge page all the same, and that is memory the samples do not
    // need. Where huge pages are refused, small pages still work.
    posix::advise_pages(aligned, size / huge_page * huge_page, true);
    return memory_block(aligned, block_release{size});
}

namespace {

// On a VM whose balloon reports free memory back to the host, 256 MiB
// faulted in after two idle seconds took 260-356 ms in huge pages and
// 100-144 ms in small ones; memory freed a moment before took a twentieth of
// that in huge pages, and small pages cost the same either way (about 1 ms
// for 2 MiB). So a huge page that takes longer than that, half a nanosecond
// a byte, is taken as a sign that small pages will be cheaper for the rest
// of the block.
std::chrono::nanoseconds slow_fault_of(std::size_t bytes)
{
    return std::chrono::nanoseconds(bytes / 2);
}

}  // namespace

void fault_in(std::span<std::uint8_t> block, std::span<std::uint8_t> piece, fault_state& faults)
{
    if (!posix::can_populate())
        return;
    // Smaller blocks come from malloc, and madvise wants whole pages. Pieces
    // of a mapped block begin on a page, as the block does.
    if (!on_huge_pages(block.size()))
        return;
    const std::size_t huge_page = huge_page_size();
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Faults the pages in as a write would, without touching their bytes
    // (populate, linux_extras.cpp).
    const auto populate = [&] { posix::populate(piece.data(), round_up(piece.size(), page)); };
    if (faults.small_pages) {
        populate();
        return;
    }
    const auto began = std::chrono::steady_clock::now();
    populate();
    if (std::chrono::steady_clock::now() - began < slow_fault_of(huge_page))
        return;
    faults.small_pages = true;
    // From the first huge page this piece has not faulted in.
    const std::size_t from =
        round_up(static_cast<std::size_t>(piece.data() - block.data()) + piece.size(), huge_page);
    const std::size_t whole = block.size() / huge_page * huge_page;
    if (from < whole)
        posix::advise_pages(block.data() + from, whole - from, false);
}

}  // namespace host
