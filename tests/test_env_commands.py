"""The environment command handlers call the other modules through their Python
interfaces: each call, in order and with its arguments, as a recording double sees it."""

import subprocess
import sys
import textwrap

import pytest

from conftest import child_env

DOUBLES = """\
import kirto.build, kirto.cli, kirto.config, kirto.lint, kirto.venv

def record(*call):
    print(*call)

class Environment:
    def install(self, *extras):
        record("install", extras)

class Config:
    extras = {"test": [], "web": []}

def get_venv():
    record("get_venv")
    return Environment()

def project_config():
    record("ProjectConfig")
    return Config()

real_validate = kirto.cli.validate_extras

def validate_extras(config, extras):
    record("validate_extras", type(config).__name__, extras)
    return real_validate(config, extras)

kirto.venv.get_venv = get_venv
kirto.config.ProjectConfig = project_config
kirto.cli.validate_extras = validate_extras
kirto.lint.run_lint = lambda *args: record("run_lint", *(type(a).__name__ if i < 2 else a for i, a in enumerate(args))) or 4
kirto.build.clean = lambda: record("clean")
kirto.config.diff = lambda *args: record("diff", *args) or 3
record("status", kirto.cli.main(ARGV))
"""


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
    code = DOUBLES.replace("ARGV", repr(argv))
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=tmp_path, env=child_env(),
                            capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == calls
