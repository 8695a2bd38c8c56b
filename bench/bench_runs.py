"""Quiet and spinner runs of a short child against the same child started directly.

Both sides run in this interpreter: kirto's side through kirto.venv, the
baseline with os.posix_spawnp and os.waitpid. The spinner run draws on a
pseudo-terminal, as on a user's console. Goal: the child's own time plus 2 ms.

Where the kernel refuses pidfds, the runner waits for the child another way: a
quiet run of `true` in a process whose pidfd calls fail, against the same run in
one where they work; each process serves runs on request (this file run with
--serve), so both sides pay the same round trip.
"""

import atexit
import contextlib
import os
import pty
import subprocess
import sys
import threading
from pathlib import Path

from run import Case

from kirto.venv import VirtualEnvironment

# The two runs use no state of the environment, so none is made here.
VENV = VirtualEnvironment.__new__(VirtualEnvironment)
# Dropped before the interpreter's shutdown, which reports native objects still alive.
atexit.register(globals().pop, "VENV")
CHILDREN = {"true": ["true"], "sleep 0.05": ["sleep", "0.05"]}
WITHOUT_PIDFD = Path(__file__).resolve().parent.parent / "tests" / "children" / "without_pidfd.py"


def direct(argv):
    def run():
        pid = os.posix_spawnp(argv[0], argv, os.environ)
        os.waitpid(pid, 0)

    return run


def quiet(argv):
    return lambda: VENV._chronic(argv)


def on_terminal():
    """A stream on a pseudo-terminal whose other side is read and discarded."""
    master, slave = pty.openpty()

    def drain():
        with contextlib.suppress(OSError):
            while os.read(master, 65536):
                pass

    threading.Thread(target=drain, daemon=True).start()
    return open(slave, "w", encoding="utf-8")


def spinner(argv, terminal):
    def run():
        with contextlib.redirect_stdout(terminal):
            VENV._spinner("Running", argv)

    return run


def serve():
    """Runs `true` quietly for each line read, answering each with a line."""
    for _ in sys.stdin:
        VENV._chronic(["true"])
        sys.stdout.write("\n")
        sys.stdout.flush()


def server(*lead):
    """A quiet run of `true` in a serving process started as LEAD... python THIS --serve."""
    proc = subprocess.Popen([*lead, sys.executable, __file__, "--serve"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, bufsize=1)
    atexit.register(proc.kill)

    def run():
        proc.stdin.write("\n")
        if proc.stdout.readline() != "\n":
            raise RuntimeError("the serving process ended")

    return run


def cases():
    terminal = on_terminal()
    assert terminal.isatty()
    result = []
    for name, argv in CHILDREN.items():
        result.append(Case(f"quiet run of {name} vs {name} alone", quiet(argv), direct(argv),
                           goal=1.0, allowance=0.002, runs=30))
        result.append(Case(f"spinner run of {name} vs {name} alone", spinner(argv, terminal), direct(argv),
                           goal=1.0, allowance=0.002, runs=30))
    result.append(Case("quiet run of true without pidfds vs with them", server(sys.executable, WITHOUT_PIDFD, "ENOSYS"),
                       server(), goal=1.0, allowance=0.002, runs=30))
    return result


if __name__ == "__main__" and sys.argv[1:] == ["--serve"]:
    serve()
