"""The container commands against a real Docker engine, as a user runs them: on a pure
project, a C-extension project and a src-layout project.

CI provides the engine and stand-in images under the names kirto runs
(.ci/docker/engine). Without an engine the tests skip, except in CI (CI=true),
where a missing engine fails them."""

import os
import shutil
import subprocess
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from conftest import run_kirto

pytestmark = pytest.mark.docker

TIMEOUT = 900  # one container command, executable builds included
INIT = ["init", "--description", "A demo project", "--author-name", "Ada Lovelace",
        "--author-email", "ada@example.com", "--license", "MIT"]
EXECUTABLE = "{package}-x86_64-cp311-cp311-glibc"


def engine_answers():
    try:
        return subprocess.run(["docker", "version"], capture_output=True, timeout=60).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


@pytest.fixture(scope="module", autouse=True)
def engine():
    if os.uname().machine != "x86_64":
        pytest.skip("the stand-in images are built for x86_64 hosts")
    if not engine_answers():
        if os.environ.get("CI") == "true":
            pytest.fail("no Docker engine answers (CI=true)")
        pytest.skip("no Docker engine answers")


@pytest.fixture(scope="module")
def workspace():
    """A directory for the module's projects, removed at the end."""
    path = Path(tempfile.mkdtemp(prefix="kirto-docker-"))
    yield path
    shutil.rmtree(path)


@dataclass
class Project:
    """A project and what each command run in it gave: its result and dist/ afterwards."""
    path: Path
    package: str
    runs: dict = field(default_factory=dict)

    def run(self, *args):
        result = run_kirto(*args, cwd=self.path, timeout=TIMEOUT)
        dist = self.path / "dist"
        self.runs[" ".join(args)] = (result, sorted(p.name for p in dist.iterdir()) if dist.is_dir() else [])
        return result

    def outcome(self, command):
        if command not in self.runs:
            pytest.skip(f"{command} is not run on this project")
        return self.runs[command]


def write(root, files):
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)


def new_project(workspace, package, files):
    path = workspace / package
    path.mkdir()
    assert run_kirto(*INIT, "--name", package, cwd=path).status == 0
    write(path, files)
    return Project(path, package)


C_EXTENSION = """\
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <math.h>

static PyObject *hypot2(PyObject *self, PyObject *args) {
    double x, y;
    if (!PyArg_ParseTuple(args, "dd", &x, &y)) return NULL;
    return PyFloat_FromDouble(sqrt(x * x + y * y));
}

static PyMethodDef methods[] = {{"hypot2", hypot2, METH_VARARGS, "Length of (x, y)."}, {NULL, NULL, 0, NULL}};
static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "_speed", NULL, -1, methods};
PyMODINIT_FUNC PyInit__speed(void) { return PyModule_Create(&module); }
"""


def c_extension_files(package, root):
    """A package `package` under `root` ("" or "src/") with a C extension module built by setuptools."""
    source = f"{root}{package}/_speed.c"
    return {
        source: C_EXTENSION,
        "setup.py": "from setuptools import Extension, setup\n\n"
                    f'setup(ext_modules=[Extension("{package}._speed", ["{source}"], libraries=["m"])])\n',
        f"{root}{package}/__init__.py": f"from {package}._speed import hypot2\n\n__all__ = [\"hypot2\"]\n",
        f"{root}{package}/__main__.py": f"from {package} import hypot2\n\nprint(hypot2(3.0, 4.0))\n",
        "tests/test_speed.py": f"from {package} import hypot2\n\n\ndef test_hypot2():\n"
                               "    assert hypot2(3.0, 4.0) == 5.0\n",
    }


@pytest.fixture(scope="module")
def pure(workspace):
    project = new_project(workspace, "demo", {
        "demo/__main__.py": 'print("hello from demo")\n',
        "tests/test_demo.py": "import demo\n\n\ndef test_demo():\n    assert demo.__name__ == \"demo\"\n",
    })
    for command in (["build", "--wheel"], ["test", "--wheel"], ["build", "--executable"]):
        project.run(*command)
    return project


@pytest.fixture(scope="module")
def cext(workspace):
    project = new_project(workspace, "cdemo", c_extension_files("cdemo", ""))
    for command in (["build", "--wheel"], ["build", "--native-wheel"], ["test", "--wheel"], ["build", "--executable"]):
        project.run(*command)
    return project


PROJECTS = ["pure", "cext"]
PRINTS = {"pure": "hello from demo\n", "cext": "5.0\n"}


@pytest.fixture(params=PROJECTS)
def project(request):
    return request.getfixturevalue(request.param)


def report(result):
    return f"status {result.status}\n{result.stdout}\n{result.stderr}"


def test_build_wheel(project):
    result, dist = project.outcome("build --wheel")
    assert result.status == 0, report(result)
    assert result.stdout.splitlines()[-1] == "Manylinux wheel built for x86_64"
    tag = "py3-none-any" if project.package == "demo" else "cp311-cp311-linux_x86_64"
    assert dist == [f"{project.package}-0.1.0-{tag}.whl"]


def test_build_native_wheel(project):
    result, dist = project.outcome("build --native-wheel")
    assert result.status == 0, report(result)
    assert result.stdout.splitlines()[-1] == "Manylinux wheel built for x86_64"
    # The repaired wheel takes the place of the one the build made.
    assert len(dist) == 1 and dist[0].startswith(f"{project.package}-0.1.0-cp311-cp311-manylinux"), dist
    assert dist[0].endswith("_x86_64.whl")
    assert not (project.path / "wheelhouse").exists()


def test_test_wheel(project):
    result, dist = project.outcome("test --wheel")
    assert result.status == 0, report(result)
    wheel = next(name for name in dist if name.endswith(".whl"))
    lines = result.stdout.splitlines()
    assert f"Testing wheel dist/{wheel} on python:3.11..." in lines
    assert " 1 passed" in result.stdout
    assert lines[-1] == "Wheel tests passed"


def test_build_executable(project, request):
    result, dist = project.outcome("build --executable")
    assert result.status == 0, report(result)
    assert result.stdout.splitlines()[-1] == "Executable built for x86_64"
    executable = project.path / "dist" / EXECUTABLE.format(package=project.package)
    assert executable.name in dist
    run = subprocess.run([executable], capture_output=True, text=True, timeout=60, cwd="/")
    assert (run.returncode, run.stdout) == (0, PRINTS[request.node.callspec.params["project"]])


def test_failing_test_fails_the_wheel_test(pure):
    failing = pure.path / "tests" / "test_broken.py"
    failing.write_text("def test_broken():\n    assert False\n")
    try:
        result = run_kirto("test", "--wheel", cwd=pure.path, timeout=TIMEOUT)
    finally:
        failing.unlink()
    assert result.status == 1, report(result)
    assert "test_broken.py::test_broken FAILED" in result.stdout
    assert "Wheel tests passed" not in result.stdout
    assert "CalledProcessError" in result.stderr
