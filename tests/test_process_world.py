"""During a normal run kirto's children see the process world as they do without kirto: an
orphan gets the parent it gets without kirto and ends as it would, and a process group whose
outside parent ends is orphaned. The project's `.venv` is tests/fakes/venv/suite.py, whose test
run is a scenario of a test suite that starts processes; each is run under `kirto test` and,
where it compares, directly."""

import signal
import subprocess
import sys

import pytest

from conftest import FAKES, WITH_AND_WITHOUT_PIDFDS, child_env, install_fake_venv, refusing_pidfds


def suite_project(project, suite, **extra):
    """The project with the suite stand-in as `.venv`: the environment that runs SUITE."""
    (project / "pyproject.toml").write_text('[project]\nname = "demo"\nversion = "0.1.0"\n')
    install_fake_venv(project, "venv/suite.py")
    return child_env({"SUITE": suite, "REPORT": str(project.parent / "report"), **extra})


def run_in_session(argv, project, env, preexec_fn=None):
    """`argv` in a session of its own, so that what its processes leave is judged by their
    own process groups alone."""
    return subprocess.run(argv, cwd=project, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=60, start_new_session=True, preexec_fn=preexec_fn)


def report(project):
    return (project.parent / "report").read_text()


@WITH_AND_WITHOUT_PIDFDS
@pytest.mark.parametrize("suite", ["killed_daemon", "orphaned_group", "quick_orphans"])
def test_orphans_end_and_groups_orphan_as_without_kirto(project, suite, refusal):
    env = suite_project(project, suite)
    result = run_in_session(refusing_pidfds(refusal, ["kirto", "test"]), project, env)
    assert result.returncode == 0, result.stdout + result.stderr


@WITH_AND_WITHOUT_PIDFDS
def test_an_orphan_gets_the_parent_it_gets_without_kirto(project, refusal):
    env = suite_project(project, "orphan_parent")
    direct = run_in_session([sys.executable, FAKES / "venv" / "suite.py", "python", "-m", "pytest"], project, env)
    assert direct.returncode == 0, direct.stderr
    without_kirto = report(project)
    result = run_in_session(refusing_pidfds(refusal, ["kirto", "test"]), project, env)
    assert result.returncode == 0, result.stdout + result.stderr
    assert report(project) == without_kirto


@WITH_AND_WITHOUT_PIDFDS
def test_children_statuses_when_sigchld_is_ignored(project, refusal):
    """Started with SIGCHLD ignored (inherited from its parent), kirto still runs its children
    and reports their real statuses."""
    (project / "pyproject.toml").write_text('[project]\nname = "demo"\nversion = "0.1.0"\n')
    install_fake_venv(project)
    result = subprocess.run(refusing_pidfds(refusal, ["kirto", "test"]), cwd=project,
                            env=child_env({"FAKE_PYTEST_STATUS": "3"}), stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=60,
                            preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
    assert (result.returncode, result.stderr) == (3, "")
