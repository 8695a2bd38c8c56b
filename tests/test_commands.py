"""kirto test, build and status: the calls each makes, their order and statuses."""

import pytest

from conftest import run_kirto

PYPROJECT = '[project]\nname = "demo"\nversion = "0.1.0"\n'


@pytest.fixture
def fake_venv(project):
    """A complete stand-in `.venv` whose python and pip log their arguments and succeed;
    `-um pytest` ends with $FAKE_PYTEST_STATUS."""
    log = project.parent / "venv.log"
    bin_dir = project / ".venv" / "bin"
    bin_dir.mkdir(parents=True)
    for name, extra in [("python", '[ "$1 $2" = "-um pytest" ] && exit "${FAKE_PYTEST_STATUS:-0}"\n'), ("pip", "")]:
        script = bin_dir / name
        script.write_text(f'#!/bin/sh\necho "{name} $*" >> "{log}"\n{extra}exit 0\n')
        script.chmod(0o755)

    def calls():
        return log.read_text().splitlines() if log.exists() else []

    return calls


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


def test_status_with_dynamic_version(project, fake_venv):
    (project / "pyproject.toml").write_text('[project]\nname = "demo"\ndynamic = ["version"]\n')
    result = run_kirto("status", cwd=project)
    assert result.status == 1 and "KeyError" in result.stderr
    assert "Project:" not in result.stdout
    assert fake_venv() == BOOTSTRAP  # the environment was prepared first


def test_status_without_pyproject(project, fake_venv):
    result = run_kirto("status", cwd=project)
    assert result.status == 1 and "pyproject.toml not found" in result.stderr
    assert result.stdout == "" and fake_venv() == []
