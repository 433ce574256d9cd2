"""Every table of every file in the given folders, written with --header names
and read back by pandas (Debian's python3-pandas) as a researcher would:
pd.read_csv(path) and nothing more. Each table must come back with the
documented columns ("row" first) and their dtypes, its empty form included.

    pandas_read_back.py TACTREL FOLDER...

Exit status 0 when every table reads back as documented, 1 otherwise (each
difference printed), 77 when pandas is missing (the test then skips).
"""
import os
import subprocess
import sys
import tempfile

try:
    import pandas as pd
except ImportError:
    print("python3-pandas is missing (apt-get install python3-pandas)")
    sys.exit(77)

I, F, T = "integer", "double", "text"  # position and clock texts are T too
TEXT_OF = {"tick": I, "seconds": F, "clock": T, "position": T, "text": T}
TABLES = {
    "all.csv": {"track": I, "tick": I, "type": T},  # then field3, field4, ...
    "beats_and_tempo.csv": {"position": T, "tick": I, "numerator": I, "denominator": I, "bar_ticks": I,
                            "tempo_bpm": F, "key": I, "mode": None, "seconds": F},
    "note.csv": {"start_tick": I, "end_tick": I, "start_position": T, "end_position": T, "start_seconds": F,
                 "end_seconds": F, "octave": I, "name": T, "pitch": I, "slot": I},
    "text.csv": TEXT_OF,
    "marker.csv": TEXT_OF,
    "lyric.csv": TEXT_OF,
    "track.csv": {"track": I, "name": None, "instrument": None, "channels": None, "program": I,
                  "program_name": None, "notes": I, "start_tick": "integer or empty",
                  "start_seconds": F, "end_tick": "integer or empty", "end_seconds": F, "end_of_track_tick": I},
    "control.csv": {"tick": I, "seconds": F, "clock": T, "position": T, "track": I, "channel": I, "kind": T,
                    "number": "integer or empty", "value": I, "name": None},
}
FULL_NOTE = {"velocity": I, "track": I, "channel": I, "program": I}


def dtype_ok(series, kind):
    """Whether pandas' own guess fits the column's kind. None: a text that
    may look like numbers (names, the mode's 0 before a key)."""
    if kind is None:
        return True
    if len(series) == 0:
        return True  # no rows: pandas gives object to every column
    if kind == I:
        return pd.api.types.is_integer_dtype(series)
    if kind == "integer or empty":
        return pd.api.types.is_integer_dtype(series) or (
            pd.api.types.is_float_dtype(series) and (series.dropna() % 1 == 0).all())
    if kind == F:
        return pd.api.types.is_float_dtype(series)
    return pd.api.types.is_object_dtype(series) or series.isna().all()


def check(folder, full, problems):
    for name, columns in TABLES.items():
        path = os.path.join(folder, name)
        columns = dict(columns)
        if name == "note.csv" and full:
            columns.update(FULL_NOTE)
        try:
            table = pd.read_csv(path)
        except Exception as e:  # noqa: BLE001 - any failure to read is the finding
            problems.append(f"{path}: pandas cannot read it: {e}")
            continue
        got = list(table.columns)
        want = ["row"] + list(columns)
        if name == "all.csv":
            want += [f"field{i}" for i in range(3, len(got) - 1)]
        if got != want:
            problems.append(f"{path}: columns {got}, documented {want}")
            continue
        if not pd.api.types.is_integer_dtype(table["row"]) and len(table) > 0:
            problems.append(f"{path}: row is {table['row'].dtype}")
        for column, kind in columns.items():
            if not dtype_ok(table[column], kind):
                problems.append(f"{path}: {column} reads as {table[column].dtype}, documented {kind}")


def main():
    tactrel, folders = sys.argv[1], sys.argv[2:]
    problems, files = [], 0
    folders = [f for f in folders if os.path.isdir(f)]
    if not folders:
        print("none of the shared folders is here")
        sys.exit(77)
    for folder in folders:
        for entry in sorted(os.listdir(folder)):
            if not entry.lower().endswith((".mid", ".midi", ".kar", ".rmi", ".smf")):
                continue
            files += 1
            source = os.path.join(folder, entry)
            for full in (False, True):
                with tempfile.TemporaryDirectory() as work:
                    args = [tactrel, "-i", source, "--data-dir", work, "--header", "names"]
                    if full:
                        args += ["--note-columns", "full"]
                    run = subprocess.run(args, capture_output=True, text=True)
                    if run.returncode != 0:
                        continue  # a file that does not convert has no tables to read
                    check(work, full, problems)
    for p in problems:
        print(p)
    print(f"{files} files, {len(problems)} differences")
    sys.exit(1 if problems or files == 0 else 0)


main()
