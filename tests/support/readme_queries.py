#!/usr/bin/env python3
"""Runs the SQL and the pandas code of the README's corpus section against a
database, so that the README stays true.

    readme_queries.py README.md DATABASE

Every ```sql block of the section "A corpus in one database" must run and
give at least one row; every ```python block must run with "corpus.sqlite"
standing for DATABASE. Prints each result's first rows; exits 1 on a failure.
"""
import re
import sqlite3
import sys

readme, database = sys.argv[1], sys.argv[2]
text = open(readme, encoding="utf-8").read()
start = text.index("## A corpus in one database")
end = text.find("\n## ", start + 1)
section = text[start:end if end >= 0 else len(text)]
blocks = re.findall(r"```(sql|python)\n(.*?)```", section, re.S)
if not [b for b in blocks if b[0] == "sql"]:
    sys.exit("no SQL in the README's corpus section")
db = sqlite3.connect(database)
for kind, code in blocks:
    if kind == "sql":
        rows = db.execute(code).fetchall()
        print(code.strip().splitlines()[0], "->", rows[:3])
        if not rows:
            sys.exit(f"no rows from:\n{code}")
    else:
        env = {}
        exec(code.replace('"corpus.sqlite"', repr(database)), env)
        frames = [v for v in env.values() if type(v).__name__ == "DataFrame"]
        if not frames or any(f.empty for f in frames):
            sys.exit(f"an empty or missing DataFrame from:\n{code}")
        print("pandas ->", [f.shape for f in frames])
