/*
 * Loads shared libraries at run time and looks up their functions, turning each failure into an
 * Error that names the step, the library and the symbol.
 */
#include "loaded_library.hpp"

#include <dlfcn.h>

#include "error.hpp"

namespace tactrel {

void* load_library(const char* soname, const std::string& failure, const char* what, const char* package) {
    void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (lib) return lib;
    // Takes the reason for the failed dlopen from dlerror; when it gives none, the soname is named
    // instead.
    const char* why = ::dlerror();
    throw Error(failure + ": the " + what + " library cannot be loaded (" + std::string(why ? why : soname) +
                "); install Debian's " + package);
}

void* library_function(void* lib, const char* soname, const char* name, const std::string& failure) {
    void* at = ::dlsym(lib, name);
    if (!at) throw Error(failure + ": " + soname + " has no " + name);
    return at;
}

}  // namespace tactrel
