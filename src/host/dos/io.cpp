// DOS: the bytes of a run. The program has one 64 KiB segment for code,
// data and stack, so the sample block is memory that DOS allocates beyond it
// (up to what conventional memory holds), and its pointers hold linear
// addresses. Only the calls here touch its bytes: DOS reads into it and
// writes from it through segment:offset addresses in normal form, and the
// sign bits are inverted through a segment register, so every access stays
// within a segment's 64 KiB, as real mode on a real processor requires.
#include "host/host.hpp"

#include "dos.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace host {

namespace {

// The most one DOS call moves from an address in normal form (offset below
// 16) without leaving its segment.
constexpr std::uint32_t most_per_call = 0xFFF0;

std::uint32_t linear_of_block(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

int handle_of(std::FILE* f)
{
    return fileno(f);
}

}  // namespace

int input_length(std::FILE* input, std::uint64_t& length)
{
    const int handle = handle_of(input);
    std::uint16_t info = 0;
    if (const int e = dos::device_info(handle, info); e != 0)
        return e;
    if ((info & dos::is_device) != 0)
        return not_a_regular_file;
    std::uint32_t end = 0;
    if (const int e = dos::seek(handle, 0, dos::whence::end, end); e != 0)
        return e;
    length = end;
    return 0;
}

int seek_input(std::FILE* input, std::uint64_t offset)
{
    if (offset > 0x7FFFFFFF)
        return EOVERFLOW;
    std::uint32_t at = 0;
    return dos::seek(handle_of(input), static_cast<std::int32_t>(offset), dos::whence::start, at);
}

int read_input(std::FILE* input, std::span<std::uint8_t> into, std::size_t& got)
{
    const int handle = handle_of(input);
    const std::uint32_t start = linear_of_block(into.data());
    got = 0;
    while (got < into.size()) {
        const auto want = static_cast<std::uint16_t>(std::min<std::size_t>(into.size() - got, most_per_call));
        std::uint16_t n = 0;
        if (const int e = dos::read(handle, start + got, want, n); e != 0)
            return e;
        if (n == 0)
            break;
        got += n;
    }
    return 0;
}

void block_release::operator()(std::uint8_t* data) const noexcept
{
    dos::release(static_cast<std::uint16_t>(linear_of_block(data) >> 4));
}

memory_block obtain_block(std::size_t size)
{
    // Conventional memory is below 1 MiB: 0xFFFF paragraphs is more than
    // there can ever be.
    if (size == 0 || size > 0xFFFFu * 16)
        return memory_block(nullptr, block_release{0});
    std::uint16_t segment = 0;
    if (dos::allocate(static_cast<std::uint16_t>((size + 15) / 16), segment) != 0)
        return memory_block(nullptr, block_release{0});
    auto* p = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(std::uint32_t{segment} << 4));
    return memory_block(p, block_release{size});
}

void fault_in(std::span<std::uint8_t>, std::span<std::uint8_t>, fault_state&) {}

void invert_sign_bits(std::span<std::uint8_t> piece)
{
    std::uint32_t at = linear_of_block(piece.data());
    std::size_t left = piece.size();
    while (left > 0) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(left, most_per_call));
        dos_far_invert(at >> 4, at & 15, n);
        at += n;
        left -= n;
    }
}

int write_output(std::FILE* output, std::span<const std::uint8_t> head,
                 std::span<const std::uint8_t> body)
{
    const int handle = handle_of(output);
    // The header is in the program's segment; the body is the block.
    const std::uint32_t starts[2] = {dos::linear_of(head.data()),
                                     linear_of_block(body.data())};
    const std::size_t lengths[2] = {head.size(), body.size()};
    for (int part = 0; part < 2; ++part) {
        for (std::size_t done = 0; done < lengths[part];) {
            // Between writes DOS is asked for Ctrl-C, which it checks on
            // nothing else while BREAK is OFF.
            dos::check_break();
            if (interrupted())
                return EINTR;
            const auto want = static_cast<std::uint16_t>(std::min<std::size_t>(lengths[part] - done, most_per_call));
            std::uint16_t put = 0;
            if (const int e = dos::write(handle, starts[part] + done, want, put); e != 0)
                return e;
            // A short write is DOS's word for a full disk.
            if (put < want)
                return ENOSPC;
            done += put;
        }
    }
    dos::check_break();
    return interrupted() ? EINTR : 0;
}

// No file name holds a ':' other than a drive's, none names a stream, and
// no name is refused before it is opened.
std::size_t stream_colon(std::string_view)
{
    return std::string_view::npos;
}

const char* input_refusal(std::string_view)
{
    return nullptr;
}

}  // namespace host
