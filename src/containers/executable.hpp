// kirto.executable: the single-file executable build in an official Python
// container. Runs with the GIL held, like the functions of kirto.wheel.
#pragma once

#include <string>

#include "containers/wheel.hpp"

namespace kirto::executable {

// Compiles `package` into dist/<package>-<arch>-<tag>-<libc>; `no_compress`
// leaves the executable's payload uncompressed.
void build_executable(const std::string& package, const wheel::Target& target, bool no_compress);

}  // namespace kirto::executable
