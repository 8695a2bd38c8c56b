// kirto.wheel: Docker detection, container targets, and the wheel build and
// wheel test in manylinux / musllinux containers.
//
// Every function runs on the main thread with the GIL held: it prints through
// sys.stdout / sys.stderr and raises Python exceptions (SystemExit,
// CalledProcessError, FileNotFoundError, NotImplementedError) as
// nb::python_error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kirto::wheel {

// Extra package index given to pip in the container scripts: one that mirrors
// the main index's project names with extra builds, so it cannot shadow them.
inline constexpr std::string_view EXTRA_INDEX_URL = "https://www.piwheels.org/simple";
// Registry and namespace of the manylinux and musllinux build images.
inline constexpr std::string_view BUILD_IMAGE_PREFIX = "quay.io/pypa/";
// Image that, run privileged with "--install all", registers emulators for
// foreign processor architectures with the host kernel.
inline constexpr std::string_view BINFMT_IMAGE = "tonistiigi/binfmt";
// git user e-mail inside the wheel-test container.
inline constexpr std::string_view TEST_GIT_EMAIL = "test-runner@example.com";

// What a container build is for. Any text is accepted in each field; only the
// values the target tables name are treated specially.
struct Target {
    std::string arch;
    std::string libc;
    std::string python;
    std::optional<std::string> setup;  // shell text run in /src; none or empty: nothing
};

// Whether `docker --version` runs and exits with status 0 (a missing docker
// program gives false). Prints nothing.
bool check_docker();

// "3.11" -> "cp311-cp311".
std::string get_python_interpreter(std::string_view python_version);
// Build image name without registry prefix or tag, e.g. "manylinux_2_34_x86_64".
std::string get_manylinux_image(std::string_view arch, std::string_view libc);
// Docker's --platform value, e.g. "linux/386" for "i686".
std::string get_platform(std::string_view arch);
// Official Python image, e.g. "python:3.12-alpine" for musl.
std::string get_python_image(std::string_view python, std::string_view libc);
// First wheel in `directory` for `arch`, else its first wheel of any kind, in
// directory-listing order; none when there is no such wheel or no directory.
std::optional<std::string> find_wheel(const std::string& directory, std::string_view arch);

// The first step of every container operation: without Docker, prints
// "Error: Docker is not available" on stderr and raises SystemExit(1).
void require_docker();
// Registers emulators with the host kernel when `arch` is not the host's
// machine name; raises CalledProcessError when the registration fails.
void register_emulators(std::string_view arch);

// Script lines, run in /src, after which whatever the script leaves in the
// project as the container's root user is given to the owner and group of the
// project directory when the script ends: on success, on failure, and when the
// container is stopped (see run_container).
inline constexpr std::string_view RESTORE_OWNER =
    "owner=$(stat -c '%u:%g' .)\n"
    "trap 'find /src -user 0 ! -user \"${owner%:*}\" -exec chown -h \"$owner\" {} +' EXIT\n";

// The options of a container run of an official Python image for `arch`: the
// working directory mounted at /src ("--volume=<dir>:/src", or --mount for a
// directory whose name holds ':', which that form cannot carry) and the platform.
std::vector<std::string> python_image_options(std::string_view arch);

// Runs `docker run --rm --name=<fresh name> OPTIONS... IMAGE SHELL -ec SCRIPT`
// with inherited streams and waits for it; raises CalledProcessError on a
// non-zero exit status. When the wait ends otherwise (Ctrl-C, a signal), the
// container is stopped before the error goes on: its commands are killed, so
// that the script's exit trap runs, and the container is waited for.
void run_container(const std::vector<std::string>& options, const std::string& image, std::string_view shell,
                   const std::string& script);

// Builds the project's wheel (pure, or native and repaired) into dist/.
void build_manylinux_wheel(bool native, const Target& target);
// Installs the built wheel with its test extra in a Python container and runs
// the project's tests there.
void test_manylinux_wheel(const Target& target);

}  // namespace kirto::wheel
