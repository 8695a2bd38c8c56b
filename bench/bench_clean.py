"""`kirto clean` of a tree of 100,000 files against a pure-Python remover and `find -delete`.

The tree is 1,000 package directories (in 40 groups), each holding 40 sources with
their compiled files in `__pycache__`, 10 stray `.pyc` files and 10 data files; it
is generated again, untimed, before every run of every side.
"""

import os
import shutil
import sys
from pathlib import Path

from run import Case, command

TREE = Path(__file__).resolve().parent / "out" / "clean-tree"
GROUPS, PACKAGES_PER_GROUP, SOURCES, STRAYS, DATA = 40, 25, 40, 10, 10

# The same five passes as `kirto clean`, with os.walk and shutil.rmtree.
PYTHON_REMOVER = """
import glob, os, shutil
for name in ("build", "dist", ".venv", "wheelhouse"):
    if os.path.exists(name):
        shutil.rmtree(name)
for pattern in ("*.egg-info", "*.build", "*.dist"):
    for name in glob.glob(pattern):
        if os.path.exists(name):
            shutil.rmtree(name)
for top, dirs, files in os.walk("."):
    if "__pycache__" in dirs:
        shutil.rmtree(os.path.join(top, "__pycache__"))
        dirs.remove("__pycache__")
for top, dirs, files in os.walk("."):
    for name in files:
        if name.endswith(".pyc"):
            os.remove(os.path.join(top, name))
"""


def touch(path):
    os.close(os.open(path, os.O_WRONLY | os.O_CREAT, 0o644))


def generate():
    shutil.rmtree(TREE, ignore_errors=True)
    for group in range(GROUPS):
        for package in range(PACKAGES_PER_GROUP):
            directory = TREE / f"group{group}" / f"package{package}"
            cache = directory / "__pycache__"
            cache.mkdir(parents=True)
            for i in range(SOURCES):
                touch(directory / f"module{i}.py")
                touch(cache / f"module{i}.cpython-312.pyc")
            for i in range(STRAYS):
                touch(directory / f"stray{i}.pyc")
            for i in range(DATA):
                touch(directory / f"data{i}.txt")


def cases():
    find = command("find", ".", "-depth", "(", "-path", "*/__pycache__/*", "-o", "-name", "__pycache__", "-o",
                   "-name", "*.pyc", ")", "-delete", cwd=TREE)
    return [
        Case("clean: kirto clean vs os.walk + shutil.rmtree (100,000 files)", command("kirto", "-C", str(TREE), "clean"),
             command(sys.executable, "-c", PYTHON_REMOVER, cwd=TREE), goal=0.5, runs=5, setup=generate,
             extra={"find -delete": find}),
    ]
