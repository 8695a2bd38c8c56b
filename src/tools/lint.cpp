// kirto.lint

#include <nanobind/nanobind.h>

#include "cli/modules.hpp"

namespace nb = nanobind;

namespace kirto {

void bind_lint(nb::module_&) {}

}  // namespace kirto
