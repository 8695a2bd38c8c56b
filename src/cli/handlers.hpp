// The command handlers of kirto.cli, in three groups. Each handler takes the
// parsed arguments and the top-level parser and returns the exit status; main
// finds it by its name in the module.
#pragma once

#include <nanobind/nanobind.h>

namespace kirto::cli {

namespace nb = nanobind;

// A new environment for .venv of the working directory (kirto.venv.get_venv).
nb::object get_venv();

// Registers the handlers and helpers of each group in the module.
void bind_env_commands(nb::module_& m);
void bind_build_commands(nb::module_& m);
void bind_init(nb::module_& m);

}  // namespace kirto::cli
