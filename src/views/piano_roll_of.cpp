#include <array>

#include "numbers.hpp"
#include "views/piano_roll.hpp"

namespace tactrel {

std::string key_name(std::int32_t chou, std::optional<Mode> mode) {
    if (!mode) return "no key";
    // By the key signature from seven flats to seven sharps.
    // Spelled as the note table spells its notes (Ab, F#), so that the key
    // over the notes and the names on them agree.
    static constexpr std::array<const char*, 15> major = {"Cb", "Gb", "Db", "Ab", "Eb", "Bb", "F", "C",
                                                          "G",  "D",  "A",  "E",  "B",  "F#", "C#"};
    static constexpr std::array<const char*, 15> minor = {"Ab", "Eb", "Bb", "F", "C",  "G",  "D",  "A",
                                                          "E",  "B",  "F#", "C#", "G#", "D#", "A#"};
    const char* mode_name = *mode == Mode::minor ? " minor" : " major";
    if (chou < -7 || chou > 7) return "key " + std::to_string(chou) + mode_name;
    auto i = static_cast<std::size_t>(chou + 7);
    return std::string(*mode == Mode::minor ? minor[i] : major[i]) + mode_name;
}

PianoRoll piano_roll_of(const EventTable& table, const BarGrid& grid, const BeatsTable& beats,
                        std::vector<NoteRow>& notes, const LyricSource& lyrics, TextDecoder& decoder,
                        std::int64_t end, const std::string& file_name) {
    PianoRoll roll;
    roll.ticks_per_quarter = grid.d;
    // 1. Bars: the pickup before bar 1 (counted back from it), then the bars
    // of the grid that start before the end of the piece.
    const BarSpan& first = grid.spans.front();
    std::vector<RollBar> pickup;
    for (std::int64_t s = first.start - first.length; s + first.length > 0 && pickup.size() < 16; s -= first.length) {
        Bar b = grid.containing(s);
        pickup.push_back(RollBar{b.number, b.start, b.length, static_cast<int>(b.numerator),
                                 static_cast<int>(b.denominator)});
    }
    roll.bars.assign(pickup.rbegin(), pickup.rend());
    for (const BarSpan& s : grid.spans) {
        for (std::int64_t i = 0; i < s.count && s.start + i * s.length < std::max<std::int64_t>(end, 1); ++i) {
            if (static_cast<std::int64_t>(roll.bars.size()) >= max_drawn_bars) break;
            Bar b = grid.bar_in(s, i);
            roll.bars.push_back(RollBar{b.number, b.start, b.length, static_cast<int>(b.numerator),
                                        static_cast<int>(b.denominator)});
        }
    }
    // 2. Notes, as the note table gave them.
    roll.notes = std::move(notes);
    // 3. Meter, tempo and key where they change, from the runs of the
    // beats-and-tempo table.
    const BeatsRow* last = nullptr;
    for (const BeatsRun& run : beats.runs) {
        const BeatsRow& r = run.first;
        std::string text;
        auto add = [&](const std::string& part) { text += (text.empty() ? "" : "  ") + part; };
        if (!last || r.numerator != last->numerator || r.denominator != last->denominator) {
            add(std::to_string(r.numerator) + "/" + std::to_string(r.denominator));
        }
        if (!last || r.tempo != last->tempo) {
            // As the table rounds it, without a point for a whole tempo: 96, 69.18.
            std::string bpm;
            put_double(bpm, r.tempo);
            if (bpm.ends_with(".0")) bpm.resize(bpm.size() - 2);
            add("\u2669=" + bpm);
        }
        if (!last || r.chou != last->chou || r.major != last->major) add(key_name(r.chou, r.major));
        if (!text.empty()) roll.changes.push_back(RollLabel{r.tick, text});
        last = &r;
    }
    // 4. Markers and lyrics, decoded as the tables are; the sequence name.
    const std::size_t first_track_end = table.track_starts().size() > 1 ? table.track_starts()[1] : table.rows();
    std::string sequence_name;
    bool named = false;
    for (std::size_t r = 0; r < table.rows(); ++r) {
        RecordType type = table.type(r);
        if (type == RecordType::Marker_t) roll.markers.push_back(RollLabel{table.tick(r), decode_text(decoder, table.text_bytes(r))});
        if (is_lyric(table, lyrics, r)) roll.lyrics.push_back(RollLabel{table.tick(r), decode_text(decoder, table.text_bytes(r))});
        if (type == RecordType::Title_t && r < first_track_end && !named) {
            sequence_name = decode_text(decoder, table.text_bytes(r));
            named = true;
        }
    }
    // A karaoke file names its song "@T" and the title.
    if (sequence_name.starts_with("@T")) sequence_name.erase(0, 2);
    roll.title = file_name;
    if (!sequence_name.empty()) roll.title += (file_name.empty() ? "" : " \u2014 ") + sequence_name;
    return roll;
}

}  // namespace tactrel
