#include <pybind11/numpy.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "batch/corpus_database.hpp"
#include "python/binding.hpp"

namespace tactrel::python {

namespace {

// A vector's cells as a numpy array without a copy: the array owns them.
template <class T>
py::array owned_array(FrameCells<T>&& cells, py::dtype dtype) {
    auto* held = new FrameCells<T>(std::move(cells));
    py::capsule owner(held, [](void* p) { delete static_cast<FrameCells<T>*>(p); });
    return py::array(dtype, std::vector<py::ssize_t>{static_cast<py::ssize_t>(held->size())},
                     std::vector<py::ssize_t>{static_cast<py::ssize_t>(sizeof(T))},
                     held->data(), owner);
}

// The str of a listed text: ASCII (positions, clocks, most names) copied
// straight into a new str; any other UTF-8 decoded, a byte that is not
// UTF-8 kept as Python keeps such bytes of a file name.
PyObject* str_of(std::string_view text) {
    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
    if (s) std::memcpy(PyUnicode_1BYTE_DATA(s), text.data(), text.size());
    return s;
}

// One str a listed text of a column, made when a row first has it and
// handed to every row after that has it too. Each is held by the rows
// that have it: `made` holds none.
struct ListedTexts {
    const TextList& texts;
    LargeVector<PyObject*> made = LargeVector<PyObject*>(texts.size(), nullptr);

    PyObject* of(std::int64_t number) {
        auto n = static_cast<std::size_t>(number);
        if (PyObject* o = made[n]) {
            Py_INCREF(o);
            return o;
        }
        return made[n] = str_of(texts.at(n));
    }
};

// An object column made in place: each row's 8 bytes (a text's number, a
// field's cell) become its object's pointer, the new reference make(row,
// cell) returns, so that no second array is made; the numpy array owns the
// memory and the references.
template <class Make>
py::array objects_in_place(FrameCells<std::int64_t>&& cells, Make&& make) {
    static_assert(sizeof(std::int64_t) == sizeof(PyObject*));
    auto held = std::make_unique<FrameCells<std::int64_t>>(std::move(cells));
    std::int64_t* slot = held->data();
    const std::size_t rows = held->size();
    std::size_t i = 0;
    for (; i < rows; ++i) {
        PyObject* made = make(i, slot[i]);
        if (!made) break;
        slot[i] = reinterpret_cast<std::intptr_t>(made);
    }
    if (i < rows) {
        for (std::size_t j = 0; j < i; ++j) Py_DECREF(reinterpret_cast<PyObject*>(slot[j]));
        throw py::error_already_set();
    }
    py::capsule owner(held.get(), [](void* p) {
        auto* objects = static_cast<FrameCells<std::int64_t>*>(p);
        for (std::int64_t o : *objects) Py_XDECREF(reinterpret_cast<PyObject*>(o));
        delete objects;
    });
    FrameCells<std::int64_t>* kept = held.release();
    return py::array(py::dtype("O"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows)},
                     std::vector<py::ssize_t>{static_cast<py::ssize_t>(sizeof(PyObject*))}, kept->data(), owner);
}

PyObject* field_object(const FrameColumn& c, std::size_t i, std::int64_t cell, ListedTexts& texts) {
    switch (c.tags[i]) {
        case CellTag::integer: return PyLong_FromLongLong(cell);
        case CellTag::real: {
            double v;
            std::memcpy(&v, &cell, sizeof v);
            return PyFloat_FromDouble(v);
        }
        case CellTag::text: return texts.of(cell);
        default: Py_RETURN_NONE;
    }
}

// One column as the array or extension array pandas takes.
py::object column_array(FrameColumn& c, py::module_& pandas) {
    switch (c.kind) {
        case FrameKind::integer: return owned_array(std::move(c.integers), py::dtype("int64"));
        case FrameKind::nullable_integer: {
            py::array values = owned_array(std::move(c.integers), py::dtype("int64"));
            py::array mask = owned_array(std::move(c.missing), py::dtype("bool"));
            return pandas.attr("arrays").attr("IntegerArray")(values, mask);
        }
        case FrameKind::real: return owned_array(std::move(c.reals), py::dtype("float64"));
        case FrameKind::text: {
            ListedTexts texts{c.texts};
            return objects_in_place(std::move(c.integers), [&](std::size_t, std::int64_t n) { return texts.of(n); });
        }
        case FrameKind::position:
        case FrameKind::clock: {
            // Listed in the rows' order, a row's text the one before's or a new one.
            const TextList& texts = c.texts;
            std::int64_t last = -1;
            PyObject* last_made = nullptr;
            return objects_in_place(std::move(c.integers), [&](std::size_t, std::int64_t n) {
                if (n == last) {
                    Py_INCREF(last_made);
                    return last_made;
                }
                last = n;
                return last_made = str_of(texts.at(static_cast<std::size_t>(n)));
            });
        }
        case FrameKind::field: {
            ListedTexts texts{c.texts};
            return objects_in_place(std::move(c.integers),
                                    [&](std::size_t i, std::int64_t cell) { return field_object(c, i, cell, texts); });
        }
    }
    return py::none();
}

}  // namespace

py::object row_index(std::size_t rows) {
    py::module_ pandas = py::module_::import("pandas");
    return pandas.attr("RangeIndex")(rows, py::arg("name") = "row");
}

py::object data_frame(FrameColumns& frame, py::object index) {
    py::module_ pandas = py::module_::import("pandas");
    py::dict columns;
    for (FrameColumn& c : frame.columns) {
        columns[py::str(c.name)] = column_array(c, pandas);
        c = FrameColumn{};
    }
    // copy=False: each column its own block, as made (no copy into blocks of
    // one dtype).
    return pandas.attr("DataFrame")(columns, py::arg("index") = index, py::arg("copy") = false);
}

std::string python_name(const TableDescription& table) { return sql_table_name(table); }

}  // namespace tactrel::python
