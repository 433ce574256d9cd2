#!/usr/bin/env python3
"""The corpus database through the real binary.

    corpus_database_test.py TACTREL SHARED README

1. A batch of the shared folders into a database and table folders at once:
   every table of every file in the database holds exactly its CSV rows.
2. The same batch with --database alone writes no table folder and gives the
   same database; a single run adds its file the same way.
3. kill -9 of a batch at a random moment, then --resume: the same database
   as a run that was never stopped (several tries).
4. A .mid.gz is read as its MIDI file; one that inflates past
   --max-file-size fails alone.
5. An archive of each form (zip, tar, tar.gz, tar.bz2, tar.xz) gives its
   members' rows and tables as the unpacked files do; members past the bound,
   a gzip bomb, a truncated archive and an archive of archives.
6. tactrel merge of three shards equals one batch; it refuses a database of
   another schema version.
7. The README's corpus queries run against the database, their answers
   checked against the CSV tables.
"""
import csv
import gzip
import io
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile

tactrel, shared, readme = (os.path.abspath(a) for a in sys.argv[1:4])
here = os.path.dirname(os.path.abspath(__file__))
folders = [os.path.join(shared, f) for f in ("midi", "midi-text", "midi-rules")]
if not all(os.path.isdir(f) for f in folders):
    print("skipped: the shared folders are missing")
    sys.exit(77)
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED:", what)


def run(*args, **kw):
    return subprocess.run([tactrel, *args], capture_output=True, text=True, **kw)


def content(path):
    """Every file's status and every table's rows by input path, without file ids."""
    db = sqlite3.connect(path)
    tables = [r[0] for r in db.execute("SELECT name FROM sqlite_schema WHERE type = 'table' AND name != 'file'")]
    files = {p: s for p, s in db.execute("SELECT path, status FROM file")}
    rows = {}
    for t in tables:
        for r in db.execute(f'SELECT f.path, t.* FROM "{t}" t JOIN file f USING (file_id) ORDER BY f.path, t.row'):
            rows.setdefault((t, r[0]), []).append(r[3:])
    db.close()
    return files, rows


def wait_until(done, bound=120):
    """Polls until done() holds, for up to `bound` seconds (far more than a loaded machine needs)."""
    until = time.monotonic() + bound
    while time.monotonic() < until:
        if done():
            return True
        time.sleep(0.01)
    return done()


def has_schema(path):
    """Whether the database at `path` is there with its table `file`, read without making it."""
    if not os.path.exists(path):
        return False
    try:
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
        try:
            return db.execute("SELECT count(*) FROM sqlite_schema WHERE name = 'file'").fetchone()[0] == 1
        finally:
            db.close()
    except sqlite3.Error:
        return False


def children_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def is_zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except (OSError, IndexError):
        return True


work = tempfile.mkdtemp(prefix="tactrel-corpus-")
try:
    # 1. Both at once: the database holds the table files' rows.
    both = os.path.join(work, "both.sqlite")
    r = run("batch", *folders, "--out", os.path.join(work, "out"), "--database", both, "--quiet")
    check(r.returncode in (0, 1), f"batch into both: {r.returncode} {r.stderr}")
    r = subprocess.run([sys.executable, os.path.join(here, "support", "database_matches_tables.py"), both,
                        os.path.join(work, "out")], capture_output=True, text=True)
    print(r.stdout.strip().splitlines()[-1] if r.stdout.strip() else r.stderr)
    check(r.returncode == 0, "database against the table files:\n" + r.stdout + r.stderr)
    files, _ = content(both)
    check(len(files) == sum(len([n for n in os.listdir(f) if not n.endswith(".md")]) for f in folders),
          f"every input has its file row ({len(files)})")

    # 2. The database alone: no folder at all, the same rows.
    alone = os.path.join(work, "alone.sqlite")
    before = set(os.listdir(work))
    r = run("batch", *folders, "--database", alone, "--quiet", cwd=work)
    check(r.returncode in (0, 1) and "database: " in r.stdout, f"batch into the database alone: {r.stdout} {r.stderr}")
    check(set(os.listdir(work)) - before <= {"alone.sqlite", "alone.sqlite-wal", "alone.sqlite-shm"},
          f"nothing but the database written: {set(os.listdir(work)) - before}")
    check(content(alone) == content(both), "the database alone equals the one beside the folders")
    single = os.path.join(work, "single.sqlite")
    piece = os.path.join(shared, "midi", sorted(n for n in os.listdir(os.path.join(shared, "midi")) if n.endswith(".mid"))[0])
    r = run("-i", piece, "--data-dir", os.path.join(work, "one"), "--database", single)
    check(r.stdout == "Converted.\n", f"single run: {r.stdout}")
    s_files, s_rows = content(single)
    a_files, a_rows = content(alone)
    check(s_rows == {k: v for k, v in a_rows.items() if k[1] == piece}, "a single run's rows are the batch's")

    # 3. kill -9 at a random moment, then --resume.
    corpus = os.path.join(work, "corpus")
    os.makedirs(corpus)
    names = sorted(n for n in os.listdir(os.path.join(shared, "midi")) if n.endswith(".mid"))
    for k in range(4):
        for n in names:
            shutil.copy(os.path.join(shared, "midi", n), os.path.join(corpus, f"{k}-{n}"))
    whole = os.path.join(work, "whole.sqlite")
    run("batch", corpus, "--database", whole, "-j", "2", "--quiet")
    expected = content(whole)
    random.seed(7)
    for attempt in range(3):
        cut = os.path.join(work, f"cut-{attempt}.sqlite")
        p = subprocess.Popen([tactrel, "batch", corpus, "--database", cut, "-j", "2", "--quiet"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The kill comes at a random moment once the batch has made the
        # database's schema (before that, the database is not there to read).
        check(wait_until(lambda: has_schema(cut) or p.poll() is not None), "the batch makes the database's schema")
        time.sleep(random.uniform(0.05, 0.8))
        workers = children_of(p.pid)
        p.send_signal(signal.SIGKILL)
        p.wait()
        check(wait_until(lambda: not any(os.path.exists(f"/proc/{w}") and not is_zombie(w) for w in workers)),
              "the workers die with their batch")
        db = sqlite3.connect(f"file:{cut}?mode=ro", uri=True)
        partial = db.execute("SELECT count(*) FROM file").fetchone()[0]
        db.close()
        r = run("batch", corpus, "--database", cut, "-j", "2", "--resume", "--quiet")
        check(r.returncode in (0, 1), f"resume after kill -9: {r.stdout} {r.stderr}")
        check(content(cut) == expected, f"kill -9 after {partial} files, then --resume: the same database")
        print(f"try {attempt}: killed after {partial} of {len(expected[0])} files; resumed to the same database")

    # 4. Compressed files.
    gz = os.path.join(work, "gz")
    os.makedirs(gz)
    with open(piece, "rb") as f:
        data = f.read()
    with open(os.path.join(gz, "song.mid.gz"), "wb") as f:
        f.write(gzip.compress(data))
    with open(os.path.join(gz, "bomb.mid.gz"), "wb") as f:
        f.write(gzip.compress(data + b"\0" * (3 << 20)))
    r = run("batch", gz, "--out", os.path.join(work, "gz-out"), "--max-file-size", "2", "--quiet")
    check(r.returncode == 1, f"the bomb fails: {r.stdout}")
    with open(os.path.join(work, "gz-out", "summary.csv")) as f:
        summary = f.read()
    check("song.mid.gz,song,converted" in summary, f"song.mid.gz converted into song/:\n{summary}")
    check("larger than 2 MB once decompressed" in summary, f"the bomb's reason:\n{summary}")
    with open(os.path.join(work, "gz-out", "song", "note.csv")) as f, \
            open(os.path.join(work, "one", "note.csv")) as g:
        check(f.read() == g.read(), "song.mid.gz gives the tables of its MIDI file")

    # 5. Archives: each form gives the members' tables and rows, under the
    #    path ARCHIVE/member, as a batch of the unpacked folder does.
    unpacked = os.path.join(work, "unpacked")
    for i, n in enumerate(names):
        os.makedirs(os.path.join(unpacked, f"set{i % 3}"), exist_ok=True)
        shutil.copy(os.path.join(shared, "midi", n), os.path.join(unpacked, f"set{i % 3}", n))
    members = sorted(os.path.relpath(os.path.join(d, f), unpacked) for d, _, fs in os.walk(unpacked) for f in fs)
    folder_db = os.path.join(work, "unpacked.sqlite")
    run("batch", unpacked, "--database", folder_db, "--out", os.path.join(work, "unpacked-out"), "--quiet")

    def by_member(path, prefix):
        files, rows = content(path)
        cut = len(prefix) + 1
        return ({p[cut:]: s for p, s in files.items()}, {(t, p[cut:]): v for (t, p), v in rows.items()})

    expected_members = by_member(folder_db, unpacked)
    archives = os.path.join(work, "archives")
    os.makedirs(archives)
    with zipfile.ZipFile(os.path.join(archives, "c.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        for m in members:
            z.write(os.path.join(unpacked, m), m)
    for mode, name in [("w", "c.tar"), ("w:gz", "c.tgz"), ("w:bz2", "c.tar.bz2"), ("w:xz", "c.tar.xz")]:
        with tarfile.open(os.path.join(archives, name), mode) as t:
            for m in members:
                t.add(os.path.join(unpacked, m), m)
    for name in ("c.zip", "c.tar", "c.tgz", "c.tar.bz2", "c.tar.xz"):
        path = os.path.join(archives, name)
        db = os.path.join(work, name + ".sqlite")
        out = os.path.join(work, name + "-out")
        r = run("batch", path, "--database", db, "--out", out, "-j", "2", "--quiet")
        check(r.returncode in (0, 1), f"batch of {name}: {r.returncode} {r.stderr}")
        check(by_member(db, path) == expected_members, f"{name}: the members' rows are the unpacked files' rows")
        first = os.path.splitext(members[0])[0]
        with open(os.path.join(out, name, first, "note.csv")) as f, \
                open(os.path.join(work, "unpacked-out", first, "note.csv")) as g:
            check(f.read() == g.read(), f"{name}: the table folder {name}/{first} holds the member's tables")
    print(f"{len(members)} members in each of 5 archive forms: the rows of the unpacked files")

    # A member past the bound and a gzip bomb in a zip fail alone; in a
    # compressed tar the listing stops at the big member; a truncated
    # archive gives its first members and fails its rest; an archive of
    # archives says it does not open them.
    with open(piece, "rb") as f:
        data = f.read()
    with zipfile.ZipFile(os.path.join(archives, "bound.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("a.mid", data)
        z.writestr("big.mid", data + b"\0" * (3 << 20))
        z.writestr("bomb.mid.gz", gzip.compress(data + b"\0" * (3 << 20)))
        z.writestr("b.mid", data)
    with tarfile.open(os.path.join(archives, "bound.tgz"), "w:gz") as t:
        for n, b in [("a.mid", data), ("big.mid", data + b"\0" * (3 << 20)), ("b.mid", data)]:
            i = tarfile.TarInfo(n)
            i.size = len(b)
            t.addfile(i, io.BytesIO(b))
    whole_tgz = open(os.path.join(archives, "c.tgz"), "rb").read()
    with open(os.path.join(archives, "cut.tgz"), "wb") as f:
        f.write(whole_tgz[:len(whole_tgz) // 2])
    with zipfile.ZipFile(os.path.join(archives, "nested.zip"), "w") as z:
        z.write(os.path.join(archives, "c.zip"), "c.zip")
    out = os.path.join(work, "bound-out")
    r = run("batch", *(os.path.join(archives, n) for n in ("bound.zip", "bound.tgz", "cut.tgz")),
            "--out", out, "--max-file-size", "2", "--quiet")
    check(r.returncode == 1, f"the members past the bound fail: {r.returncode} {r.stderr}")
    rows = list(csv.reader(open(os.path.join(out, "summary.csv"), newline="")))
    status = {row[0][len(archives) + 1:]: (row[2], row[3]) for row in rows[1:]}
    for member, want, reason in [("bound.zip/a.mid", "converted", ""), ("bound.zip/b.mid", "converted", ""),
                                 ("bound.zip/big.mid", "failed", "larger than 2 MB once decompressed"),
                                 ("bound.zip/bomb.mid.gz", "failed", "larger than 2 MB once decompressed"),
                                 ("bound.tgz/a.mid", "converted", ""),
                                 ("bound.tgz/big.mid", "failed", "larger than 2 MB once decompressed"),
                                 ("bound.tgz", "failed", "past big.mid: it is larger than 2 MB"),
                                 ("cut.tgz", "failed", "cannot read " + os.path.join(archives, "cut.tgz"))]:
        got = status.get(member, ("missing", ""))
        check(got[0] == want and reason in got[1], f"{member}: {want} ({reason}), got {got}")
    check("bound.tgz/b.mid" not in status, "nothing past the big member of a compressed tar is read")
    cut_members = [m for m in status if m.startswith("cut.tgz/")]
    check(0 < len(cut_members) < len(members), f"the truncated archive gives its first members: {len(cut_members)}")
    r = run("batch", os.path.join(archives, "nested.zip"), "--out", os.path.join(work, "nested-out"))
    check(r.returncode == 2 and "archives inside an archive are not opened" in r.stderr, f"nested: {r.stderr}")

    # 6. Shards merged.
    for k in (1, 2, 3):
        run("batch", corpus, "--database", os.path.join(work, f"shard-{k}.sqlite"), "--shard", f"{k}/3", "--quiet")
    merged = os.path.join(work, "merged.sqlite")
    r = run("merge", merged, *[os.path.join(work, f"shard-{k}.sqlite") for k in (1, 2, 3)])
    check(r.returncode == 0, f"merge: {r.stdout} {r.stderr}")
    check(content(merged) == expected, "three shards merged equal one batch")
    ids = [i for (i,) in sqlite3.connect(merged).execute("SELECT file_id FROM file ORDER BY file_id")]
    ranges = {}
    for i in ids:
        ranges.setdefault(i >> 40, []).append(i)
    check(set(ranges) <= {1, 2, 3} and all(r == list(range((k << 40) + 1, (k << 40) + 1 + len(r))) for k, r in ranges.items()),
          "merged file ids keep their shard's range: shard K's from K * 2^40 + 1 without gaps")
    old = os.path.join(work, "old.sqlite")
    shutil.copy(os.path.join(work, "shard-1.sqlite"), old)
    db = sqlite3.connect(old)
    db.execute("PRAGMA user_version = 99")
    db.commit()
    db.close()
    r = run("merge", os.path.join(work, "m2.sqlite"), old)
    check(r.returncode == 1 and "schema version is 99" in r.stderr, f"merge refuses another version: {r.stderr}")

    # 7. The README's queries, their answers against the same counted from
    #    the CSV tables of the same batch (with the columns they count by).
    named = os.path.join(work, "named.sqlite")
    named_out = os.path.join(work, "named-out")
    silent = os.path.join(work, "silent")
    os.makedirs(silent)

    def smf(events):
        """A format 0 file of one track, 96 ticks a quarter, of `events` (delta and bytes each)."""
        body = bytes(events + [0, 0xFF, 0x2F, 0])  # end of track
        return b"MThd" + (6).to_bytes(4, "big") + bytes([0, 0, 0, 1, 0, 96]) + b"MTrk" + len(body).to_bytes(4, "big") + body

    for name, events in [
        ("no-notes.mid", []),  # a file without notes: notes per file must keep it
        # Its first key, Eb major, comes at tick 192: beats_and_tempo's row 0 has key 0.
        ("late-key.mid", [0, 0x90, 63, 90, 96, 0x80, 63, 0,  # Eb4 on channel 0, ticks 0-96
                          96, 0xFF, 0x59, 2, 0xFD, 0,  # key signature at tick 192: 3 flats, major
                          0, 0x99, 42, 90, 96, 0x89, 42, 0,  # a hi-hat on the drum channel 9, ticks 192-288
                          0, 0x90, 67, 90, 0x81, 0x40, 0x80, 67, 0]),  # G4 on channel 0, ticks 288-480
        # F major from tick 0, with a drum note that is no pitch class of the piece.
        ("drums.mid", [0, 0xFF, 0x59, 2, 0xFF, 0,  # key signature: 1 flat, major
                       0, 0x99, 42, 90, 96, 0x89, 42, 0,  # a hi-hat on the drum channel 9
                       0, 0x90, 65, 90, 96, 0x80, 65, 0]),  # F4 on channel 0
    ]:
        with open(os.path.join(silent, name), "wb") as f:
            f.write(smf(events))
    r = run("batch", *folders, silent, "--out", named_out, "--database", named, "--note-columns", "full",
            "--header", "names", "--quiet")
    check(r.returncode in (0, 1), f"batch with named columns: {r.returncode} {r.stderr}")
    r = subprocess.run([sys.executable, os.path.join(here, "support", "readme_queries.py"), readme, named, named_out],
                       capture_output=True, text=True)
    print(r.stdout.strip())
    check(r.returncode == 0, "the README's queries:\n" + r.stdout + r.stderr)
finally:
    shutil.rmtree(work, ignore_errors=True)

print(f"{len(failures)} failures")
sys.exit(1 if failures else 0)
