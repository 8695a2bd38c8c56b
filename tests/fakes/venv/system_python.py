"""Stand-in for the system's `python` and for the python and pip of the environments it makes.

A shell wrapper (see the `system_python` fixture) runs this file as:  system_python.py PROGRAM ARGS...
It appends its argument list (PROGRAM first) as one JSON line to $STUB_LOG; when the name of
PROGRAM is in $STUB_FAIL (comma-separated), or $STUB_FAIL_ARG is one of its arguments, it writes
$STUB_OUT and $STUB_ERR and exits with 1;
as `python -m venv ... DIR` it makes DIR/bin/python and DIR/bin/pip, copies of the wrapper; as
`python -c ...` it runs the real interpreter.
"""

import json
import os
import shutil
import sys

program, *args = sys.argv[1:]
with open(os.environ["STUB_LOG"], "a") as log:
    log.write(json.dumps([program, *args]) + "\n")
if os.path.basename(program) in os.environ.get("STUB_FAIL", "").split(",") or os.environ.get("STUB_FAIL_ARG") in args:
    sys.stdout.write(os.environ.get("STUB_OUT", ""))
    sys.stderr.write(os.environ.get("STUB_ERR", ""))
    sys.exit(1)
if args[:2] == ["-m", "venv"]:
    bin_dir = os.path.join(args[-1], "bin")
    os.makedirs(bin_dir, exist_ok=True)
    for name in ("python", "pip"):
        shutil.copy(program, os.path.join(bin_dir, name))
if args[:1] == ["-c"]:
    os.execv(sys.executable, [sys.executable, *args])
