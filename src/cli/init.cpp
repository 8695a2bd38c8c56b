// kirto init: prompts and the scaffolding of a new project.

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <array>
#include <string>

#include "cli/handlers.hpp"
#include "config/templates.hpp"
#include "python/pyutil.hpp"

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

// Writes `text` to a new file as UTF-8 (what TOML and YAML are), whatever the
// locale; the text is rendered before the file is opened, so a failed render
// leaves nothing behind.
void write_new_file(const std::string& path, const std::string& text) {
    py::with_file(py::module_attr("io", "open")(path, "x", "encoding"_a = "utf-8"),
                  [&](nb::handle file) { return file.attr("write")(text); });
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

}  // namespace

void bind_init(nb::module_& m) {
    m.def("get_arg", &get_arg, "value"_a.none(), "prompt"_a);
    m.def("cmd_init", &cmd_init, "args"_a, "parser"_a);
}

}  // namespace kirto::cli
