// kirto.venv

#include <nanobind/nanobind.h>

#include "cli/modules.hpp"

namespace nb = nanobind;

namespace kirto {

void bind_venv(nb::module_&) {}

}  // namespace kirto
