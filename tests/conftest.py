"""Shared fixtures: kirto run as a child process, as a user runs it."""

import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pexpect
import pytest

KIRTO_BIN = Path(sys.executable).parent
FAKES = Path(__file__).parent / "fakes"
CHILDREN = Path(__file__).parent / "children"
# Each container run is named afresh; DockerDouble.calls() shows the name as NAME.
NAME = "<container>"
CONTAINER = f"--name={NAME}"
CONTAINER_NAME = re.compile(r"(--name=)?(kirto-[0-9a-f]{16})")
# The lines with which the build scripts give what they leave in /src to the project's owner.
RESTORE_OWNER = ("owner=$(stat -c '%u:%g' .)",
                 """trap 'find /src -user 0 ! -user "${owner%:*}" -exec chown -h "$owner" {} +' EXIT""")


def pytest_configure(config):
    # Started with SIGINT ignored (a script's background job), the children would inherit it:
    # the interpreter's own handler gives them the default disposition, as at a terminal.
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    # The tests drive the kirto installed beside this interpreter.
    os.environ["PATH"] = f"{KIRTO_BIN}{os.pathsep}{os.environ.get('PATH', '')}"
    # Output-order tests must see a missing flush.
    os.environ.pop("PYTHONUNBUFFERED", None)


def _unused(ids, start=4242):
    while start in ids:
        start += 1
    return start


def other_owner():
    """(uid, gid) that no user or group on the machine has: the owner of a project that is not
    the test's user's, as a user's project is not root's."""
    import grp
    import pwd
    return _unused({u.pw_uid for u in pwd.getpwall()}), _unused({g.gr_gid for g in grp.getgrall()})


def give_to(path, owner):
    """`path` and everything below it, to `owner` (uid, gid)."""
    for root, dirs, files in os.walk(path):
        for name in [root, *(os.path.join(root, entry) for entry in dirs + files)]:
            os.chown(name, *owner, follow_symlinks=False)


def strangers(path, owner, skip=()):
    """What below `path` (apart from the top-level entries in `skip`) belongs to another user or
    group than `owner`."""
    found = []
    for root, dirs, files in os.walk(path):
        if root == str(path):
            dirs[:] = [d for d in dirs if d not in skip]
        for name in dirs + files:
            status = os.lstat(os.path.join(root, name))
            if (status.st_uid, status.st_gid) != owner:
                found.append(os.path.relpath(os.path.join(root, name), path))
    return sorted(found)


@dataclass
class Result:
    status: int
    stdout: str
    stderr: str


def child_env(extra=None):
    env = dict(os.environ)
    env.pop("PYTHONUNBUFFERED", None)
    # Interpreters from 3.13 on colour their error reports on a terminal; the tests read them plain.
    env["PYTHON_COLORS"] = "0"
    env.update(extra or {})
    return env


# How a kernel or a seccomp profile refuses pidfds: kirto's children then run without them.
PIDFD_REFUSALS = ["ENOSYS", "EPERM"]
# A test's `refusal` parameter: with pidfds, then with each refusal.
WITH_AND_WITHOUT_PIDFDS = pytest.mark.parametrize("refusal", [None, *PIDFD_REFUSALS], ids=lambda r: r or "pidfd")


def refusing_pidfds(refusal, argv):
    """`argv` as run where pidfd_open and pidfd_send_signal fail with the errno named `refusal`
    (none: as it is)."""
    return [sys.executable, str(CHILDREN / "without_pidfd.py"), refusal, *argv] if refusal else list(argv)


def run_kirto(*args, cwd, env=None, input=None, module=False, timeout=120, refusal=None):
    """Runs `kirto ARGS` (or `python -m kirto ARGS`) with pipes for all streams; with `refusal`,
    where the kernel refuses pidfds so."""
    argv = [sys.executable, "-m", "kirto", *args] if module else ["kirto", *args]
    proc = subprocess.run(
        refusing_pidfds(refusal, argv),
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


def install_standin(fake, path, *lead):
    """Installs the stand-in tests/fakes/FAKE as the program PATH: a shell stand-in is copied, a
    Python one gets a wrapper that runs it as `FAKE LEAD... PATH ARGS...`. Every stand-in of the
    tests is installed through here."""
    path.parent.mkdir(parents=True, exist_ok=True)
    source = FAKES / fake
    if source.suffix != ".py":
        shutil.copy(source, path)
        return
    words = " ".join(shlex.quote(str(word)) for word in (sys.executable, source, *lead))
    path.write_text(f'#!/bin/sh\nexec {words} "$0" "$@"\n')
    path.chmod(0o755)


def install_fake_venv(directory, standin="venv/python"):
    """Puts the stand-in tests/fakes/STANDIN (`venv/python` unless named) into DIRECTORY/.venv/bin
    as both python and pip."""
    for role in ("python", "pip"):
        install_standin(standin, directory / ".venv" / "bin" / role)


@pytest.fixture
def fake_venv(project, tmp_path, monkeypatch):
    """The project with a stand-in `.venv` whose python and pip log their arguments and succeed
    (see tests/fakes/venv/python); `fake_venv()` returns the logged lines, "ROLE ARGS..."."""
    install_fake_venv(project)
    log = tmp_path / "venv.log"
    monkeypatch.setenv("FAKE_VENV_LOG", str(log))

    def calls():
        return log.read_text().splitlines() if log.exists() else []

    return calls


@pytest.fixture
def system_python(tmp_path):
    """PATH starting with a stand-in `python` (tests/fakes/venv/system_python.py) whose
    environments hold stand-ins too; `system_python()` returns the logged argument lists,
    `.env` is the environment that puts it first, `.log` the log file."""
    bin_dir = tmp_path / "stub-bin"
    install_standin("venv/system_python.py", bin_dir / "python")
    log = tmp_path / "calls.log"
    env = {"PATH": f"{bin_dir}{os.pathsep}{os.environ['PATH']}", "STUB_LOG": str(log)}

    def calls():
        return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []

    calls.env = env
    calls.log = log
    return calls


@pytest.fixture
def kirto():
    """`kirto(*args, cwd=...)`: runs kirto as a child process and returns a Result."""
    return run_kirto


class DockerDouble:
    """tests/fakes/docker first on PATH: `answer` chooses its statuses, `calls` and
    `tool_calls` read what it and the container stubs logged."""

    def __init__(self, tmp_path, monkeypatch):
        self.log = tmp_path / "docker.log"
        self._monkeypatch = monkeypatch
        monkeypatch.setenv("PATH", f"{FAKES}{os.pathsep}{os.environ['PATH']}")
        monkeypatch.setenv("KIRTO_FAKE_DOCKER_LOG", str(self.log))
        monkeypatch.setenv("KIRTO_FAKE_DOCKER_ROOT", str(tmp_path / "container-tmp"))

    def answer(self, version=0, status=0, execute=False, fail=None):
        """`version`: status of `docker --version`; `status`: of every other call;
        `execute`: run the scripts with the stubs; `fail`: a stub that fails."""
        env = {"KIRTO_FAKE_DOCKER_VERSION_STATUS": version, "KIRTO_FAKE_DOCKER_STATUS": status,
               "KIRTO_FAKE_DOCKER_EXECUTE": int(execute), "KIRTO_FAKE_FAIL": fail or ""}
        for name, value in env.items():
            self._monkeypatch.setenv(name, str(value))

    def remove(self):
        """No docker anywhere on PATH."""
        dirs = os.environ["PATH"].split(os.pathsep)
        self._monkeypatch.setenv("PATH", os.pathsep.join(d for d in dirs if not os.path.exists(f"{d}/docker")))

    def _entries(self):
        return [json.loads(line) for line in self.log.read_text().splitlines()] if self.log.exists() else []

    def calls(self):
        """Each docker invocation: its `argv`, and the `script` it was given (or None). A container
        name of the form kirto-<16 hex digits> is shown in `argv` as NAME, and given as `name`;
        `sent` is the argument list as docker got it."""
        calls = [e for e in self._entries() if "tool" not in e]
        for call in calls:
            call["sent"] = list(call["argv"])
            for i, arg in enumerate(call["argv"]):
                if match := CONTAINER_NAME.fullmatch(arg):
                    call["argv"][i], call["name"] = (match.group(1) or "") + NAME, match.group(2)
        return calls

    def check_scripts(self):
        """Every script given to docker passed its shell's -n check."""
        for call in self.calls():
            if call["script"] is not None:
                assert call["syntax"]["status"] == 0, call

    def tool_calls(self):
        """(program, argv) of each stub run inside a container script."""
        return [(e["tool"], e["argv"]) for e in self._entries() if "tool" in e]


@pytest.fixture
def docker(tmp_path, monkeypatch):
    """The Docker double (see DockerDouble); the scripts it got are syntax-checked."""
    double = DockerDouble(tmp_path, monkeypatch)
    yield double
    double.check_scripts()
