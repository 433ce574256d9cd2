"""Failures: tactrel.Error with the command's one line, the usual OSError
for a path that cannot be opened, TypeError for a source of another type;
no input crashes or hangs the interpreter."""
import io
import os
import pathlib
import subprocess

import pytest

import tactrel
from conftest import midi_files, run_command

# A format 0 file of one track and one note, as bytes.
TRACK = bytes.fromhex("00ff580404021808" "00ff510307a120" "00903c64" "8360803c00" "00ff2f00")
SMALL = b"MThd" + bytes.fromhex("00000006" "0000" "0001" "01e0") + b"MTrk" + len(TRACK).to_bytes(4, "big") + TRACK


def test_small_file_converts():
    piece = tactrel.read(SMALL)
    assert list(piece.note["pitch"]) == [60] and list(piece.note["start_position"]) == ["1.1.0"]


BROKEN = [
    ("no bytes", b""),
    ("not a MIDI file", b"RIFX\x00\x00\x00\x04abcd"),
    ("a header cut short", SMALL[:10]),
    ("a track cut short", SMALL[:-3]),
    ("a track chunk longer than the file", SMALL[:18] + (1000).to_bytes(4, "big") + TRACK),
    ("a header of format 3", SMALL[:8] + b"\x00\x03" + SMALL[10:]),
]


@pytest.mark.parametrize("name, data", BROKEN, ids=[b[0] for b in BROKEN])
def test_a_broken_file_raises_the_commands_one_line(name, data, tmp_path):
    source = tmp_path / "broken.mid"
    source.write_bytes(data)
    converted, line = run_command(str(source), str(tmp_path / "out"))
    if converted:
        tactrel.read(data)
        return
    for given in (data, str(source)):
        with pytest.raises(tactrel.Error) as raised:
            tactrel.read(given)
        assert isinstance(raised.value, ValueError)
        assert str(raised.value) == line and "\n" not in line


def edge_and_seed_files(tmp_dir):
    seeds = os.path.join(tmp_dir, "seeds")
    os.makedirs(seeds, exist_ok=True)
    subprocess.run([os.environ["TACTREL_SEEDS_BIN"], seeds], check=True, timeout=120)
    return midi_files("midi-edge") + [os.path.join(seeds, s) for s in sorted(os.listdir(seeds))]


def test_every_edge_file_and_fuzz_seed_converts_or_raises_as_the_command_does(tmp_path):
    files = edge_and_seed_files(str(tmp_path))
    assert len(files) > 50
    differences = []
    for path in files:
        converted, line = run_command(path, str(tmp_path / "out"))
        with open(path, "rb") as f:
            data = f.read()
        try:
            piece = tactrel.read(data)
            if not converted:
                differences.append(f"{path}: read, the command says {line}")
            elif len(piece.event) == 0:
                differences.append(f"{path}: no event rows")
        except tactrel.Error as e:
            if converted or str(e) != line:
                differences.append(f"{path}: {e}; the command says {line}")
    assert not differences, "\n".join(differences)


def test_a_path_that_cannot_be_opened_raises_oserror(tmp_path):
    with pytest.raises(FileNotFoundError) as raised:
        tactrel.read(tmp_path / "missing.mid")
    assert raised.value.filename == str(tmp_path / "missing.mid")
    with pytest.raises(IsADirectoryError):
        tactrel.read(str(tmp_path))
    with pytest.raises(NotADirectoryError):
        tactrel.read(__file__ + "/x.mid")


def test_paths_are_read_as_the_command_reads_them(tmp_path):
    archive = tmp_path / "corpus.zip"
    archive.write_bytes(b"PK\x05\x06" + bytes(18))
    with pytest.raises(tactrel.Error, match="is an archive; to convert every MIDI file in it: tactrel batch"):
        tactrel.read(archive)
    import gzip
    packed = tmp_path / "song.mid.gz"
    packed.write_bytes(gzip.compress(SMALL))
    assert list(tactrel.read(packed).note["pitch"]) == [60]


WRONG_TYPES = [
    ("an int", 42, {}),
    ("None", None, {}),
    ("a list", [SMALL], {}),
    ("a text file object", io.StringIO("MThd"), {}),
    ("a text_encoding of another type", SMALL, {"text_encoding": 5}),
]


@pytest.mark.parametrize("name, source, keywords", WRONG_TYPES, ids=[w[0] for w in WRONG_TYPES])
def test_wrong_argument_types_raise_typeerror(name, source, keywords):
    with pytest.raises(TypeError):
        tactrel.read(source, **keywords)


def test_text_encoding_is_keyword_only_and_checked():
    with pytest.raises(TypeError):
        tactrel.read(SMALL, "auto")
    with pytest.raises(tactrel.Error, match='unknown text encoding "no-such-code"'):
        tactrel.read(SMALL, text_encoding="no-such-code")


def test_sources_of_every_kind_give_the_same_tables(tmp_path):
    from conftest import assert_same_tables
    path = midi_files("midi-text")[0]
    data = pathlib.Path(path).read_bytes()
    by_path = tactrel.read(path)
    with open(path, "rb") as f:
        by_file = tactrel.read(f)
    for piece in (tactrel.read(data), tactrel.read(bytearray(data)), tactrel.read(memoryview(data)),
                  tactrel.read(io.BytesIO(data)), tactrel.read(pathlib.Path(path)), by_file):
        assert_same_tables(piece, by_path)
        assert piece.summary == by_path.summary
