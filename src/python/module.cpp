// The Python module tactrel: a piece's tables as pandas DataFrames from
// the command's own conversion, and a corpus database's tables the same way.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "error.hpp"
#include "python/binding.hpp"

namespace tactrel::python {

void check_readable(const std::string& path) {
    int err = 0;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        err = errno;
    } else if (S_ISDIR(st.st_mode)) {
        err = EISDIR;
    } else if (S_ISREG(st.st_mode)) {
        // A FIFO or a device is not opened here: its reader is the conversion's.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) err = errno;
        if (fd >= 0) ::close(fd);
    }
    if (err != 0) {
        py::object name = py::module_::import("os").attr("fsdecode")(py::bytes(path));
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
        throw py::error_already_set();
    }
}

std::string type_name(const py::handle& object) { return py::str(py::type::handle_of(object).attr("__name__")); }

}  // namespace tactrel::python

PYBIND11_MODULE(tactrel, m) {
    namespace py = pybind11;
    m.doc() = R"(tactrel: Standard MIDI Files as tables in musical time (bars, beats, keys,
texts in their own encoding), as pandas DataFrames.

    piece = tactrel.read("song.mid")        # one piece, in memory
    piece.note                              # its notes, with bar positions
    tactrel.read_database("corpus.sqlite", "note", "pitch >= ?", (60,))

See help(tactrel.read), help(tactrel.read_database) and help(tactrel.Piece).)";
    // The one error type: a file that cannot be converted, a database that
    // cannot be read; its message is the one line the command prints.
    static py::exception<tactrel::Error> error(m, "Error", PyExc_ValueError);
    error.doc() = "A file that cannot be converted or a database that cannot be read: the one line a "
                  "command-line run prints. A ValueError.";
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const tactrel::Error& e) {
            error(tactrel::one_line(e.what()).c_str());
        }
    });
    m.attr("__version__") = TACTREL_VERSION;
    tactrel::python::use_huge_arenas();
    tactrel::python::add_read(m);
    tactrel::python::add_read_database(m);
}
