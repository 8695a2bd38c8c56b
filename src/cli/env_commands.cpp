// The environment commands: requirements, clean, lint and config-diff. Like
// the other handlers, they call the other modules through the seams
// (python/seams.hpp), as a user of the package would.

#include <nanobind/nanobind.h>

#include "cli/handlers.hpp"
#include "config/config.hpp"
#include "python/pyutil.hpp"
#include "python/seams.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace kirto::cli {

nb::object get_venv() { return seam::get_venv(); }

namespace {

nb::object validate_extras(nb::handle config, nb::handle extras) {
    nb::list available = config::group_names(config.attr("extras"));
    for (nb::handle name : extras) {
        int found = PySequence_Contains(available.ptr(), name.ptr());
        if (found < 0) py::raise_current();
        if (found == 1) continue;
        available.sort();
        py::raise(PyExc_ValueError, nb::str("Unknown extra '{}'. Available: {}")
                                        .format(name, nb::str(", ").attr("join")(available)));
    }
    return nb::borrow(extras);
}

// The value of the parsed option `name`, which must be a boolean.
bool flag(nb::handle args, const char* name) {
    nb::object value = args.attr(name);
    if (!PyBool_Check(value.ptr())) py::raise(PyExc_AssertionError, nb::none());
    return value.ptr() == Py_True;
}

}  // namespace

int cmd_requirements(nb::handle args, nb::handle) {
    nb::object config = config::new_project_config();
    nb::object extras = args.attr("extras");
    nb::object groups = py::truth(extras) ? seam::validate_extras(config, extras) : nb::list();
    get_venv().attr("install")(*groups);
    return 0;
}

int cmd_clean(nb::handle, nb::handle) {
    seam::clean();
    return 0;
}

int cmd_lint(nb::handle args, nb::handle) {
    const bool fix = flag(args, "fix");
    const bool workflow = flag(args, "workflow");
    const bool colour = flag(args, "colour");
    nb::object venv = get_venv();
    nb::object config = config::new_project_config();
    return nb::cast<int>(seam::run_lint(venv, config, fix, workflow, colour));
}

int cmd_config_diff(nb::handle args, nb::handle) {
    const bool workflow = flag(args, "workflow");
    const bool colour = flag(args, "colour");
    return nb::cast<int>(seam::config_diff(workflow, colour));
}

void bind_env_commands(nb::module_& m) { m.def("validate_extras", &validate_extras, "config"_a, "extras"_a); }

}  // namespace kirto::cli
