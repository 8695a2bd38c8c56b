"""kirto against unusual consoles: output that cannot be written, a closed standard input,
locales that cannot encode everything, and command-line bytes that are not UTF-8."""

import os
import subprocess
import sys
import tomllib

import pytest

from conftest import child_env, run_kirto

# A locale whose encoding is ASCII, with the interpreter's UTF-8 mode kept off.
ASCII_LOCALE = {"LC_ALL": "C", "LANG": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0"}


def closed_pipe():
    """The write end of a pipe whose reader is gone."""
    read, write = os.pipe()
    os.close(read)
    return write


@pytest.mark.parametrize("buffering", [{}, {"PYTHONUNBUFFERED": "1"}], ids=["buffered", "unbuffered"])
@pytest.mark.parametrize("sink, status", [("closed pipe", 32), ("/dev/full", 28)])
@pytest.mark.parametrize("args", [["--version"], ["--help"], ["clean"], ["test", "-h"]], ids=" ".join)
def test_output_that_cannot_be_written(project, args, sink, status, buffering):
    """As the interpreter's own tools: no report, the error number as the status."""
    out = closed_pipe() if sink == "closed pipe" else os.open(sink, os.O_WRONLY)
    try:
        result = subprocess.run(["kirto", *args], cwd=project, env=child_env(buffering), stdout=out,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=60)
    finally:
        os.close(out)
    assert (result.returncode, result.stderr) == (status, b"")


def test_usage_error_on_an_unwritable_standard_error(project):
    """Still the usage error's status: the error is what the user needs to know about."""
    err = os.open("/dev/full", os.O_WRONLY)
    try:
        result = subprocess.run(["kirto", "no-such-command"], cwd=project, env=child_env({"PYTHONUNBUFFERED": "1"}),
                                stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL, timeout=60)
    finally:
        os.close(err)
    assert (result.returncode, result.stdout) == (2, b"")


def test_init_without_standard_input(project):
    result = subprocess.run(["sh", "-c", "exec kirto init <&-"], cwd=project, env=child_env(), capture_output=True,
                            text=True, timeout=60)
    assert (result.returncode, result.stderr) == (1, "")
    assert result.stdout.startswith("usage: kirto ")
    assert os.listdir(project) == []


def test_init_writes_utf8_whatever_the_locale(project):
    code = ("import kirto.cli; kirto.cli.main(['init', '--name', 'pkg', '--description', 'Caf\\u00e9 \\u2615', "
            "'--author-name', 'J\\u00fcrgen', '--author-email', 'j@example.com', '--license', 'MIT'])")
    result = subprocess.run([sys.executable, "-c", code], cwd=project, env=child_env(ASCII_LOCALE),
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    data = tomllib.loads((project / "pyproject.toml").read_bytes().decode("utf-8"))["project"]
    assert (data["description"], data["authors"][0]["name"]) == ("Caf\u00e9 \u2615", "J\u00fcrgen")


def test_setup_bytes_reach_the_script_as_given(docker, project):
    (project / "dist").mkdir()
    (project / "dist" / "demo-1.0-py3-none-any.whl").write_text("")
    setup = b"echo caf\xe9 \xff\xfe"
    result = subprocess.run([b"kirto", b"test", b"--wheel", b"--arch", os.uname().machine.encode(), b"--setup", setup],
                            cwd=project, env=child_env(), capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    assert result.returncode == 0, result.stderr
    script = os.fsencode(docker.calls()[-1]["script"])
    assert b"\n" + setup + b"\n" in script


@pytest.mark.parametrize("command", [["test", "--wheel"], ["build", "--wheel"]], ids=lambda c: c[0])
@pytest.mark.parametrize("option", ["--arch", "--python"])
def test_undecodable_arch_or_python_is_a_usage_error(project, command, option):
    argv = [b"kirto", *(c.encode() for c in command), option.encode(), b"x\xff"]
    result = subprocess.run(argv, cwd=project, env=child_env(), capture_output=True, timeout=60,
                            stdin=subprocess.DEVNULL)
    assert result.returncode == 2
    assert result.stderr.startswith(f"usage: kirto {command[0]} ".encode())
    assert result.stderr.endswith(f"kirto {command[0]}: error: argument {option}: invalid UTF-8 value: "
                                  f"'x\\udcff'\n".encode())
    assert os.listdir(project) == []
