// kirto.config: the project's pyproject.toml (ProjectConfig) and the
// comparison of the project against the package's templates (diff).
#pragma once

#include <nanobind/nanobind.h>

namespace kirto::config {

namespace nb = nanobind;

// Read-only view of a parsed pyproject.toml; bound as kirto.config.ProjectConfig.
// Every accessor looks its value up in the document again; tables and arrays
// that the document holds are handed out as they are, not copied.
class ProjectConfig {
public:
    // `file`: None searches pyproject.toml from the working directory upward
    // (FileNotFoundError "pyproject.toml not found" when there is none); an
    // io.BytesIO is parsed from its current position; anything else is a path,
    // opened in binary mode. Invalid TOML raises tomllib.TOMLDecodeError.
    explicit ProjectConfig(nb::handle file = nb::none());

    // The whole document as tomllib returned it.
    nb::object data() const { return data_; }

    nb::object name() const;         // [project] name, or None
    nb::object description() const;  // [project] description, or None
    nb::object license() const;      // [project] license, or None
    nb::object authors() const;      // new list of (name, email) tuples, or None
    nb::object version() const;      // [project] version; KeyError('version') when missing
    nb::object kirto() const;        // [tool.kirto], or a new empty dict
    nb::object extras() const;       // [project.optional-dependencies], or None
    nb::object build_system_requires() const;  // [build-system] requires, or a new empty list
    nb::object build_backend() const;          // [build-system] build-backend, or None
    nb::object pyright_exclude() const;        // [tool.pyright] exclude, or None
    nb::object ruff_exclude() const;           // [tool.ruff] exclude, or None
    nb::object requires_python() const;        // [project] requires-python, or None

private:
    nb::object data_;
};

// The optional-dependency group names that `extras` (the `extras` of a
// ProjectConfig) defines, in the document's order, as a new list: none unless
// it is a table (a text or an array names no groups).
nb::list group_names(nb::handle extras);

// A new kirto.config.ProjectConfig Python object, made as `ProjectConfig()`
// makes it (searching for the project's pyproject.toml).
nb::object new_project_config();

// Checks the project against pyproject.toml.tpl (and, with `workflow`, its
// .github/workflows/build.yml against build.yml.tpl), reports each problem on
// standard error and returns their number.
int diff(bool workflow, bool colour);

}  // namespace kirto::config
