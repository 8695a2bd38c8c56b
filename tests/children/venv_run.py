"""VirtualEnvironment.run of a child that prints two variables and exits with 3: inherited
output, captured output with an added variable and with none, a quiet run that fails, and
whether the added variables leaked into this process's environment."""

import os

from kirto.venv import get_venv

venv = get_venv()
os.environ["INHERITED"] = "yes"
show = "import os, sys; print(os.environ.get('INHERITED'), os.environ.get('EXTRA')); sys.exit(3)"
print("before", flush=False)
plain = venv.run("-c", show)
print(repr((plain.args[1:], plain.returncode, plain.stdout, plain.stderr)))
print(repr(venv.run("-c", show, env={"EXTRA": "x"}, capture_output=True).stdout))
print(repr(venv.run("-c", show, env={}, capture_output=True).stdout))
try:
    venv.run("-c", show, env={"EXTRA": "q"}, chronic=True)
except Exception as error:
    print(type(error).__name__, error.returncode)
print("EXTRA" in os.environ)
