// POSIX hosts: the stdio streams are only handles here; the bytes move with
// read(2) and writev(2) on their descriptors, straight between the file and
// the sample block, with no stdio buffer in between. A large block is faulted
// in by helper threads while it is read.
#include "host/host.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>

namespace host {

namespace {

// read(2) and write(2) move at most this much per call on Linux.
constexpr std::size_t max_transfer = 0x7ffff000;

// The output goes out in writes of this size: one write of a whole large
// body was measured slower on Linux than the same bytes in 1 MiB writes.
constexpr std::size_t write_piece = 1024 * 1024;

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

#ifdef MADV_POPULATE_WRITE

namespace {

// Helpers take the block in units of one huge page, front to back, so that
// each unit is one fault where huge pages are had.
constexpr std::size_t prefault_unit = huge_page;
// On a 15-processor VM, a 256 MiB conversion into memory the host had taken
// back took 297 ms with seven helpers and 363 ms with three (medians; dd
// took 325 ms), and more than seven gained nothing. A two-processor host
// gets one, beside the reader.
constexpr unsigned max_prefault_helpers = 7;

unsigned spare_processors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 0;
    const int n = CPU_COUNT(&set);
    return n > 1 ? static_cast<unsigned>(n - 1) : 0;
}

}  // namespace

struct prefault_state {
    std::uint8_t* base = nullptr;
    std::size_t units = 0;
    // The first unit nobody has taken yet; the reader moves it forward too.
    std::atomic<std::size_t> next{0};
    // Held while the helpers are made, and passed by each before it starts:
    // making a thread maps its stack, and that would queue behind the
    // helpers' own page faults.
    pthread_mutex_t gate = PTHREAD_MUTEX_INITIALIZER;
    pthread_t threads[max_prefault_helpers] = {};
    unsigned started = 0;
};

namespace {

void* prefault_helper(void* arg)
{
    auto* const state = static_cast<prefault_state*>(arg);
    pthread_mutex_lock(&state->gate);
    pthread_mutex_unlock(&state->gate);
    for (;;) {
        const std::size_t unit = state->next.fetch_add(1);
        if (unit >= state->units)
            break;
        // Faults the pages in as a write would, without touching their bytes,
        // so it can run beside the reader's own writes into the block.
        // Anything but success (a kernel older than 5.14, say) ends the help.
        if (madvise(state->base + unit * prefault_unit, prefault_unit, MADV_POPULATE_WRITE) != 0)
            break;
    }
    return nullptr;
}

}  // namespace

void prefault_stop::operator()(prefault_state* state) const noexcept
{
    state->next.store(state->units);
    for (unsigned i = 0; i < state->started; ++i)
        pthread_join(state->threads[i], nullptr);
    pthread_mutex_destroy(&state->gate);
    delete state;
}

prefault start_prefault(std::span<std::uint8_t> block)
{
    const std::size_t units = block.size() / prefault_unit;
    // The reader faults one unit in at least; each helper can take one of the
    // others. Starting one costs a small fraction of what one unit can cost.
    const auto helpers = static_cast<unsigned>(std::min<std::size_t>(
        {spare_processors(), max_prefault_helpers, units > 0 ? units - 1 : 0}));
    if (helpers == 0)
        return prefault(nullptr);
    auto* const state = new (std::nothrow) prefault_state;
    if (state == nullptr)
        return prefault(nullptr);
    state->base = block.data();
    state->units = units;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    // Signals are for the reader's thread: the helpers block them all.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_mutex_lock(&state->gate);
    while (state->started < helpers &&
           pthread_create(&state->threads[state->started], &attr, prefault_helper, state) == 0)
        ++state->started;
    pthread_mutex_unlock(&state->gate);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    return prefault(state);
}

void note_reader_at(prefault_state* state, std::size_t offset)
{
    if (state == nullptr)
        return;
    // The reader faults its own unit in; the helpers move on past it.
    const std::size_t unit = offset / prefault_unit;
    std::size_t next = state->next.load();
    while (next <= unit && !state->next.compare_exchange_weak(next, unit + 1)) {
    }
}

#else

struct prefault_state {};

void prefault_stop::operator()(prefault_state* state) const noexcept
{
    delete state;
}

prefault start_prefault(std::span<std::uint8_t>)
{
    return prefault(nullptr);
}

void note_reader_at(prefault_state*, std::size_t) {}

#endif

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
        // Each round gathers at most write_piece bytes: the header goes out
        // with the start of the body, and later rounds begin on whole pieces
        // of the file. The kernel writes what it can and says how much; the
        // rest goes in the next round.
        iovec round[2];
        int round_count = 0;
        std::size_t budget = write_piece;
        for (int i = 0; i < count && budget > 0; ++i) {
            const std::size_t len = std::min(next[i].iov_len, budget);
            round[round_count++] = {next[i].iov_base, len};
            budget -= len;
        }
        const ssize_t n = writev(fd, round, round_count);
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
