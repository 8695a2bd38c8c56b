// kirto.build

#include <nanobind/nanobind.h>

#include "cli/modules.hpp"

namespace nb = nanobind;

namespace kirto {

void bind_build(nb::module_&) {}

}  // namespace kirto
