"""kirto config-diff as a user runs it: reports, counts, the workflow diff and colour."""

import contextlib
import io
import os
import shutil
from pathlib import Path

import pytest

import kirto
import kirto.config
from conftest import pty_output, run_kirto, spawn_kirto

INIT = ["init", "--name", "demo", "--description", "A demo", "--author-name", "Ann",
        "--author-email", "ann@example.org", "--license", "MIT"]
WORKFLOW = ".github/workflows/build.yml"
RED, GREEN, RESET = "\x1b[31m", "\x1b[32m", "\x1b[00m"
EXCLUDES = "['.venv', 'build', 'dist']"


@pytest.fixture
def valid(project):
    """A project just made by `kirto init`."""
    result = run_kirto(*INIT, cwd=project)
    assert result.status == 0, result.stderr
    return project


def edit(path, old, new):
    text = path.read_text()
    assert old in text
    path.write_text(text.replace(old, new))


def config_diff(cwd, *args, env=None):
    result = run_kirto("config-diff", *args, cwd=cwd, env=env)
    assert result.stdout == ""
    return result.status, result.stderr


def errors(*messages):
    return "".join(f"ERROR: {m}\n" for m in messages)


@pytest.mark.parametrize("args", [[], ["--workflow"]])
def test_a_project_made_by_init_passes(valid, args):
    assert config_diff(valid, *args) == (0, "")


@pytest.mark.parametrize("args", [[], ["--workflow"]])
@pytest.mark.parametrize("document", [
    b"[project\nname = 'x'\n",
    b"x = " + b"1" * 5000 + b"\n",  # tomllib: ValueError
    b"x = " + b"[" * 10000 + b"]" * 10000 + b"\n",  # tomllib: RecursionError
    b'x = "\xff"\n',  # tomllib: UnicodeDecodeError
    # toml++ breaks its own internal checks on these before it reports the fault
    b"[\n",
    b"[[\n",
    b"k = [}\n",
], ids=["syntax", "long integer", "deep nesting", "not UTF-8", "open header", "open array header", "unclosed array"])
def test_invalid_toml_is_one_problem(valid, args, document):
    (valid / "pyproject.toml").write_bytes(document)
    assert config_diff(valid, *args) == (1, errors("pyproject.toml is invalid"))


def test_an_empty_project_table(project):
    (project / "pyproject.toml").write_text("[project]\n")
    assert config_diff(project, "--workflow") == (8, errors(
        "'pyproject.toml' does not specify a 'name' value.",
        "'pyproject.toml' does not specify a 'license' value.",
        "'pyproject.toml' does not specify a 'requires_python' value.",
        "'pyproject.toml' does not specify a 'authors' value.",
        "build-system.build-backend: expected setuptools.build_meta, got None",
        f"tool.pyright.exclude expected {EXCLUDES}, got None",
        f"tool.ruff.exclude expected {EXCLUDES}, got None",
        ".github/workflows/build.yml is missing",
    ))


def test_no_pyproject_toml_is_an_uncaught_error(tmp_path):
    if any((parent / "pyproject.toml").exists() for parent in tmp_path.parents):
        pytest.skip("a pyproject.toml above the temporary directory")
    status, stderr = config_diff(tmp_path)
    assert status == 1
    assert stderr.endswith("FileNotFoundError: pyproject.toml not found\n")
    assert "ERROR" not in stderr


# A table of every kind of value, shown as repr shows it.
MIXED = {"a": [1, 'q"', -1.5, True, [], {}], "k'": [[{}]]}
PROBLEMS = [
    ('license = "MIT"\n', "", "'pyproject.toml' does not specify a 'license' value."),
    ('authors = [{ name = "Ann", email = "ann@example.org" }]', "authors = []",
     "'pyproject.toml' does not specify a 'authors' value."),
    ('test = ["pytest"]', 'dev = ["pytest"]', "'test' optional dependency group is missing."),
    # a value that is not a table defines no groups, not even one named by its text or items
    ('\n[project.optional-dependencies]\ntest = ["pytest"]', '\noptional-dependencies = "test"',
     "'test' optional dependency group is missing."),
    ('\n[project.optional-dependencies]\ntest = ["pytest"]', '\noptional-dependencies = ["test"]',
     "'test' optional dependency group is missing."),
    ('test = ["pytest"]', 'test = ["pytest-cov"]', "pytest is not installed in the 'test' extras group."),
    ('test = ["pytest"]', 'test = ["pytest; sys_platform == \'linux\'"]',
     "pytest is not installed in the 'test' extras group."),
    ('requires = ["setuptools>=77"]', 'requires = ["setuptools>=61", "wheel"]',
     "build-system.requires: missing coverage for setuptools>=77"),
    ('requires = ["setuptools>=77"]', "requires = []", "build-system.requires: missing coverage for setuptools>=77"),
    ('build-backend = "setuptools.build_meta"', 'build-backend = "hatchling.build"',
     "build-system.build-backend: expected setuptools.build_meta, got hatchling.build"),
    ('build-backend = "setuptools.build_meta"\n', "",
     "build-system.build-backend: expected setuptools.build_meta, got None"),
    ('[tool.pyright]\nexclude = [".venv", "build", "dist"]', '[tool.pyright]\nexclude = ["dist", ".venv"]',
     f"tool.pyright.exclude expected {EXCLUDES}, got ['dist', '.venv']"),
    ('[tool.ruff]\nexclude = [".venv", "build", "dist"]', "[tool.ruff]\n",
     f"tool.ruff.exclude expected {EXCLUDES}, got None"),
    ('[tool.ruff]\nexclude = [".venv", "build", "dist"]',
     '[tool.ruff]\nexclude = { a = [1, \'q"\', -1.5, true, [], {}], "k\'" = [[{}]] }',
     f"tool.ruff.exclude expected {EXCLUDES}, got {MIXED!r}"),
]


@pytest.mark.parametrize("old, new, message", PROBLEMS)
def test_each_problem_is_reported_and_counted(valid, old, new, message):
    edit(valid / "pyproject.toml", old, new)
    assert config_diff(valid, "--workflow") == (1, errors(message))


def nested(parts):
    """What the table that `parts` further parts of a header name prints as."""
    return "{'x': " * parts + "{}" + "}" * parts


@pytest.mark.parametrize("old, new", [
    ('[tool.pyright]\nexclude = [".venv", "build", "dist"]', "[tool.pyright.exclude{x}]"),
    ('[tool.ruff]\nexclude = [".venv", "build", "dist"]', "[tool.ruff.exclude{x}]"),
    ('build-backend = "setuptools.build_meta"', "[build-system.build-backend{x}]"),
    ('requires = ["setuptools>=77"]', "[build-system.requires{x}]"),
    ('name = "demo"', "[project.name{x}]"),
    ('description = "A demo"', "[project.description{x}]"),
    ('license = "MIT"', "[project.license{x}]"),
    ('requires-python = ">=3.11"', "[project.requires-python{x}]"),
    ('authors = [{ name = "Ann", email = "ann@example.org" }]',
     '[[project.authors]]\nname = "Ann"\n[project.authors.email{x}]'),
    ('test = ["pytest"]', "[project.optional-dependencies.test{x}]"),
], ids=["pyright exclude", "ruff exclude", "build-backend", "requires", "name", "description", "license",
        "requires-python", "author email", "test group"])
def test_a_table_nested_beyond_the_recursion_limit_is_reported_as_a_shallow_one(valid, old, new):
    """Header keys of any number of parts nest a value deeper than the interpreter's repr can walk."""
    text = (valid / "pyproject.toml").read_text()
    assert old in text
    reports = []
    for parts in (1, 5000):
        (valid / "pyproject.toml").write_text(text.replace(old, "") + "\n" + new.format(x=".x" * parts) + "\n")
        reports.append(config_diff(valid, "--workflow"))
    status, stderr = reports[0]
    assert "is invalid" not in stderr
    assert reports[1] == (status, stderr.replace(nested(1), nested(5000)))


@pytest.mark.parametrize("path", ["pyproject.toml", WORKFLOW])
@pytest.mark.parametrize("special", ["fifo", "link to a device"])
def test_what_is_not_a_regular_file_is_refused_unread(valid, path, special):
    """A FIFO would block the read and an endless device fill memory; both are refused by their kind.
    (/dev/null stands for the endless /dev/zero: the same kind, harmless should the check fail.)"""
    target = valid / path
    target.unlink()
    if special == "fifo":
        os.mkfifo(target)
    else:
        target.symlink_to("/dev/null")
    result = run_kirto("config-diff", "--workflow", cwd=valid, timeout=20)
    assert result.status == 1
    named = WORKFLOW if path == WORKFLOW else target  # the found pyproject.toml by its absolute path
    assert result.stderr.endswith(f"OSError: Not a regular file: '{named}'\n")


@pytest.mark.parametrize("old, new", [
    # entries beyond the template's, other orders and repetitions are no problem
    ('[tool.ruff]\nexclude = [".venv", "build", "dist"]', '[tool.ruff]\nexclude = ["dist", "x", "build", ".venv", "x"]'),
    ('requires = ["setuptools>=77"]', 'requires = ["wheel", "SetupTools>=80"]'),
    ('test = ["pytest"]', 'test = ["coverage", "pytest>=8"]'),
    (', email = "ann@example.org"', ""),
    ('description = "A demo"\n', ""),
    ('description = "A demo"', 'description = "Say \\"hi\\" \\\\ {name} }{"'),
    ('authors = [{ name = "Ann", email = "ann@example.org" }]', 'authors = [{ name = "O\'Brien \\"B\\"" }]'),
    ('license = "MIT"', 'license = { text = "MIT \\"x\\"" }'),
])
def test_changes_that_are_no_problem(valid, old, new):
    edit(valid / "pyproject.toml", old, new)
    assert config_diff(valid) == (0, "")


def test_an_empty_name_is_rendered_as_x(valid):
    edit(valid / "pyproject.toml", 'name = "demo"', 'name = ""')
    status, stderr = config_diff(valid, "--workflow")
    assert status == 1
    assert "ERROR" not in stderr
    assert "-          name: demo-${{ matrix.arch }}\n+          name: x-${{ matrix.arch }}\n" in stderr


def test_quotes_in_values_render_a_valid_template(project):
    result = run_kirto("init", "--name", "q", "--description", 'a "quoted" \\ text', "--author-name", 'O"Neil',
                       "--author-email", "a\\b@example.org", "--license", 'MIT "x"', cwd=project)
    assert result.status == 0, result.stderr
    assert config_diff(project, "--workflow") == (0, "")


def test_the_largest_count_is_nine(valid):
    (valid / "pyproject.toml").write_text('[project]\nrequires-python = ">=3.11"\n[tool.ruff]\n[tool.pyright]\n'
                                          'exclude = []\n[build-system]\nbuild-backend = "flit_core.buildapi"\n')
    edit(valid / WORKFLOW, "on:", "when:")
    status, stderr = config_diff(valid, "--workflow")
    assert status == 9
    assert stderr.startswith(errors(
        "'pyproject.toml' does not specify a 'name' value.",
        "'pyproject.toml' does not specify a 'license' value.",
        "'pyproject.toml' does not specify a 'authors' value.",
        "'test' optional dependency group is missing.",
        "build-system.requires: missing coverage for setuptools>=77",
        "build-system.build-backend: expected setuptools.build_meta, got flit_core.buildapi",
        f"tool.pyright.exclude expected {EXCLUDES}, got []",
        f"tool.ruff.exclude expected {EXCLUDES}, got None",
    ) + "--- .github/workflows/build.yml\n\n")


# --- the workflow file ------------------------------------------------------

def test_a_missing_workflow_is_reported_only_with_workflow(valid):
    (valid / WORKFLOW).unlink()
    assert config_diff(valid) == (0, "")
    assert config_diff(valid, "--workflow") == (1, errors(".github/workflows/build.yml is missing"))


EXPECTED_DIFF = """\
--- .github/workflows/build.yml

+++ .github/workflows/build.yml.tpl

@@ -5,7 +5,7 @@

   pull_request:
 
 jobs:
-  linting:
+  lint:
     runs-on: ubuntu-latest
     steps:
       - uses: actions/checkout@v4
@@ -46,4 +46,5 @@

       - uses: actions/upload-artifact@v4
         with:
           name: demo-${{ matrix.arch }}
-          path: dist
+          path: dist/
+# comment
"""


@pytest.fixture
def changed_workflow(valid):
    """The rendered workflow with one line changed and the last one cut, so it
    differs in two places; the template gains a last line of its own."""
    workflow = valid / WORKFLOW
    edit(workflow, "  lint:\n", "  linting:\n")
    edit(workflow, "path: dist/\n", "path: dist")
    return valid


def test_a_different_workflow_is_one_diff_counted_once(changed_workflow, tmp_path):
    package = package_copy(tmp_path)
    tpl = package / "build.yml.tpl"
    tpl.write_text(tpl.read_text() + "# comment\n")
    status, stderr = config_diff(changed_workflow, "--workflow", env={"PYTHONPATH": str(package.parent)})
    assert (status, stderr) == (1, EXPECTED_DIFF)


@pytest.mark.parametrize("transform", [
    lambda text: text.replace("\n", "\r\n"),
    lambda text: text.rstrip("\n"),
    lambda text: text.replace("\n", "\r"),
])
def test_line_ends_make_no_difference(valid, transform):
    workflow = valid / WORKFLOW
    workflow.write_bytes(transform(workflow.read_text()).encode())
    assert config_diff(valid, "--workflow") == (0, "")


def test_run_from_a_subdirectory_finds_the_project_but_not_the_workflow(valid):
    sub = valid / "demo"
    assert config_diff(sub) == (0, "")
    assert config_diff(sub, "--workflow") == (1, errors(".github/workflows/build.yml is missing"))
    assert run_kirto("-C", str(valid), "config-diff", "--workflow", cwd=sub).status == 0


def test_colour_forced_into_a_pipe(changed_workflow):
    edit(changed_workflow / "pyproject.toml", 'license = "MIT"\n', "")
    status, stderr = config_diff(changed_workflow, "--workflow", "--colour")
    assert status == 2
    lines = stderr.split("\n")
    assert lines[0] == f"{RED}ERROR: 'pyproject.toml' does not specify a 'license' value."
    assert lines[1:5] == [f"{RESET}{RED}--- .github/workflows/build.yml", "", f"{RESET}{GREEN}+++ .github/workflows/build.yml.tpl", ""]
    assert f"{RESET}@@ -5,7 +5,7 @@" in lines
    assert f"{RESET}{RED}-  linting:" in lines and f"{RESET}{GREEN}+  lint:" in lines
    assert f"{RESET} jobs:" in lines
    assert stderr.endswith(f"\n{RESET}")


def test_no_escape_without_colour_or_terminal(changed_workflow):
    edit(changed_workflow / "pyproject.toml", 'license = "MIT"\n', "")
    status, stderr = config_diff(changed_workflow, "--workflow")
    assert status == 2 and "\x1b" not in stderr
    assert stderr.startswith(errors("'pyproject.toml' does not specify a 'license' value.")
                             + "--- .github/workflows/build.yml\n\n+++ .github/workflows/build.yml.tpl\n\n@@ ")


def test_colour_on_a_terminal(changed_workflow):
    edit(changed_workflow / "pyproject.toml", 'license = "MIT"\n', "")
    output, status = pty_output(spawn_kirto("config-diff", "--workflow", cwd=changed_workflow))
    assert status == 2
    assert output.startswith(f"{RED}ERROR: 'pyproject.toml' does not specify a 'license' value.\r\n{RESET}"
                             f"{RED}--- .github/workflows/build.yml\r\n\r\n{RESET}")
    assert f"{RESET}{RED}-  linting:\r\n{RESET}{GREEN}+  lint:\r\n{RESET}" in output


class CountingStderr(io.StringIO):
    """Standard error that is no terminal and counts how often it is asked."""

    def __init__(self):
        super().__init__()
        self.asked = 0

    def isatty(self):
        self.asked += 1
        return False


def test_the_colour_test_is_asked_before_and_after_every_line(changed_workflow, monkeypatch):
    edit(changed_workflow / "pyproject.toml", 'license = "MIT"\n', "")
    monkeypatch.chdir(changed_workflow)
    stderr = CountingStderr()
    with contextlib.redirect_stderr(stderr):
        assert kirto.config.diff(True, False) == 2
    # every line written is one line of the output that is not empty: the
    # header and "@@" lines are followed by an empty line of their own
    written = [line for line in stderr.getvalue().split("\n") if line]
    assert any(line.startswith((" ", "@@")) for line in written)
    assert stderr.asked == 2 * len(written)


# --- the templates ----------------------------------------------------------

def package_copy(tmp_path):
    """A copy of the installed package whose templates a test may change; put
    its parent first on PYTHONPATH to run it."""
    package = tmp_path / "site" / "kirto"
    shutil.copytree(Path(kirto.__file__).parent, package)
    return package


def test_a_template_that_renders_invalid_toml(tmp_path, project):
    package = package_copy(tmp_path)
    tpl = package / "pyproject.toml.tpl"
    tpl.write_text(tpl.read_text().replace('name = "{name}"', "name = {name}"))
    (project / "pyproject.toml").write_text('[project]\nrequires-python = ">=3.11"\nauthors = [{ name = "A" }]\n')
    status, stderr = config_diff(project, "--workflow", env={"PYTHONPATH": str(package.parent)})
    rendered = tpl.read_text().format(
        name="x", description="x", author_name="A", author_email="x", license_spdx="None", python_version=">=3.11")
    assert status == 3
    assert stderr == errors("'pyproject.toml' does not specify a 'name' value.",
                            "'pyproject.toml' does not specify a 'license' value.",
                            "Generated invalid pyproject.toml") + "=" * 38 + "\n" + rendered + "\n" + "=" * 38 + "\n"


def test_a_missing_template_fails_before_the_project_is_looked_for(tmp_path):
    package = package_copy(tmp_path)
    (package / "pyproject.toml.tpl").unlink()
    empty = tmp_path / "empty"
    empty.mkdir()
    status, stderr = config_diff(empty, env={"PYTHONPATH": str(package.parent)})
    assert status == 1
    assert "FileNotFoundError" in stderr and "pyproject.toml.tpl" in stderr
    assert "pyproject.toml not found" not in stderr


def test_the_workflow_template_is_read_only_for_an_existing_workflow(tmp_path, valid):
    package = package_copy(tmp_path)
    (package / "build.yml.tpl").unlink()
    env = {"PYTHONPATH": str(package.parent)}
    assert config_diff(valid, env=env) == (0, "")
    (valid / WORKFLOW).unlink()
    assert config_diff(valid, "--workflow", env=env) == (1, errors(".github/workflows/build.yml is missing"))


def test_python_m_kirto_runs_it_too(valid):
    result = run_kirto("config-diff", "--workflow", cwd=valid, module=True)
    assert (result.status, result.stdout, result.stderr) == (0, "", "")


@pytest.mark.parametrize("section", ['[tool.ruff]\nexclude = [".venv", "build", "dist"]\n',
                                     'exclude = [".venv", "build", "dist"]\n'])
def test_a_template_without_ruff_excludes_asks_for_none(tmp_path, valid, section):
    package = package_copy(tmp_path)
    tpl = package / "pyproject.toml.tpl"
    text = tpl.read_text()
    start = text.index("[tool.ruff]\n")
    tpl.write_text(text[:start] + text[start:].replace(section, "", 1))
    edit(valid / "pyproject.toml", '[tool.ruff]\nexclude = [".venv", "build", "dist"]', "")
    assert config_diff(valid, env={"PYTHONPATH": str(package.parent)}) == (0, "")
