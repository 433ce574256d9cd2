#pragma once

#include <stdexcept>
#include <string>

namespace tactrel {

// The one error type of the program: a one-line message naming what is wrong
// and where. Thrown where the fault is found, caught only in run control.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace tactrel
