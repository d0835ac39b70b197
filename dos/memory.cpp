// The heap: a first-fit list of blocks in the region the linker script
// sets aside in the program's segment. The tool asks it for a few names and
// lines; the sample block comes from DOS (see dos::allocate).
#include "dos.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

extern "C" char __heap_start[], __heap_end[];

namespace {

struct block {
    std::size_t size;  // of the bytes after the header
    bool free;
};

char* top = __heap_start;  // the end of the last block

block* next_of(block* b)
{
    return reinterpret_cast<block*>(reinterpret_cast<char*>(b + 1) + b->size);
}

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "covox2svx: %s\n", what);
    dos::terminate(1);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) noexcept
{
    size = (size + 3) & ~std::size_t{3};
    for (auto* b = reinterpret_cast<block*>(__heap_start); reinterpret_cast<char*>(b) < top; b = next_of(b)) {
        if (!b->free || b->size < size)
            continue;
        if (b->size >= size + sizeof(block) + 16) {
            auto* rest = reinterpret_cast<block*>(reinterpret_cast<char*>(b + 1) + size);
            *rest = block{b->size - size - sizeof(block), true};
            b->size = size;
        }
        b->free = false;
        return b + 1;
    }
    if (static_cast<std::size_t>(__heap_end - top) < sizeof(block) + size)
        return nullptr;
    auto* b = reinterpret_cast<block*>(top);
    *b = block{size, false};
    top = reinterpret_cast<char*>(next_of(b));
    return b + 1;
}

void free(void* p) noexcept
{
    if (!p)
        return;
    block* b = static_cast<block*>(p) - 1;
    b->free = true;
    // Free neighbours after it become one block; a free block at the end
    // goes back to the unused part.
    for (block* n = next_of(b); reinterpret_cast<char*>(n) < top && n->free; n = next_of(b))
        b->size += sizeof(block) + n->size;
    if (reinterpret_cast<char*>(next_of(b)) == top)
        top = reinterpret_cast<char*>(b);
}

}  // extern "C"

void* operator new(std::size_t size)
{
    if (void* p = std::malloc(size))
        return p;
    fail("out of memory");
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

// What the standard library calls where it would throw; there are no
// exceptions here, so the run ends.
namespace std {
void __throw_bad_alloc()
{
    fail("out of memory");
}
void __throw_length_error(const char* what)
{
    fail(what);
}
void __throw_logic_error(const char* what)
{
    fail(what);
}
}  // namespace std
