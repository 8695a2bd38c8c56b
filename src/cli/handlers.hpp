// The command handlers of kirto.cli. Each takes the parsed arguments and the
// top-level parser and returns the exit status. The command table (cli.cpp)
// names each one with its command and registers it in the module, where main
// looks it up by name when it runs it.
#pragma once

#include <nanobind/nanobind.h>

namespace kirto::cli {

namespace nb = nanobind;

// A new environment for .venv of the working directory (kirto.venv.get_venv).
nb::object get_venv();

// env_commands.cpp
int cmd_requirements(nb::handle args, nb::handle parser);
int cmd_clean(nb::handle args, nb::handle parser);
int cmd_lint(nb::handle args, nb::handle parser);
int cmd_config_diff(nb::handle args, nb::handle parser);
// build_commands.cpp
int cmd_test(nb::handle args, nb::handle parser);
int cmd_build(nb::handle args, nb::handle parser);
int cmd_status(nb::handle args, nb::handle parser);
// init.cpp
int cmd_init(nb::handle args, nb::handle parser);

// Registers the helpers of env_commands.cpp (validate_extras) and init.cpp (get_arg).
void bind_env_commands(nb::module_& m);
void bind_init(nb::module_& m);

}  // namespace kirto::cli
