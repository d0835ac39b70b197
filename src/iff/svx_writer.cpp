/*
 * Fills the four variable fields of a copy of the 48-byte header template, then hands header and
 * samples to the host in one call, whose result goes back unchanged. The output's name is made
 * separately, from the input's path alone.
 */
#include "iff/svx_writer.hpp"

namespace {

void put_be16(svx_header& h, std::size_t at, std::uint16_t v)
{
    h[at] = static_cast<std::uint8_t>(v >> 8);
    h[at + 1] = static_cast<std::uint8_t>(v);
}

void put_be32(svx_header& h, std::size_t at, std::uint32_t v)
{
    h[at] = static_cast<std::uint8_t>(v >> 24);
    h[at + 1] = static_cast<std::uint8_t>(v >> 16);
    h[at + 2] = static_cast<std::uint8_t>(v >> 8);
    h[at + 3] = static_cast<std::uint8_t>(v);
}

}  // namespace

std::string make_iff_name(std::string_view covox_file)
{
    const std::size_t base = host::last_component_start(covox_file);
    // Searching from the last component passes over dots in directories: "a.b/song.v1.cov" gives
    // "a.b/song.iff". With no dot, npos makes substr keep the whole name.
    const std::size_t dot = covox_file.find('.', base);
    std::string name(covox_file.substr(0, dot));
    name += ".iff";
    return name;
}

svx_header build_svx_header(std::uint32_t sample_count, int samples_per_second)
{
    // FORM's size leaves out its own 8 bytes of id and size, hence 48 - 8 = 40: 1,000 samples give
    // 1,040.
    svx_header h = svx_header_template;
    // Callers keep sample_count within max_sample_count, so this cannot wrap.
    put_be32(h, form_size_offset, sample_count + 40u);
    put_be32(h, one_shot_hi_samples_offset, sample_count);
    put_be16(h, samples_per_sec_offset, static_cast<std::uint16_t>(samples_per_second));
    put_be32(h, body_size_offset, sample_count);
    return h;
}

int write_svx_file(std::FILE* output, const sample_data& data, int samples_per_second)
{
    const svx_header h = build_svx_header(data.sample_count, samples_per_second);
    return host::write_output(output, h, data.samples());
}
