#include "text_encoding.hpp"

#include <iconv.h>
#include <uchardet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "error.hpp"

namespace tactrel {
namespace {

// The names this program reports, each spelt as iconv opens it.
constexpr std::string_view canonical_names[] = {
    "ASCII",        "UTF-8",        "UTF-16",       "UTF-32",       "CP932",        "CP949",
    "EUC-JP",       "EUC-KR",       "GB18030",      "BIG5",         "WINDOWS-1250", "WINDOWS-1251",
    "WINDOWS-1252", "WINDOWS-1253", "WINDOWS-1254", "WINDOWS-1255", "WINDOWS-1256", "WINDOWS-1257",
    "WINDOWS-1258", "ISO-8859-1",   "ISO-8859-2",   "ISO-8859-3",   "ISO-8859-4",   "ISO-8859-5",
    "ISO-8859-6",   "ISO-8859-7",   "ISO-8859-8",   "ISO-8859-9",   "ISO-8859-10",  "ISO-8859-11",
    "ISO-8859-13",  "ISO-8859-14",  "ISO-8859-15",  "ISO-8859-16",  "KOI8-R",       "IBM852",
    "IBM855",       "IBM866",       "MAC-CYRILLIC", "MAC-CENTRALEUROPE", "TIS-620", "HZ-GB-2312",
    "ISO-2022-JP",  "ISO-2022-KR",
};

// Other names of the same encodings, without '-' and '_'. Shift-JIS is read
// as CP932, the Windows superset Japanese sequencers write, and UHC is CP949.
constexpr std::pair<std::string_view, std::string_view> aliases[] = {
    {"SHIFTJIS", "CP932"},       {"SJIS", "CP932"},           {"MSKANJI", "CP932"},
    {"CSSHIFTJIS", "CP932"},     {"WINDOWS31J", "CP932"},     {"UHC", "CP949"},
    {"USASCII", "ASCII"},        {"CP1250", "WINDOWS-1250"},  {"CP1251", "WINDOWS-1251"},
    {"CP1252", "WINDOWS-1252"},  {"CP1253", "WINDOWS-1253"},  {"CP1254", "WINDOWS-1254"},
    {"CP1255", "WINDOWS-1255"},  {"CP1256", "WINDOWS-1256"},  {"CP1257", "WINDOWS-1257"},
    {"CP1258", "WINDOWS-1258"},
};

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// A name as compared: upper case, without '-' and '_'.
std::string compared_form(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c != '-' && c != '_') out += upper(c);
    }
    return out;
}

std::optional<std::string_view> canonical_name(std::string_view name) {
    std::string key = compared_form(name);
    for (std::string_view c : canonical_names) {
        if (compared_form(c) == key) return c;
    }
    for (auto [alias, c] : aliases) {
        if (alias == key) return c;
    }
    return std::nullopt;
}

// The byte order of UTF-16 and UTF-32 is read from each text's mark.
bool is_utf16(std::string_view name) { return name == "UTF-16"; }
bool is_utf32(std::string_view name) { return name == "UTF-32"; }

Converter open_converter(const std::string& from) {
    iconv_t cd = iconv_open("UTF-8", from.c_str());
    return Converter(cd == reinterpret_cast<iconv_t>(-1) ? nullptr : cd);
}

// The converters an encoding needs, or std::nullopt when iconv cannot open them.
std::optional<TextDecoder> try_open_decoder(const TextEncoding& encoding) {
    TextDecoder d{encoding, nullptr, nullptr};
    const std::string& name = encoding.name;
    if (name == "ASCII" || name == "UTF-8") return d;
    if (is_utf16(name) || is_utf32(name)) {
        d.converter = open_converter(name + "BE");
        d.little_endian = open_converter(name + "LE");
        if (!d.little_endian) return std::nullopt;
    } else {
        d.converter = open_converter(name);
    }
    if (!d.converter) return std::nullopt;
    return d;
}

// The length of the valid UTF-8 sequence at the start of s, 0 when none
// starts there: no overlong form, no surrogate, nothing above U+10FFFF.
std::size_t utf8_sequence_length(std::span<const std::uint8_t> s) {
    std::uint8_t b = s[0];
    if (b < 0x80) return 1;
    std::size_t n;
    std::uint8_t low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        if (b == 0xE0) low = 0xA0;   // below: overlong
        if (b == 0xED) high = 0x9F;  // above: surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0) low = 0x90;   // below: overlong
        if (b == 0xF4) high = 0x8F;  // above: past U+10FFFF
    } else {
        return 0;
    }
    if (s.size() < n || s[1] < low || s[1] > high) return 0;
    for (std::size_t i = 2; i < n; ++i) {
        if (s[i] < 0x80 || s[i] > 0xBF) return 0;
    }
    return n;
}

bool is_ascii(std::span<const std::uint8_t> text) {
    return std::all_of(text.begin(), text.end(), [](std::uint8_t b) { return b < 0x80; });
}

bool is_utf8(std::span<const std::uint8_t> text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = utf8_sequence_length(text.subspan(i));
        if (n == 0) return false;
        i += n;
    }
    return true;
}

bool starts_with(std::span<const std::uint8_t> text, std::initializer_list<std::uint8_t> mark) {
    return text.size() >= mark.size() && std::equal(mark.begin(), mark.end(), text.begin());
}

// What becomes of a byte that does not decode.
enum class BadByte {
    fails,        // the text does not decode
    replacement,  // one U+FFFD
    code_point,   // the fallback's undefined bytes: the code point of the same value
};

constexpr char replacement_character[] = "\xEF\xBF\xBD";

// The UTF-8 that stands for the byte b that does not decode, written to
// `to` (room for three bytes); its length, 0 when it fails the text.
std::size_t bad_byte_text(std::uint8_t b, BadByte bad, char* to) {
    if (bad == BadByte::fails) return 0;
    bool undefined_in_1252 = b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D;
    if (bad == BadByte::code_point && undefined_in_1252) {
        to[0] = static_cast<char>(0xC2);
        to[1] = static_cast<char>(b);
        return 2;
    }
    std::memcpy(to, replacement_character, 3);
    return 3;
}

// Appends what stands for the byte b that does not decode; false when it fails the text.
bool put_bad_byte(std::uint8_t b, BadByte bad, std::string& out) {
    char text[3];
    std::size_t n = bad_byte_text(b, bad, text);
    out.append(text, n);
    return n > 0;
}

// What iconv yields is UTF-8 in form only: glibc writes code points past
// U+10FFFF (as forms of four to six bytes, from UCS-4 and UTF-32 texts)
// and surrogates as they come. From `from` on, each such code point becomes
// one U+FFFD, so that every text is made of Unicode scalar values. One pass,
// a copy only when something is replaced.
void keep_scalar_values(std::string& out, std::size_t from) {
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
    std::size_t i = from;
    while (i < bytes.size()) {
        std::size_t n = utf8_sequence_length(bytes.subspan(i));
        if (n == 0) break;
        i += n;
    }
    if (i == bytes.size()) return;
    std::string kept(out, 0, i);
    while (i < bytes.size()) {
        if (std::size_t n = utf8_sequence_length(bytes.subspan(i))) {
            kept.append(out, i, n);
            i += n;
            continue;
        }
        // The code point's whole form as its lead byte gives its length.
        std::uint8_t lead = bytes[i];
        std::size_t length = lead >= 0xFC ? 6 : lead >= 0xF8 ? 5 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        std::size_t k = 1;
        while (k < length && i + k < bytes.size() && (bytes[i + k] & 0xC0) == 0x80) ++k;
        kept += replacement_character;
        i += k;
    }
    out = std::move(kept);
}

bool decode_ascii(std::span<const std::uint8_t> text, BadByte bad, std::string& out) {
    out.reserve(out.size() + text.size());
    for (std::uint8_t b : text) {
        if (b < 0x80) {
            out += static_cast<char>(b);
        } else if (!put_bad_byte(b, bad, out)) {
            return false;
        }
    }
    return true;
}

bool decode_utf8(std::span<const std::uint8_t> text, BadByte bad, std::string& out) {
    if (starts_with(text, {0xEF, 0xBB, 0xBF})) text = text.subspan(3);
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = utf8_sequence_length(text.subspan(i));
        if (n == 0) {
            if (!put_bad_byte(text[i], bad, out)) return false;
            n = 1;
        } else {
            out.append(reinterpret_cast<const char*>(text.data() + i), n);
        }
        i += n;
    }
    return true;
}

// Decodes text through cd, from the converter's initial state, appending to
// out. The output grows by doubling, never by the input left, so that a text
// of bytes that do not decode costs time in proportion to its length.
bool decode_iconv(void* converter, std::span<const std::uint8_t> text, BadByte bad, std::string& out,
                  const std::string& name) {
    auto cd = static_cast<iconv_t>(converter);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(reinterpret_cast<const char*>(text.data()));
    std::size_t in_left = text.size();
    const std::size_t start = out.size();
    std::size_t used = start;
    // Room for two bytes of UTF-8 a byte to begin with.
    out.resize(used + 2 * in_left + 16);
    auto make_room = [&](std::size_t n) {
        if (out.size() - used < n) out.resize(std::max(2 * out.size(), used + n));
    };
    // The input goes to iconv a chunk at a time, so that no call is given
    // (and checked, as sanitizers check it) more than a chunk.
    constexpr std::size_t chunk = std::size_t{1} << 16;
    bool flushing = false;  // the input is used up; a converter may still hold a character
    for (;;) {
        char* o = out.data() + used;
        std::size_t o_left = out.size() - used;
        std::size_t fed = std::min(in_left, chunk), fed_left = fed;
        std::size_t r = flushing ? iconv(cd, nullptr, nullptr, &o, &o_left) : iconv(cd, &in, &fed_left, &o, &o_left);
        int error = errno;
        used = static_cast<std::size_t>(o - out.data());
        in_left -= fed - fed_left;
        bool more = in_left > fed_left;  // input after this chunk
        if (r != static_cast<std::size_t>(-1)) {
            if (flushing) break;
            flushing = in_left == 0;
            continue;
        }
        if (error == E2BIG) {
            make_room(out.size() - used + 16);
            continue;
        }
        // The chunk ended inside a character: the next one starts with it.
        if (!flushing && error == EINVAL && more) continue;
        if (flushing || (error != EILSEQ && error != EINVAL)) {
            throw Error("cannot decode a text from " + name + ": " + std::strerror(error));
        }
        // EILSEQ: the byte at `in` starts no character; EINVAL: the text ends
        // inside one. Either way that byte is taken alone.
        make_room(3);
        std::size_t n = bad_byte_text(static_cast<std::uint8_t>(*in), bad, out.data() + used);
        if (n == 0) {
            out.resize(start);
            return false;
        }
        used += n;
        ++in;
        --in_left;
    }
    out.resize(used);
    keep_scalar_values(out, start);
    return true;
}

// Appends text decoded by d to out; false when a byte does not decode and bad is BadByte::fails.
bool decode_into(TextDecoder& d, std::span<const std::uint8_t> text, BadByte bad, std::string& out) {
    const std::string& name = d.encoding.name;
    if (name == "ASCII") return decode_ascii(text, bad, out);
    if (name == "UTF-8") return decode_utf8(text, bad, out);
    void* cd = d.converter.get();
    if (is_utf16(name)) {
        if (starts_with(text, {0xFF, 0xFE})) {
            cd = d.little_endian.get();
            text = text.subspan(2);
        } else if (starts_with(text, {0xFE, 0xFF})) {
            text = text.subspan(2);
        }
    } else if (is_utf32(name)) {
        if (starts_with(text, {0xFF, 0xFE, 0x00, 0x00})) {
            cd = d.little_endian.get();
            text = text.subspan(4);
        } else if (starts_with(text, {0x00, 0x00, 0xFE, 0xFF})) {
            text = text.subspan(4);
        }
    }
    return decode_iconv(cd, text, bad, out, name);
}

struct DeleteDetector {
    void operator()(uchardet_t u) const { uchardet_delete(u); }
};

// The most of a pool uchardet reads: its answer is as good from a megabyte
// of texts as from more, and it takes a fifth of a microsecond a byte. The
// answer is checked on every text of the pool all the same.
constexpr std::size_t max_detected_bytes = std::size_t{1} << 20;

// uchardet's answer for the pool, each text followed by a line feed, up to
// max_detected_bytes; std::nullopt for none.
std::optional<std::string> uchardet_answer(std::span<const std::span<const std::uint8_t>> texts) {
    std::unique_ptr<uchardet, DeleteDetector> detector(uchardet_new());
    if (!detector) throw Error("cannot start uchardet to detect the encoding of the texts");
    std::string line;
    std::size_t left = max_detected_bytes;
    for (auto text : texts) {
        if (left == 0) break;
        line.assign(reinterpret_cast<const char*>(text.data()), std::min(text.size(), left - 1));
        line += '\n';
        left -= line.size();
        uchardet_handle_data(detector.get(), line.data(), line.size());
    }
    uchardet_data_end(detector.get());
    const char* charset = uchardet_get_charset(detector.get());
    std::string answer = charset ? charset : "";
    std::string key = compared_form(answer);
    if (key.empty() || key == "ASCII" || key == "UNKNOWN") return std::nullopt;
    return answer;
}

}  // namespace

void CloseConverter::operator()(void* converter) const { iconv_close(static_cast<iconv_t>(converter)); }

TextEncoding decide_text_encoding(std::span<const std::span<const std::uint8_t>> texts) {
    // 1. ASCII.
    if (std::all_of(texts.begin(), texts.end(), is_ascii)) return {"ASCII"};

    // 2. UTF-8, every text on its own.
    if (std::all_of(texts.begin(), texts.end(), is_utf8)) return {"UTF-8"};

    // 3. uchardet's answer, if iconv has it and every text decodes from it.
    if (std::optional<std::string> answer = uchardet_answer(texts)) {
        TextEncoding detected{std::string(canonical_name(*answer).value_or(*answer))};
        if (std::optional<TextDecoder> d = try_open_decoder(detected)) {
            std::string out;
            bool all_decode = std::all_of(texts.begin(), texts.end(), [&](std::span<const std::uint8_t> t) {
                out.clear();
                return decode_into(*d, t, BadByte::fails, out);
            });
            if (all_decode) return detected;
        }
    }

    // 4. The fallback, which decodes every byte.
    return {"WINDOWS-1252", true};
}

std::optional<TextEncoding> forced_text_encoding(std::string_view name) {
    // Only what can be part of an iconv name: no empty name (iconv's word
    // for the locale's), no "//" suffix, no list.
    auto name_char = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || c == ':';
    };
    if (name.empty() || !std::all_of(name.begin(), name.end(), name_char)) return std::nullopt;

    // 1. A name of the table, however it is spelt.
    if (std::optional<std::string_view> c = canonical_name(name)) {
        TextEncoding forced{std::string(*c)};
        if (!try_open_decoder(forced)) return std::nullopt;
        return forced;
    }

    // 2. Any other iconv name: as given, with its separators all '-', all '_'
    // or none, the first spelling iconv opens.
    std::string given(name);
    std::transform(given.begin(), given.end(), given.begin(), upper);
    auto separators_as = [&](char s) {
        std::string out = given;
        std::replace(out.begin(), out.end(), s == '-' ? '_' : '-', s);
        return out;
    };
    for (const std::string& spelling : {given, separators_as('-'), separators_as('_'), compared_form(given)}) {
        if (open_converter(spelling)) return TextEncoding{spelling};
    }
    return std::nullopt;
}

TextDecoder open_text_decoder(const TextEncoding& encoding) {
    std::optional<TextDecoder> d = try_open_decoder(encoding);
    if (!d) throw Error("cannot decode texts from " + encoding.name + ": iconv has no converter for it");
    return std::move(*d);
}

std::string decode_text(TextDecoder& decoder, std::span<const std::uint8_t> text) {
    std::string out;
    decode_into(decoder, text, decoder.encoding.fallback ? BadByte::code_point : BadByte::replacement, out);
    std::erase(out, '\0');
    return out;
}

}  // namespace tactrel
