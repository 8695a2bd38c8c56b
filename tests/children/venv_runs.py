"""The quiet and spinner runs of kirto.venv, one scenario per run:

    venv_runs.py SCENARIO ARG...

each ARG a JSON value. The environment is made without running its steps: the two runs use no
state of it. What a scenario prints after "|" is what the tests compare."""

import json
import subprocess
import sys

from kirto.venv import VirtualEnvironment

venv = VirtualEnvironment.__new__(VirtualEnvironment)


def spinner(action, argv):
    result = venv._spinner(action, argv)
    sys.stdout.write("|" + repr((result.args, result.returncode)) + "\n")


def spinner_failure(argv, chronic):
    try:
        result = venv._spinner("Step", argv, chronic=chronic)
        print("|", repr((result.returncode, result.stdout, result.stderr)))
    except subprocess.CalledProcessError as error:
        print("|", type(error).__name__, error.returncode, repr(error.output), repr(error.stderr))
    except OSError as error:
        print("|", type(error).__name__, repr(error.filename))


def spinner_on_pipes(chronic):
    try:
        result = venv._spinner("Upgrading pip", ["sh", "-c", "echo out; echo err >&2; exit 2"], chronic=chronic)
        print("|", repr((result.returncode, result.stdout, result.stderr)))
    except Exception as error:
        print("|", type(error).__name__, error.returncode)


def chronic(script, check):
    try:
        result = venv._chronic(["sh", "-c", script], check=check)
        sys.stdout.write("|returned " + str(result.returncode))
    except Exception as error:
        sys.stdout.write("|" + type(error).__name__)


def big_streams(size):
    """`size` bytes on each stream."""
    argv = ["sh", "-c", f"head -c {size} /dev/zero | tr '\\0' o; head -c {size} /dev/zero | tr '\\0' e >&2"]
    result = venv._spinner("Big", argv)
    ok = result.stdout == "o" * size and result.stderr == "e" * size
    print("|", result.returncode, ok)


def spinner_then_done(action, argv):
    venv._spinner(action, argv)
    print('|done')


def chronic_interrupted(argv):
    try:
        venv._chronic(argv)
    except KeyboardInterrupt:
        print("interrupted")


def chronic_output(argv, env):
    try:
        print(venv._chronic(argv, env=env).stdout, end="")
    except FileNotFoundError:
        print("missing")


if __name__ == "__main__":
    scenario, *args = sys.argv[1:]
    globals()[scenario](*map(json.loads, args))
