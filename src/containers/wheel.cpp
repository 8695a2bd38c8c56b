// kirto.wheel

#include <nanobind/nanobind.h>

#include "cli/modules.hpp"

namespace nb = nanobind;

namespace kirto {

void bind_wheel(nb::module_&) {}

}  // namespace kirto
