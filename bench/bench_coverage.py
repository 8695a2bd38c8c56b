"""Requirement coverage grows with the lists, no faster: `kirto config-diff` on a
project whose "test" group and build requirements hold 50,000 requirements each
(other projects than the ones looked for) against the same with 5,000 each. Ten
times the requirements should take about ten times as long."""

import atexit
import shutil
import tempfile
from pathlib import Path

from run import Case, command


def make_project(root, per_list):
    """A project with `per_list` distinct requirements in each list, and the ones
    config-diff looks for last."""
    root.mkdir()
    test = ", ".join(f'"t{i}>=1.{i}"' for i in range(per_list))
    build = ", ".join(f'"b{i}>=1.{i}"' for i in range(per_list))
    (root / "pyproject.toml").write_text(
        f'[build-system]\nrequires = [{build}, "setuptools>=77"]\nbuild-backend = "setuptools.build_meta"\n\n'
        f'[project]\nname = "demo"\nlicense = "MIT"\nrequires-python = ">=3.11"\n'
        f'authors = [{{ name = "Ann", email = "ann@example.org" }}]\n\n'
        f'[project.optional-dependencies]\ntest = [{test}, "pytest"]\n\n'
        '[tool.pyright]\nexclude = [".venv", "build", "dist"]\n\n[tool.ruff]\nexclude = [".venv", "build", "dist"]\n')
    return root


def cases():
    root = Path(tempfile.mkdtemp(prefix="kirto-bench-coverage-"))
    atexit.register(shutil.rmtree, root, ignore_errors=True)
    large = make_project(root / "large", 50_000)
    small = make_project(root / "small", 5_000)
    return [
        Case("coverage: config-diff on 2 x 50,000 requirements vs 2 x 5,000",
             command("kirto", "config-diff", cwd=large), command("kirto", "config-diff", cwd=small),
             goal=13.0, runs=5),
    ]
