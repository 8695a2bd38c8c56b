// The submodules of the package: each is filled by its binding function when
// it is first imported (see the finder in package.cpp).
#pragma once

#include <nanobind/nanobind.h>

namespace kirto {

void bind_cli(nanobind::module_& m);
void bind_main(nanobind::module_& m);
void bind_config(nanobind::module_& m);
void bind_venv(nanobind::module_& m);
void bind_build(nanobind::module_& m);
void bind_lint(nanobind::module_& m);
void bind_wheel(nanobind::module_& m);
void bind_executable(nanobind::module_& m);

}  // namespace kirto
