// The build, test and status commands. They call the other modules through
// the seams (python/seams.hpp), as a user of the package would.

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "cli/handlers.hpp"
#include "config/config.hpp"
#include "python/pyutil.hpp"
#include "python/seams.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace kirto::cli {
namespace {

// The container target of the parsed options, as keyword arguments of the
// kirto.wheel and kirto.executable operations.
nb::dict target_options(nb::handle args) {
    nb::dict options;
    for (const char* name : {"arch", "libc", "python", "setup"}) options[name] = args.attr(name);
    return options;
}

// The test path handed to the test runner: "tests" for the parser's default and
// for a record without a path (the handler's callers need not give one).
nb::object test_path(nb::handle args) {
    nb::object path = nb::getattr(args, "path", nb::none());
    if (path.is_none() || path.equal(nb::str("tests/"))) return nb::str("tests");
    return path;
}

// The project's version, None when [project] has no version key (a version
// declared dynamic), as for the other absent values.
nb::object version_or_none(nb::handle config) {
    try {
        return config.attr("version");
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_KeyError)) throw;
        return nb::none();
    }
}

}  // namespace

int cmd_test(nb::handle args, nb::handle) {
    if (py::truth(args.attr("wheel"))) {
        seam::test_manylinux_wheel(**target_options(args));
        return 0;
    }
    nb::object venv = get_venv();
    venv.attr("ensure_test_tools")();
    nb::object result = venv.attr("run")("-um", "pytest", "-vv", test_path(args));
    return nb::cast<int>(result.attr("returncode"));
}

int cmd_build(nb::handle args, nb::handle) {
    nb::object venv = get_venv();
    venv.attr("ensure_build_tools")();
    auto flag = [&](const char* name) { return py::truth(args.attr(name)); };
    auto build_wheel = [&](bool native) {
        seam::build_manylinux_wheel(native, **target_options(args));
    };
    if (flag("sdist")) seam::build_sdist(venv);
    if (flag("wheel")) build_wheel(false);
    if (flag("native_wheel")) build_wheel(true);
    if (flag("executable")) {
        nb::object name = config::new_project_config().attr("name");
        if (name.is_none()) {
            py::write_stderr("Error: Project name missing\n");
            return 1;
        }
        seam::build_executable(name, **target_options(args), "no_compress"_a = args.attr("no_compress"));
    }
    return 0;
}

int cmd_status(nb::handle, nb::handle) {
    nb::object config = config::new_project_config();
    nb::object venv = get_venv();
    nb::str project = nb::str("Project: {}-{}\n").format(config.attr("name"), version_or_none(config));
    py::write_stdout(nb::cast<std::string>(project));
    bool docker = py::truth(seam::check_docker());
    py::write_stdout(docker ? "Docker: installed\n" : "Docker: missing\n");
    py::write_stdout(py::truth(venv.attr("exists")) ? "Venv: installed\n" : "Venv: missing\n");
    return 0;
}

}  // namespace kirto::cli
