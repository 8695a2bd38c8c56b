// kirto.build: the project's source distribution and the removal of build
// outputs, the environment and bytecode caches from the working directory.
#pragma once

#include <nanobind/nanobind.h>

namespace kirto::build {

// Makes the source distribution in dist/ with the build frontend of `venv`
// (a VirtualEnvironment: its `exists` and `run` are used).
void build_sdist(nanobind::handle venv);
// Removes build outputs, work directories, .venv and bytecode caches.
void clean();

}  // namespace kirto::build
