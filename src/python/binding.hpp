#pragma once

// The Python module's parts: the DataFrame of a table's columns (frames.cpp),
// tactrel.read (piece.cpp) and tactrel.read_database (corpus.cpp). Run
// control of the module: tactrel::Error is caught here alone, as
// tactrel.Error, with the one line a command-line run prints.

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

#include "events/frame_columns.hpp"

namespace tactrel::python {

namespace py = pybind11;

// The DataFrame of `frame`: its columns by name, in order, their dtypes
// from their kinds (int64, Int64, float64, object), `index` its index. Each
// column's cells are let go of once they are an array. Needs the GIL.
py::object data_frame(FrameColumns& frame, py::object index);

// pd.RangeIndex(rows, name="row").
py::object row_index(std::size_t rows);

// The name of a table in Python: its file's without .csv, all.csv as
// "event" (the database's name of it).
std::string python_name(const TableDescription& table);

// Raises the OSError Python's own open() would (FileNotFoundError,
// PermissionError, IsADirectoryError) where `path` cannot be opened for
// reading; what the reading finds after that is the command's to say.
void check_readable(const std::string& path);

// The name of an object's type, for a TypeError.
std::string type_name(const py::handle& object);

// From now on the interpreter's arenas of small objects come two to a
// huge page (arenas.cpp), so that the strs of a large table fault a page
// for every 2 MiB, not every 4 KiB. The arenas made before stay as they were.
void use_huge_arenas();

// Maps blocks of arenas for about `bytes` of small objects ahead of a
// large table's strs, each of them taken before any other when the
// interpreter asks for an arena, and returns them, so that threads may
// fault in their pages meanwhile; let_go_of_arenas_ahead() gives back
// those never taken. With the GIL, each.
std::vector<std::pair<char*, std::size_t>> map_arenas_ahead(std::size_t bytes);
void let_go_of_arenas_ahead();

void add_read(py::module_& m);
void add_read_database(py::module_& m);

}  // namespace tactrel::python
