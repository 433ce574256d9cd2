#!/usr/bin/env python3
"""Runs the SQL and the pandas code of the README's corpus section against a
database, and checks their answers against the same counted another way, from
the CSV tables of the same batch, so that the README stays true.

    readme_queries.py README.md DATABASE TABLES

TABLES is the batch's --out folder, written with --header names and
--note-columns full beside DATABASE. Every ```sql block of the section "A
corpus in one database" must be one of the questions below (told by its first
line) and give its answer; every ```python block must run with
"corpus.sqlite" standing for DATABASE, and its DataFrames must hold the same
answers. Exits 1 on a failure.
"""
import collections
import csv
import math
import os
import re
import sqlite3
import sys

readme, database, tables = sys.argv[1:4]
text = open(readme, encoding="utf-8").read()
start = text.index("## A corpus in one database")
end = text.find("\n## ", start + 1)
section = text[start:end if end >= 0 else len(text)]
blocks = re.findall(r"```(sql|python)\n(.*?)```", section, re.S)
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED:", what)


# The answers from the CSV tables: the summary's converted files, each
# file's note.csv and beats_and_tempo.csv.
FLAT = {"F major", "Bb major", "Eb major", "Ab major", "Db major", "Gb major", "Cb major",
        "D minor", "G minor", "C minor", "F minor", "Bb minor", "Eb minor", "Ab minor"}
with open(os.path.join(tables, "summary.csv"), newline="", encoding="utf-8") as f:
    files = [r for r in csv.DictReader(f) if r["status"] == "converted"]
notes_of = {}
pitch_classes = collections.Counter()
changing = []
for r in files:
    with open(os.path.join(tables, r["tables"], "note.csv"), newline="", encoding="utf-8") as f:
        notes = list(csv.DictReader(f))
    notes_of[r["path"]] = len(notes)
    if r["first_key"] in FLAT:
        pitch_classes.update(int(n["pitch"]) % 12 for n in notes if n["channel"] != "9")
    with open(os.path.join(tables, r["tables"], "beats_and_tempo.csv"), newline="", encoding="utf-8") as f:
        meters = {(b["numerator"], b["denominator"]) for b in csv.DictReader(f)}
    if meters:
        changing.append(len(meters) > 1)
check(any(n == 0 for n in notes_of.values()), "the corpus holds a file without notes")
check(sum(pitch_classes.values()) > 0, "the corpus holds notes of flat-key pieces")
expected = {
    "-- Notes per file": lambda rows: sorted(rows) == sorted(notes_of.items()),
    "-- The share of files that change meter": lambda rows: len(rows) == 1 and math.isclose(
        rows[0][0], sum(changing) / len(changing)),
    "-- How often each pitch class sounds in pieces whose first key is flat": lambda rows: dict(rows) == dict(
        pitch_classes) and [p for p, _ in rows] == sorted(pitch_classes),
}

db = sqlite3.connect(database)
path_of = dict(db.execute("SELECT file_id, path FROM file"))
sql_blocks = [code for kind, code in blocks if kind == "sql"]
check(len(sql_blocks) == len(expected), f"{len(sql_blocks)} SQL blocks, {len(expected)} questions checked")
for code in sql_blocks:
    first = code.strip().splitlines()[0]
    question = next((q for q in expected if first.startswith(q)), None)
    if question is None:
        check(False, f"a query whose answer this test does not check:\n{code}")
        continue
    rows = db.execute(code).fetchall()
    print(first, "->", rows[:3])
    check(expected[question](rows), f"{question}: {rows[:20]}")

for kind, code in blocks:
    if kind != "python":
        continue
    env = {}
    exec(code.replace('"corpus.sqlite"', repr(database)), env)
    frames = {k: v for k, v in env.items() if type(v).__name__ == "DataFrame"}
    print("pandas ->", {k: v.shape for k, v in frames.items()})
    check(set(frames) == {"notes", "flat"}, f"the pandas code's DataFrames: {sorted(frames)}")
    if "notes" in frames:
        n = frames["notes"]
        keys = n["path"] if "path" in n else [path_of.get(i) for i in n["file_id"]]
        got = dict(zip(keys, n["notes"]))
        check(got == notes_of, "pandas: notes per file, the files without notes among them")
        check(math.isclose(frames["notes"]["notes"].mean(), sum(notes_of.values()) / len(notes_of)),
              "pandas: the mean of notes a file")
    if "flat" in frames:
        got = dict(zip(frames["flat"]["pitch_class"], frames["flat"]["notes"]))
        check(got == dict(pitch_classes), f"pandas: the pitch classes of flat-key pieces: {got}")

# The meter questions read the index, not the table.
plan = " ".join(r[-1] for r in db.execute(
    "EXPLAIN QUERY PLAN SELECT DISTINCT file_id FROM beats_and_tempo WHERE numerator = 3 AND denominator = 4"))
check("COVERING INDEX beats_and_tempo_meter" in plan, f"a meter question reads the index: {plan}")
print(f"{len(failures)} failures")
sys.exit(1 if failures else 0)
