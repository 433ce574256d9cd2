"""Conversions in threads: the same tables as one by one, and the GIL let go
of while the C++ conversion runs."""
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

import tactrel
from conftest import assert_same_tables, midi_files


def test_threads_give_the_same_tables_as_one_by_one():
    paths = midi_files("midi")
    one_by_one = [tactrel.read(p) for p in paths]
    with ThreadPoolExecutor(max_workers=4) as pool:
        side_by_side = list(pool.map(tactrel.read, paths + paths))
    for i, piece in enumerate(side_by_side):
        assert_same_tables(piece, one_by_one[i % len(paths)])
        assert piece.summary == one_by_one[i % len(paths)].summary


# A conversion that waits inside the C++ reading for a FIFO's writer, and
# the writer in the main thread: with the GIL kept by the conversion
# neither goes on, and the child never ends.
GIL_CHILD = textwrap.dedent("""
    import os, sys, threading
    import tactrel
    fifo, data = sys.argv[1], open(sys.argv[2], "rb").read()
    pieces = []
    reader = threading.Thread(target=lambda: pieces.append(tactrel.read(fifo)))
    reader.start()
    with open(fifo, "wb") as writer:
        writer.write(data)
    reader.join()
    print(len(pieces[0].note))
""")


def test_the_conversion_lets_go_of_the_gil(tmp_path):
    fifo = tmp_path / "piece.mid"
    os.mkfifo(fifo)
    path = midi_files("midi")[0]
    child = subprocess.Popen([sys.executable, "-c", GIL_CHILD, str(fifo), path], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        out, err = child.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        raise AssertionError("the conversion kept the GIL: its reader and the FIFO's writer wait for each other")
    assert child.returncode == 0, err
    assert int(out) == len(tactrel.read(path).note)


def read_or_error(path, **keywords):
    try:
        return tactrel.read(path, **keywords), None
    except tactrel.Error as e:
        return None, str(e)


def test_one_piece_on_threads_gives_the_tables_of_one_thread():
    # Chunks of a few event rows, so that every shared file's event and
    # note tables cross many of them (the threads start from 16 chunks).
    for path in midi_files("midi", "midi-text", "midi-rules"):
        one, failure = read_or_error(path, threads=1)
        for threads, chunk_rows in ((3, 5), (2, 1)):
            piece, failed = read_or_error(path, threads=threads, _chunk_rows=chunk_rows)
            assert failed == failure, (path, threads, chunk_rows)
            if one is not None:
                assert_same_tables(piece, one)
                assert piece.summary == one.summary, path


@pytest.mark.parametrize("threads, error", [("2", TypeError), (2.0, TypeError), (True, TypeError),
                                            (0, ValueError), (-1, ValueError)])
def test_threads_is_a_count_of_one_or_more(threads, error):
    with pytest.raises(error):
        tactrel.read(midi_files("midi")[0], threads=threads)
