// kirto.config

#include <nanobind/nanobind.h>

#include "cli/modules.hpp"

namespace nb = nanobind;

namespace kirto {

void bind_config(nb::module_&) {}

}  // namespace kirto
