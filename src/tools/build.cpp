// kirto.build

#include "tools/build.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/removal.hpp"
#include "python/modules.hpp"
#include "python/pyutil.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace kirto::build {
namespace {

constexpr const char* FIXED_NAMES[] = {"build", "dist", ".venv", "wheelhouse"};
constexpr const char* SUFFIXES[] = {".egg-info", ".build", ".dist"};

// Creates dist/ unless a directory (or a link to one) is already there.
void make_dist_directory() {
    if (::mkdir("dist", 0777) == 0) return;
    int error = errno;
    struct stat status;
    if (error == EEXIST && ::stat("dist", &status) == 0 && S_ISDIR(status.st_mode)) return;
    py::raise_os_error(error, "dist");
}

// Runs a removal step without the GIL.
template <typename Step>
void remove_released(Step&& step) {
    nb::gil_scoped_release release;
    step();
}

void remove_if_exists(removal::Remover& remover, const std::string& path) {
    if (removal::exists(path)) remove_released([&] { remover.remove_tree(path); });
}

// Polled by the removal while it runs: a pending signal (Ctrl-C) stops it and
// stays set as the Python error.
bool no_signal_pending() {
    nb::gil_scoped_acquire acquire;
    return PyErr_CheckSignals() == 0;
}

}  // namespace

void build_sdist(nb::handle venv) {
    if (!py::truth(venv.attr("exists"))) {
        py::write_stderr("Error: Virtual environment not found. Run 'kirto requirements' first.\n");
        py::raise(PyExc_SystemExit, nb::int_(1));
    }
    make_dist_directory();
    py::write_stdout("Building sdist...\n");
    nb::object result = venv.attr("run")("-um", "build", "--sdist");
    if (result.attr("returncode").not_equal(nb::int_(0))) py::raise(PyExc_RuntimeError, "sdist build failed");
    py::write_stdout("sdist built successfully\n");
}

void clean() {
    py::write_stdout("Cleaning build artifacts...\n");
    removal::Remover remover(no_signal_pending);
    for (const char* name : FIXED_NAMES) remove_if_exists(remover, name);
    for (const char* suffix : SUFFIXES)
        for (const std::string& name : removal::names_ending_in(suffix)) remove_if_exists(remover, name);
    for (auto target : {removal::Target::caches, removal::Target::compiled})
        remove_released([&] { remover.remove_below_working_directory(target); });
    py::write_stdout("Clean complete\n");
}

}  // namespace kirto::build

namespace kirto {

void bind_build(nb::module_& m) {
    m.def("build_sdist", &build::build_sdist, "venv"_a);
    m.def("clean", &build::clean);
}

}  // namespace kirto
