"""The columns of a small piece built here, byte for byte: names, dtypes
(int64, Int64 where a column may be empty, float64, str) and values."""
import gc
import math
import sys

import pandas as pd

import tactrel
from conftest import DTYPES, FILES, midi_files


def vlq(n):
    out = [n & 0x7F]
    while n := n >> 7:
        out.insert(0, 0x80 | (n & 0x7F))
    return bytes(out)


def meta(kind, data):
    return bytes([0xFF, kind]) + vlq(len(data)) + data


def track(*events):
    body = b"".join(vlq(delta) + data for delta, data in events) + b"\x00" + meta(0x2F, b"")
    return b"MTrk" + len(body).to_bytes(4, "big") + body


def smf(*tracks, division=480):
    return b"MThd" + (6).to_bytes(4, "big") + (1).to_bytes(2, "big") + len(tracks).to_bytes(2, "big") + \
        division.to_bytes(2, "big") + b"".join(tracks)


PIECE = smf(
    track((0, meta(0x58, bytes([3, 2, 24, 8]))),      # 3/4
          (0, meta(0x51, (500000).to_bytes(3, "big"))),  # 120 bpm
          (0, meta(0x59, bytes([2, 0]))),             # D major
          (0, meta(0x01, b"intro")),                  # a text
          (1440, meta(0x06, b"A"))),                  # a marker at bar 2
    track((0, meta(0x03, b"Piano")),                  # its name
          (0, bytes([0xC0, 0])),                      # program 0
          (0, bytes([0x90, 62, 100])),                # D4 at 1.1.0
          (0, meta(0x05, b"la")),                     # a lyric
          (240, bytes([0xE0, 0, 0x50])),              # a pitch bend: no number
          (0, bytes([0xB0, 7, 90])),                  # volume 90
          (240, bytes([0x80, 62, 0]))),               # ends at 1.2.0
    track((0, meta(0x03, b"empty"))),                 # a track without notes
)


def test_each_table_has_its_documented_columns_and_dtypes():
    piece = tactrel.read(PIECE)
    assert list(piece.tables) == list(FILES)
    for name, frame in piece.tables.items():
        assert frame.index.name == "row" and list(frame.index) == list(range(len(frame)))
        own = list(DTYPES[name])
        assert list(frame.columns[:len(own)]) == own, name
        assert {c: str(frame[c].dtype) for c in own} == DTYPES[name], name
    fields = list(piece.event.columns[3:])
    assert fields == [f"field{i}" for i in range(3, 3 + len(fields))]
    assert all(piece.event[c].dtype == object for c in fields)


def test_values_of_the_small_piece():
    piece = tactrel.read(PIECE)
    note = piece.note.iloc[0]
    assert (note.start_position, note.end_position, note.pitch, note["name"], note.velocity) == \
        ("1.1.0", "1.2.0", 62, "D", 100)
    assert (note.start_seconds, note.end_seconds, note.track, note.program) == (0.0, 0.5, 2, 0)
    track = piece.track.set_index("name")
    assert track.loc["Piano", "start_tick"] == 0 and track.loc["Piano", "end_seconds"] == 0.5
    assert track.loc["empty", "start_tick"] is pd.NA and track.loc["empty", "end_tick"] is pd.NA
    assert math.isnan(track.loc["empty", "start_seconds"])
    control = piece.control.set_index("kind")
    assert control.loc["pitch_bend", "number"] is pd.NA and control.loc["control", "number"] == 7
    assert control.loc["control", "value"] == 90 and control.loc["control", "clock"] == "0:00:25"
    assert list(piece.text["text"]) == ["intro"] and list(piece.marker["position"]) == ["2.1.0"]
    assert list(piece.lyric["text"]) == ["la"]
    beats = piece.beats_and_tempo.iloc[0]
    assert (beats.numerator, beats.denominator, beats.tempo_bpm, beats.key, beats["mode"]) == (3, 4, 120.0, 2, "major")
    assert piece.summary["first_meter"] == "3/4" and piece.summary["first_key"] == "D major"
    event = piece.event
    assert list(event.iloc[0][["type", "field3", "field4", "field5"]]) == ["Header", 1, 3, 480]
    on = event[event.type == "Note_on_c"].iloc[0]
    assert (on.field3, on.field4, on.field5) == (0, 62, 100) and all(type(v) is int for v in on.iloc[3:6])
    title = event[event.type == "Title_t"].iloc[0]
    assert title.field3 == "Piano" and all(v is None for v in title.iloc[4:])


def test_a_text_met_again_is_one_str_held_once_by_each_row_that_has_it():
    path = next(p for p in midi_files("midi") if len(tactrel.read(p).note) > 100)
    piece = tactrel.read(path)
    shared = 0
    for name, frame in piece.tables.items():
        for column in frame.columns:
            if frame[column].dtype != object:
                continue
            cells = frame[column].to_numpy()
            held = {}
            for v in cells:
                if type(v) is str and v:  # the empty str is one the interpreter shares
                    held.setdefault(id(v), [v, 0])[1] += 1
            v = None
            for obj, rows in held.values():
                # The rows that have it, `held`, `obj` and getrefcount's own argument.
                assert sys.getrefcount(obj) == rows + 3, (name, column, obj)
                shared += rows > 1
    assert shared > 0


def test_columns_outlive_their_piece_and_every_text_is_a_plain_str():
    piece = tactrel.read(PIECE)
    names = piece.note["name"].to_numpy()
    positions = piece.note["start_position"].to_numpy()
    types = piece.event["type"].to_numpy()
    del piece
    gc.collect()
    assert list(names) == ["D"] and list(positions) == ["1.1.0"]
    assert types[0] == "Header" and all(type(t) is str for t in types)
