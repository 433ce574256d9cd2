"""Reads a workbook with openpyxl (Debian's python3-openpyxl) and prints it.

    xlsx_dump.py BOOK.xlsx              one line a sheet, then one a cell
    xlsx_dump.py BOOK.xlsx DATA_DIR     also checks each sheet against its table

The dump: `properties title=... subject=... description=...` (the document
properties), then `sheet NAME freeze=A2 filter=A1:F3`, then `A1 s text` for a text
cell and `B2 n 1.5` for a number cell (its repr), empty cells left out, then
`widths A=3.7 B=12.7`. With DATA_DIR, every sheet named after a table must
hold that table file (read by Python's csv module) cell for cell: a number
cell the field's value to the 16 significant digits libxlsxwriter writes, a
text cell the field's text, an empty cell an empty field; each difference is
printed as `mismatch SHEET CELL: ...`.

A text cell is read as spreadsheet programs read it: its `_xHHHH_` forms as
the characters they stand for, by openpyxl's own unescape (openpyxl applies
it to shared strings, not to the inline strings of a workbook written in
constant memory).
"""
import csv
import os
import sys

import openpyxl
from openpyxl.utils.escape import unescape


def text_of(cell):
    return unescape(cell.value) if isinstance(cell.value, str) else cell.value


def dump(book):
    p = book.properties
    print(f"properties title={p.title} subject={p.subject} description={p.description}")
    for ws in book.worksheets:
        print(f"sheet {ws.title} freeze={ws.freeze_panes} filter={ws.auto_filter.ref}")
        for row in ws.iter_rows():
            for c in row:
                if c.value is not None:
                    print(f"{c.coordinate} {c.data_type} {c.value!r}" if c.data_type == "n"
                          else f"{c.coordinate} {c.data_type} {text_of(c)}")
        widths = " ".join(f"{k}={v.width:.1f}" for k, v in sorted(ws.column_dimensions.items()))
        print(f"widths {widths}")


def check(book, data_dir):
    for ws in book.worksheets:
        path = os.path.join(data_dir, ws.title + ".csv")
        if not os.path.exists(path):
            continue
        with open(path, newline="", encoding="utf-8-sig") as f:
            table = list(csv.reader(f))
        rows = [[text_of(c) for c in row] for row in ws.iter_rows()]
        # Rows of empty fields (the header `""` of a table without columns)
        # are no cells at all.
        while len(rows) < len(table) and not any(table[len(rows)]):
            rows.append([])
        if len(rows) != len(table):
            print(f"mismatch {ws.title}: {len(rows)} rows, the table {len(table)}")
        for r, (cells, fields) in enumerate(zip(rows, table)):
            fields = fields + [""] * (len(cells) - len(fields))
            for c, (value, field) in enumerate(zip(cells, fields)):
                where = f"{ws.title} {openpyxl.utils.get_column_letter(c + 1)}{r + 1}"
                if r == 0:
                    continue  # the header row: the sheet names the columns
                if value is None:
                    ok = field == ""
                elif isinstance(value, str):
                    ok = value == field
                else:
                    ok = field != "" and float(f"{float(field):.16G}") == value
                if not ok:
                    print(f"mismatch {where}: {value!r} against {field!r}")
            if len(fields) > len(cells) and any(fields[len(cells):]):
                print(f"mismatch {ws.title} row {r + 1}: {len(cells)} cells, the table {len(fields)}")


def main():
    book = openpyxl.load_workbook(sys.argv[1])
    dump(book)
    if len(sys.argv) > 2:
        check(book, sys.argv[2])


main()
