#include <pybind11/numpy.h>

#include <cstring>
#include <unordered_map>

#include "batch/corpus_database.hpp"
#include "python/binding.hpp"

namespace tactrel::python {

namespace {

// A vector's cells as a numpy array without a copy: the array owns them.
template <class T>
py::array owned_array(LargeVector<T>&& cells, py::dtype dtype) {
    auto* held = new LargeVector<T>(std::move(cells));
    py::capsule owner(held, [](void* p) { delete static_cast<LargeVector<T>*>(p); });
    return py::array(dtype, std::vector<py::ssize_t>{static_cast<py::ssize_t>(held->size())},
                     std::vector<py::ssize_t>{static_cast<py::ssize_t>(sizeof(T))},
                     held->data(), owner);
}

// An object array of `rows` cells, cell i the new reference make(i) returns.
template <class Make>
py::array object_array(std::size_t rows, Make&& make) {
    py::array cells(py::dtype("O"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows)});
    auto** slot = static_cast<PyObject**>(cells.mutable_data());
    for (std::size_t i = 0; i < rows; ++i) {
        PyObject* made = make(i);
        if (!made) throw py::error_already_set();
        PyObject* before = slot[i];
        slot[i] = made;
        Py_XDECREF(before);
    }
    return cells;
}

// An ASCII text as a str: positions and clocks.
PyObject* ascii_str(const char* chars, std::size_t n) {
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
    if (s) std::memcpy(PyUnicode_1BYTE_DATA(s), chars, n);
    return s;
}

// The texts of a column as str objects, each text met again given the
// same object: a table's names and kinds are few, its rows many.
struct TextObjects {
    static constexpr std::size_t most_kept = 4096;
    std::unordered_map<std::string_view, PyObject*> kept;

    ~TextObjects() {
        for (auto& [text, object] : kept) Py_DECREF(object);
    }
    PyObject* of(std::string_view text) {
        auto found = kept.find(text);
        if (found != kept.end()) {
            Py_INCREF(found->second);
            return found->second;
        }
        // The texts are UTF-8 as the tables write them; a byte that is not
        // is kept as Python keeps such bytes of a file name.
        PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
        if (s && kept.size() < most_kept) {
            Py_INCREF(s);
            kept.emplace(text, s);
        }
        return s;
    }
};

PyObject* field_object(const FrameColumn& c, std::size_t i, TextObjects& texts) {
    switch (c.tags[i]) {
        case CellTag::integer: return PyLong_FromLongLong(c.integers[i]);
        case CellTag::real: {
            double v;
            std::memcpy(&v, &c.integers[i], sizeof v);
            return PyFloat_FromDouble(v);
        }
        case CellTag::text: return texts.of(c.text_at(static_cast<std::size_t>(c.integers[i])));
        default: Py_RETURN_NONE;
    }
}

// One column as the array or extension array pandas takes.
py::object column_array(FrameColumn& c, std::size_t rows, py::module_& pandas) {
    char chars[max_cell_chars];
    switch (c.kind) {
        case FrameKind::integer: return owned_array(std::move(c.integers), py::dtype("int64"));
        case FrameKind::nullable_integer: {
            py::array values = owned_array(std::move(c.integers), py::dtype("int64"));
            py::array mask = owned_array(std::move(c.missing), py::dtype("bool"));
            return pandas.attr("arrays").attr("IntegerArray")(values, mask);
        }
        case FrameKind::real: return owned_array(std::move(c.reals), py::dtype("float64"));
        case FrameKind::text: {
            TextObjects texts;
            return object_array(rows, [&](std::size_t i) { return texts.of(c.text_at(i)); });
        }
        case FrameKind::position:
            return object_array(rows, [&](std::size_t i) {
                const std::int64_t* p = c.integers.data() + 3 * i;
                return ascii_str(chars, position_chars(chars, p[0], p[1], p[2]));
            });
        case FrameKind::clock:
            return object_array(rows, [&](std::size_t i) { return ascii_str(chars, clock_chars(chars, c.reals[i])); });
        case FrameKind::field: {
            TextObjects texts;
            return object_array(rows, [&](std::size_t i) { return field_object(c, i, texts); });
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
        columns[py::str(c.name)] = column_array(c, frame.rows, pandas);
        c = FrameColumn{};
    }
    // copy=False: each column its own block, as made (no copy into blocks of
    // one dtype).
    return pandas.attr("DataFrame")(columns, py::arg("index") = index, py::arg("copy") = false);
}

std::string python_name(const TableDescription& table) { return sql_table_name(table); }

}  // namespace tactrel::python
