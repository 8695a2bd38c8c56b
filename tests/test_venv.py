"""VirtualEnvironment and get_venv over stand-in programs: a `python` first on
PATH that makes `.venv` with stand-in `python` and `pip`, each logging its
argument list; then, marked e2e, once over a real `.venv`."""

import json
import os
import subprocess
import sys
import threading

import pytest

from conftest import CHILDREN, child_env

PIP_STEPS = ["Ensuring pip is installed...", "Upgrading pip..."]


def run_python(argv, cwd, env):
    """Runs `python ARGV...` in a child interpreter with pipes for its streams."""
    return subprocess.run([sys.executable, *argv], cwd=cwd, env=child_env(env),
                          capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)


def run_api(code, cwd, env):
    """Runs `code` in a child interpreter with pipes for its streams."""
    return run_python(["-c", code], cwd, env)


def make_venv(project, system_python):
    result = run_api("from kirto.venv import get_venv; get_venv()", project, system_python.env)
    assert result.returncode == 0, result.stderr
    system_python.log.unlink()


def test_get_venv_creates_missing_environment(project, system_python):
    result = run_python([CHILDREN / "venv_created.py"], project, system_python.env)
    path = str(project.resolve() / ".venv")
    assert result.stdout.splitlines() == ["Creating virtual environment...", *PIP_STEPS,
                                          f"{path} {path}/bin/python {path}/bin/pip True"]
    assert system_python() == [
        [str(system_python.env["PATH"].split(os.pathsep)[0] + "/python"), "-m", "venv", "--system-site-packages", path],
        [f"{path}/bin/python", "-um", "ensurepip"],
        [f"{path}/bin/pip", "install", "--upgrade", "pip"],
    ]


def test_steps_go_through_the_objects_own_methods(project, system_python):
    """get_venv constructs the module's class; the constructor calls `ensure` and
    `ensure_pip`, every step is a `_spinner` run, and off a terminal a chronic
    spinner run is the object's `_chronic`."""
    result = run_python([CHILDREN / "venv_recording_steps.py"], project, system_python.env)
    assert result.returncode == 0, result.stderr
    steps = [("Creating virtual environment", "['-m', 'venv', '--system-site-packages', "
              f"'{project.resolve()}/.venv']"),
             ("Ensuring pip is installed", "['-um', 'ensurepip']"),
             ("Upgrading pip", "['install', '--upgrade', 'pip']"),
             ("Installing requirements", "['install', '--quiet', '--editable', '.[test]']")]
    expected = []
    for number, (action, args) in enumerate(steps):
        expected += ["ensure"] if number == 0 else ["ensure_pip"] if number == 1 else []
        expected += [f"spinner {action} True", f"{action}...", f"chronic {args} {{}}"]
    assert result.stdout.splitlines() == expected


def test_complete_environment_runs_only_the_pip_steps_each_time(project, system_python):
    make_venv(project, system_python)
    result = run_python([CHILDREN / "venv_twice.py"], project, system_python.env)
    assert result.stdout.splitlines() == [*PIP_STEPS, *PIP_STEPS, "True"]
    assert [call[1:] for call in system_python()] == [["-um", "ensurepip"], ["install", "--upgrade", "pip"]] * 2


def test_environment_without_pip_is_created_again(project, system_python):
    make_venv(project, system_python)
    (project / ".venv/bin/pip").unlink()
    (project / ".venv/keep").write_text("kept")
    result = run_api("from kirto.venv import get_venv; get_venv()", project, system_python.env)
    assert result.stdout.splitlines() == ["Creating virtual environment...", *PIP_STEPS]
    assert (project / ".venv/keep").read_text() == "kept"


def test_path_resolution(project, system_python, tmp_path):
    target = tmp_path / "real-env"
    target.mkdir()
    (project / ".venv").symlink_to(target)
    (project / "sub").mkdir()
    result = run_python([CHILDREN / "venv_paths.py"], project, system_python.env)
    paths = [line for line in result.stdout.splitlines() if not line.endswith("...")]
    assert paths == [str(target.resolve()), str(project.resolve() / "other/env"), str(project.resolve())]


def test_a_link_to_a_missing_target_makes_the_environment_at_the_target(project, system_python, tmp_path):
    target = tmp_path / "envs" / "demo"
    (project / ".venv").symlink_to(target)
    result = run_api("from kirto.venv import get_venv; print(get_venv().exists)", project, system_python.env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "True"
    assert system_python()[0][1:] == ["-m", "venv", "--system-site-packages", str(target)]
    assert (project / ".venv/bin/pip").exists()  # through the link


def test_relative_path_in_a_removed_working_directory(project, system_python):
    gone = project / "gone"
    gone.mkdir()
    result = run_python([CHILDREN / "venv_in_removed_directory.py"], gone, system_python.env)
    assert result.returncode == 1
    assert result.stderr.endswith("FileNotFoundError: [Errno 2] No such file or directory: '.venv'\n")
    assert system_python() == []


def test_broken_python_link_counts_as_missing(project, system_python):
    make_venv(project, system_python)
    python = project / ".venv/bin/python"
    python.unlink()
    python.symlink_to(project / "nowhere")
    result = run_api("from kirto.venv import get_venv; get_venv()", project, system_python.env)
    assert result.stdout.splitlines()[0] == "Creating virtual environment..."


@pytest.mark.parametrize(
    "call, action, args",
    [
        ("ensure_build_tools()", "Installing build tools", ["install", "build", "wheel"]),
        ("ensure_test_tools()", "Installing test tools", ["install", "-e", ".[test]"]),
        ("ensure_lint_tools([])", "Installing lint tools",
         ["install", "ruff", "vulture", "basedpyright", "dodgy", "pyroma"]),
        ("ensure_lint_tools(['docs', 'test'])", "Installing lint tools",
         ["install", "ruff", "vulture", "basedpyright", "dodgy", "pyroma", "-e", ".[docs,test]"]),
        ("install()", "Installing requirements", ["install", "--quiet", "--editable", "."]),
        ("install('test', 'dev')", "Installing requirements", ["install", "--quiet", "--editable", ".[test,dev]"]),
    ],
)
def test_installation_steps(project, system_python, call, action, args):
    make_venv(project, system_python)
    result = run_api(f"from kirto.venv import get_venv; get_venv().{call}", project, system_python.env)
    assert result.stdout.splitlines() == [*PIP_STEPS, f"{action}..."]
    pip = str(project.resolve() / ".venv/bin/pip")
    assert system_python()[-1] == [pip, *args]


def test_failing_pip_step_replays_and_ends_with_status_1(project, system_python):
    make_venv(project, system_python)
    env = {**system_python.env, "STUB_FAIL": "pip", "STUB_ERR": "no index\n"}
    result = run_api("from kirto.venv import get_venv; get_venv()", project, env)
    assert result.returncode == 1
    assert result.stdout == "".join(f"{line}\n" for line in PIP_STEPS)
    assert result.stderr.startswith("no index\n\nTraceback")
    assert "CalledProcessError" in result.stderr


def test_missing_python_on_path_raises_file_not_found(project):
    result = run_api("from kirto.venv import get_venv; get_venv()", project, {"PATH": "/nonexistent"})
    assert result.returncode == 1
    assert result.stdout == "Creating virtual environment...\n"
    assert "FileNotFoundError: [Errno 2] No such file or directory: 'python'" in result.stderr


def test_run(project, system_python):
    make_venv(project, system_python)
    result = run_python([CHILDREN / "venv_run.py"], project, system_python.env)
    assert result.stdout.splitlines()[2:] == [
        "before",
        "yes None",
        "(['-c', \"import os, sys; print(os.environ.get('INHERITED'), os.environ.get('EXTRA')); sys.exit(3)\"], "
        "3, None, None)",
        "'yes x\\n'",
        "'yes None\\n'",
        "yes q",  # the quiet run's replay
        "",
        "CalledProcessError 3",
        "False",
    ]


def test_run_is_safe_from_several_threads(project, system_python):
    make_venv(project, system_python)
    result = run_python([CHILDREN / "venv_run_threads.py"], project, system_python.env)
    assert result.stdout.splitlines()[-1] == "True", result.stderr


# Real parts: one real .venv for the module, made by the machine's `python`.

@pytest.fixture(scope="module")
def real_project(tmp_path_factory):
    path = tmp_path_factory.mktemp("real") / "project"
    path.mkdir()
    result = run_api("from kirto.venv import get_venv; get_venv().ensure_build_tools()", path, None)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines() == ["Creating virtual environment...", *PIP_STEPS, "Installing build tools..."]
    return path


@pytest.mark.e2e
def test_real_environment_runs_its_tools(real_project):
    result = run_python([CHILDREN / "venv_build_version.py"], real_project, None)
    assert result.stdout.splitlines() == [*PIP_STEPS, "0 True"], result.stderr
    assert (real_project / ".venv/bin/python").exists()
