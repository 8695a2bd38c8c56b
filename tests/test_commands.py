"""kirto test, build and status: the calls each makes, their order and statuses."""

import argparse
import subprocess

import pytest

import kirto.venv
import kirto.wheel
from conftest import run_kirto

PYPROJECT = '[project]\nname = "demo"\nversion = "0.1.0"\n'


BOOTSTRAP = ["python -um ensurepip", "pip install --upgrade pip"]


@pytest.mark.parametrize(
    "args, status, pytest_args",
    [([], 0, "tests"), ([], 3, "tests"), (["tests/"], 0, "tests"), (["tests/test_one.py"], 5, "tests/test_one.py")],
)
def test_local_test_run(project, fake_venv, args, status, pytest_args):
    (project / "pyproject.toml").write_text(PYPROJECT)
    result = run_kirto("test", *args, cwd=project, env={"FAKE_PYTEST_STATUS": str(status)})
    assert result.status == status, result.stderr
    assert fake_venv() == [*BOOTSTRAP, "pip install -e .[test]", f"python -um pytest -vv {pytest_args}"]


def test_wheel_test_never_touches_venv(project, docker):
    (project / "pyproject.toml").write_text(PYPROJECT)
    (project / "dist").mkdir()
    (project / "dist" / "demo-0.1.0-py3-none-any.whl").write_text("")
    docker.answer()
    result = run_kirto("test", "--wheel", "--python", "3.12", "--setup", "echo hi", cwd=project)
    assert result.status == 0, result.stderr
    assert not (project / ".venv").exists()
    runs = [c for c in docker.calls() if c["argv"][:2] == ["docker", "run"]]
    assert len(runs) == 1 and "python:3.12" in runs[0]["argv"] and "echo hi" in runs[0]["script"]


def test_wheel_test_without_docker(project, docker):
    docker.remove()
    result = run_kirto("test", "--wheel", cwd=project)
    assert (result.status, result.stderr) == (1, "Error: Docker is not available\n")
    assert not (project / ".venv").exists()


def test_build_without_options(project, fake_venv):
    result = run_kirto("build", cwd=project)
    assert (result.status, result.stderr) == (0, "")
    assert fake_venv() == [*BOOTSTRAP, "pip install build wheel"]


def test_build_steps_in_fixed_order(project, fake_venv, docker):
    (project / "pyproject.toml").write_text(PYPROJECT)
    docker.answer()
    result = run_kirto("build", "--executable", "--native-wheel", "--wheel", "--no-compress", cwd=project)
    assert result.status == 0, result.stderr
    scripts = [c["script"] for c in docker.calls() if c["argv"][:2] == ["docker", "run"]]
    assert len(scripts) == 3
    assert "auditwheel" not in scripts[0] and "auditwheel" in scripts[1]  # pure, then native
    assert "python -m nuitka" in scripts[2] and "--onefile-no-compression demo" in scripts[2]
    assert fake_venv() == [*BOOTSTRAP, "pip install build wheel"]


@pytest.mark.parametrize("pyproject", ["[project]\nversion = '1'\n", "[tool.x]\n"])
def test_executable_without_name(project, fake_venv, docker, pyproject):
    (project / "pyproject.toml").write_text(pyproject)
    docker.answer()
    result = run_kirto("build", "--executable", "--wheel", cwd=project)
    assert (result.status, result.stderr) == (1, "Error: Project name missing\n")
    scripts = [c["script"] for c in docker.calls() if c["argv"][:2] == ["docker", "run"]]
    assert len(scripts) == 1 and "python -m nuitka" not in scripts[0]  # the wheel was built before the error
    assert fake_venv()[-1] == "pip install build wheel"


def test_executable_without_pyproject(project, fake_venv, docker):
    docker.answer()
    result = run_kirto("build", "--executable", cwd=project)
    assert result.status == 1 and "FileNotFoundError: pyproject.toml not found" in result.stderr
    assert fake_venv() == [*BOOTSTRAP, "pip install build wheel"]  # the tools come first


@pytest.mark.parametrize(
    "pyproject, docker_present, lines",
    [
        (PYPROJECT, True, ["Project: demo-0.1.0", "Docker: installed", "Venv: installed"]),
        ("[tool.other]\n", False, ["Project: None-None", "Docker: missing", "Venv: installed"]),
        # a version declared dynamic is written None, as the other absent values are
        ('[project]\nname = "demo"\ndynamic = ["version"]\n', True,
         ["Project: demo-None", "Docker: installed", "Venv: installed"]),
    ],
)
def test_status(project, fake_venv, docker, pyproject, docker_present, lines):
    (project / "pyproject.toml").write_text(pyproject)
    if docker_present:
        docker.answer()
    else:
        docker.remove()
    result = run_kirto("status", cwd=project)
    assert result.status == 0, result.stderr
    assert result.stdout.splitlines()[-3:] == lines
    assert fake_venv() == BOOTSTRAP


def test_status_without_pyproject(project, fake_venv):
    result = run_kirto("status", cwd=project)
    assert result.status == 1 and "pyproject.toml not found" in result.stderr
    assert result.stdout == "" and fake_venv() == []


class StandInVenv:
    """What the handlers use of an environment; `run` ends with status 4."""

    exists = 1  # any true value

    def __init__(self):
        self.calls = []

    def ensure_build_tools(self):
        self.calls.append("build tools")

    def ensure_test_tools(self):
        self.calls.append("test tools")

    def run(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return subprocess.CompletedProcess(args, 4)


TARGET = {"arch": "x86_64", "libc": "glibc", "python": "3.11", "setup": None}
NO_BUILDS = {"sdist": 0, "wheel": 0, "native_wheel": 0, "executable": 0, "no_compress": False}


@pytest.mark.parametrize(
    "handler, record, status, venv_calls, runs",
    [
        ("cmd_test", {"wheel": 0, **TARGET}, 4, ["test tools", (("-um", "pytest", "-vv", "tests"), {})], []),
        ("cmd_test", {"wheel": 1, **TARGET}, 0, [], ["python:3.11"]),
        ("cmd_build", {**NO_BUILDS, "wheel": 1, **TARGET}, 0, ["build tools"],
         [f"{kirto.wheel.BUILD_IMAGE_PREFIX}manylinux_2_34_x86_64:latest"]),
        ("cmd_status", {}, 0, [], []),
    ],
)
def test_handlers_called_with_a_record_of_their_own(docker, project, monkeypatch, capsys, handler, record, status,
                                                     venv_calls, runs):
    """Flags count by their truth, as an `if` takes them; `test` needs no `path`."""
    import kirto.cli
    monkeypatch.chdir(project)
    (project / "pyproject.toml").write_text(PYPROJECT)
    (project / "dist").mkdir()
    (project / "dist" / "demo-0.1.0-py3-none-any.whl").write_text("")
    venv = StandInVenv()
    monkeypatch.setattr(kirto.venv, "get_venv", lambda: venv)
    assert getattr(kirto.cli, handler)(argparse.Namespace(**record), None) == status
    assert venv.calls == venv_calls
    images = [call["argv"][-4] for call in docker.calls() if call["argv"][:2] == ["docker", "run"]]
    assert images == runs
    if handler == "cmd_status":
        assert capsys.readouterr().out == "Project: demo-0.1.0\nDocker: installed\nVenv: installed\n"
