// POSIX hosts: the stdio streams are only handles here; the bytes move with
// read(2) and writev(2) on their descriptors, straight between the file and
// the sample block, with no stdio buffer in between.
#include "host/host.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace host {

namespace {

// read(2) and write(2) move at most this much per call on Linux.
constexpr std::size_t max_transfer = 0x7ffff000;


}  // namespace

int input_length(std::FILE* input, std::uint64_t& length)
{
    struct stat st {};
    if (fstat(fileno(input), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return not_a_regular_file;
    length = static_cast<std::uint64_t>(st.st_size);
    return 0;
}

int seek_input(std::FILE* input, std::uint64_t offset)
{
    if (offset > static_cast<std::uint64_t>(LLONG_MAX))
        return EOVERFLOW;
    if (lseek(fileno(input), static_cast<off_t>(offset), SEEK_SET) < 0)
        return errno;
    return 0;
}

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

// Huge pages (2 MiB on x86-64) cut the cost of faulting in and zeroing a
// large fresh block several times over, but only where a whole, aligned huge
// page lies inside the block: so the block starts on such a boundary.
constexpr std::size_t huge_page = 2 * 1024 * 1024;

std::size_t round_up(std::size_t n, std::size_t to)
{
    return (n + to - 1) / to * to;
}

}  // namespace

void block_release::operator()(std::uint8_t* data) const noexcept
{
    if (size >= huge_page)
        munmap(data, round_up(size, static_cast<std::size_t>(sysconf(_SC_PAGESIZE))));
    else
        std::free(data);
}

memory_block obtain_block(std::size_t size)
{
    if (size == 0)
        return memory_block(nullptr, block_release{0});
    if (size < huge_page)
        return memory_block(static_cast<std::uint8_t*>(std::malloc(size)), block_release{size});
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t length = round_up(size, page);
    if (length > SIZE_MAX - huge_page)
        return memory_block(nullptr, block_release{size});
    // Map a huge page more than needed, then give back the slack on either
    // side of the aligned part.
    void* mapped = mmap(nullptr, length + huge_page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return memory_block(nullptr, block_release{size});
    auto* const start = static_cast<std::uint8_t*>(mapped);
    auto* const aligned = reinterpret_cast<std::uint8_t*>(
        round_up(reinterpret_cast<std::uintptr_t>(start), huge_page));
    const std::size_t head = static_cast<std::size_t>(aligned - start);
    if (head > 0)
        munmap(start, head);
    // head is at most a huge page less one page, so some slack always follows.
    munmap(aligned + length, huge_page - head);
#ifdef MADV_HUGEPAGE
    // Only the whole huge pages: a partial one at the end would be backed by
    // a full 2 MiB all the same, and that is memory the samples do not need.
    // Where huge pages are refused, small pages still work.
    madvise(aligned, size / huge_page * huge_page, MADV_HUGEPAGE);
#endif
    return memory_block(aligned, block_release{size});
}

int write_output(std::FILE* output, std::span<const std::uint8_t> head,
                 std::span<const std::uint8_t> body)
{
    const int fd = fileno(output);
    iovec parts[2] = {
        {const_cast<std::uint8_t*>(head.data()), head.size()},
        {const_cast<std::uint8_t*>(body.data()), body.size()},
    };
    iovec* next = parts;
    int count = 2;
    while (count > 0) {
        if (next->iov_len == 0) {
            ++next;
            --count;
            continue;
        }
        // The kernel writes what it can (at most max_transfer) and says how
        // much; the rest goes in the next round.
        const ssize_t n = writev(fd, next, count);
        if (interrupted())
            return EINTR;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        std::size_t done = static_cast<std::size_t>(n);
        while (done > 0) {
            const std::size_t step = std::min(done, next->iov_len);
            next->iov_base = static_cast<std::uint8_t*>(next->iov_base) + step;
            next->iov_len -= step;
            done -= step;
            if (next->iov_len == 0) {
                ++next;
                --count;
            }
        }
    }
    return 0;
}

}  // namespace host
