/*
 * Handles text for the roll: decodes UTF-8 into code points, turning each bad byte into U+FFFD,
 * and estimates widths from fixed per-code-point advances scaled by the font style's size. The
 * width estimate drives shortened_to, which cuts text at a code-point boundary and adds an
 * ellipsis; shown_text drops control characters and re-encodes valid UTF-8. roll_style_sheet
 * builds the CSS for each font style, followed by the shape classes.
 */
#include "views/roll_font.hpp"

#include "numbers.hpp"

namespace tactrel {
namespace {

// Encodes one code point as 1 to 4 UTF-8 bytes; it expects values up to U+10FFFF, as
// for_each_code_point produces. For example, U+00E9 becomes two bytes.
void put_code_point(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The code points of UTF-8 text, each with the bytes it takes; a byte that
// starts no valid sequence (overlong, a surrogate, past U+10FFFF, cut
// short) is one U+FFFD.
template <class F>
void for_each_code_point(std::string_view s, F&& f) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        // The sequence length comes from the lead byte. 0xC0 and 0xC1 can only start overlong
        // two-byte forms, and 0xF5 and above lie past U+10FFFF, so these get 0.
        std::size_t n = b < 0x80 ? 1 : b >= 0xC2 && b < 0xE0 ? 2 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xF0 && b < 0xF5 ? 4 : 0;
        char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        bool ok = n != 0 && i + n <= s.size();
        for (std::size_t k = 1; ok && k < n; ++k) {
            auto t = static_cast<unsigned char>(s[i + k]);
            ok = (t & 0xC0) == 0x80;
            c = (c << 6) | (t & 0x3F);
        }
        // Rejects overlong three- and four-byte forms, values beyond U+10FFFF and surrogates.
        ok = ok && !(n == 3 && c < 0x800) && !(n == 4 && (c < 0x10000 || c > 0x10FFFF)) &&
             !(c >= 0xD800 && c < 0xE000);
        // A failure consumes a single byte, so the next byte is tried again as a lead byte.
        if (!ok) {
            c = 0xFFFD;
            n = 1;
        }
        f(c, i, n);
        i += n;
    }
}

// A code point's advance in ems.
double advance(char32_t c, bool bold) {
    // CJK, Hangul and fullwidth ranges count as one em each.
    bool wide = (c >= 0x1100 && c < 0x1160) || (c >= 0x2E80 && c < 0xA4D0) || (c >= 0xAC00 && c < 0xD7A4) ||
                (c >= 0xF900 && c < 0xFB00) || (c >= 0xFE30 && c < 0xFE50) || (c >= 0xFF00 && c < 0xFF61) ||
                (c >= 0xFFE0 && c < 0xFFE7) || c >= 0x20000;
    if (wide) return 1.0;
    // Estimated widths, not measured ones: ASCII 0.62 em, other code points 0.66, and bold 10%
    // more. "Ab" at 10 px plain comes to 12.4 px.
    double em = c < 0x80 ? 0.62 : 0.66;
    return bold ? em * 1.1 : em;
}

constexpr std::string_view shapes_css =
    ".frame{fill:none;stroke:#999;stroke-width:0.6}"
    ".keys{fill:#f2f2f2}"
    ".pickup{fill:#dcdcdc}"
    ".beat{fill:none;stroke:#ddd;stroke-width:0.5}"
    ".octave{fill:none;stroke:#aaa;stroke-width:0.6}"
    ".bar{fill:none;stroke:#444;stroke-width:0.8}"
    ".system-end{fill:none;stroke:#444;stroke-width:0.8}"
    ".drums{stroke:#000;stroke-width:0.6}"
    ".change-line{fill:none;stroke:#393;stroke-width:0.6;stroke-dasharray:2,2}"
    ".change-tick{fill:none;stroke:#262;stroke-width:1.2}"
    ".marker-line{fill:none;stroke:#a33;stroke-width:0.8}"
    ".marker-tick{fill:none;stroke:#a33;stroke-width:1.2}"
    ".lyric-tick{fill:none;stroke:#236;stroke-width:1.2}";

}  // namespace

std::string roll_style_sheet() {
    std::string css = "text{font-family:'DejaVu Sans',Verdana,Arial,'Noto Sans CJK JP',sans-serif;fill:#222}";
    for (const FontStyle& s : font_styles) {
        css += '.';
        css += s.css_class;
        css += "{font-size:";
        put_int(css, static_cast<std::int64_t>(s.size));
        css += "px";
        if (s.bold) css += ";font-weight:bold";
        if (!s.more_css.empty()) {
            css += ';';
            css += s.more_css;
        }
        css += '}';
    }
    css += shapes_css;
    return css;
}

// Sums the advances and scales them by the style's pixel size.
double text_width(std::string_view text, Font f) {
    const FontStyle& s = style_of(f);
    double em = 0;
    for_each_code_point(text, [&](char32_t c, std::size_t, std::size_t) { em += advance(c, s.bold); });
    return em * s.size;
}

std::string shortened_to(std::string_view text, double width, Font f) {
    if (text_width(text, f) <= width) return std::string(text);
    const FontStyle& s = style_of(f);
    // Space is kept for the ellipsis first. If even that does not fit, the result is empty.
    double room = width - advance(U'\u2026', s.bold) * s.size;
    if (room < 0) return {};
    double used = 0;
    std::size_t end = 0;
    bool full = false;
    // Takes code points while their running width stays within room. With width 20 at 10 px plain,
    // room is 20 - 6.6 = 13.4: "Hello" gives H 6.2, e 12.4, then l 18.6 is too much, so the result
    // is "He…".
    for_each_code_point(text, [&](char32_t c, std::size_t at, std::size_t n) {
        if (full) return;
        used += advance(c, s.bold) * s.size;
        if (used > room) {
            full = true;
            return;
        }
        // Stores the byte end of the last code point that fits, so the cut never splits a
        // multi-byte sequence.
        end = at + n;
    });
    return std::string(text.substr(0, end)) + "\u2026";
}

std::string shown_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for_each_code_point(s, [&](char32_t c, std::size_t, std::size_t) {
        // Drops C0 controls, DEL, C1 controls and the two noncharacters. Bad bytes have already
        // become U+FFFD, so the output is valid UTF-8.
        if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0xFFFE || c == 0xFFFF) return;
        put_code_point(out, c);
    });
    return out;
}

}  // namespace tactrel
