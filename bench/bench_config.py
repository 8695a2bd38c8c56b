"""Start-up of a real command: `kirto config-diff` on a project just made by
`kirto init` (no problems found) against a bare interpreter start."""

import atexit
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from run import Case, command


def make_project():
    root = Path(tempfile.mkdtemp(prefix="kirto-bench-config-"))
    atexit.register(shutil.rmtree, root, ignore_errors=True)
    subprocess.run(["kirto", "init", "--name", "demo", "--description", "A demo", "--author-name", "Ann",
                    "--author-email", "ann@example.org", "--license", "MIT"], cwd=root, check=True)
    return root


def cases():
    project = make_project()
    return [
        Case("startup: kirto config-diff on a valid project vs python -c pass", command("kirto", "config-diff",
             cwd=project), command(sys.executable, "-c", "pass"), goal=2.0, runs=30),
    ]
