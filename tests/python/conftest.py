"""What the tests of the Python module share: the command they compare it
with, the shared real files, and the tables' documented dtypes.

Run by CTest (tests/CMakeLists.txt) with PYTHONPATH at the built module and
these in the environment: TACTREL_BIN (the command), TACTREL_SHARED (the
folder of midi/, midi-edge/, midi-text/, midi-rules/), TACTREL_SEEDS_BIN
(the fuzzer's seed writer), TACTREL_BUILD_DIR (for the install test).
"""
import os
import subprocess
import tempfile

import pandas as pd
import pytest

import tactrel

MIDI_NAMES = (".mid", ".midi", ".kar", ".rmi", ".smf")

# The dtypes tactrel.read documents, column by column: int64, Int64 where a
# column may be empty, float64, object (str) for texts, positions, clocks.
I, N, F, S = "int64", "Int64", "float64", "object"
TIME = {"tick": I, "seconds": F, "clock": S, "position": S, "text": S}
DTYPES = {
    "event": {"track": I, "tick": I, "type": S},  # then field3, field4, ...: object
    "beats_and_tempo": {"position": S, "tick": I, "numerator": I, "denominator": I, "bar_ticks": I,
                        "tempo_bpm": F, "key": I, "mode": S, "seconds": F},
    "note": {"start_tick": I, "end_tick": I, "start_position": S, "end_position": S, "start_seconds": F,
             "end_seconds": F, "octave": I, "name": S, "pitch": I, "slot": I, "velocity": I, "track": I,
             "channel": I, "program": I},
    "text": TIME,
    "marker": TIME,
    "lyric": TIME,
    "track": {"track": I, "name": S, "instrument": S, "channels": S, "program": I, "program_name": S,
              "notes": I, "start_tick": N, "start_seconds": F, "end_tick": N, "end_seconds": F,
              "end_of_track_tick": I},
    "control": {"tick": I, "seconds": F, "clock": S, "position": S, "track": I, "channel": I, "kind": S,
                "number": N, "value": I, "name": S},
}
FILES = {"event": "all.csv", "beats_and_tempo": "beats_and_tempo.csv", "note": "note.csv", "text": "text.csv",
         "marker": "marker.csv", "lyric": "lyric.csv", "track": "track.csv", "control": "control.csv"}


def shared(name):
    folder = os.path.join(os.environ.get("TACTREL_SHARED", ""), name)
    if not os.path.isdir(folder):
        pytest.skip(f"the shared folder {name} is not here")
    return folder


def midi_files(*folders):
    return [os.path.join(shared(f), e) for f in folders for e in sorted(os.listdir(shared(f)))
            if e.lower().endswith(MIDI_NAMES)]


def run_command(source, data_dir, *more):
    """The command's run over `source` into `data_dir`: (converted, its first line)."""
    run = subprocess.run([os.environ["TACTREL_BIN"], "-i", source, "--data-dir", data_dir, "--header", "names",
                          "--note-columns", "full", *more], capture_output=True, text=True, timeout=300)
    return run.returncode == 0, run.stdout.splitlines()[0] if run.stdout else run.stderr


def field_text(value):
    """A further field of event as all.csv writes it."""
    return "" if value is None else str(value)


def expected_frame(csv_path, table):
    """The command's table read back with the documented dtypes."""
    text = pd.read_csv(csv_path, dtype=str, keep_default_na=False)
    frame = pd.DataFrame(index=pd.Index(text["row"].astype("int64"), name="row"))
    columns = dict(DTYPES[table])
    if table == "event":
        columns.update({c: "field" for c in text.columns if c.startswith("field")})
    for name, dtype in columns.items():
        cells = text[name].to_numpy()
        if dtype == I:
            frame[name] = cells.astype("int64")
        elif dtype == N:
            frame[name] = pd.array([None if c == "" else int(c) for c in cells], dtype="Int64")
        elif dtype == F:
            frame[name] = [float("nan") if c == "" else float(c) for c in cells]
            frame[name] = frame[name].astype("float64")
        else:
            frame[name] = pd.Series(list(cells), index=frame.index, dtype=object)
    if list(text.columns) != ["row"] + list(columns):
        raise AssertionError(f"{csv_path}: columns {list(text.columns)}, documented {['row'] + list(columns)}")
    return frame


def comparable(frame, table):
    """`frame` with event's further fields as all.csv writes them."""
    if table != "event":
        return frame
    out = frame.copy()
    for c in out.columns:
        if c.startswith("field"):
            out[c] = pd.Series([field_text(v) for v in out[c]], index=out.index, dtype=object)
    return out


def assert_same_tables(a, b):
    for name in FILES:
        pd.testing.assert_frame_equal(getattr(a, name), getattr(b, name), check_exact=True, obj=name)


@pytest.fixture(scope="session")
def work():
    with tempfile.TemporaryDirectory() as folder:
        yield folder
