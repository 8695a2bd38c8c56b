"""Signals to kirto while a command runs its children: SIGTERM and SIGHUP take the path of
Ctrl-C (every child ended, and every process those children started, then kirto ends by the
signal), and after SIGKILL the children die with it; the same where the kernel refuses
pidfds. The project's `.venv` is a stand-in whose steps record their pid and wait."""

import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import CHILDREN, PIDFD_REFUSALS, WITH_AND_WITHOUT_PIDFDS, child_env, install_fake_venv, refusing_pidfds

# The command, how many stand-ins it leaves waiting, and whether pip is one of them.
COMMANDS = [
    (["requirements"], 1, True),
    (["test"], 1, False),
    (["build", "--sdist"], 1, False),
    (["lint"], 4, False),
]
SIGNALS = [signal.SIGTERM, signal.SIGHUP, signal.SIGKILL]
# Every command and signal with pidfds, the quickest two commands without them.
CASES = [pytest.param(refusal, argv, count, block_pip, number,
                      id=f"{refusal or 'pidfd'}-{argv[0]}-{number.name}")
         for refusal in [None, *PIDFD_REFUSALS]
         for argv, count, block_pip in (COMMANDS if refusal is None else COMMANDS[1:4:2])
         for number in SIGNALS]


def default_signals():
    for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(number, signal.SIG_DFL)


def waiting_pids(path, count):
    deadline = time.monotonic() + 20
    while True:
        pids = path.read_text().split() if path.exists() else []
        if len(pids) >= count:
            return [int(pid) for pid in pids]
        assert time.monotonic() < deadline, "the stand-ins never started"
        time.sleep(0.05)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def stand_in_project(project, **extra):
    """The project with a stand-in `.venv` whose steps record their pids in a file and wait: that
    file, and the environment that has them do so."""
    (project / "pyproject.toml").write_text('[project]\nname = "demo"\nversion = "0.1.0"\n')
    install_fake_venv(project)  # with PIDS set, its python and pip wait to be ended
    pids_file = project.parent / "pids"
    return pids_file, child_env({"PIDS": str(pids_file), **extra})


def start_kirto(project, argv, refusal=None, **extra):
    """kirto ARGV in a project whose stand-in steps record their pids in a file; the file too."""
    pids_file, env = stand_in_project(project, **extra)
    kirto = subprocess.Popen(refusing_pidfds(refusal, ["kirto", *argv]), cwd=project, env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             preexec_fn=default_signals)
    return kirto, pids_file


def assert_ended_by(kirto, number):
    _, err = kirto.communicate(timeout=10)
    assert kirto.returncode == -number, err
    assert b"Traceback" not in err


def assert_all_gone(pids, since, within=5):
    while any(alive(pid) for pid in pids):
        assert time.monotonic() - since < within, "a process of kirto's outlived it"
        time.sleep(0.05)


@pytest.mark.parametrize("refusal, argv, count, block_pip, number", CASES)
def test_signal_leaves_no_child(project, refusal, argv, count, block_pip, number):
    kirto, pids_file = start_kirto(project, argv, refusal, BLOCK_PIP="1" if block_pip else "")
    pids = waiting_pids(pids_file, count)
    started = time.monotonic()
    kirto.send_signal(number)  # to kirto alone: its children must be ended by kirto or the kernel
    assert_ended_by(kirto, number)
    assert_all_gone(pids, started)


@WITH_AND_WITHOUT_PIDFDS
@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGHUP], ids=lambda n: n.name)
@pytest.mark.parametrize("argv, count", [(["test"], 1), (["lint"], 4)], ids=["test", "lint"])
def test_signal_leaves_no_grandchild(project, argv, count, number, refusal):
    """Each stand-in waits for a child of its own, which outlives it when it is ended: kirto
    ends that one too before it ends."""
    kirto, pids_file = start_kirto(project, argv, refusal, GRANDCHILD="1")
    pids = waiting_pids(pids_file, 2 * count)
    kirto.send_signal(number)
    assert_ended_by(kirto, number)
    assert [pid for pid in pids if alive(pid)] == []


@pytest.mark.parametrize("shape", [
    # Beside kirto in its process group, as a `tee` it writes to.
    'sleep 30 & echo $! > ../other; kirto test & echo $! > ../kirto; wait $!',
    # A child that the shell had before it became kirto.
    'sleep 30 & echo $! > ../other; echo $$ > ../kirto; exec kirto test',
], ids=["same-group", "child-from-before"])
def test_signal_spares_processes_that_kirto_did_not_start(project, shape):
    pids_file, env = stand_in_project(project, GRANDCHILD="1")
    shell = subprocess.Popen(["sh", "-c", shape], cwd=project, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=default_signals,
                             start_new_session=True)
    try:
        pids = waiting_pids(pids_file, 2)
        os.kill(waiting_pids(project.parent / "kirto", 1)[0], signal.SIGTERM)
        shell.wait(timeout=10)
        other = waiting_pids(project.parent / "other", 1)[0]
        assert alive(other)
        assert [pid for pid in pids if alive(pid)] == []
    finally:
        os.killpg(shell.pid, signal.SIGKILL)


def test_signal_that_kirto_ignores_stays_ignored(project):
    """Under nohup SIGHUP is ignored: kirto leaves it so and runs on; the handlers it sets are
    taken down when the command returns."""
    (project / "pyproject.toml").write_text('[project]\nname = "demo"\nversion = "0.1.0"\n')
    result = subprocess.run([sys.executable, CHILDREN / "config_diff_under_nohup.py"], cwd=project, env=child_env(), capture_output=True, text=True,
                            timeout=60, stdin=subprocess.DEVNULL)
    assert result.stdout == "7 True True\n", result.stderr
