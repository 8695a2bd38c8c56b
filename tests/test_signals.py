"""Signals to kirto while a command runs its children: SIGTERM and SIGHUP take the path of
Ctrl-C (every child ended, then kirto ends by the signal), and after SIGKILL the children
die with it. The project's `.venv` is a stand-in whose steps record their pid and wait."""

import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import CHILDREN, child_env, install_fake_venv

# The command, how many stand-ins it leaves waiting, and whether pip is one of them.
COMMANDS = [
    (["requirements"], 1, True),
    (["test"], 1, False),
    (["build", "--sdist"], 1, False),
    (["lint"], 4, False),
]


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


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGHUP, signal.SIGKILL], ids=lambda n: n.name)
@pytest.mark.parametrize("argv, count, block_pip", COMMANDS, ids=lambda v: v[0] if isinstance(v, list) else "")
def test_signal_leaves_no_child(project, argv, count, block_pip, number):
    (project / "pyproject.toml").write_text('[project]\nname = "demo"\nversion = "0.1.0"\n')
    install_fake_venv(project)  # with PIDS set, its python and pip wait to be ended
    pids_file = project.parent / "pids"
    env = child_env({"PIDS": str(pids_file), "BLOCK_PIP": "1" if block_pip else ""})
    kirto = subprocess.Popen(["kirto", *argv], cwd=project, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=default_signals)
    pids = waiting_pids(pids_file, count)
    started = time.monotonic()
    kirto.send_signal(number)  # to kirto alone: its children must be ended by kirto or the kernel
    _, err = kirto.communicate(timeout=10)
    assert kirto.returncode == -number, err
    assert b"Traceback" not in err
    while any(alive(pid) for pid in pids):
        assert time.monotonic() - started < 5, "a child outlived kirto"
        time.sleep(0.05)


def test_signal_that_kirto_ignores_stays_ignored(project):
    """Under nohup SIGHUP is ignored: kirto leaves it so and runs on; the handlers it sets are
    taken down when the command returns."""
    (project / "pyproject.toml").write_text('[project]\nname = "demo"\nversion = "0.1.0"\n')
    result = subprocess.run([sys.executable, CHILDREN / "config_diff_under_nohup.py"], cwd=project, env=child_env(), capture_output=True, text=True,
                            timeout=60, stdin=subprocess.DEVNULL)
    assert result.stdout == "7 True True\n", result.stderr
