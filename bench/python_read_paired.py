"""tactrel.read of one file by two builds of the module, paired: each run
reads the file once with each (in a fresh interpreter, numpy and pandas
imported before the clock starts), the two alternating, and prints each
one's median and range and the ratio of the medians.

    /usr/bin/python3 bench/python_read_paired.py OLD_PYTHONPATH NEW_PYTHONPATH FILE [RUNS] [THREADS]

THREADS, where given, is the new build's threads= (the old one is read as it reads).
"""
import os
import statistics
import subprocess
import sys

CHILD = r"""
import sys, time
import pandas, numpy, tactrel
keywords = {"threads": int(sys.argv[2])} if len(sys.argv) > 2 else {}
start = time.perf_counter()
piece = tactrel.read(sys.argv[1], **keywords)
seconds = time.perf_counter() - start
print(seconds)
"""


def read_seconds(pythonpath, path, threads):
    env = dict(os.environ, PYTHONPATH=pythonpath)
    run = subprocess.run([sys.executable, "-c", CHILD, path, *threads], env=env, check=True,
                         capture_output=True, text=True)
    return float(run.stdout)


def main():
    old, new, path = sys.argv[1], sys.argv[2], sys.argv[3]
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 11
    threads = sys.argv[5:6]
    a, b = [], []
    for _ in range(runs):
        a.append(read_seconds(old, path, []))
        b.append(read_seconds(new, path, threads))
    ma, mb = statistics.median(a), statistics.median(b)
    print(f"old: median {ma:.3f} s of {runs} ({min(a):.3f} .. {max(a):.3f})")
    print(f"new: median {mb:.3f} s of {runs} ({min(b):.3f} .. {max(b):.3f})")
    print(f"new / old: {mb / ma:.2f}")


main()
