"""Conversions in threads: the same tables as one by one, and the GIL let go
of while the C++ conversion runs."""
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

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
