// kirto.venv

#include "tools/venv.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>
#include <sys/stat.h>

#include <filesystem>

#include "python/child.hpp"
#include "python/modules.hpp"
#include "python/pyutil.hpp"
#include "python/seams.hpp"

namespace fs = std::filesystem;
namespace nb = nanobind;
using namespace nb::literals;

namespace kirto::venv {
namespace {

// A run's result; when it failed, its non-empty streams are replayed, each
// with a newline, and with `check` CalledProcessError is raised.
nb::object quiet_result(nb::handle args, const process::Result& result, bool check) {
    nb::object completed = py::completed_process(args, result);
    if (result.returncode == 0) return completed;
    nb::object out = completed.attr("stdout");
    nb::object err = completed.attr("stderr");
    if (nb::len(out) != 0) {
        py::write_stdout(out);
        py::write_stdout("\n");
    }
    if (nb::len(err) != 0) {
        py::write_stderr(err);
        py::write_stderr("\n");
    }
    if (check) py::raise_called_process_error(result.returncode, args, out, err);
    return completed;
}

// Draws the first frame at once, then hands redraw and erase to run_child, which calls them while
// the child runs; each line is the action followed by the current frame in brackets, fitted to the
// terminal width.
process::Result run_with_spinner(std::string_view action, std::vector<std::string> argv) {
    const auto frames = shown_frames();
    std::size_t frame = 0;
    // Counted after fitting, so erase blanks exactly what was last drawn even when fit_to_terminal
    // shortened the line.
    std::size_t drawn = 0;  // the characters of the line on the terminal
    auto draw = [&](std::string_view start) {
        std::string line = py::fit_to_terminal(action, ": [" + std::string(frames[frame]) + "]");
        drawn = py::characters(line);
        // The line has no newline, so the flush is what makes it appear before the child produces
        // anything.
        py::write_stdout(std::string(start) + line);
        py::flush_std_streams();
    };
    draw("");
    auto redraw = [&] {
        // Steps cyclically: with the ten SPINNER_FRAMES, frame 9 is followed by frame 0. The
        // leading "\r" makes the new line overwrite the old one.
        frame = (frame + 1) % frames.size();
        draw("\r");
    };
    // Carriage return, spaces over the drawn characters, then carriage return again, leaving the
    // cursor at column 0 of a blank line for whatever is written next.
    auto erase = [&] { py::write_stdout("\r" + std::string(drawn, ' ') + "\r"); };
    return py::run_child(process::Command(std::move(argv)), redraw, erase);
}

// A file system entry exists at `path` (symbolic links followed).
bool entry_exists(const std::string& path) {
    struct stat info;
    // stat follows links, so a link whose target is missing counts as absent.
    return ::stat(path.c_str(), &info) == 0;
}

// `path` made absolute and normalised, then with its symbolic links resolved
// as os.path.realpath resolves them: a link whose target is missing stands for
// that target, and the missing parts are kept as they are.
std::string resolve(const std::string& path) {
    std::error_code error;
    // An empty path names the working directory itself.
    fs::path absolute = path.empty() ? fs::current_path(error) : fs::absolute(path, error);
    // Failure to read the working directory or make the path absolute surfaces as OSError naming
    // `path`.
    if (error) py::raise_os_error(error.value(), path);
    absolute = absolute.lexically_normal();
    // lexically_normal keeps a trailing separator ("/a/b/" has an empty filename); taking the
    // parent gives "/a/b", while the root "/" is left as it is.
    if (!absolute.has_filename() && absolute != absolute.root_path()) absolute = absolute.parent_path();
    return py::fs_bytes(py::module_attr("os.path", "realpath")(py::fs_text(absolute.native())));
}

std::string project_with(const std::vector<std::string>& extras) {
    // No extras install the project itself; extras {"dev", "docs"} give ".[dev,docs]".
    if (extras.empty()) return ".";
    std::string spec = ".[";
    for (std::size_t i = 0; i < extras.size(); ++i) spec += (i == 0 ? "" : ",") + extras[i];
    return spec + "]";
}

// One installation step of `self`: its spinner run, failing as a quiet run.
void step(nb::handle self, const char* action, const std::vector<std::string>& argv) {
    // Called through the Python attribute, so an overriding `_spinner` is the one used;
    // chronic=true makes a failing step replay its output and raise CalledProcessError.
    self.attr("_spinner")(action, nb::cast(argv), "chronic"_a = true);
}

}  // namespace

std::span<const std::string_view> shown_frames() {
    // Drawn on terminals whose encoding has no Braille patterns.
    static constexpr std::array<std::string_view, 4> ASCII_FRAMES = {"|", "/", "-", "\\"};
    // One frame the stdout encoding cannot show switches the whole set to ASCII, so frames of the
    // two sets are never mixed.
    for (std::string_view frame : SPINNER_FRAMES)
        if (!py::stdout_can_show(frame)) return ASCII_FRAMES;
    return SPINNER_FRAMES;
}

nb::object run_quiet(nb::handle args, nb::handle env, bool check) {
    process::Command command(py::argv_from(args));
    // The base is empty, so the child sees only the mapping's variables; an unset env leaves the
    // command's default.
    if (!env.is_none()) command.env = py::with_variables({}, env);
    return quiet_result(args, py::run_child(command), check);
}

nb::object run_spinner(nb::handle owner, std::string_view action, nb::handle args, bool chronic) {
    std::vector<std::string> argv = py::argv_from(args);
    // Off a terminal no spinner is drawn; a chronic run goes through the owner's `_chronic` with
    // its default check.
    if (!py::is_terminal("stdout")) {
        py::write_stdout(std::string(action) + "...\n");
        if (chronic) return owner.attr("_chronic")(args);
        return py::completed_process(args, py::run_child(process::Command(std::move(argv))));
    }
    // On a terminal the output is captured while the spinner runs, and a chronic failure is always
    // checked.
    process::Result result = run_with_spinner(action, std::move(argv));
    if (chronic) return quiet_result(args, result, true);
    return py::completed_process(args, result);
}

// The member order matters: path_ is resolved first and python_ and pip_ are built from it, e.g.
// ".venv" under "/work" gives "/work/.venv/bin/python".
VirtualEnvironment::VirtualEnvironment(const std::string& path)
    : path_(resolve(path)),
      python_((fs::path(path_) / "bin" / "python").string()),
      pip_((fs::path(path_) / "bin" / "pip").string()) {}

bool VirtualEnvironment::exists() const {
    return entry_exists(path_) && entry_exists(python_) && entry_exists(pip_);
}

void VirtualEnvironment::ensure(nb::handle self) const {
    // Creation runs only when any of the three entries is missing; it uses "python" rather than
    // python_, which cannot exist yet.
    if (exists()) return;
    step(self, "Creating virtual environment", {"python", "-m", "venv", "--system-site-packages", path_});
}

void VirtualEnvironment::ensure_pip(nb::handle self) const {
    // ensurepip must come first, since the upgrade runs pip_, which it installs.
    step(self, "Ensuring pip is installed", {python_, "-um", "ensurepip"});
    step(self, "Upgrading pip", {pip_, "install", "--upgrade", "pip"});
}

void VirtualEnvironment::ensure_build_tools(nb::handle self) const {
    step(self, "Installing build tools", {pip_, "install", "build", "wheel"});
}

void VirtualEnvironment::ensure_test_tools(nb::handle self) const {
    step(self, "Installing test tools", {pip_, "install", "-e", ".[test]"});
}

void VirtualEnvironment::ensure_lint_tools(nb::handle self, const std::vector<std::string>& extras) const {
    std::vector<std::string> argv{pip_, "install", "ruff", "vulture", "basedpyright", "dodgy", "pyroma"};
    // With extras, the project is installed editable in the same pip call as the tools; without
    // them, only the tools are installed.
    if (!extras.empty()) {
        argv.push_back("-e");
        argv.push_back(project_with(extras));
    }
    step(self, "Installing lint tools", argv);
}

void VirtualEnvironment::install(nb::handle self, const std::vector<std::string>& extras) const {
    // The project spec is relative, so it names the working directory's project.
    step(self, "Installing requirements", {pip_, "install", "--quiet", "--editable", project_with(extras)});
}

process::Command VirtualEnvironment::interpreter_command(const std::vector<std::string>& args) const {
    // argv[0] is the environment's interpreter, followed by `args` in order.
    process::Command command({python_});
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    return command;
}

nb::object VirtualEnvironment::run(const std::vector<std::string>& args, nb::handle env, bool chronic,
                                   bool capture_output) const {
    process::Command command = interpreter_command(args);
    // Unlike run_quiet, the mapping is laid over the current process environment, so its variables
    // add to or replace inherited ones.
    if (!env.is_none()) command.env = py::with_variables(process::Environment::current(), env);
    nb::object argv = py::argument_list(command.argv);
    // chronic takes precedence over capture_output.
    if (chronic) return quiet_result(argv, py::run_child(command), true);
    if (capture_output) return py::completed_process(argv, py::run_child(command));
    command.output = process::Output::inherit;
    // With inherited output nothing is captured, so stdout and stderr are None in the result.
    return py::completed_process(argv, py::run_child(command).returncode, nb::none(), nb::none());
}

nb::object get_venv() { return seam::virtual_environment(".venv"); }

}  // namespace kirto::venv

namespace kirto {
namespace {

// A step without parameters as a method of the Python object.
auto step_of(void (venv::VirtualEnvironment::*member)(nb::handle) const) {
    // The lambda receives both the C++ pointer and the Python handle, so the member gets the
    // Python object as `self` and its steps use the object's own methods.
    return [member](nb::pointer_and_handle<venv::VirtualEnvironment> self) { (self.p->*member)(self.h); };
}

}  // namespace

void bind_venv(nb::module_& m) {
    using venv::VirtualEnvironment;
    nb::list frames;
    // Built from each view with its explicit size, not as a null-terminated string.
    for (std::string_view frame : venv::SPINNER_FRAMES) frames.append(nb::str(frame.data(), frame.size()));
    m.attr("SPINNER_FRAMES") = nb::tuple(frames);

    nb::class_<VirtualEnvironment>(m, "VirtualEnvironment")
        .def(
            "__init__",
            [](nb::pointer_and_handle<VirtualEnvironment> self, const std::string& path) {
                // Constructed in place in the instance's storage; it must be marked ready before
                // `ensure` and `ensure_pip` are called on it, and environment creation comes
                // before pip.
                new (self.p) VirtualEnvironment(path);
                nb::inst_mark_ready(self.h);
                self.h.attr("ensure")();
                self.h.attr("ensure_pip")();
            },
            "path"_a)
        .def_prop_ro("path", &VirtualEnvironment::path)
        .def_prop_ro("python", &VirtualEnvironment::python)
        .def_prop_ro("pip", &VirtualEnvironment::pip)
        .def_prop_ro("exists", &VirtualEnvironment::exists)
        .def(
            "_chronic", [](nb::handle, nb::handle args, nb::handle env, bool check) {
                // The Python instance is ignored; only the arguments reach run_quiet.
                return venv::run_quiet(args, env, check);
            },
            "args"_a, nb::kw_only(), "env"_a = nb::none(), "check"_a = true)
        .def(
            "_spinner", [](nb::handle self, const std::string& action, nb::handle args, bool chronic) {
                return venv::run_spinner(self, action, args, chronic);
            },
            "action"_a, "args"_a, nb::kw_only(), "chronic"_a = false)
        .def("ensure", step_of(&VirtualEnvironment::ensure))
        .def("ensure_pip", step_of(&VirtualEnvironment::ensure_pip))
        .def("ensure_build_tools", step_of(&VirtualEnvironment::ensure_build_tools))
        .def("ensure_test_tools", step_of(&VirtualEnvironment::ensure_test_tools))
        .def(
            "ensure_lint_tools",
            [](nb::pointer_and_handle<VirtualEnvironment> self, nb::handle extras) {
                self.p->ensure_lint_tools(self.h, py::strings_from(extras));
            },
            "extras"_a)
        .def("install", [](nb::pointer_and_handle<VirtualEnvironment> self, nb::args extras) {
            // Extras arrive as positional arguments here, whereas ensure_lint_tools takes them as
            // one iterable.
            self.p->install(self.h, py::strings_from(extras));
        })
        .def(
            "run", [](const VirtualEnvironment& self, nb::args args, nb::handle env, bool chronic,
                      bool capture_output) {
                return self.run(py::strings_from(args), env, chronic, capture_output);
            },
            "args"_a, nb::kw_only(), "env"_a = nb::none(), "chronic"_a = false, "capture_output"_a = false);
    // Each call yields a new object for ".venv", resolved against the working directory at that
    // moment.
    m.def("get_venv", &venv::get_venv);
}

}  // namespace kirto
