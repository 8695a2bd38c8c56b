"""The environment command handlers call the other modules through their Python
interfaces: each call, in order and with its arguments, as a recording double sees it."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import child_env

DOUBLES = Path(__file__).parent / "children" / "handler_doubles.py"


@pytest.mark.parametrize("argv, calls", [
    (["requirements"], ["ProjectConfig", "get_venv", "install ()", "status 0"]),
    (["requirements", "web", "test", "web"],
     ["ProjectConfig", "validate_extras Config ['web', 'test', 'web']", "get_venv", "install ('web', 'test', 'web')",
      "status 0"]),
    (["clean"], ["clean", "status 0"]),
    (["lint"], ["get_venv", "ProjectConfig", "run_lint Environment Config False False False", "status 4"]),
    (["lint", "--colour", "--fix"],
     ["get_venv", "ProjectConfig", "run_lint Environment Config True False True", "status 4"]),
    (["config-diff", "--workflow"], ["diff True False", "status 3"]),
    (["config-diff", "--color"], ["diff False True", "status 3"]),
])
def test_handler_calls(tmp_path, argv, calls):
    result = subprocess.run([sys.executable, str(DOUBLES), json.dumps(argv)], cwd=tmp_path, env=child_env(),
                            capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == calls
