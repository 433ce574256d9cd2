#pragma once

// A shared library loaded by its name when a run first needs it, not when
// the program starts: a run that writes no workbook and reads no archive
// starts without them and the libraries they bring along.

#include <string>

namespace tactrel {

// Loads the library `soname` (once a process; later calls find it loaded).
// Throws Error "FAILURE: the WHAT library cannot be loaded (reason); install
// Debian's PACKAGE".
void* load_library(const char* soname, const std::string& failure, const char* what, const char* package);

// The function `name` of `lib`. Throws Error "FAILURE: SONAME has no NAME".
void* library_function(void* lib, const char* soname, const char* name, const std::string& failure);

// The same into a function pointer of its own type.
template <typename F>
void get_function(void* lib, const char* soname, F& f, const char* name, const std::string& failure) {
    f = reinterpret_cast<F>(library_function(lib, soname, name, failure));
}

}  // namespace tactrel
