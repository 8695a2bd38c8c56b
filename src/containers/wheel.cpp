// kirto.wheel

#include "containers/wheel.hpp"

#include <fnmatch.h>
#include <sys/utsname.h>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <random>
#include <system_error>

#include "containers/scripts.hpp"
#include "core/process.hpp"
#include "python/child.hpp"
#include "python/modules.hpp"
#include "python/pyutil.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace kirto::wheel {
namespace {

// The `machine` field of the host's uname, e.g. "x86_64".
std::string host_machine() {
    utsname name{};
    if (uname(&name) != 0) py::raise_os_error(errno, "uname");
    return name.machine;
}

// The piece of a container script that the user's --setup text fills.
std::string_view setup_text(const Target& target) {
    return target.setup ? std::string_view(*target.setup) : std::string_view();
}

// A line of the native build's repair steps; an empty line for a pure wheel.
std::string native_only(bool native, const std::string& line) { return native ? line : std::string(); }

std::string wheel_build_script(bool native, const Target& target, const std::string& tag) {
    const std::string built = "dist/*_" + target.arch + ".whl";
    return scripts::render("wheel_build.sh.tpl",
                           {{"tag", tag},
                            {"restore_owner", std::string(RESTORE_OWNER)},
                            {"setup", std::string(setup_text(target))},
                            {"extra_index_url", std::string(EXTRA_INDEX_URL)},
                            {"pure_wheel_option", native ? "" : "--config-setting=build_with_nuitka=false"},
                            {"repair", native_only(native, "auditwheel repair " + built)},
                            {"remove_unrepaired", native_only(native, "rm -f " + built)},
                            {"move_repaired", native_only(native, "mv wheelhouse/* dist/")}});
}

// The wheel path is a file name found on disk, so it is quoted for the shell.
std::string wheel_test_script(const Target& target, std::string_view wheel_path, const std::string& prelude) {
    return scripts::render("wheel_test.sh.tpl", {{"prelude", prelude},
                                                 {"setup", std::string(setup_text(target))},
                                                 {"extra_index_url", std::string(EXTRA_INDEX_URL)},
                                                 {"wheel", scripts::shell_quote_in_double_quotes(wheel_path)},
                                                 {"git_email", std::string(TEST_GIT_EMAIL)}});
}

// Shell text that installs a Rust toolchain in the official Python image of `libc`.
std::string install_rust(const std::string& libc) {
    if (libc == "musl") return "apk add --no-cache gcc musl-dev python3-dev libffi-dev openssl-dev cargo pkgconfig;";
    if (libc == "glibc") return "apt-get update;DEBIAN_FRONTEND=\"noninteractive\" apt-get install -y rustc cargo;";
    py::raise(PyExc_NotImplementedError, "ERROR: Unknown libc " + libc);
}

// Whether the wheel test of `target` has to build Rust code from source first.
bool needs_rust(const Target& target) {
    const std::string& arch = target.arch;
    if (arch == "i686" || arch == "s390x" || arch == "riscv64") return true;
    return (arch == "ppc64le" || arch == "armv7l") && target.libc == "musl";
}

// The one target whose official Python image does not exist.
bool unsupported_test_image(const Target& target) {
    return target.arch == "riscv64" && target.python == "3.11" && target.libc == "glibc";
}

// `directory` + "/" + `name` as a shell-style wildcard match spells it: the
// directory loses its trailing slashes unless it is nothing but slashes.
std::string join_match(const std::string& directory, const std::string& name) {
    std::string head = directory;
    if (head.find_first_not_of('/') != std::string::npos)
        while (head.ends_with('/')) head.pop_back();
    if (!head.ends_with('/')) head += '/';
    return head + name;
}

// The entries of `directory` (in listing order) whose names match the
// shell-style `pattern`; names beginning with "." never match.
std::vector<std::string> matches(const std::string& directory, const std::string& pattern) {
    std::vector<std::string> found;
    if (pattern.find('\0') != std::string::npos) return found;  // no name holds a null byte
    std::error_code error;
    std::filesystem::directory_iterator entry(directory, error);
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        std::string name = entry->path().filename().string();
        if (fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD | FNM_NOESCAPE) == 0)
            found.push_back(join_match(directory, name));
    }
    return found;
}

// The wheels of `directory` that find_wheel chooses from, in listing order:
// those for `arch`, or when there are none, every wheel.
std::vector<std::string> candidate_wheels(const std::string& directory, std::string_view arch) {
    std::error_code error;
    bool nameable = !directory.empty() && directory.find('\0') == std::string::npos;
    if (!nameable || !std::filesystem::exists(directory, error)) return {};
    std::vector<std::string> wheels = matches(directory, "*_" + std::string(arch) + ".whl");
    return wheels.empty() ? matches(directory, "*.whl") : wheels;
}

// Of several wheels, the most recently written (the first listed of equals).
std::string newest(const std::vector<std::string>& wheels) {
    std::string chosen;
    std::filesystem::file_time_type chosen_time = std::filesystem::file_time_type::min();
    for (const auto& wheel : wheels) {
        std::error_code error;
        auto time = std::filesystem::last_write_time(wheel, error);
        if (chosen.empty() || (!error && time > chosen_time)) {
            chosen = wheel;
            chosen_time = error ? std::filesystem::file_time_type::min() : time;
        }
    }
    return chosen;
}

// The wheel to test: from wheelhouse/ first, then dist/; of several that match
// alike, the one built last.
std::string find_wheel_to_test(const std::string& arch) {
    for (const char* directory : {"wheelhouse", "dist"}) {
        std::vector<std::string> wheels = candidate_wheels(directory, arch);
        if (!wheels.empty()) return newest(wheels);
    }
    py::raise(PyExc_FileNotFoundError, "Error: No wheel found for architecture " + arch);
}

// Runs an argument list with inherited streams (flushed first) and waits for
// it; raises CalledProcessError on a non-zero exit status. `on_interrupt` runs
// when the wait ends by an error (the child has been ended by then).
void run_checked(const std::vector<std::string>& argv, const std::function<void()>& on_interrupt = {}) {
    nb::list args = py::argument_list(argv);
    int status = 0;
    try {
        status = py::run_child(process::Command(argv, process::Output::inherit)).returncode;
    } catch (...) {
        if (on_interrupt) on_interrupt();
        throw;
    }
    if (status != 0) py::raise_called_process_error(status, args, nb::none(), nb::none());
}

// The absolute working directory, which the containers mount at /src.
std::string current_directory() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::current_path(error);
    if (error) py::raise_os_error(error.value(), ".");
    return path.string();
}

// A field of a comma-separated --mount value: quoted as CSV when it holds a
// comma, a quote or a line break.
std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// How the working directory is mounted at /src: as two arguments ("-v",
// "<dir>:/src") or as one ("--volume=<dir>:/src"). That form cannot carry a
// directory whose name holds ':', which is mounted with --mount instead.
enum class MountForm { split, joined };
std::vector<std::string> project_mount(MountForm form) {
    std::string directory = current_directory();
    bool split = form == MountForm::split;
    if (directory.find(':') == std::string::npos) {
        if (split) return {"-v", directory + ":/src"};
        return {"--volume=" + directory + ":/src"};
    }
    std::string mount = "type=bind," + csv_field("source=" + directory) + ",target=/src";
    if (split) return {"--mount", mount};
    return {"--mount=" + mount};
}

// A name for a container that no other run picks: "kirto-" and 16 random hex digits.
std::string container_name() {
    std::random_device random;
    std::uniform_int_distribution<unsigned> digit(0, 15);
    std::string name = "kirto-";
    for (int i = 0; i < 16; ++i) name += "0123456789abcdef"[digit(random)];
    return name;
}

// How long a stopped container's script gets to end by itself before Docker kills it.
constexpr const char* STOP_SECONDS = "10";

// Stops the container `name`: kills every process in it but the script's shell
// (PID 1, which Docker's own signals do not reach), so that the shell ends and
// its exit trap runs, then waits for the container to end (Docker kills it
// after STOP_SECONDS). Best effort: a container that is gone, or never started,
// makes no error. Signals are not checked meanwhile, so a pending Ctrl-C
// cannot cut the stop short.
void stop_container(const std::string& name) noexcept {
    nb::gil_scoped_release nogil;
    const std::vector<std::string> steps[] = {{"docker", "exec", name, "/bin/sh", "-c", "kill -KILL -1"},
                                              {"docker", "stop", "-t", STOP_SECONDS, name}};
    for (const auto& argv : steps) {
        try {
            process::run(process::Command(argv));
        } catch (...) {
        }
    }
}

}  // namespace

bool check_docker() {
    try {
        return py::run_child(process::Command({"docker", "--version"})).returncode == 0;
    } catch (const process::SpawnError& error) {
        if (error.error() == ENOENT) return false;
        throw;
    }
}

std::string get_python_interpreter(std::string_view python_version) {
    std::string digits;
    for (char c : python_version)
        if (c != '.') digits += c;
    return "cp" + digits + "-cp" + digits;
}

std::string get_manylinux_image(std::string_view arch, std::string_view libc) {
    std::string name(arch);
    if (libc == "musl") return "musllinux_1_2_" + name;
    if (arch == "armv7l") return "manylinux_2_35_" + name;
    if (arch == "riscv64") return "manylinux_2_39_" + name;
    return "manylinux_2_34_" + name;
}

std::string get_platform(std::string_view arch) {
    if (arch == "i686") return "linux/386";
    if (arch == "armv7l") return "linux/arm/v7";
    return "linux/" + std::string(arch);
}

std::string get_python_image(std::string_view python, std::string_view libc) {
    std::string image = "python:" + std::string(python);
    if (libc == "musl") image += "-alpine";
    return image;
}

std::optional<std::string> find_wheel(const std::string& directory, std::string_view arch) {
    std::vector<std::string> wheels = candidate_wheels(directory, arch);
    if (wheels.empty()) return std::nullopt;
    return wheels.front();
}

void require_docker() {
    if (check_docker()) return;
    py::write_stderr("Error: Docker is not available\n");
    py::raise(PyExc_SystemExit, nb::int_(1));
}

void register_emulators(std::string_view arch) {
    if (arch == host_machine()) return;
    run_checked({"docker", "run", "--privileged", "--rm", std::string(BINFMT_IMAGE), "--install", "all"});
}

std::vector<std::string> python_image_options(std::string_view arch) {
    return {project_mount(MountForm::joined).front(), "--platform=" + get_platform(arch)};
}

void run_container(const std::vector<std::string>& options, const std::string& image, std::string_view shell,
                   const std::string& script) {
    std::string name = container_name();
    std::vector<std::string> argv = {"docker", "run", "--rm", "--name=" + name};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {image, std::string(shell), "-ec", script});
    run_checked(argv, [&name] { stop_container(name); });
}

void build_manylinux_wheel(bool native, const Target& target) {
    require_docker();
    std::string image = get_manylinux_image(target.arch, target.libc);
    std::string tag = get_python_interpreter(target.python);
    std::string script = wheel_build_script(native, target, tag);
    py::write_stdout("Building manylinux wheel for " + target.arch + " (" + target.libc + ") with Python " +
                     target.python + "...\n");
    register_emulators(target.arch);
    run_container(project_mount(MountForm::split), std::string(BUILD_IMAGE_PREFIX) + image + ":latest", "/bin/bash",
                  script);
    py::write_stdout("Manylinux wheel built for " + target.arch + "\n");
}

void test_manylinux_wheel(const Target& target) {
    require_docker();
    std::string wheel_path = find_wheel_to_test(target.arch);
    if (unsupported_test_image(target)) {
        py::write_stderr("WARNING: python image does not support cp311-manylinux_2_39_riscv64, exiting without error\n");
        return;
    }
    std::string prelude = needs_rust(target) ? install_rust(target.libc) : "";
    if (target.libc == "musl") prelude += "apk add --no-cache git;";
    std::string script = wheel_test_script(target, wheel_path, prelude);
    register_emulators(target.arch);
    std::string image = get_python_image(target.python, target.libc);
    // The wheel path is a file name as the directory holds it, which need not be UTF-8.
    py::write_stdout(py::fs_text("Testing wheel " + wheel_path + " on " + image + "...\n"));
    run_container(python_image_options(target.arch), image, "/bin/sh", script);
    py::write_stdout("Wheel tests passed\n");
}

}  // namespace kirto::wheel

namespace kirto {

void bind_wheel(nb::module_& m) {
    using namespace wheel;
    m.attr("EXTRA_INDEX_URL") = nb::str(EXTRA_INDEX_URL.data(), EXTRA_INDEX_URL.size());
    m.attr("BUILD_IMAGE_PREFIX") = nb::str(BUILD_IMAGE_PREFIX.data(), BUILD_IMAGE_PREFIX.size());
    m.attr("BINFMT_IMAGE") = nb::str(BINFMT_IMAGE.data(), BINFMT_IMAGE.size());
    m.attr("TEST_GIT_EMAIL") = nb::str(TEST_GIT_EMAIL.data(), TEST_GIT_EMAIL.size());

    m.def("check_docker", &check_docker);
    m.def("get_python_interpreter", [](const std::string& v) { return get_python_interpreter(v); },
          "python_version"_a);
    m.def("get_manylinux_image", [](const std::string& a, const std::string& l) { return get_manylinux_image(a, l); },
          "arch"_a, "libc"_a);
    m.def("get_platform", [](const std::string& a) { return get_platform(a); }, "arch"_a);
    m.def("get_python_image", [](const std::string& p, const std::string& l) { return get_python_image(p, l); },
          "python"_a, "libc"_a);
    m.def(
        "find_wheel",
        [](nb::str directory, const std::string& arch) -> nb::object {
            auto wheel = find_wheel(py::fs_bytes(directory), arch);
            if (!wheel) return nb::none();
            return py::fs_text(*wheel);
        },
        "directory"_a, "arch"_a);
    m.def(
        "build_manylinux_wheel",
        [](bool native, const std::string& arch, const std::string& libc, const std::string& python,
           const std::optional<nb::str>& setup) {
            build_manylinux_wheel(native, Target{arch, libc, python, py::fs_bytes(setup)});
        },
        "native"_a, "arch"_a, "libc"_a, "python"_a, "setup"_a.none());
    m.def(
        "test_manylinux_wheel",
        [](const std::string& arch, const std::string& libc, const std::string& python,
           const std::optional<nb::str>& setup) { test_manylinux_wheel(Target{arch, libc, python, py::fs_bytes(setup)}); },
        "arch"_a, "libc"_a, "python"_a, "setup"_a.none());
}

}  // namespace kirto
