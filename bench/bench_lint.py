"""The linter phase: five stand-in tools of known durations at once, against the slowest alone.

The project's `.venv` holds shell stand-ins: `python -um TOOL` sleeps the tool's duration and
`pip` ends at once; a stand-in `kirto` on PATH sleeps for the config-diff check. kirto's side is
one call of `kirto.lint.run_lint` (installation steps, the five checks, the report) in this
process; the baseline runs the slowest stand-in alone.
"""

import atexit
import contextlib
import io
import os
import shutil
import tempfile
from pathlib import Path

from run import Case, command

DURATIONS = {"ruff": 0.1, "basedpyright": 1.0, "dodgy": 0.4, "pyroma": 0.7, "kirto": 0.25}


def write_script(path, text):
    path.write_text("#!/bin/sh\n" + text)
    path.chmod(0o755)


def make_project(root):
    project = root / "project"
    venv_bin = project / ".venv" / "bin"
    venv_bin.mkdir(parents=True)
    (project / "pyproject.toml").write_text('[project]\nname = "demo"\nversion = "0.1.0"\n')
    cases = "".join(f"  {tool}) exec sleep {seconds} ;;\n" for tool, seconds in DURATIONS.items() if tool != "kirto")
    write_script(venv_bin / "python", f'case "$2" in\n{cases}esac\nexit 0\n')
    write_script(venv_bin / "pip", "exit 0\n")
    fakebin = root / "bin"
    fakebin.mkdir()
    write_script(fakebin / "kirto", f"exec sleep {DURATIONS['kirto']}\n")
    return project, fakebin


@contextlib.contextmanager
def inside(project, fakebin):
    """The project as working directory, the stand-in `kirto` first on PATH, output kept."""
    cwd, path = os.getcwd(), os.environ["PATH"]
    os.chdir(project)
    os.environ["PATH"] = f"{fakebin}{os.pathsep}{path}"
    try:
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            yield
    finally:
        os.environ["PATH"] = path
        os.chdir(cwd)


def cases():
    import kirto.config
    import kirto.lint
    import kirto.venv

    root = Path(tempfile.mkdtemp(prefix="kirto-bench-lint-"))
    atexit.register(shutil.rmtree, root, ignore_errors=True)
    project, fakebin = make_project(root)
    with inside(project, fakebin):
        venv = kirto.venv.get_venv()
        config = kirto.config.ProjectConfig()

    def lint_phase():
        with inside(project, fakebin):
            failed = kirto.lint.run_lint(venv, config, False, False, False)
        assert failed == 0, failed

    slowest = max(DURATIONS, key=DURATIONS.get)
    return [
        Case(f"lint: five stand-ins of 0.1 to 1.0 s at once vs the slowest ({slowest}) alone", lint_phase,
             command(venv.python, "-um", slowest, cwd=project), goal=1.05, runs=7),
    ]
