// The one boundary where C++ errors become Python exceptions. Every binding
// lets them propagate; nanobind hands each one that leaves a bound function
// to the translation registered here:
//   kirto::OsError (and SpawnError)  the OSError subclass of its errno
//                                    (FileNotFoundError ...), with the path as
//                                    its file name when there is one
//   other std::system_error          the OSError of its errno
//   kirto::Interrupted               the Python error that the poll which asked
//                                    to stop left set (KeyboardInterrupt ...)
//   std::invalid_argument            ValueError with its text
// A Python error raised from C++ (nb::python_error, see pyutil.hpp) passes as it is.
#pragma once

namespace kirto::py {

// Registers the translation; called once, when the package module is created.
void register_error_translation();

}  // namespace kirto::py
