// kirto.executable

#include "containers/executable.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "containers/scripts.hpp"
#include "python/modules.hpp"
#include "python/pyutil.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace kirto::executable {
namespace {

// Builds the compiler's options for one target; the output file name joins package, arch,
// interpreter and libc, e.g. package "demo", arch "aarch64", libc "musl" gives
// "../dist/demo-aarch64-<interpreter>-musl", which is relative to build/ and so lands in dist/.
std::vector<std::string> compiler_options(const std::string& package, const wheel::Target& target,
                                          bool no_compress) {
    std::vector<std::string> options = {
        "--python-flag=-m",
        "--mode=onefile",
        "--output-dir=build/",
        "--output-filename=../dist/" + package + "-" + target.arch + "-" +
            wheel::get_python_interpreter(target.python) + "-" + target.libc,
        "--include-package-data=" + package,
    };
    // The no-compression flag is only added when asked for, after the fixed options.
    if (no_compress) options.emplace_back("--onefile-no-compression");
    return options;
}

// What the compiler is given to compile: the package's directory, "src/<package>"
// in a project that keeps its packages under src/, otherwise the package name.
std::string package_directory(const std::string& package) {
    // The error_code overloads do not throw; on a filesystem error both checks read as false, so
    // the plain package name is used.
    std::error_code error;
    std::string under_src = "src/" + package;
    // src/<package> is chosen only when no entry named after the package exists and src/<package>
    // is a directory.
    if (!std::filesystem::exists(package, error) && std::filesystem::is_directory(under_src, error)) return under_src;
    return package;
}

std::string_view system_packages(const std::string& libc) {
    // Any libc value other than "glibc" gets the apk (musl) package list.
    if (libc == "glibc") return "apt-get update;apt-get install -y patchelf;";
    return "apk add --no-cache patchelf binutils gcc musl-dev libffi-dev zstd-libs;";
}

// The package name comes from pyproject.toml, so it is quoted for the shell
// wherever the script names it.
std::string executable_script(const std::string& package, const wheel::Target& target, bool no_compress) {
    std::string options;
    // The package name is quoted before it is spliced into the options, so each option carries the
    // quoted name; every option is followed by a space.
    for (const auto& option : compiler_options(scripts::shell_quote(package), target, no_compress))
        options += option + " ";
    // The template's placeholders are filled by name; an absent setup becomes an empty text.
    return scripts::render("executable.sh.tpl",
                           {{"prelude", std::string(system_packages(target.libc))},
                            {"restore_owner", std::string(wheel::RESTORE_OWNER)},
                            {"setup", target.setup.value_or("")},
                            {"extra_index_url", std::string(wheel::EXTRA_INDEX_URL)},
                            {"compiler_options", options},
                            {"package_directory", scripts::shell_quote(package_directory(package))}});
}

}  // namespace

// Docker is checked before any work, and the script is built before the first message is printed.
void build_executable(const std::string& package, const wheel::Target& target, bool no_compress) {
    wheel::require_docker();
    std::string script = executable_script(package, target, no_compress);
    py::write_stdout("Building executables for " + target.arch + " (" + target.libc + ") with Python " +
                     target.python + "...\n");
    // Emulators for the target's arch are registered before its container runs the script under
    // /bin/sh.
    wheel::register_emulators(target.arch);
    wheel::run_container(wheel::python_image_options(target.arch), wheel::get_python_image(target.python, target.libc),
                         "/bin/sh", script);
    py::write_stdout("Executable built for " + target.arch + "\n");
}

}  // namespace kirto::executable

namespace kirto {

void bind_executable(nb::module_& m) {
    // The functions this module takes from kirto.wheel.
    nb::module_ wheel = nb::module_::import_("kirto.wheel");
    // Re-exports these kirto.wheel functions, so kirto.executable offers them under the same
    // names.
    for (const char* name : {"check_docker", "get_platform", "get_python_image", "get_python_interpreter"})
        m.attr(name) = wheel.attr(name);

    m.def(
        "build_executable",
        [](const std::string& package, const std::string& arch, const std::string& libc, const std::string& python,
           const std::optional<nb::str>& setup, bool no_compress) {
            // setup may be None (allowed by .none()); py::fs_bytes turns the optional text into
            // the Target's setup field.
            executable::build_executable(package, wheel::Target{arch, libc, python, py::fs_bytes(setup)}, no_compress);
        },
        "package"_a, "arch"_a, "libc"_a, "python"_a, "setup"_a.none(), "no_compress"_a);
}

}  // namespace kirto
