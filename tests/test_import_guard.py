"""Start-up imports nothing a command does not use: the everyday commands run (up
to their first child process) without the argument parser, tomllib, difflib,
packaging or the modules they pull in."""

import shutil
import subprocess
import sys

import pytest

from conftest import KIRTO_BIN, child_env, run_kirto

HEAVY = {"argparse", "re", "tomllib", "typing", "datetime", "difflib", "packaging", "locale", "shutil"}

# The first child of the commands that prepare .venv is `python -m venv`: this
# stand-in ends kirto right there, so that what it imported up to then is shown.
END_AT_FIRST_CHILD = "#!/bin/sh\nkill -KILL $PPID\n"


@pytest.fixture(scope="module")
def projects(tmp_path_factory):
    """A project made by `kirto init`, and one whose requirements are not written plainly."""
    made = {}
    for kind in ("fresh", "spelled-out"):
        project = tmp_path_factory.mktemp(kind)
        result = run_kirto("init", "--name", "demo", "--description", "A demo", "--author-name", "Ann",
                           "--author-email", "ann@example.org", "--license", "MIT", cwd=project)
        assert result.status == 0, result.stderr
        made[kind] = project
    pyproject = made["spelled-out"] / "pyproject.toml"
    text = pyproject.read_text()
    assert '"pytest"' in text
    pyproject.write_text(text.replace('"pytest"', '"pytest >= 7", "coverage[toml] >=7.2, <8"'))
    tools = tmp_path_factory.mktemp("tools")
    (tools / "python").write_text(END_AT_FIRST_CHILD)
    (tools / "python").chmod(0o755)
    made["tools"] = tools
    return made


def imported_modules(stderr):
    """The top-level names of the modules that -X importtime reported."""
    names = set()
    for line in stderr.splitlines():
        if line.startswith("import time:") and "|" in line:
            names.add(line.rsplit("|", 1)[1].strip().split(".")[0])
    return names


@pytest.mark.parametrize("project_kind, argv, status", [
    ("fresh", ["config-diff"], 0),
    ("fresh", ["config-diff", "--workflow"], 0),
    ("spelled-out", ["config-diff", "--workflow"], 0),
    ("fresh", ["clean"], 0),
    ("fresh", ["status"], -9),
    ("fresh", ["lint", "--workflow"], -9),
    ("fresh", ["test"], -9),
    ("fresh", ["requirements", "test"], -9),
])
def test_everyday_commands_import_nothing_heavy(projects, project_kind, argv, status):
    project = projects[project_kind]
    env = child_env({"PATH": f"{projects['tools']}:/usr/bin:/bin"})
    proc = subprocess.run([sys.executable, "-X", "importtime", str(KIRTO_BIN / "kirto"), *argv], cwd=project, env=env,
                          capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert proc.returncode == status, proc.stderr[-2000:]
    modules = imported_modules(proc.stderr)
    assert "kirto" in modules
    assert modules & HEAVY == set()
    shutil.rmtree(project / ".venv", ignore_errors=True)
