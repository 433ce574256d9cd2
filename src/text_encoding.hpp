#pragma once

// The texts of a file's meta events are bytes in an encoding the file does
// not name; the tables want UTF-8. The encoding is decided once per file
// from all of its texts, or forced by name, and every text is decoded with
// it. The ground floor: it knows nothing of events or tables.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tactrel {

// The encoding a file's texts are decoded from.
struct TextEncoding {
    // The name texts are decoded with, as reported and as iconv opens it:
    // "ASCII", "UTF-8", "CP932", "EUC-JP", "GB18030", "BIG5", "CP949",
    // "WINDOWS-1251", "WINDOWS-1252", ...
    std::string name;
    // WINDOWS-1252 taken for want of any other: the five bytes it leaves
    // undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) are read as the code points of
    // the same value, so every byte decodes.
    bool fallback = false;
};

// The encoding of a file's pool of texts: the data bytes of every meta
// event of types 0x01 to 0x0F, empty ones included, in file order.
//  1. ASCII when every byte is below 0x80;
//  2. UTF-8 when every text is valid UTF-8 on its own;
//  3. uchardet's answer, when every text decodes from it without error;
//  4. otherwise WINDOWS-1252 as the fallback.
TextEncoding decide_text_encoding(std::span<const std::span<const std::uint8_t>> texts);

// An encoding forced by name: an iconv name, case, '-' and '_' ignored
// ("shift_jis", "Windows1251", "utf8"); SHIFT_JIS and its aliases mean
// CP932. std::nullopt for a name iconv cannot decode from ("auto" among
// them: that word is the caller's).
std::optional<TextEncoding> forced_text_encoding(std::string_view name);

struct CloseConverter {
    void operator()(void* converter) const;
};
using Converter = std::unique_ptr<void, CloseConverter>;

// One file's converter, opened once for all of its texts.
struct TextDecoder {
    TextEncoding encoding;
    Converter converter;      // none for ASCII and UTF-8, decoded without iconv
    Converter little_endian;  // UTF-16 and UTF-32: for texts that begin with a little-endian mark
};

// Throws Error when iconv cannot load the converter the encoding needs.
TextDecoder open_text_decoder(const TextEncoding& encoding);

// One text in UTF-8, every U+0000 removed. A byte that does not decode
// (which a decided encoding other than the fallback never meets in the pool
// it was decided from) becomes one U+FFFD and decoding goes on at the next
// byte. UTF-8 drops one leading byte-order mark; UTF-16 and UTF-32 take
// their byte order from a leading mark and drop it, big-endian without one.
std::string decode_text(TextDecoder& decoder, std::span<const std::uint8_t> text);

}  // namespace tactrel
