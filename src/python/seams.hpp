// The seams: the calls from one module of the package to another that look
// the callee up on the Python module each time, instead of calling the C++
// behind it. A replacement made from Python (`kirto.venv.get_venv = ...` in a
// test, a wrapped `kirto.cli.cmd_build`, a changed `kirto.lint.MODULE_PATH`)
// is then honoured exactly as it would be between Python modules. Every such
// call goes through one of the names below; any other call between modules is
// a plain C++ call.
//
// Besides these, an environment is always used through its Python methods
// (`exists`, `run`, `install`, `ensure_test_tools`, `ensure_build_tools`,
// `ensure_lint_tools`): the one a command works in comes from the `get_venv`
// seam, so it may be any object that has them. The names a module copies from
// another when it is first imported (kirto.lint's `VirtualEnvironment`,
// kirto.executable's docker helpers) are taken once then, and are not seams.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

namespace kirto::seam {

struct Seam {
    const char* module;
    const char* name;

    // The module's attribute as it is now.
    nanobind::object get() const;
    template <typename... Args>
    nanobind::object operator()(Args&&... args) const {
        return get()(std::forward<Args>(args)...);
    }
};

// The environment every command works in, and the class it makes by default.
inline constexpr Seam get_venv{"kirto.venv", "get_venv"};
inline constexpr Seam virtual_environment{"kirto.venv", "VirtualEnvironment"};
// The project's configuration, read from pyproject.toml.
inline constexpr Seam project_config{"kirto.config", "ProjectConfig"};
inline constexpr Seam config_diff{"kirto.config", "diff"};
// What the command handlers call.
inline constexpr Seam validate_extras{"kirto.cli", "validate_extras"};
inline constexpr Seam clean{"kirto.build", "clean"};
inline constexpr Seam build_sdist{"kirto.build", "build_sdist"};
inline constexpr Seam run_lint{"kirto.lint", "run_lint"};
inline constexpr Seam check_docker{"kirto.wheel", "check_docker"};
inline constexpr Seam build_manylinux_wheel{"kirto.wheel", "build_manylinux_wheel"};
inline constexpr Seam test_manylinux_wheel{"kirto.wheel", "test_manylinux_wheel"};
inline constexpr Seam build_executable{"kirto.executable", "build_executable"};
// Values the modules read when they use them.
inline constexpr Seam version{"kirto", "__version__"};
inline constexpr Seam package_file{"kirto", "__file__"};
inline constexpr Seam lint_module_path{"kirto.lint", "MODULE_PATH"};

// The handler of a command word (`cmd_test`, ...), as kirto.cli holds it now.
nanobind::object command_handler(const char* name);

}  // namespace kirto::seam
