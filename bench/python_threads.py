"""tactrel.read over the shared pieces in a ThreadPoolExecutor of 1, 2 and
4 threads: the conversion lets go of the GIL, so threads convert side by
side (each read runs its conversion in a thread of its own and makes the
DataFrames with the GIL).

    PYTHONPATH=build-bench/python python3 bench/python_threads.py FOLDER [ROUNDS]

Each round reads every piece of FOLDER once; prints the median wall time of
ROUNDS rounds (default 5) a thread count, and the speed-up over one thread.
"""
import glob
import os
import statistics
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import tactrel

folder = sys.argv[1]
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
paths = sorted(glob.glob(os.path.join(folder, "*.mid")))
for p in paths:  # the page cache warm, the module's first imports done
    tactrel.read(p)
one = None
for threads in (1, 2, 4):
    times = []
    with ThreadPoolExecutor(max_workers=threads) as pool:
        for _ in range(rounds):
            start = time.perf_counter()
            notes = sum(len(piece.note) for piece in pool.map(tactrel.read, paths))
            times.append(time.perf_counter() - start)
    median = statistics.median(times)
    one = one or median
    print(f"{threads} thread(s): {len(paths)} pieces, {notes} notes, median {median:.3f} s of {rounds} "
          f"({min(times):.3f} .. {max(times):.3f}), {one / median:.2f} times one thread's speed")
print(f"load average while measured: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
