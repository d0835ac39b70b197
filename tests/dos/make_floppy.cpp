// make_floppy IMAGE KIB [[-a HEX] NAME.EXT=HOSTFILE]...
// make_floppy --list IMAGE
//
// Writes a blank FAT12 floppy image of 360, 720 or 1440 KiB with the usual
// DOS boot parameters, and optionally copies host files into its root
// directory, each in contiguous clusters; -a gives the next file's
// attributes (hex: 01 read-only, 02 hidden, 04 system, 20 archive; 20 when
// not given). With --list, prints the root directory of an image made so,
// after DOS has written to it: a line "NAME.EXT ATTRIBUTES SIZE" (the
// attributes in hex) for each file.
// The DOS tests mount the image in DOSBox with "imgmount a IMAGE -t floppy".
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Builds the whole disk image in memory and puts it on the host only at the end. The entry point
// picks a geometry, the image's constructor lays down the boot sector and two empty allocation
// tables, and each file argument then claims the next directory slot and the next run of clusters,
// so the order of arguments is the order on the disk. Listing takes another path and trusts no
// geometry table: it works out the directory's place from the boot sector it reads. Errors in both
// paths are thrown as one small type, which the entry point prints before returning 1.
struct geometry {
    unsigned kib;
    unsigned sectors_per_cluster;
    unsigned root_entries;
    unsigned media;
    unsigned sectors_per_fat;
    unsigned sectors_per_track;
};

constexpr std::array<geometry, 3> geometries{{
    {360, 2, 112, 0xFD, 2, 9},
    {720, 2, 112, 0xF9, 3, 9},
    {1440, 1, 224, 0xF0, 9, 18},
}};

constexpr unsigned sector = 512;
constexpr unsigned heads = 2;
constexpr unsigned fats = 2;

struct failure {
    std::string what;
    std::string why;
};

// Low byte first, as FAT stores its numbers whatever the host's byte order: 0x0168 becomes 68 01.
// There is no bounds check, so the caller must leave two bytes from the offset on.
void put16(std::vector<unsigned char>& b, std::size_t at, unsigned v)
{
    b[at] = static_cast<unsigned char>(v & 0xFF);
    b[at + 1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}

void put32(std::vector<unsigned char>& b, std::size_t at, std::uint32_t v)
{
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

// The 11-byte directory form of NAME.EXT, or an empty string if NAME.EXT is
// not a plain DOS name.
std::string dos_name(std::string_view name)
{
    constexpr std::string_view extra = "!#$%&'()-@^_`{}~";
    const auto dot = name.find('.');
    const auto base = name.substr(0, dot);
    const auto ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    // A name without a dot is fine, but one that ends in a dot is refused. These limits also keep
    // the copies below inside the 11 bytes.
    if (base.empty() || base.size() > 8 || ext.size() > 3
        || (dot != std::string_view::npos && ext.empty()))
        return {};
    std::string out(11, ' ');
    // Letters are put in upper case, so "a.v8" and "A.V8" give the same "A       V8 " and add sees
    // them as duplicates. A second dot lands in the extension and is refused here, as a dot is no
    // allowed character.
    auto copy = [&](std::string_view part, std::size_t at) {
        for (char c : part) {
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
            if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                  || extra.find(c) != std::string_view::npos))
                return false;
            out[at++] = c;
        }
        return true;
    };
    if (!copy(base, 0) || !copy(ext, 8))
        return {};
    return out;
}

std::vector<unsigned char> read_file(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        throw failure{path, std::strerror(errno)};
    std::vector<unsigned char> data;
    std::array<unsigned char, 65536> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0)
        data.insert(data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    // The error flag and errno are taken before fclose, which ends the stream and may change
    // errno.
    const bool bad = std::ferror(f) != 0;
    const int err = errno;
    std::fclose(f);
    if (bad)
        throw failure{path, std::strerror(err)};
    return data;
}

class floppy_image {
public:
    // The image starts as all zeros, and the rest relies on it: a zero table entry is a free
    // cluster, and a zero first byte marks a directory slot as unused.
    explicit floppy_image(const geometry& g)
        : g_(g), bytes_(std::size_t{g.kib} * 1024)
    {
        const unsigned total = g.kib * 1024 / sector;
        // One boot sector, both tables, then the directory at 32 bytes an entry. For 360 KiB that
        // is 1 + 2 * 2 + 7 = 12 sectors, which leaves (720 - 12) / 2 = 354 clusters.
        first_data_ = 1 + fats * g.sectors_per_fat + g.root_entries * 32 / sector;
        clusters_ = (total - first_data_) / g.sectors_per_cluster;

        // Boot sector: a jump over the parameter block to code that asks
        // the BIOS for another boot device.
        const std::array<unsigned char, 11> start{0xEB, 0x3C, 0x90, 'C', 'O', 'V', 'O', 'X', 'S', 'V', 'X'};
        // The jump's 0x3C counts from the end of its two bytes, so it lands on 0x3E, where the
        // code below is put. Moving that code means changing this byte too.
        std::copy(start.begin(), start.end(), bytes_.begin());
        put16(bytes_, 0x0B, sector);
        bytes_[0x0D] = static_cast<unsigned char>(g.sectors_per_cluster);
        put16(bytes_, 0x0E, 1);
        bytes_[0x10] = fats;
        put16(bytes_, 0x11, g.root_entries);
        put16(bytes_, 0x13, total);
        bytes_[0x15] = static_cast<unsigned char>(g.media);
        put16(bytes_, 0x16, g.sectors_per_fat);
        put16(bytes_, 0x18, g.sectors_per_track);
        put16(bytes_, 0x1A, heads);
        put32(bytes_, 0x1C, 0);
        put32(bytes_, 0x20, 0);
        bytes_[0x24] = 0x00;
        bytes_[0x26] = 0x29;
        put32(bytes_, 0x27, 0x12345678);
        // Exactly 19 bytes, 11 of label and 8 of type, without the terminating zero: they end just
        // before the code at 0x3E.
        std::memcpy(&bytes_[0x2B], "NO NAME    FAT12   ", 19);
        bytes_[0x3E] = 0xCD;  // int 18h
        bytes_[0x3F] = 0x18;
        bytes_[0x40] = 0xEB;  // jmp $
        bytes_[0x41] = 0xFE;
        bytes_[0x1FE] = 0x55;
        bytes_[0x1FF] = 0xAA;

        // Entries 0 and 1 stand for no cluster; the first repeats the media byte, 0xFFD for 360
        // KiB. File data therefore starts at cluster 2.
        set_fat(0, 0xF00 | g.media);
        set_fat(1, 0xFFF);
    }

    // Every check comes before the first change to the image, so a file that is refused leaves it
    // as it was.
    void add(const std::string& name, const std::string& path, unsigned attributes)
    {
        const std::string entry_name = dos_name(name);
        if (entry_name.empty())
            throw failure{name, "not a DOS 8.3 name"};
        const auto root = std::size_t{1 + fats * g_.sectors_per_fat} * sector;
        std::size_t slot = 0;
        for (; slot < g_.root_entries; ++slot) {
            auto* e = &bytes_[root + slot * 32];
            // Slots are filled in order and none is ever freed, so the first unused one ends the
            // search for duplicates as well.
            if (e[0] == 0)
                break;
            if (std::memcmp(e, entry_name.data(), 11) == 0)
                throw failure{name, "named twice"};
        }
        if (slot == g_.root_entries)
            throw failure{name, "root directory full"};

        const auto data = read_file(path);
        const std::size_t cluster_bytes = std::size_t{g_.sectors_per_cluster} * sector;
        const std::size_t count = (data.size() + cluster_bytes - 1) / cluster_bytes;
        // The clusters still free are clusters_ + 2 - next_cluster_. When the disk is full the
        // unsigned subtraction wraps, and adding 2 brings it back to 0.
        if (count > clusters_ - next_cluster_ + 2 || data.size() > 0xFFFFFFFFu)
            throw failure{name, "does not fit on the disk"};
        // An empty file owns no cluster, and its directory entry says so with 0.
        const unsigned first = count == 0 ? 0 : next_cluster_;
        for (std::size_t i = 0; i < count; ++i) {
            const unsigned c = next_cluster_++;
            // Each entry names the next cluster, and 0xFFF ends the chain. On a fresh 360 KiB
            // image 3000 bytes take three clusters of 1024: entry 2 holds 3, entry 3 holds 4 and
            // entry 4 holds 0xFFF.
            set_fat(c, i + 1 == count ? 0xFFF : c + 1);
        }
        // The test also guards the subtraction below, as first is 0 for an empty file. Cluster 2
        // lies at first_data_ itself, byte 6144 on a 360 KiB disk.
        if (count != 0)
            std::copy(data.begin(), data.end(),
                      bytes_.begin() + static_cast<std::ptrdiff_t>(
                          (first_data_ + std::size_t{first - 2} * g_.sectors_per_cluster) * sector));

        auto* e = &bytes_[root + slot * 32];
        std::memcpy(e, entry_name.data(), 11);
        e[11] = static_cast<unsigned char>(attributes);
        const auto at = root + slot * 32;
        // The year counts from 1980, so the date word is 0x2821. With a fixed time stamp, the same
        // arguments and file contents give the same image.
        put16(bytes_, at + 22, 0);                                   // 00:00:00
        put16(bytes_, at + 24, ((2000 - 1980) << 9) | (1 << 5) | 1);  // 2000-01-01
        put16(bytes_, at + 26, first);
        put32(bytes_, at + 28, static_cast<std::uint32_t>(data.size()));
    }

    void write(const std::string& path) const
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f)
            throw failure{path, std::strerror(errno)};
        const bool ok = std::fwrite(bytes_.data(), 1, bytes_.size(), f) == bytes_.size();
        const int err = errno;
        // Buffered bytes may reach the disk only in fclose, so its result counts as much as that
        // of fwrite. If fwrite already failed, the errno saved before the close is the one
        // reported.
        if (std::fclose(f) != 0 || !ok)
            throw failure{path, std::strerror(ok ? errno : err)};
    }

private:
    // Two 12-bit entries share three bytes, so each write must keep the neighbour's half of the
    // middle byte. Entry 2 starts at byte 3 and takes the low half of byte 4; entry 3 takes the
    // high half of byte 4 and all of byte 5. Both copies of the table get the same value.
    void set_fat(unsigned n, unsigned value)
    {
        for (unsigned copy = 0; copy < fats; ++copy) {
            const std::size_t at = std::size_t{1 + copy * g_.sectors_per_fat} * sector + n * 3 / 2;
            if (n % 2 == 0) {
                bytes_[at] = static_cast<unsigned char>(value & 0xFF);
                bytes_[at + 1] = static_cast<unsigned char>((bytes_[at + 1] & 0xF0) | (value >> 8));
            } else {
                bytes_[at] = static_cast<unsigned char>((bytes_[at] & 0x0F) | ((value & 0x0F) << 4));
                bytes_[at + 1] = static_cast<unsigned char>(value >> 4);
            }
        }
    }

    geometry g_;
    std::vector<unsigned char> bytes_;
    unsigned first_data_ = 0;
    // Numbering starts at 2, so the last usable cluster is clusters_ + 1.
    unsigned clusters_ = 0;
    unsigned next_cluster_ = 2;
};

// The root directory's files of an image, whatever its size: the boot
// sector says where the directory lies.
void list(const std::string& path)
{
    const auto image = read_file(path);
    // Makes sure the boot sector fields read below exist; the second check does the same for the
    // directory they point to.
    if (image.size() < sector)
        throw failure{path, "not a floppy image"};
    const auto get16 = [&](std::size_t at) { return unsigned{image[at]} | (unsigned{image[at + 1]} << 8); };
    const std::size_t root = std::size_t{get16(0x0E) + image[0x10] * get16(0x16)} * get16(0x0B);
    const unsigned entries = get16(0x11);
    if (root + std::size_t{entries} * 32 > image.size())
        throw failure{path, "not a floppy image"};
    for (unsigned i = 0; i < entries; ++i) {
        const unsigned char* e = &image[root + i * 32];
        if (e[0] == 0)
            break;
        // Long file name entries carry attribute 0x0F, so the label bit skips them too.
        if (e[0] == 0xE5 || (e[11] & 0x08) != 0)
            continue;  // deleted, or the volume label
        std::string name(reinterpret_cast<const char*>(e), 8);
        // For a field of nothing but spaces the search gives npos, and npos + 1 is 0, so the whole
        // text is erased.
        name.erase(name.find_last_not_of(' ') + 1);
        std::string ext(reinterpret_cast<const char*>(e + 8), 3);
        ext.erase(ext.find_last_not_of(' ') + 1);
        if (!ext.empty())
            name += "." + ext;
        const std::uint32_t size = get16(root + i * 32 + 28) | (std::uint32_t{get16(root + i * 32 + 30)} << 16);
        std::printf("%s %02X %lu\n", name.c_str(), e[11], static_cast<unsigned long>(size));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        if (argc == 3 && argv[1] == std::string_view("--list")) {
            list(argv[2]);
            return 0;
        }
        if (argc < 3)
            throw failure{"usage", "make_floppy IMAGE KIB [[-a HEX] NAME.EXT=HOSTFILE]... | make_floppy --list IMAGE"};
        const std::string_view kib = argv[2];
        const geometry* g = nullptr;
        for (const auto& candidate : geometries)
            if (kib == std::to_string(candidate.kib))
                g = &candidate;
        if (!g)
            throw failure{std::string(kib), "size must be 360, 720 or 1440"};
        floppy_image image(*g);
        constexpr unsigned archive = 0x20;
        unsigned attributes = archive;
        bool given = false;
        // Attributes hold for one file only: after "-a 01 A=x B=y", A gets 01 and B gets 20 again.
        for (int i = 3; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "-a") {
                if (++i == argc)
                    throw failure{"-a", "no attributes follow"};
                char* end = nullptr;
                attributes = static_cast<unsigned>(std::strtoul(argv[i], &end, 16));
                // "1x" stops at the x, and an empty argument leaves end at its start; both are
                // refused.
                if (*end != '\0' || end == argv[i] || attributes > 0x27)
                    throw failure{argv[i], "not a file's attributes in hex"};
                given = true;
                continue;
            }
            // Splits at the first equals sign, so a host path may contain others.
            const auto eq = arg.find('=');
            if (eq == std::string::npos)
                throw failure{arg, "expected NAME.EXT=HOSTFILE"};
            image.add(arg.substr(0, eq), arg.substr(eq + 1), attributes);
            attributes = archive;
            given = false;
        }
        if (given)
            throw failure{"-a", "no file follows"};
        // Reached only when every argument was accepted, so a bad one leaves an existing image
        // file untouched.
        image.write(argv[1]);
    } catch (const failure& f) {
        std::fprintf(stderr, "make_floppy: %s: %s\n", f.what.c_str(), f.why.c_str());
        return 1;
    }
    return 0;
}
