// Writes the archive fuzzer's seed files into the folder given as the
// argument, each made here byte by byte: a tar (MIDI members, a folder, a
// member named twice, a hard link, a symbolic link, a FIFO, a .mid.gz), the
// same tar through gzip, and a zip. Data is stored, not compressed (a
// deflate block of type 0), so that no compressor is needed to make them;
// the fuzzer's mutations reach the compressed forms from there.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/smf_writer.hpp"

using namespace smfw;

namespace {

std::uint32_t crc32(const Bytes& b) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::uint8_t byte : b) {
        c ^= byte;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

void le(Bytes& out, std::uint64_t v, int n) {
    for (int k = 0; k < n; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

// A number in a tar header: octal digits, NUL-ended, `width` bytes in all.
void octal(Bytes& h, std::size_t at, std::size_t width, std::uint64_t v) {
    for (std::size_t k = width - 1; k-- > 0; v >>= 3) h[at + k] = static_cast<std::uint8_t>('0' + (v & 7));
}

// One ustar entry: its 512-byte header, then its data padded to 512.
void tar_entry(Bytes& out, const std::string& name, char type, const Bytes& data, const std::string& link = "") {
    Bytes h(512, 0);
    std::copy(name.begin(), name.end(), h.begin());
    octal(h, 100, 8, 0644);
    octal(h, 108, 8, 0);
    octal(h, 116, 8, 0);
    octal(h, 124, 12, data.size());
    octal(h, 136, 12, 0);
    h[156] = static_cast<std::uint8_t>(type);
    std::copy(link.begin(), link.end(), h.begin() + 157);
    std::string magic = "ustar";
    std::copy(magic.begin(), magic.end(), h.begin() + 257);
    h[263] = '0';
    h[264] = '0';
    std::fill(h.begin() + 148, h.begin() + 156, ' ');
    std::uint32_t sum = 0;
    for (std::uint8_t b : h) sum += b;
    octal(h, 148, 7, sum);
    append(out, h);
    append(out, data);
    out.resize((out.size() + 511) / 512 * 512, 0);
}

// `data` as gzip: a header, stored deflate blocks, CRC-32 and size.
Bytes gzip(const Bytes& data) {
    Bytes out = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
    for (std::size_t at = 0;;) {
        std::size_t n = std::min<std::size_t>(data.size() - at, 65535);
        bool last = at + n == data.size();
        out.push_back(last ? 1 : 0);
        le(out, n, 2);
        le(out, ~n & 0xFFFF, 2);
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        if (last) break;
    }
    le(out, crc32(data), 4);
    le(out, data.size(), 4);
    return out;
}

// A zip of stored members: local headers, then the central directory.
Bytes zip(const std::vector<std::pair<std::string, Bytes>>& members) {
    Bytes out, central;
    for (const auto& [name, data] : members) {
        std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        std::uint32_t crc = crc32(data);
        le(out, 0x04034b50, 4);
        le(out, 10, 2);  // version needed
        le(out, 0, 2);   // flags
        le(out, 0, 2);   // stored
        le(out, 0, 4);   // time, date
        le(out, crc, 4);
        le(out, data.size(), 4);
        le(out, data.size(), 4);
        le(out, name.size(), 2);
        le(out, 0, 2);
        out.insert(out.end(), name.begin(), name.end());
        append(out, data);
        le(central, 0x02014b50, 4);
        le(central, 0x031E, 2);  // made by: Unix
        le(central, 10, 2);
        le(central, 0, 2);
        le(central, 0, 2);
        le(central, 0, 4);
        le(central, crc, 4);
        le(central, data.size(), 4);
        le(central, data.size(), 4);
        le(central, name.size(), 2);
        le(central, 0, 2);  // extra
        le(central, 0, 2);  // comment
        le(central, 0, 2);  // disk
        le(central, 0, 2);  // internal attributes
        le(central, std::uint64_t{0100644} << 16, 4);  // a regular file, rw-r--r--
        le(central, offset, 4);
        central.insert(central.end(), name.begin(), name.end());
    }
    std::uint32_t at = static_cast<std::uint32_t>(out.size());
    append(out, central);
    le(out, 0x06054b50, 4);
    le(out, 0, 4);
    le(out, members.size(), 2);
    le(out, members.size(), 2);
    le(out, central.size(), 4);
    le(out, at, 4);
    le(out, 0, 2);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_archive_seeds FOLDER\n");
        return 2;
    }
    const Bytes piece = smf(0, 96, {track({
                                       ev(0, key_signature(-3, false)),  // Eb major
                                       ev(0, note_on(0, 63, 90)),        // Eb4
                                       ev(96, note_off(0, 63)),
                                       ev(0, end_of_track()),
                                   })});
    const Bytes other = smf(1, 480, {track({ev(0, tempo(500000)), ev(0, end_of_track())}),
                                     track({ev(0, note_on(9, 42, 90)), ev(480, note_off(9, 42)), ev(0, end_of_track())})});
    Bytes tar;
    tar_entry(tar, "songs/", '5', {});
    tar_entry(tar, "songs/a.mid", '0', piece);
    tar_entry(tar, "songs/b.kar", '0', other);
    tar_entry(tar, "songs/hard.mid", '1', {}, "songs/a.mid");
    tar_entry(tar, "songs/soft.mid", '2', {}, "../a.mid");
    tar_entry(tar, "songs/pipe.mid", '6', {});
    tar_entry(tar, "songs/c.mid.gz", '0', gzip(piece));
    tar_entry(tar, "songs/a.mid", '0', other);  // named twice: this copy is read
    tar.resize(tar.size() + 1024, 0);            // the two zero blocks that end a tar
    const std::vector<std::pair<std::string, Bytes>> seeds = {
        {"tiny.tar", tar},
        {"tiny.tgz", gzip(tar)},
        {"tiny.zip", zip({{"a.mid", piece}, {"sub/b.mid", other}, {"notes.txt", Bytes{'h', 'i'}}})},
    };
    for (const auto& [name, bytes] : seeds) {
        std::string path = std::string(argv[1]) + "/" + name;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
