// kirto.lint: the linter run behind `kirto lint`.
#pragma once

#include <nanobind/nanobind.h>

namespace kirto::lint {

namespace nb = nanobind;

// Brings `venv` (a VirtualEnvironment) up to date for linting with the groups
// of `config` (a ProjectConfig), runs the four linters and `kirto config-diff`
// at once on worker threads, shows a live status line per tool on a terminal,
// reports each tool and replays the output of the failed ones. Returns the
// number of failed tools. Main thread only.
int run_lint(nb::handle venv, nb::handle config, bool fix, bool workflow, bool colour);

}  // namespace kirto::lint
