"""Shared fixtures: kirto run as a child process, as a user runs it."""

import os
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pexpect
import pytest

KIRTO_BIN = Path(sys.executable).parent
FAKES = Path(__file__).parent / "fakes"


def pytest_configure(config):
    # The tests drive the kirto installed beside this interpreter.
    os.environ["PATH"] = f"{KIRTO_BIN}{os.pathsep}{os.environ.get('PATH', '')}"
    # Output-order tests must see a missing flush.
    os.environ.pop("PYTHONUNBUFFERED", None)


@dataclass
class Result:
    status: int
    stdout: str
    stderr: str


def child_env(extra=None):
    env = dict(os.environ)
    env.pop("PYTHONUNBUFFERED", None)
    env.update(extra or {})
    return env


def run_kirto(*args, cwd, env=None, input=None, module=False, timeout=120):
    """Runs `kirto ARGS` (or `python -m kirto ARGS`) with pipes for all streams."""
    argv = [sys.executable, "-m", "kirto", *args] if module else ["kirto", *args]
    proc = subprocess.run(
        argv,
        cwd=cwd,
        env=child_env(env),
        input=input,
        capture_output=True,
        text=True,
        timeout=timeout,
        stdin=None if input is not None else subprocess.DEVNULL,
    )
    return Result(proc.returncode, proc.stdout, proc.stderr)


def spawn_kirto(*args, cwd, env=None, timeout=30):
    """Starts `kirto ARGS` on a pseudo-terminal (all three streams on it)."""
    return pexpect.spawn(
        "kirto", list(args), cwd=str(cwd), env=child_env(env), timeout=timeout, encoding="utf-8",
        dimensions=(24, 200),
    )


def pty_output(child):
    """Everything the child wrote to its terminal until it ended, and its status."""
    child.expect(pexpect.EOF)
    child.close()
    return child.before, child.exitstatus


@pytest.fixture
def project(tmp_path):
    """An empty project directory."""
    path = tmp_path / "project"
    path.mkdir()
    return path


@pytest.fixture
def kirto():
    """`kirto(*args, cwd=...)`: runs kirto as a child process and returns a Result."""
    return run_kirto
