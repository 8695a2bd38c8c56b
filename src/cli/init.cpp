// kirto init: prompts and the scaffolding of a new project.

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "cli/handlers.hpp"
#include "core/fd.hpp"
#include "python/pyutil.hpp"
#include "python/templates.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace kirto::cli {
namespace {

nb::object get_arg(nb::handle value, const std::string& prompt) {
    if (nb::isinstance<nb::str>(value) && nb::len(value) > 0) return nb::borrow(value);
    if (!py::is_terminal("stdin")) return nb::none();
    return nb::module_::import_("builtins").attr("input")(prompt);
}

struct Question {
    const char* dest;
    const char* prompt;
};

constexpr std::array<Question, 5> QUESTIONS = {{
    {"name", "Project name: "},
    {"description", "Description: "},
    {"author_name", "Author name: "},
    {"author_email", "Author email: "},
    {"license", "License spdx identifier: "},
}};

bool exists(nb::handle os_path, const std::string& path) {
    return nb::cast<bool>(os_path.attr("exists")(path));
}

// A new file in `directory` with a name of its own, hidden and unlikely to be
// taken; the caller owns the descriptor and the name.
Fd create_temporary(const std::filesystem::path& directory, const std::string& base, std::string& name) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[20];
        std::snprintf(suffix, sizeof suffix, ".%08x%08x", random(), random());
        name = (directory / ("." + base + suffix)).native();
        Fd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return Fd();
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Gives the temporary file the name `path` unless something has that name.
bool rename_without_replacing(const std::string& temporary, const std::string& path) {
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
    // A file system that cannot rename so: a second link, then the first goes.
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (::link(temporary.c_str(), path.c_str()) != 0) return false;
    ::unlink(temporary.c_str());
    return true;
}

// Writes `text` (UTF-8) to a new file at `path`, whole or not at all: the text
// goes to a temporary file beside it, which takes the name only when nothing
// has it yet, so an existing file is never replaced (FileExistsError). On a
// failure (a full disk, a file too large) the temporary file is removed and
// the OSError is raised: nothing is left at `path`.
void write_new_file(const std::string& path, std::string_view text) {
    std::filesystem::path target(path);
    std::filesystem::path directory = target.parent_path().empty() ? "." : target.parent_path();
    std::string temporary;
    Fd fd = create_temporary(directory, target.filename().native(), temporary);
    if (!fd) py::raise_os_error(errno, path);
    bool done = write_all(fd.get(), text) && ::fsync(fd.get()) == 0 && ::close(fd.release()) == 0 &&
                rename_without_replacing(temporary, path);
    if (done) return;
    int error = errno;
    ::unlink(temporary.c_str());
    py::raise_os_error(error, path);
}

std::string pyproject_text(const std::array<std::string, 5>& v) {
    using templates::toml_escape;
    return templates::render(templates::read("pyproject.toml.tpl"),
                             {{"name", toml_escape(v[0])},
                              {"description", toml_escape(v[1])},
                              {"author_name", toml_escape(v[2])},
                              {"author_email", toml_escape(v[3])},
                              {"license_spdx", toml_escape(v[4])},
                              {"python_version", ">=3.11"}});
}

}  // namespace

int cmd_init(nb::handle args, nb::handle parser) {
    std::array<std::string, 5> values;
    for (size_t i = 0; i < QUESTIONS.size(); ++i) {
        // A record without an attribute (`license` is this command's own addition) has no value for it.
        nb::object value = get_arg(nb::getattr(args, QUESTIONS[i].dest, nb::none()), QUESTIONS[i].prompt);
        if (value.is_none()) {
            parser.attr("print_usage")();
            return 1;
        }
        values[i] = py::utf8(value);
    }
    const std::string& name = values[0];
    nb::object os = nb::module_::import_("os");
    nb::object os_path = os.attr("path");

    if (!exists(os_path, "pyproject.toml")) write_new_file("pyproject.toml", pyproject_text(values));

    os.attr("makedirs")(name, "exist_ok"_a = true);
    std::string package_init = nb::cast<std::string>(os_path.attr("join")(name, "__init__.py"));
    if (!exists(os_path, package_init)) write_new_file(package_init, "");

    os.attr("makedirs")(".github/workflows", "exist_ok"_a = true);
    const std::string workflow = ".github/workflows/build.yml";
    if (!exists(os_path, workflow))
        write_new_file(workflow, templates::render(templates::read("build.yml.tpl"), {{"project_name", name}}));
    return 0;
}

void bind_init(nb::module_& m) { m.def("get_arg", &get_arg, "value"_a.none(), "prompt"_a); }

}  // namespace kirto::cli
