#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "events/event_table.hpp"
#include "events/frame_columns.hpp"
#include "events/table_file.hpp"
#include "events/text_chunks.hpp"
#include "timing/tick_conversion.hpp"

namespace tactrel {

// The note table's columns: the ten of a note row, or those and then its
// velocity, its track (counted as in all.csv), its MIDI channel (0-15) and
// the program in force on that channel at its start (-1 when none).
enum class NoteColumns : std::uint8_t { standard, full };

// A note as the table gives it, for those who draw it.
struct NoteRow {
    std::int64_t start, end;  // ticks
    int pitch;                // 0 .. 127, 60 is C4
    int channel;              // 0 .. 15 as in the MIDI messages; 9 is the drums
    int velocity;             // 1 .. 127
    std::string_view name;    // pitch name in the key's spelling, e.g. "Eb"
    int octave;
    std::uint32_t track;      // counted as in all.csv
};

// The notes of one track, as the note table found them.
struct TrackNotes {
    std::size_t notes = 0;
    std::int64_t first_start = 0;  // the start of its first note
    std::int64_t last_end = 0;     // the latest end of its notes
    std::uint16_t channels = 0;    // bit c: a note on MIDI channel c
};

// The note table as the text of "note.csv": one row a note start in table
// order: start and end ticks, their positions and seconds, octave, pitch
// name in the spelling of the key in force at its start, pitch, channel
// slot. A note ends at the first end of its channel and pitch (a note-off,
// or a note-on of velocity 0) after its own row in its own track, at the
// same tick too; else at the first one with a later tick in the whole
// table; else at the end of its own track. With no note at all it is the
// empty table.
std::string note_table_text(const EventTable& table, const TickConversion& conv,
                            NoteColumns columns = NoteColumns::standard);
// Returns the number of notes.
// With `rows`, each note is also appended there; with `tracks`, it is made
// one entry a track, track 1 first, each counting that track's notes.
// The row code is compiled for the sinks of table_file.hpp (CsvAndTypedSinks).
template <class Sink>
std::size_t put_note_table(const EventTable& table, const TickConversion& conv, NoteColumns columns, Sink& out,
                           std::vector<NoteRow>* rows = nullptr, std::vector<TrackNotes>* tracks = nullptr);

// What the note table's rows are found from that only the event table
// decides (the ends of the notes, the channel slots, the programs), made
// apart from the rows so that it can be made beside the tables before it.
struct NotePreparation;
struct NotePreparationEnd {
    void operator()(NotePreparation* p) const;
};
using PreparedNotes = std::unique_ptr<NotePreparation, NotePreparationEnd>;
// For write_note_table with chunks of `chunk_rows` rows and `columns`.
PreparedNotes prepare_note_table(const EventTable& table, NoteColumns columns, std::size_t chunk_rows);

// The same rows into the file of `head` (a table text with a file, its
// header settings made): the header line through `head`, then the rows
// formatted by `chunks` side by side, a chunk of the event table's rows
// at a time, and written in order. `rows` and `tracks` are filled as
// put_note_table fills them. With `prepared` (made for this table, these
// columns and the chunks' rows), the preparation is taken from it once
// ready, and not made here.
std::size_t write_note_table(const EventTable& table, const TickConversion& conv, NoteColumns columns,
                             TableText& head, TextChunks& chunks, std::vector<NoteRow>* rows = nullptr,
                             std::vector<TrackNotes>* tracks = nullptr,
                             WorkAhead<PreparedNotes>* prepared = nullptr);

// The same rows into `frame` (frame_columns.hpp), a chunk of `chunk_rows`
// event rows at a time, side by side on up to `threads` threads; `tracks`
// filled as put_note_table fills it.
std::size_t put_note_columns(const EventTable& table, const TickConversion& conv, NoteColumns columns,
                             FrameColumns& frame, std::size_t threads, std::size_t chunk_rows,
                             std::vector<TrackNotes>* tracks = nullptr);

}  // namespace tactrel
