// kirto config-diff: the project's pyproject.toml against the rendered
// pyproject.toml.tpl, and its workflow file against the rendered build.yml.tpl.

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <sys/stat.h>

#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "config/requirements.hpp"
#include "python/pyutil.hpp"
#include "python/templates.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace kirto::config {
namespace {

constexpr std::string_view RED = "\x1b[31m";
constexpr std::string_view GREEN = "\x1b[32m";
constexpr std::string_view RESET = "\x1b[00m";
constexpr std::string_view RULE = "======================================\n";
constexpr const char* WORKFLOW = ".github/workflows/build.yml";

bool is_list_or_dict(PyObject* value) { return PyList_CheckExact(value) || PyDict_CheckExact(value); }

// repr(value) as UTF-8, written without recursion: lists and dicts are walked
// with a stack of their own and every other value is given to repr. Header
// keys of any number of parts nest a document's tables deeper than the
// interpreter's recursion limit lets repr itself walk them.
class Repr {
public:
    explicit Repr(nb::handle value) { pending_.emplace_back(nb::borrow(value)); }

    std::string text() && {
        while (!pending_.empty()) {
            Step step = std::move(pending_.back());
            pending_.pop_back();
            if (const auto* piece = std::get_if<std::string_view>(&step)) {
                text_ += *piece;
            } else {
                write(std::get<nb::object>(step).ptr());
            }
        }
        return std::move(text_);
    }

private:
    using Step = std::variant<nb::object, std::string_view>;

    void write(PyObject* value) {
        if (!is_list_or_dict(value)) {
            text_ += nb::cast<std::string>(nb::repr(value));
        } else if (PyList_CheckExact(value)) {
            write_list(value);
        } else {
            write_dict(value);
        }
    }

    void write_list(PyObject* list) {
        text_ += '[';
        std::vector<Step> items;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            if (i > 0) items.emplace_back(", ");
            items.emplace_back(nb::borrow(PyList_GET_ITEM(list, i)));
        }
        items.emplace_back("]");
        schedule(std::move(items));
    }

    void write_dict(PyObject* dict) {
        text_ += '{';
        std::vector<Step> items;
        Py_ssize_t position = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(dict, &position, &key, &value)) {
            if (!items.empty()) items.emplace_back(", ");
            items.emplace_back(nb::borrow(key));
            items.emplace_back(": ");
            items.emplace_back(nb::borrow(value));
        }
        items.emplace_back("}");
        schedule(std::move(items));
    }

    // The items of a list or dict, to be written next and in their order.
    void schedule(std::vector<Step> items) {
        pending_.insert(pending_.end(), std::make_move_iterator(items.rbegin()), std::make_move_iterator(items.rend()));
    }

    std::vector<Step> pending_;  // what is still to be written, the next last
    std::string text_;
};

// str(value) as UTF-8, also for a list or dict that nests deeply.
std::string text_of(nb::handle value) {
    if (is_list_or_dict(value.ptr())) return Repr(value).text();
    return nb::cast<std::string>(nb::str(value));
}

// `value or fallback`: the fallback replaces an absent or empty value.
nb::object or_fallback(nb::object value, const char* fallback) {
    return py::truth(value) ? value : nb::str(fallback);
}

// A value as it goes into a quoted string of pyproject.toml.tpl.
std::string toml_field(nb::handle value) { return templates::toml_escape(text_of(value)); }

bool exists(const char* path) {
    struct stat info;
    return ::stat(path, &info) == 0;
}

// The problems of one comparison: each is written to standard error when it
// is found, red when colour applies, and counted.
class Report {
public:
    explicit Report(bool colour) : colour_(colour) {}

    void error(std::string_view message) {
        write_coloured(RED, "ERROR: " + std::string(message));
        ++failed_;
    }

    // Reports the entries of a template list that the project's list lacks;
    // the message shows both whole lists.
    void diff_list(std::string_view name, nb::handle expected, nb::handle actual) {
        nb::object missing = nb::steal(PySet_New(expected.is_none() ? nullptr : expected.ptr()));
        if (!missing.is_valid()) py::raise_current();
        if (!actual.is_none()) {
            for (nb::handle entry : actual)
                if (PySet_Discard(missing.ptr(), entry.ptr()) < 0) py::raise_current();
        }
        if (PySet_GET_SIZE(missing.ptr()) > 0)
            error(std::string(name) + " expected " + text_of(expected) + ", got " + text_of(actual));
    }

    // One line of the workflow diff: red when it removes, green when it adds.
    void diff_line(std::string_view line) {
        std::string_view colour = line.starts_with('-') ? RED : line.starts_with('+') ? GREEN : std::string_view{};
        write_coloured(colour, line);
    }

    void count_workflow_difference() { ++failed_; }

    int failed() const { return failed_; }

private:
    // Whether colour applies, asked afresh each time.
    bool colour_applies() const { return colour_ || py::is_terminal("stderr"); }

    // The colour test is asked before and after every line, also for a line
    // that has no colour of its own.
    void write_coloured(std::string_view colour, std::string_view line) {
        if (colour_applies() && !colour.empty()) py::write_stderr(colour);
        py::write_stderr(std::string(line) + "\n");
        if (colour_applies()) py::write_stderr(RESET);
    }

    bool colour_;
    int failed_ = 0;
};

// Whether the error is tomllib's TOMLDecodeError. Only tomllib raises it, so
// it cannot be one while tomllib has not been imported.
bool is_decode_error(nb::python_error& error) {
    PyObject* tomllib = PyImport_GetModule(nb::str("tomllib").ptr());
    if (tomllib == nullptr) {
        if (PyErr_Occurred()) py::raise_current();
        return false;
    }
    return error.matches(nb::steal(tomllib).attr("TOMLDecodeError"));
}

// ProjectConfig from `file`; nothing when the text is not valid TOML.
std::optional<ProjectConfig> parse_or_nothing(nb::handle file) {
    try {
        return ProjectConfig(file);
    } catch (nb::python_error& error) {
        if (!is_decode_error(error)) throw;
        return std::nullopt;
    }
}

std::string join(nb::handle texts, const char* separator) {
    return nb::cast<std::string>(nb::str(separator).attr("join")(texts));
}

// str.splitlines: the lines without their line ends.
nb::object lines_of(const std::string& text) { return nb::str(text.data(), text.size()).attr("splitlines")(); }

bool is_empty(nb::handle sequence) { return nb::len(sequence) == 0; }

// The "test" group and the build requirements, both judged by coverage.
void check_requirements(Report& report, const ProjectConfig& project, const ProjectConfig& expected,
                        nb::handle requires_python) {
    nb::object extras = project.extras();
    int has_test = PySequence_Contains(group_names(extras).ptr(), nb::str("test").ptr());
    if (has_test < 0) py::raise_current();
    if (!has_test) {
        report.error("'test' optional dependency group is missing.");
    } else {
        nb::list pytest;
        pytest.append("pytest");
        if (!is_empty(requirements_not_satisfied_by(pytest, extras["test"], requires_python)))
            report.error("pytest is not installed in the 'test' extras group.");
    }
    nb::list missing = requirements_not_satisfied_by(expected.build_system_requires(), project.build_system_requires(),
                                                     requires_python);
    if (!is_empty(missing)) report.error("build-system.requires: missing coverage for " + join(missing, ", "));
}

// The unified diff from the workflow file to the rendered build.yml.tpl;
// a differing file counts as one problem.
void compare_workflow(Report& report, const ProjectConfig& project) {
    std::string workflow_template = templates::read("build.yml.tpl");
    std::string workflow = templates::read_text(nb::str(WORKFLOW));
    std::string rendered = templates::render(workflow_template, {{"project_name", text_of(or_fallback(project.name(), "x"))}});
    nb::object workflow_lines = lines_of(workflow);
    nb::object template_lines = lines_of(rendered);
    if (workflow_lines.equal(template_lines)) return;  // no diff, and no need for difflib
    nb::object diffs = nb::module_::import_("difflib").attr("unified_diff")(
        workflow_lines, template_lines, "fromfile"_a = WORKFLOW, "tofile"_a = ".github/workflows/build.yml.tpl");
    bool differs = false;
    for (nb::handle line : diffs) {
        differs = true;
        report.diff_line(nb::cast<std::string>(line));
    }
    if (differs) report.count_workflow_difference();
}

}  // namespace

int diff(bool workflow, bool colour) {
    std::string project_template = templates::read("pyproject.toml.tpl");
    Report report(colour);
    std::optional<ProjectConfig> project = parse_or_nothing(nb::none());
    if (!project) {
        report.error("pyproject.toml is invalid");
        return report.failed();
    }

    nb::object name = project->name();
    if (name.is_none()) report.error("'pyproject.toml' does not specify a 'name' value.");
    if (project->license().is_none()) report.error("'pyproject.toml' does not specify a 'license' value.");
    if (project->requires_python().is_none())
        report.error("'pyproject.toml' does not specify a 'requires_python' value.");
    nb::object authors = project->authors();
    nb::object author_name = nb::none();
    nb::object author_email = nb::none();
    if (authors.is_none() || is_empty(authors)) {
        report.error("'pyproject.toml' does not specify a 'authors' value.");
    } else {
        nb::object first = authors[0];
        author_name = first[0];
        author_email = first[1];
    }

    std::string rendered = templates::render(
        project_template, {{"name", toml_field(or_fallback(name, "x"))},
                           {"description", toml_field(or_fallback(project->description(), "x"))},
                           {"author_name", toml_field(or_fallback(author_name, "x"))},
                           {"author_email", toml_field(or_fallback(author_email, "x"))},
                           {"license_spdx", toml_field(project->license())},
                           {"python_version", toml_field(or_fallback(project->requires_python(), "3"))}});
    nb::object stream = nb::module_::import_("io").attr("BytesIO")(nb::bytes(rendered.data(), rendered.size()));
    std::optional<ProjectConfig> expected = parse_or_nothing(stream);
    if (!expected) {
        report.error("Generated invalid pyproject.toml");
        py::write_stderr(RULE);
        py::write_stderr(rendered + "\n");
        py::write_stderr(RULE);
        return report.failed();
    }

    nb::object requires_python = project->requires_python();
    if (!requires_python.is_none()) check_requirements(report, *project, *expected, requires_python);

    nb::object expected_backend = expected->build_backend();
    nb::object backend = project->build_backend();
    int differ = PyObject_RichCompareBool(expected_backend.ptr(), backend.ptr(), Py_NE);
    if (differ < 0) py::raise_current();
    if (differ)
        report.error("build-system.build-backend: expected " + text_of(expected_backend) + ", got " + text_of(backend));
    report.diff_list("tool.pyright.exclude", expected->pyright_exclude(), project->pyright_exclude());
    report.diff_list("tool.ruff.exclude", expected->ruff_exclude(), project->ruff_exclude());

    if (!workflow) return report.failed();
    if (!exists(WORKFLOW)) {
        report.error(".github/workflows/build.yml is missing");
        return report.failed();
    }
    compare_workflow(report, *project);
    return report.failed();
}

}  // namespace kirto::config
