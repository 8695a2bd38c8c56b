// The build, test and status commands.

#include <nanobind/nanobind.h>

#include "cli/handlers.hpp"
#include "python/pyutil.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace kirto::cli {

int cmd_test(nb::handle, nb::handle) { py::raise(PyExc_NotImplementedError, "test"); }

int cmd_build(nb::handle, nb::handle) { py::raise(PyExc_NotImplementedError, "build"); }

int cmd_status(nb::handle, nb::handle) { py::raise(PyExc_NotImplementedError, "status"); }

void bind_build_commands(nb::module_& m) {
    m.def("cmd_test", &cmd_test, "args"_a, "_parser"_a);
    m.def("cmd_build", &cmd_build, "args"_a, "_parser"_a);
    m.def("cmd_status", &cmd_status, "_args"_a, "_parser"_a);
}

}  // namespace kirto::cli
