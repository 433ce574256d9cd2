"""Every table of every shared real file, as tactrel.read gives it, against
the command's --header names table of the same file read back, value for
value, with the documented dtypes."""
import os

import pandas as pd
import pytest

import tactrel
from conftest import DTYPES, FILES, comparable, expected_frame, midi_files, run_command


def pieces():
    return midi_files("midi", "midi-text", "midi-rules")


@pytest.mark.parametrize("path", pieces(), ids=os.path.basename)
def test_every_table_equals_the_commands(path, tmp_path):
    converted, line = run_command(path, str(tmp_path))
    if not converted:
        with pytest.raises(tactrel.Error) as raised:
            tactrel.read(path)
        assert str(raised.value) == line
        return
    piece = tactrel.read(path)
    for table, file in FILES.items():
        frame = getattr(piece, table)
        expected = expected_frame(tmp_path / file, table)
        pd.testing.assert_frame_equal(comparable(frame, table), expected, check_exact=True, obj=table)
        for column, dtype in DTYPES[table].items():
            assert str(frame[column].dtype) == dtype, (table, column)


def test_event_fields_hold_ints_texts_and_none_as_their_records_do():
    piece = tactrel.read(midi_files("midi-text")[0])
    event = piece.event
    fields = [c for c in event.columns if c.startswith("field")]
    assert fields == [f"field{i}" for i in range(3, 3 + len(fields))] and len(fields) >= 3
    for c in fields:
        assert event[c].dtype == object
        assert all(v is None or type(v) in (int, str) for v in event[c])
    notes = event[event["type"] == "Note_on_c"]
    assert all(type(v) is int for v in notes["field3"]) and all(type(v) is int for v in notes["field5"])
    texts = event[event["type"].str.endswith("_t")]
    assert len(texts) > 0 and all(type(v) is str for v in texts["field3"])
    assert all(v is None for v in event[event["type"] == "Start_track"]["field3"])


def test_summary_holds_the_pieces_figures():
    path = next(p for p in midi_files("midi") if tactrel.read(p).summary["notes"] > 0)
    piece = tactrel.read(path)
    s = piece.summary
    assert s["notes"] == len(piece.note)
    assert s["lyrics"] == len(piece.lyric) and s["texts"] == len(piece.text)
    assert s["markers"] == len(piece.marker) and s["controls"] == len(piece.control)
    assert s["tracks"] == len(piece.track)
    assert s["text_encoding"] == piece.text_encoding
    assert s["size"] == os.path.getsize(path)
    header = piece.event.iloc[0]
    assert (header["type"], header["field3"], header["field5"]) == ("Header", s["format"], s["division"])
    assert s["seconds"] >= piece.note["end_seconds"].max()
    assert set(s) == {"notes", "bars", "seconds", "text_encoding", "size", "format", "division", "tracks",
                      "first_key", "key_changes", "meter_changes", "tempo_changes", "first_meter",
                      "first_tempo_bpm", "lyrics", "texts", "markers", "controls"}


def test_a_forced_text_encoding_is_the_commands(tmp_path):
    path = midi_files("midi-text")[0]
    converted, _ = run_command(path, str(tmp_path), "--text-encoding", "latin1")
    assert converted
    piece = tactrel.read(path, text_encoding="latin1")
    assert piece.text_encoding == tactrel.read(path, text_encoding="LATIN1").text_encoding
    for table in ("text", "track", "lyric", "marker"):
        pd.testing.assert_frame_equal(getattr(piece, table), expected_frame(tmp_path / FILES[table], table),
                                      check_exact=True, obj=table)
