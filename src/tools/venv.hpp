// kirto.venv: the quiet and spinner runs of tool steps and the project's
// virtual environment.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.hpp"

namespace kirto::venv {

namespace nb = nanobind;

// The frames of the progress indicator, in drawing order.
inline constexpr std::array<std::string_view, 10> SPINNER_FRAMES = {
    "\u280B", "\u2819", "\u2839", "\u2838", "\u283C", "\u2834", "\u2826", "\u2827", "\u2807", "\u280F",
};

// The frames that the terminal of sys.stdout shows: SPINNER_FRAMES, or ASCII
// frames when its encoding cannot show those.
std::span<const std::string_view> shown_frames();

// The quiet run (`_chronic`): runs the argument list `args` with its output
// captured, replays the non-empty streams when the child fails and then raises
// CalledProcessError if `check`. `env` (a mapping, or none) is the child's
// whole environment. Returns a CompletedProcess. Needs the GIL.
nb::object run_quiet(nb::handle args, nb::handle env, bool check);

// The spinner run (`_spinner`): names the step by `action` and keeps the
// progress indicator on a terminal (one "<action>..." line otherwise) while the
// child runs; with `chronic`, fails as the quiet run does. Off a terminal, a
// chronic run is the quiet run `_chronic` of `owner`. Main thread only.
nb::object run_spinner(nb::handle owner, std::string_view action, nb::handle args, bool chronic);

// The project's virtual environment. All members except interpreter_command need the
// GIL; the installation steps write to the console. Each step runs through the
// `_spinner` of `self`, the Python object, so that the object's own methods are
// the ones used, as for any Python class.
class VirtualEnvironment {
public:
    // Resolves `path` (absolute, normalised, symbolic links resolved). The
    // Python constructor then calls the object's `ensure` and `ensure_pip`.
    explicit VirtualEnvironment(const std::string& path);

    const std::string& path() const { return path_; }
    const std::string& python() const { return python_; }
    const std::string& pip() const { return pip_; }

    // Whether path, python and pip all exist.
    bool exists() const;

    // The installation steps, each a spinner run that fails as a quiet run.
    void ensure(nb::handle self) const;
    void ensure_pip(nb::handle self) const;
    void ensure_build_tools(nb::handle self) const;
    void ensure_test_tools(nb::handle self) const;
    void ensure_lint_tools(nb::handle self, const std::vector<std::string>& extras) const;
    void install(nb::handle self, const std::vector<std::string>& extras) const;

    // The environment's interpreter with `args`, as the Python `run`: `env` a
    // mapping set over a copy of the process environment (or none); with
    // `chronic`, a quiet run; else without check, output captured only with
    // `capture_output`. Returns a CompletedProcess.
    nb::object run(const std::vector<std::string>& args, nb::handle env, bool chronic,
                   bool capture_output) const;

    // The child that runs the environment's interpreter with `args` and the
    // process environment, output captured. Touches no Python object: safe on
    // worker threads.
    process::Command interpreter_command(const std::vector<std::string>& args) const;

private:

    std::string path_;
    std::string python_;
    std::string pip_;
};

// A new VirtualEnvironment (the Python object) for ".venv" of the working directory.
nb::object get_venv();

}  // namespace kirto::venv
