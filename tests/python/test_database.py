"""tactrel.read_database against tactrel.read of the same files: the corpus
database of a batch over the shared pieces, table by table."""
import os
import sqlite3
import subprocess

import pandas as pd
import pytest

import tactrel
from conftest import DTYPES, FILES, field_text, midi_files


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    folder = tmp_path_factory.mktemp("corpus")
    database = str(folder / "corpus.sqlite")
    paths = midi_files("midi")
    subprocess.run([os.environ["TACTREL_BIN"], "batch", *paths, "--database", database, "--jobs", "2"],
                   check=True, capture_output=True, timeout=600)
    with sqlite3.connect(database) as db:
        files = dict(db.execute("SELECT path, file_id FROM file WHERE status = 'converted'").fetchall())
    return database, files


def as_read_gives(frame, table):
    """A database frame of one file as read() gives the table: no file_id,
    event's fields as texts (the database keeps an empty text as NULL)."""
    frame = frame.drop(columns=["file_id"])
    if table == "event":
        fields = [c for c in frame.columns if c.startswith("field")]
        for c in fields:
            frame[c] = [field_text(v) for v in frame[c]]
    return frame


@pytest.mark.parametrize("table", list(FILES))
def test_each_table_of_each_file_is_the_one_read_gives(corpus, table):
    database, files = corpus
    everything = tactrel.read_database(database, table)
    assert list(everything.columns[:1]) == ["file_id"] and everything.index.name == "row"
    for column, dtype in DTYPES[table].items():
        assert str(everything[column].dtype) == dtype, column
    for path, file_id in files.items():
        got = tactrel.read_database(database, table, "file_id = ?", (file_id,))
        want = getattr(tactrel.read(path), table)
        got = as_read_gives(got, table)
        if table == "event":
            want = want.copy()
            for c in [c for c in want.columns if c.startswith("field")]:
                want[c] = [field_text(v) for v in want[c]]
            # The database has five field columns and more_fields; a file has as many as its widest record.
            for c in set(got.columns) - set(want.columns):
                assert (got[c] == "").all(), c
            got = got[list(want.columns)]
        pd.testing.assert_frame_equal(got, want, check_exact=True, check_index_type=False, obj=f"{path} {table}")


def test_conditions_take_bound_params_and_the_path_when_asked(corpus):
    database, files = corpus
    high = tactrel.read_database(database, "note", "pitch >= ?1 AND velocity > ?2", (72, 64), with_path=True)
    assert len(high) > 0 and (high["pitch"] >= 72).all() and (high["velocity"] > 64).all()
    assert list(high.columns[:2]) == ["file_id", "path"]
    assert set(high["path"]) <= set(files)
    named = tactrel.read_database(database, "note", "pitch >= :low AND velocity > :v", {"low": 72, "v": 64})
    assert len(named) == len(high)
    # A parameter's text is a value, never SQL.
    assert len(tactrel.read_database(database, "note", "name = ?", ("C' OR 1=1 --",))) == 0
    by_file = tactrel.read_database(database, "note", "file_id IN (SELECT file_id FROM file WHERE path = ?)",
                                    (next(iter(files)),))
    assert len(by_file) == len(tactrel.read(next(iter(files))).note)


REFUSED = [
    ("a table that is not one", ("file",), {}, ValueError, "table must be one of event"),
    ("SQL in the table's place", ("note; DROP TABLE note",), {}, ValueError, "table must be one of"),
    ("a second statement", ("note", "1); DELETE FROM note; SELECT (1"), {}, tactrel.Error, ""),
    ("too few params", ("note", "pitch = ? AND velocity = ?", (60,)), {}, ValueError, "params has 1 values"),
    ("a param of another type", ("note", "pitch = ?", ([60],)), {}, TypeError, "params holds list"),
    ("a where of another type", ("note", 5), {}, TypeError, "where must be a str"),
]


@pytest.mark.parametrize("name, args, keywords, error, message", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_arguments(corpus, name, args, keywords, error, message):
    database, _ = corpus
    with open(database, "rb") as f:
        before = f.read()
    with pytest.raises(error, match=message):
        tactrel.read_database(database, *args, **keywords)
    with open(database, "rb") as f:
        assert f.read() == before


def test_a_database_is_opened_read_only_and_never_through_a_link(corpus, tmp_path):
    database, _ = corpus
    with pytest.raises(FileNotFoundError):
        tactrel.read_database(tmp_path / "missing.sqlite", "note")
    assert not (tmp_path / "missing.sqlite").exists()
    link = tmp_path / "link.sqlite"
    link.symlink_to(database)
    with pytest.raises(tactrel.Error, match="cannot read database"):
        tactrel.read_database(link, "note")
    other = tmp_path / "other.sqlite"
    sqlite3.connect(other).execute("CREATE TABLE note (x)").connection.close()
    with pytest.raises(tactrel.Error, match="no database of tactrel"):
        tactrel.read_database(other, "note")
