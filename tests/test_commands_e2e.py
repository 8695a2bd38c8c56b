"""kirto test, status and build on a small real project, with the real .venv and tools."""

import pytest

from conftest import WITH_AND_WITHOUT_PIDFDS, run_kirto

pytestmark = pytest.mark.e2e

INIT = ["init", "--name", "demo", "--description", "Demo", "--author-name", "Ada",
        "--author-email", "ada@example.com", "--license", "MIT"]


@pytest.fixture(scope="module")
def real_project(tmp_path_factory):
    """A project made by `kirto init` with one passing test; its .venv is shared by the module."""
    path = tmp_path_factory.mktemp("e2e") / "demo"
    path.mkdir()
    assert run_kirto(*INIT, cwd=path).status == 0
    (path / "demo" / "__init__.py").write_text("def answer():\n    return 42\n")
    (path / "tests").mkdir()
    (path / "tests" / "test_answer.py").write_text("from demo import answer\n\ndef test_answer():\n    assert answer() == 42\n")
    return path


# Also where the kernel refuses pidfds, as before 5.3 or under some seccomp profiles.
@WITH_AND_WITHOUT_PIDFDS
def test_status(real_project, refusal):
    result = run_kirto("status", cwd=real_project, timeout=600, refusal=refusal)
    assert result.status == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[-3] == "Project: demo-0.1.0"
    assert lines[-2] in ("Docker: installed", "Docker: missing")
    assert lines[-1] == "Venv: installed"
    assert (real_project / ".venv" / "bin" / "pip").exists()


@WITH_AND_WITHOUT_PIDFDS
def test_passing_and_failing_suite(real_project, refusal):
    result = run_kirto("test", cwd=real_project, timeout=600, refusal=refusal)
    assert result.status == 0, result.stdout + result.stderr
    assert "test_answer.py::test_answer PASSED" in result.stdout
    failing = real_project / "tests" / "test_broken.py"
    failing.write_text("def test_broken():\n    assert False\n")
    try:
        result = run_kirto("test", cwd=real_project, timeout=600, refusal=refusal)
    finally:
        failing.unlink()
    assert result.status == 1  # pytest's own status for failed tests
    assert "test_broken.py::test_broken FAILED" in result.stdout


def test_build_sdist(real_project):
    result = run_kirto("build", "--sdist", cwd=real_project, timeout=600)
    assert result.status == 0, result.stdout + result.stderr
    assert "Building sdist..." in result.stdout
    assert [p.name for p in (real_project / "dist").iterdir()] == ["demo-0.1.0.tar.gz"]
