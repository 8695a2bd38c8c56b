"""The container commands against a real Docker engine, as a user runs them: on a pure
project, a C-extension project and a src-layout project, each owned by a user other
than the one who runs the tests, as a user's project is owned by the user and not by
the containers' root.

CI provides the engine and stand-in images under the names kirto runs
(.ci/docker/engine). Without an engine the tests skip, except in CI (CI=true),
where a missing engine fails them."""

import os
import signal
import subprocess
import sys
import tempfile
import time
import shutil
from dataclasses import dataclass, field
from pathlib import Path

import pytest

import kirto
from conftest import child_env, give_to, other_owner, run_kirto, strangers

pytestmark = pytest.mark.docker

TIMEOUT = 900  # one container command, executable builds included
INIT = ["init", "--description", "A demo project", "--author-name", "Ada Lovelace",
        "--author-email", "ada@example.com", "--license", "MIT"]
EXECUTABLE = "{package}-x86_64-cp311-cp311-glibc"


# The owner of every project: a user and group that nothing else on the machine has.
OWNER = other_owner()


def give_to_owner(path):
    give_to(path, OWNER)


def strangers_in(path):
    """What in the project belongs to someone other than its owner, except .venv (which kirto
    makes on the host as the user who runs it, here the test's user)."""
    return strangers(path, OWNER, skip=(".venv",))


def running_containers(path):
    """The containers that run with `path` mounted."""
    ps = subprocess.run(["docker", "ps", "-q", "--filter", f"volume={path}"], capture_output=True, text=True,
                        check=True, timeout=60)
    return ps.stdout.split()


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
    path.chmod(0o755)  # the projects' owner works in it too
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


def new_project(workspace, package, files, src_layout=False):
    """A project made by `kirto init`, with `files` added, owned by OWNER."""
    path = workspace / package
    path.mkdir()
    assert run_kirto(*INIT, "--name", package, cwd=path).status == 0
    if src_layout:
        shutil.rmtree(path / package)
    write(path, files)
    give_to_owner(path)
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


@pytest.fixture(scope="module")
def src(workspace):
    project = new_project(workspace, "sdemo", c_extension_files("sdemo", "src/"), src_layout=True)
    for command in (["build", "--wheel"], ["build", "--native-wheel"], ["test", "--wheel"], ["build", "--executable"]):
        project.run(*command)
    return project


PROJECTS = ["pure", "cext", "src"]
PRINTS = {"pure": "hello from demo\n", "cext": "5.0\n", "src": "5.0\n"}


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


def test_project_path_with_a_colon(workspace, pure):
    """The wheel test in a project whose path holds ':' (and ',', which --mount quotes)."""
    path = workspace / "colon:and,comma"
    path.mkdir()
    for name in ("pyproject.toml", "dist", "tests"):
        copy = shutil.copytree if (pure.path / name).is_dir() else shutil.copy
        copy(pure.path / name, path / name)
    give_to_owner(path)
    result = run_kirto("test", "--wheel", cwd=path, timeout=TIMEOUT)
    assert result.status == 0, report(result)
    assert result.stdout.splitlines()[-1] == "Wheel tests passed"


def test_failed_build_leaves_the_project_to_its_owner(workspace):
    """A native build whose compiler fails, after the build made build/ and the egg-info."""
    project = new_project(workspace, "broken", {
        "broken/_bad.c": "this is not C\n",
        "setup.py": 'from setuptools import Extension, setup\n\n'
                    'setup(ext_modules=[Extension("broken._bad", ["broken/_bad.c"])])\n',
    })
    result = project.run("build", "--native-wheel")
    assert result.status == 1, report(result)
    assert "CalledProcessError" in result.stderr
    assert (project.path / "build").is_dir() and (project.path / "broken.egg-info").is_dir()
    assert strangers_in(project.path) == []


def start_kirto(*args, cwd):
    """kirto in a session of its own, as a terminal's foreground job is in a process group."""
    return subprocess.Popen(["kirto", *args], cwd=cwd, env=child_env(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, start_new_session=True)


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.2)


@pytest.mark.parametrize("interrupt", ["ctrl-c", "sigterm"])
def test_interrupt_stops_the_container(pure, interrupt):
    """Ctrl-C (SIGINT to the terminal's process group) or SIGTERM to kirto while the build
    container runs: the container is gone when kirto has ended, and what it made is the owner's."""
    made = pure.path / "made-in-container"
    kirto_process = start_kirto("build", "--wheel", "--setup", f"mkdir {made.name}; sleep 300", cwd=pure.path)
    try:
        wait_for(lambda: made.exists() or kirto_process.poll() is not None, TIMEOUT)
        assert kirto_process.poll() is None, kirto_process.stderr.read()
        if interrupt == "ctrl-c":
            os.killpg(kirto_process.pid, signal.SIGINT)
        else:
            kirto_process.send_signal(signal.SIGTERM)
        kirto_process.wait(timeout=60)
        assert running_containers(pure.path) == []
        assert kirto_process.returncode != 0
        assert strangers_in(pure.path) == []
    finally:
        if kirto_process.poll() is None:
            os.killpg(kirto_process.pid, signal.SIGKILL)
            kirto_process.wait()
        for container in running_containers(pure.path):
            subprocess.run(["docker", "kill", container], capture_output=True)
        shutil.rmtree(made, ignore_errors=True)


# The aarch64 stand-ins: the build image, and Debian's CPython 3.11.2 under the name that
# `--python 3.11.2` asks for (python:3.11 is the host's).
AARCH64_IMAGES = ["quay.io/pypa/manylinux_2_34_aarch64:latest", "python:3.11.2"]


@pytest.fixture
def aarch64_images():
    for image in AARCH64_IMAGES:
        if subprocess.run(["docker", "image", "inspect", image], capture_output=True, timeout=60).returncode != 0:
            pytest.skip("no aarch64 stand-in images (.ci/docker/engine images aarch64)")


def test_aarch64_wheel_under_emulation(cext, aarch64_images):
    """The C extension built in the aarch64 build image and tested in the aarch64 Python image,
    both run through the emulators that the registration image registers."""
    result = cext.run("build", "--wheel", "--arch", "aarch64")
    assert result.status == 0, report(result)
    assert result.stdout.splitlines()[-1] == "Manylinux wheel built for aarch64"
    wheel = "cdemo-0.1.0-cp311-cp311-linux_aarch64.whl"
    assert (cext.path / "dist" / wheel).is_file()
    result = cext.run("test", "--wheel", "--arch", "aarch64", "--python", "3.11.2")
    assert result.status == 0, report(result)
    assert f"Testing wheel dist/{wheel} on python:3.11.2..." in result.stdout.splitlines()
    assert "test_speed.py::test_hypot2 PASSED" in result.stdout
    assert result.stdout.splitlines()[-1] == "Wheel tests passed"


def owner_kirto():
    """The argument list that runs `python -m kirto` as OWNER: with the test's interpreter when
    OWNER may run it, else with the system's interpreter of the same version and this kirto's
    packages on its path."""
    drop = ["setpriv", f"--reuid={OWNER[0]}", f"--regid={OWNER[1]}", "--clear-groups"]
    version = f"{sys.version_info.major}.{sys.version_info.minor}"
    for python in (sys.executable, f"/usr/bin/python{version}"):
        check = subprocess.run([*drop, python, "-c", "import kirto"], cwd="/", env=owner_env(), capture_output=True)
        if check.returncode == 0:
            return [*drop, python, "-m", "kirto"]
    pytest.skip(f"no Python {version} that user {OWNER[0]} may run")


def owner_env():
    return child_env({"PYTHONPATH": str(Path(kirto.__file__).parent.parent), "HOME": "/"})


@pytest.mark.parametrize("name", PROJECTS)
def test_owner_can_clean_afterwards(request, name):
    """After all the container commands, everything in the project is its owner's, and the
    owner's `kirto clean` succeeds."""
    project = request.getfixturevalue(name)
    assert strangers_in(project.path) == []
    give_to_owner(project.path / ".venv")
    clean = subprocess.run([*owner_kirto(), "clean"], cwd=project.path, env=owner_env(), capture_output=True,
                           text=True, timeout=120)
    assert clean.returncode == 0, clean.stderr
    assert clean.stdout.splitlines()[-1] == "Clean complete"
    left = {entry.name for entry in project.path.iterdir()}
    assert not left & {"build", "dist", "wheelhouse", ".venv", f"{project.package}.egg-info"}
