#!/usr/bin/env python3
"""Stand-ins for the programs of the container images, named by the link that runs
this file. Each logs its argv to the Docker double's log; `python -m build`,
`auditwheel repair` and `python -m nuitka` leave the files the real ones would.
KIRTO_FAKE_FAIL names a program (e.g. "pytest", "pip") that exits with status 3."""

import json
import os
import sys
from pathlib import Path

WHEEL = "demo-1.0"


def build(args):
    """The build front end: a wheel in dist/, plus build/ and an egg-info directory."""
    pure = "--config-setting=build_with_nuitka=false" in args
    tag = "py3-none-any" if pure else f"cp311-cp311-linux_{os.environ['CONTAINER_ARCH']}"
    for directory in ("dist", "build", "demo.egg-info"):
        Path(directory).mkdir(exist_ok=True)
    Path(f"dist/{WHEEL}-{tag}.whl").write_text("wheel\n")


def auditwheel(args):
    """`auditwheel repair WHEEL...`: the repaired wheels go to wheelhouse/."""
    Path("wheelhouse").mkdir(exist_ok=True)
    for wheel in args[1:]:
        repaired = Path(wheel).name.replace("-linux_", "-manylinux_2_34_")
        Path("wheelhouse", repaired).write_text("repaired\n")


def nuitka(args):
    """The compiler: writes the executable at output-dir/output-filename."""
    options = dict(a[2:].split("=", 1) for a in args if a.startswith("--") and "=" in a)
    target = Path(options["output-dir"], options["output-filename"])
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text(f"executable of {args[-1]}\n")


EFFECTS = {"build": build, "nuitka": nuitka, "auditwheel": auditwheel}


def main():
    name, args = Path(sys.argv[0]).name, sys.argv[1:]
    if name == "python" and args[:1] == ["-m"]:
        name, args = args[1], args[2:]
    with open(os.environ["KIRTO_FAKE_DOCKER_LOG"], "a", encoding="utf-8") as log:
        log.write(json.dumps({"tool": name, "argv": args, "cwd": os.getcwd()}) + "\n")
    if os.environ.get("KIRTO_FAKE_FAIL") == name:
        return 3
    if name in EFFECTS:
        EFFECTS[name](args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
