"""Quiet and spinner runs of a short child against the same child started directly.

Both sides run in this interpreter: kirto's side through kirto.venv, the
baseline with os.posix_spawnp and os.waitpid. The spinner run draws on a
pseudo-terminal, as on a user's console. Goal: the child's own time plus 2 ms.
"""

import atexit
import contextlib
import os
import pty
import sys
import threading

from run import Case

from kirto.venv import VirtualEnvironment

# The two runs use no state of the environment, so none is made here.
VENV = VirtualEnvironment.__new__(VirtualEnvironment)
# Dropped before the interpreter's shutdown, which reports native objects still alive.
atexit.register(globals().pop, "VENV")
CHILDREN = {"true": ["true"], "sleep 0.05": ["sleep", "0.05"]}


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


def cases():
    terminal = on_terminal()
    assert terminal.isatty()
    result = []
    for name, argv in CHILDREN.items():
        result.append(Case(f"quiet run of {name} vs {name} alone", quiet(argv), direct(argv),
                           goal=1.0, allowance=0.002, runs=30))
        result.append(Case(f"spinner run of {name} vs {name} alone", spinner(argv, terminal), direct(argv),
                           goal=1.0, allowance=0.002, runs=30))
    return result
