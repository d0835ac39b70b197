// The converted sound, as it passes from the Covox reader to the 8SVX writer.
#pragma once

#include "host/host.hpp"

#include <cstdint>
#include <span>

struct sample_data {
    host::memory_block block{nullptr, host::block_release{0}};
    // N: the 8SVX header counts samples in 32 bits.
    std::uint32_t sample_count = 0;

    // Two's-complement signed 8-bit samples in playing order.
    std::span<const std::uint8_t> samples() const { return {block.get(), sample_count}; }
};
