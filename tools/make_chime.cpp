// Writes the bundled example: a half-second bell-like chime at 8000 samples
// per second, as a Covox .V8 file (a 16-byte header, then unsigned 8-bit
// samples). Integer arithmetic only, so every host makes the same bytes.
//
//   make_chime OUT.V8
#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int sample_count = 4000;  // 0.5 s at 8000 samples per second

struct partial {
    std::int32_t step;       // 2 sin(pi f / 8000) in units of 2^-14
    std::int32_t amplitude;  // starting level, in units of 2^-16 of full scale
    std::int32_t decay;      // level kept per sample, in units of 2^-16
};

// A struck bell's first partials: 523 Hz, 1444 Hz (x2.76) and 2826 Hz (x5.40),
// the higher ones quieter and dying sooner.
constexpr std::array<partial, 3> partials = {{
    {6686, 60 << 16, 65510},
    {17604, 30 << 16, 65480},
    {29345, 10 << 16, 65420},
}};

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_chime OUT.V8\n");
        return 1;
    }
    std::vector<std::uint8_t> file;
    // The Covox player ignores the header's contents; this one says who made it.
    const char header[17] = "covox2svx chime.";
    file.insert(file.end(), header, header + 16);

    std::array<std::int64_t, partials.size()> x{}, y{}, level{};
    for (std::size_t k = 0; k < partials.size(); ++k)
        level[k] = partials[k].amplitude;
    for (int i = 0; i < sample_count; ++i) {
        std::int64_t sum = 0;
        for (std::size_t k = 0; k < partials.size(); ++k) {
            // A "magic circle" oscillator: stable in fixed point, no sin().
            if (i == 0)
                x[k] = 1 << 14;
            x[k] -= (partials[k].step * y[k]) >> 14;
            y[k] += (partials[k].step * x[k]) >> 14;
            sum += (x[k] * level[k]) >> 14;
            level[k] = (level[k] * partials[k].decay) >> 16;
        }
        std::int64_t s = 128 + (sum >> 16);
        s = s < 0 ? 0 : s > 255 ? 255 : s;
        file.push_back(static_cast<std::uint8_t>(s));
    }

    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const bool written = std::fwrite(file.data(), 1, file.size(), out) == file.size();
    if (std::fclose(out) != 0 || !written) {
        std::perror(argv[1]);
        std::remove(argv[1]);
        return 1;
    }
    return 0;
}
