/*
 * Walks typed-row bytes that came from elsewhere, tag by tag as TypedCellReader would, since the
 * reader checks no bounds itself. It returns the first fault in a few words, or an empty string
 * when the bytes hold exactly `rows` whole rows, none wider than `columns` cells.
 */
#include "events/typed_rows.hpp"

namespace tactrel {

std::string typed_rows_fault(std::string_view bytes, std::size_t rows, std::size_t columns) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::uint8_t* end = p + bytes.size();
    // Reads at most ten 7-bit groups. At shift 63 only one bit of room is left, so that last byte
    // may only be 0 or 1.
    auto varint = [&](std::uint64_t& v) {
        v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p == end) return false;
            std::uint8_t b = *p++;
            v |= std::uint64_t{b & 0x7Fu} << shift;
            if (b < 0x80) return shift < 63 || b <= 1;
        }
        return false;
    };
    std::size_t seen_rows = 0, cells = 0;
    while (p < end) {
        auto tag = static_cast<CellTag>(*p++);
        std::uint64_t v = 0;
        switch (tag) {
            case CellTag::empty: break;
            case CellTag::integer:
                if (!varint(v)) return "a whole number runs past its end";
                break;
            case CellTag::real:
            case CellTag::clock:
                if (end - p < 8) return "a double runs past the end";
                p += 8;
                break;
            case CellTag::text:
                if (!varint(v) || v > static_cast<std::uint64_t>(end - p)) return "a text runs past the end";
                p += v;
                break;
            case CellTag::position:
                for (int i = 0; i < 3; ++i) {
                    if (!varint(v)) return "a position runs past its end";
                }
                break;
            case CellTag::row_end:
                ++seen_rows;
                cells = 0;
                continue;
            default: return "a cell of unknown kind " + std::to_string(static_cast<unsigned>(tag));
        }
        // Empty cells count too; a row_end resets the count and skips this check through
        // `continue`.
        if (++cells > columns) return "a row of more cells than its table's " + std::to_string(columns);
    }
    // Bytes that stop mid-row, with cells after the last row_end.
    if (cells > 0) return "the last row has no end";
    if (seen_rows != rows) return std::to_string(seen_rows) + " rows where " + std::to_string(rows) + " were said";
    return {};
}

}  // namespace tactrel
