// kirto.executable

#include <nanobind/nanobind.h>

#include "cli/modules.hpp"

namespace nb = nanobind;

namespace kirto {

void bind_executable(nb::module_&) {}

}  // namespace kirto
