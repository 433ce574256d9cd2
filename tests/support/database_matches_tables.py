#!/usr/bin/env python3
"""Checks a corpus database against the table files of the same conversions.

    database_matches_tables.py DATABASE [OUT]

Every converted file's row in the table `file` names its table folder
(`tables`, below OUT when given); each table file there must hold exactly the
rows of the database table of the same name (all.csv: `event`), cell for cell
through the columns' English names: integers as integers, doubles as the same
double, texts as texts, an empty cell as NULL; the rest of an all.csv line
past field7 in `more_fields`, as the file has it (a field with a comma in
quotes). The note table's full columns are in the database whatever
note.csv has: those past the file's columns are not compared. A failed file
has its `file` row alone. Prints one line a difference and exits 1 if there
is any.
"""
import csv
import os
import sqlite3
import sys

db = sqlite3.connect(sys.argv[1])
out = sys.argv[2] if len(sys.argv) > 2 else ""
problems = []
tables = [r[0] for r in db.execute("SELECT name FROM sqlite_schema WHERE type = 'table' AND name != 'file'")]


def same(cell, value, declared):
    if cell == "":
        return value is None
    if declared == "INTEGER" or (declared == "" and isinstance(value, int)):
        return isinstance(value, int) and int(cell) == value
    if declared == "REAL":
        return isinstance(value, float) and float(cell) == value
    return isinstance(value, str) and value == cell


checked = 0
for file_id, path, folder, status in db.execute("SELECT file_id, path, tables, status FROM file ORDER BY file_id"):
    if status != "converted":
        for t in tables:
            n = db.execute(f'SELECT count(*) FROM "{t}" WHERE file_id = ?', (file_id,)).fetchone()[0]
            if n:
                problems.append(f"{path}: failed, yet {n} rows in {t}")
        continue
    for t in tables:
        name = "all" if t == "event" else t
        csv_path = os.path.join(out, folder, name + ".csv")
        if not os.path.exists(csv_path):
            problems.append(f"{path}: no {csv_path}")
            continue
        with open(csv_path, newline="", encoding="utf-8-sig") as f:
            rows = list(csv.reader(f))
        width = len(rows[0]) - 1 if t != "event" else None
        rows = rows[1:]
        info = db.execute(f'PRAGMA table_info("{t}")').fetchall()
        declared = [c[2] for c in info][2:]
        names = [c[1] for c in info][2:]
        got = db.execute(f'SELECT * FROM "{t}" WHERE file_id = ? ORDER BY row', (file_id,)).fetchall()
        if len(got) != len(rows):
            problems.append(f"{path}: {name}.csv has {len(rows)} rows, the table {t} {len(got)}")
            continue
        for csv_row, db_row in zip(rows, got):
            if int(csv_row[0]) != db_row[1]:
                problems.append(f"{path}: {t} row {db_row[1]} where the file has row {csv_row[0]}")
                break
            cells = csv_row[1:]
            if "more_fields" in names and len(cells) >= len(names):
                k = names.index("more_fields")
                # all.csv quotes a field that holds a comma; no field holds a quote.
                cells = cells[:k] + [",".join(f'"{c}"' if "," in c else c for c in cells[k:])]
            cells += [""] * (len(names) - len(cells))
            for c, (cell, value) in enumerate(zip(cells, db_row[2:])):
                if width is not None and c >= width:
                    break
                if not same(cell, value, declared[c]):
                    problems.append(f"{path}: {t} row {csv_row[0]} column {names[c]}: file {cell!r}, database {value!r}")
                    break
        checked += 1
for p in problems[:20]:
    print(p)
print(f"{checked} tables checked, {len(problems)} differences")
sys.exit(1 if problems else 0)
