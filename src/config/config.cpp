// kirto.config: ProjectConfig and the module's bindings.

#include "config/config.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "config/requirements.hpp"
#include "config/toml_reader.hpp"
#include "python/modules.hpp"
#include "python/pyutil.hpp"
#include "python/seams.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace kirto::config {
namespace {

// `table.get(key)` as the interpreter answers it: the value or None for a
// table, AttributeError for a value of any other kind.
nb::object get(nb::handle table, const char* key) {
    if (!PyDict_Check(table.ptr())) return table.attr("get")(key);
    PyObject* value = PyDict_GetItemWithError(table.ptr(), nb::str(key).ptr());  // borrowed
    if (value != nullptr) return nb::borrow(value);
    if (PyErr_Occurred()) py::raise_current();
    return nb::none();
}

// `table[key]`: KeyError carrying the key when the table lacks it.
nb::object get_required(nb::handle table, const char* key) {
    nb::object value = get(table, key);
    if (value.is_none()) py::raise(PyExc_KeyError, nb::str(key));
    return value;
}

[[noreturn]] void assertion_failed(nb::handle value) { py::raise(PyExc_AssertionError, value); }

bool is_table(nb::handle value) { return PyDict_Check(value.ptr()); }

// The path of the pyproject.toml nearest to the working directory: the
// directory itself first, then each parent up to the root. Any entry of that
// name ends the search, a directory too. Only a candidate that does not exist
// is passed over: one that cannot be examined (no search permission, a path
// too long) raises its OSError rather than letting a parent's file stand in.
nb::object find_pyproject() {
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) {
        PyErr_SetFromErrno(PyExc_OSError);
        py::raise_current();
    }
    std::filesystem::path dir(cwd.get());
    for (;;) {
        std::filesystem::path candidate = dir / "pyproject.toml";
        struct stat info;
        if (::stat(candidate.c_str(), &info) == 0) return py::fs_text(candidate.native());
        if (errno != ENOENT) py::raise_os_error(errno, candidate.native());
        std::filesystem::path parent = dir.parent_path();
        if (parent == dir) break;
        dir = std::move(parent);
    }
    py::raise(PyExc_FileNotFoundError, "pyproject.toml not found");
}

// The document that `file` holds, read as tomllib reads it (load_toml).
// Whatever the reader turns the document away with is TOMLDecodeError: its
// own error, and also the ValueError of an integer too long to convert, the
// RecursionError of arrays or tables nested too deeply and the
// UnicodeDecodeError of bytes that are not UTF-8, each raised as the cause.
nb::object parse_document(nb::handle file) {
    try {
        return load_toml(file);
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_RecursionError)) throw;
        nb::object decode_error = py::module_attr("tomllib", "TOMLDecodeError");
        if (error.matches(decode_error)) throw;
        nb::object cause = nb::borrow(error.value());
        nb::object rejected = decode_error(nb::str(cause));
        PyException_SetCause(rejected.ptr(), cause.inc_ref().ptr());  // steals the reference
        py::raise(decode_error.ptr(), rejected);
    }
}

// `_data[section][key]`, None when either is absent.
nb::object lookup(nb::handle data, const char* section, const char* key) {
    nb::object table = get(data, section);
    return table.is_none() ? nb::none() : get(table, key);
}

// The `exclude` list of [tool.<name>], None when absent; [tool.<name>] must be a table.
nb::object tool_exclude(nb::handle data, const char* name) {
    nb::object tool = get(data, "tool");
    if (tool.is_none()) return nb::none();
    nb::object table = get(tool, name);
    if (table.is_none()) return nb::none();
    if (!is_table(table)) assertion_failed(table);
    return get(table, "exclude");
}

}  // namespace

ProjectConfig::ProjectConfig(nb::handle file) {
    int is_stream = PyObject_IsInstance(file.ptr(), py::module_attr("io", "BytesIO").ptr());
    if (is_stream < 0) py::raise_current();
    if (is_stream) {
        data_ = parse_document(file);
        return;
    }
    nb::object path = file.is_none() ? find_pyproject() : nb::borrow(file);
    data_ = py::with_file(py::open_regular_file(path, "rb"), parse_document);
}

nb::object ProjectConfig::name() const { return lookup(data_, "project", "name"); }

nb::object ProjectConfig::description() const { return lookup(data_, "project", "description"); }

nb::object ProjectConfig::license() const { return lookup(data_, "project", "license"); }

nb::object ProjectConfig::authors() const {
    nb::object authors = lookup(data_, "project", "authors");
    if (authors.is_none()) return nb::none();
    nb::list pairs;
    for (nb::handle entry : authors) pairs.append(nb::make_tuple(get(entry, "name"), get(entry, "email")));
    return pairs;
}

nb::object ProjectConfig::version() const {
    nb::object project = get(data_, "project");
    if (project.is_none()) return nb::none();
    nb::object version = get_required(project, "version");
    if (!nb::isinstance<nb::str>(version)) assertion_failed(version);
    return version;
}

nb::object ProjectConfig::kirto() const {
    nb::object tool = get(data_, "tool");
    if (tool.is_none()) return nb::dict();
    nb::object table = get(tool, "kirto");
    if (table.is_none()) return nb::dict();
    if (!is_table(table)) assertion_failed(table);
    return table;
}

nb::object ProjectConfig::extras() const { return lookup(data_, "project", "optional-dependencies"); }

nb::object ProjectConfig::build_system_requires() const {
    nb::object requires_ = lookup(data_, "build-system", "requires");
    return py::truth(requires_) ? requires_ : nb::list();
}

nb::object ProjectConfig::build_backend() const { return lookup(data_, "build-system", "build-backend"); }

nb::object ProjectConfig::pyright_exclude() const { return tool_exclude(data_, "pyright"); }

nb::object ProjectConfig::ruff_exclude() const { return tool_exclude(data_, "ruff"); }

nb::object ProjectConfig::requires_python() const {
    nb::object project = get(data_, "project");
    if (project.is_none()) return nb::none();
    if (!is_table(project)) assertion_failed(project);
    return get(project, "requires-python");
}

namespace {

// The names the module takes from tomllib and packaging, looked up on use, so
// that loading kirto.config imports neither.
constexpr std::pair<const char*, const char*> IMPORTED_NAMES[] = {
    {"load", "tomllib"},
    {"TOMLDecodeError", "tomllib"},
    {"Marker", "packaging.markers"},
    {"Requirement", "packaging.requirements"},
    {"SpecifierSet", "packaging.specifiers"},
    {"canonicalize_name", "packaging.utils"},
    {"Version", "packaging.version"},
};

nb::object imported_name(const std::string& name) {
    for (const auto& [attr, module] : IMPORTED_NAMES)
        if (name == attr) return nb::module_::import_(module).attr(attr);
    py::raise(PyExc_AttributeError, "module 'kirto.config' has no attribute '" + name + "'");
}

}  // namespace

nb::list group_names(nb::handle extras) { return is_table(extras) ? nb::list(extras) : nb::list(); }

nb::object new_project_config() { return seam::project_config(); }

}  // namespace kirto::config

namespace kirto {

void bind_config(nb::module_& m) {
    using config::ProjectConfig;
    nb::class_<ProjectConfig>(m, "ProjectConfig")
        .def(nb::init<nb::handle>(), "file"_a.none() = nb::none())
        .def_static("_find_pyproject",
                    [] { return nb::module_::import_("pathlib").attr("Path")(config::find_pyproject()); })
        .def_prop_ro("_data", &ProjectConfig::data)
        .def_prop_ro("name", &ProjectConfig::name)
        .def_prop_ro("description", &ProjectConfig::description)
        .def_prop_ro("license", &ProjectConfig::license)
        .def_prop_ro("authors", &ProjectConfig::authors)
        .def_prop_ro("version", &ProjectConfig::version)
        .def_prop_ro("kirto", &ProjectConfig::kirto)
        .def_prop_ro("extras", &ProjectConfig::extras)
        .def_prop_ro("build_system_requires", &ProjectConfig::build_system_requires)
        .def_prop_ro("build_backend", &ProjectConfig::build_backend)
        .def_prop_ro("pyright_exclude", &ProjectConfig::pyright_exclude)
        .def_prop_ro("ruff_exclude", &ProjectConfig::ruff_exclude)
        .def_prop_ro("requires_python", &ProjectConfig::requires_python);

    m.def(
        "_get_min_version",
        [](nb::handle spec) -> nb::object {
            std::optional<std::string> version = config::min_version(config::clauses_of_set(spec));
            if (!version) return nb::none();
            return nb::str(version->data(), version->size());
        },
        "spec"_a);
    m.def(
        "_specifier_covers",
        [](nb::handle exp_spec, nb::handle act_spec) {
            return config::specifier_covers(config::clauses_of_set(exp_spec), config::clauses_of_set(act_spec));
        },
        "exp_spec"_a, "act_spec"_a);
    m.def("_generate_marker_environments", &config::marker_environments, "requires_python"_a.none());
    m.def("_marker_covers", &config::marker_covers, "exp_marker"_a.none(), "act_marker"_a.none(),
          "requires_python"_a.none());
    m.def("requirements_not_satisfied_by", &config::requirements_not_satisfied_by, "expected"_a.none(),
          "actual"_a.none(), "requires_python"_a.none());
    m.def("diff", &config::diff, "workflow"_a, "colour"_a);
    m.def("__getattr__", &config::imported_name, "name"_a);
}

}  // namespace kirto
