"""The Python module on a large file: tactrel.read into all eight DataFrames
against the command writing its CSV tables (paired runs, alternating), against
Debian's python3-mido walking the same file's messages, and read's peak
memory against the DataFrames' own bytes plus the event table's.

    PYTHONPATH=build-bench/python python3 bench/python_frames.py TACTREL FILE [RUNS]

Each tactrel.read runs in a fresh interpreter (numpy and pandas imported
before the clock starts), the command into a fresh folder under /dev/shm
with --header names --note-columns full (the columns read gives), so that
both pay for the same tables. Prints one line per figure.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

CHILD = r"""
import resource, sys, time
import pandas, numpy, tactrel
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
piece = tactrel.read(sys.argv[1])
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
frames = sum(int(f.memory_usage(index=True, deep=True).sum()) for f in piece.tables.values())
print(seconds, (peak - before) * 1024, frames, len(piece.event), len(piece.note))
"""


def command_seconds(tactrel, path, folder):
    out = os.path.join(folder, "tables")
    shutil.rmtree(out, ignore_errors=True)
    start = time.perf_counter()
    subprocess.run([tactrel, "-i", path, "--data-dir", out, "--header", "names", "--note-columns", "full"],
                   check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def read_figures(path):
    run = subprocess.run([sys.executable, "-c", CHILD, path], check=True, capture_output=True, text=True)
    seconds, peak, frames, events, notes = run.stdout.split()
    return float(seconds), int(peak), int(frames), int(events), int(notes)


def mido_seconds(path):
    import mido
    start = time.perf_counter()
    messages = 0
    for track in mido.MidiFile(path).tracks:
        for _ in track:
            messages += 1
    return time.perf_counter() - start, messages


def main():
    tactrel, path = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    folder = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        command, read, peaks = [], [], []
        for _ in range(runs):
            command.append(command_seconds(tactrel, path, folder))
            seconds, peak, frames, events, notes = read_figures(path)
            read.append(seconds)
            peaks.append(peak)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    c, r = statistics.median(command), statistics.median(read)
    print(f"file: {path}, {notes} notes, {events} event rows, {os.path.getsize(path)} bytes")
    print(f"command writing its CSV tables: median {c:.3f} s of {runs} ({min(command):.3f} .. {max(command):.3f})")
    print(f"tactrel.read into 8 DataFrames: median {r:.3f} s of {runs} ({min(read):.3f} .. {max(read):.3f})")
    print(f"read / command: {r / c:.2f} (goal <= 1.2)")
    # The event table: a type byte, a 32-bit tick and a 32-bit reference a
    # row, and at most the file's bytes of meta and sysex data.
    event_table = events * 9 + os.path.getsize(path)
    peak = statistics.median(peaks)
    print(f"peak memory of read: {peak / 2**20:.1f} MiB; DataFrames' own bytes (deep) {frames / 2**20:.1f} MiB "
          f"+ event table {event_table / 2**20:.1f} MiB; ratio {peak / (frames + event_table):.2f} (goal <= 1.5)")
    try:
        m, messages = mido_seconds(path)
    except ImportError:
        print("mido: not installed (apt-get install python3-mido)")
        return
    print(f"mido walking {messages} messages: {m:.2f} s; read is {m / r:.1f} times faster (goal >= 50)")


main()
