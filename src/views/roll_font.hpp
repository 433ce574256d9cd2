#pragma once

// The piano roll's texts: one table of text styles, from which the picture's
// style sheet is written and with which the layout measures its labels, so
// that a size is said once. No font is at hand when the picture is made:
// widths are estimates from an average advance of the first font the style
// sheet names (DejaVu Sans), a whole em for wide East Asian characters.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tactrel {

enum class Font : std::uint8_t {
    title,
    status,  // the line that says where a picture too big to draw whole stops
    legend,
    octave,
    number,
    pickup_number,
    name,  // a note's name on its rectangle
    change,
    marker,
    lyric,
};

struct FontStyle {
    Font font;
    std::string_view css_class;
    double size;  // px at 100 %
    bool bold;
    std::string_view more_css;  // the rest of the class's rules
};

inline constexpr FontStyle font_styles[] = {
    {Font::title, "title", 16, true, ""},
    {Font::status, "status", 11, true, "fill:#b00"},
    {Font::legend, "legend", 10, false, ""},
    {Font::octave, "octave-label", 9, false, "fill:#666;text-anchor:end"},
    {Font::number, "number", 9, false, "fill:#444"},
    {Font::pickup_number, "pickup-number", 9, false, "fill:#444;font-style:italic"},
    {Font::name, "name", 9, false, "fill:#000"},
    {Font::change, "change", 10, false, "fill:#262"},
    {Font::marker, "marker", 11, true, "fill:#a33"},
    {Font::lyric, "lyric", 10, false, "fill:#236;font-style:italic"},
};

constexpr const FontStyle& style_of(Font f) { return font_styles[static_cast<std::size_t>(f)]; }

constexpr bool styles_in_order() {
    for (std::size_t i = 0; i < std::size(font_styles); ++i) {
        if (static_cast<std::size_t>(font_styles[i].font) != i) return false;
    }
    return true;
}
static_assert(styles_in_order(), "font_styles lists the fonts in the order of Font");

// The style sheet of the picture: the text styles above and the shapes'.
std::string roll_style_sheet();

// About the width `text` (UTF-8) takes in font f.
double text_width(std::string_view text, Font f);

// The longest start of `text` that, followed by "…", fits `width` in font f;
// empty when not even the ellipsis fits. `text` when it fits whole.
std::string shortened_to(std::string_view text, double width, Font f);

// The text as the picture shows it: valid UTF-8 of Unicode scalar values (a
// byte that starts none is one U+FFFD), without the control characters (C0,
// DEL, C1) and the two non-characters XML does not allow.
std::string shown_text(std::string_view s);

}  // namespace tactrel
