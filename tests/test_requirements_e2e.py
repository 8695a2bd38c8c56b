"""End to end with the real package index: `kirto requirements test` and a real sdist, in one environment."""

import subprocess
import sys
import textwrap

import pytest

from conftest import CHILDREN, child_env, run_kirto

pytestmark = pytest.mark.e2e

PYPROJECT = textwrap.dedent("""\
    [build-system]
    requires = ["setuptools>=61"]
    build-backend = "setuptools.build_meta"

    [project]
    name = "tinyproj"
    version = "0.1.0"
    description = "A tiny project"

    [project.optional-dependencies]
    test = ["pytest"]

    [tool.setuptools]
    packages = ["tinyproj"]
""")


@pytest.fixture(scope="module")
def real_project(tmp_path_factory):
    """A small project whose `kirto requirements test` has run."""
    path = tmp_path_factory.mktemp("e2e") / "tinyproj"
    (path / "tinyproj").mkdir(parents=True)
    (path / "pyproject.toml").write_text(PYPROJECT)
    (path / "tinyproj/__init__.py").write_text("ANSWER = 42\n")
    result = run_kirto("requirements", "test", cwd=path, timeout=600)
    assert result.status == 0, result.stdout + result.stderr
    assert result.stdout.endswith("Installing requirements...\n")
    return path


def test_requirements_installs_the_project_and_its_test_group(real_project):
    python = real_project / ".venv/bin/python"
    check = subprocess.run([python, "-c", "import pytest, tinyproj; print(tinyproj.ANSWER)"],
                           cwd="/", capture_output=True, text=True)
    assert (check.returncode, check.stdout) == (0, "42\n"), check.stderr


def test_build_sdist_makes_an_archive_in_dist(real_project):
    result = subprocess.run([sys.executable, CHILDREN / "sdist_in_project.py"], cwd=real_project, env=child_env(), capture_output=True,
                            text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Building sdist...\n" in result.stdout
    assert result.stdout.endswith("sdist built successfully\n")
    assert result.stdout.index("Building sdist...") < result.stdout.index("tinyproj-0.1.0.tar.gz")
    assert (real_project / "dist/tinyproj-0.1.0.tar.gz").is_file()
