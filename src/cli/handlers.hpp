// The command handlers of kirto.cli: each takes the parsed arguments and the
// top-level parser and returns the exit status.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>

namespace kirto::cli {

namespace nb = nanobind;

int cmd_requirements(nb::handle args, nb::handle parser);
int cmd_test(nb::handle args, nb::handle parser);
int cmd_build(nb::handle args, nb::handle parser);
int cmd_clean(nb::handle args, nb::handle parser);
int cmd_lint(nb::handle args, nb::handle parser);
int cmd_status(nb::handle args, nb::handle parser);
int cmd_init(nb::handle args, nb::handle parser);
int cmd_config_diff(nb::handle args, nb::handle parser);

// A new environment for .venv of the working directory (kirto.venv.get_venv).
nb::object get_venv();

nb::object get_arg(nb::handle value, const std::string& prompt);
nb::object validate_extras(nb::handle config, nb::handle extras);

// Registers the handlers and helpers of each group in the module.
void bind_env_commands(nb::module_& m);
void bind_build_commands(nb::module_& m);
void bind_init(nb::module_& m);

}  // namespace kirto::cli
