"""Start-up, side by side with a bare interpreter start: `kirto --version`, and
`kirto config-diff --workflow` on a project just made by `kirto init` and on one
whose requirements are written with blanks, extras and bounds; and each command
up to its first child process (`clean`: all of it) against `kirto --version`.

The first child of the commands that prepare `.venv` is `python -m venv`: a
stand-in `python` first on PATH kills kirto as soon as it starts, so that those
runs end where the command's own start-up ends.
"""

import atexit
import os
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

from run import Case, command

KILL_PARENT_C = "#include <signal.h>\n#include <unistd.h>\nint main(void) { return kill(getppid(), SIGKILL); }\n"
KILL_PARENT_SH = "#!/bin/sh\nkill -KILL $PPID\n"


def make_project(root, requirements=None):
    root.mkdir()
    subprocess.run(["kirto", "init", "--name", "demo", "--description", "A demo", "--author-name", "Ann",
                    "--author-email", "ann@example.org", "--license", "MIT"], cwd=root, check=True,
                   stdout=subprocess.DEVNULL)
    if requirements:
        pyproject = root / "pyproject.toml"
        pyproject.write_text(pyproject.read_text().replace('test = ["pytest"]', f"test = {requirements}"))
    subprocess.run(["kirto", "config-diff", "--workflow"], cwd=root, check=True)  # both are problem-free
    return root


def first_child_stand_in(tools):
    """`python` that kills its parent: a small compiled program where a C compiler
    is at hand (it starts faster than a shell), a shell script elsewhere."""
    tools.mkdir()
    python = tools / "python"
    source = tools / "kill_parent.c"
    source.write_text(KILL_PARENT_C)
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None or subprocess.run([compiler, "-O2", "-static", "-o", str(python), str(source)],
                                          capture_output=True).returncode != 0:
        python.write_text(KILL_PARENT_SH)
    python.chmod(0o755)


def cases():
    root = Path(tempfile.mkdtemp(prefix="kirto-bench-startup-"))
    atexit.register(shutil.rmtree, root, ignore_errors=True)
    fresh = make_project(root / "fresh")
    spelled_out = make_project(root / "spelled-out", '["pytest >= 7", "coverage[toml] >= 7.2, < 8"]')
    first_child_stand_in(root / "tools")
    env = dict(os.environ, PATH=f"{root / 'tools'}{os.pathsep}{os.environ['PATH']}")
    bare = command(sys.executable, "-c", "pass")
    version = command("kirto", "--version")
    result = [
        Case("startup: kirto --version vs python -c pass", version, bare, goal=1.3, runs=100),
        Case("startup: kirto config-diff --workflow (fresh project) vs python -c pass",
             command("kirto", "config-diff", "--workflow", cwd=fresh), bare, goal=1.3, runs=100),
        Case("startup: kirto config-diff --workflow (\"pytest >= 7\", extras) vs python -c pass",
             command("kirto", "config-diff", "--workflow", cwd=spelled_out), bare, goal=1.3, runs=100),
        Case("startup: kirto clean (fresh project) vs kirto --version", command("kirto", "clean", cwd=fresh), version,
             goal=1.1, runs=100),
    ]
    for argv in (["status"], ["lint", "--workflow"], ["test"], ["requirements", "test"]):
        result.append(Case(f"startup: kirto {' '.join(argv)} up to its first child vs kirto --version",
                           command("kirto", *argv, cwd=fresh, env=env, status=-signal.SIGKILL), version, goal=1.1,
                           runs=100))
    return result
