/*
 * Sets the Python error that matches each C++ exception leaving a bound function. OS errors carry
 * their errno, and the path when there is one.
 */
#include "python/errors.hpp"

#include <nanobind/nanobind.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "core/errors.hpp"

namespace nb = nanobind;

namespace kirto::py {

namespace {

void set_os_error(int error, const std::string& path) {
    // PyErr_SetFromErrno reads errno, so it is set first; Python then picks the OSError subclass
    // for that code.
    errno = error;
    if (path.empty())
        PyErr_SetFromErrno(PyExc_OSError);
    else
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
}

void translate(const std::exception_ptr& error, void*) {
    try {
        std::rethrow_exception(error);
    } catch (const OsError& e) {
        set_os_error(e.error(), e.path());
    } catch (const std::system_error& e) {
        set_os_error(e.code().value(), {});
    } catch (const Interrupted&) {
        // A poll that asked to stop may already have set a Python error; it is kept, and
        // KeyboardInterrupt is set only when there is none.
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    }
}

}  // namespace

void register_error_translation() { nb::register_exception_translator(translate); }

}  // namespace kirto::py
