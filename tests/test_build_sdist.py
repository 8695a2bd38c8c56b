"""`kirto.build.build_sdist` through the Python API, with a stand-in environment."""

import subprocess

import pytest

import kirto.build


class FakeEnvironment:
    """Has what build_sdist uses of a VirtualEnvironment: `exists` and `run`."""

    def __init__(self, exists=True, returncode=0):
        self.exists = exists
        self.returncode = returncode
        self.calls = []

    def run(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        print("frontend output")
        return subprocess.CompletedProcess(["python", *args], self.returncode)


@pytest.fixture
def in_project(project, monkeypatch):
    monkeypatch.chdir(project)
    return project


def test_no_environment_ends_with_status_1_and_touches_nothing(in_project, capsys):
    venv = FakeEnvironment(exists=False)
    with pytest.raises(SystemExit) as raised:
        kirto.build.build_sdist(venv)
    assert raised.value.code == 1
    out, err = capsys.readouterr()
    assert (out, err) == ("", "Error: Virtual environment not found. Run 'kirto requirements' first.\n")
    assert venv.calls == []
    assert not (in_project / "dist").exists()


@pytest.mark.parametrize("existing", [False, True])
def test_build_runs_the_frontend_in_dist(in_project, capsys, existing):
    if existing:
        (in_project / "dist").mkdir()
        (in_project / "dist/old-0.9.tar.gz").write_text("old")
    venv = FakeEnvironment()
    assert kirto.build.build_sdist(venv) is None
    assert venv.calls == [(("-um", "build", "--sdist"), {})]
    assert capsys.readouterr() == ("Building sdist...\nfrontend output\nsdist built successfully\n", "")
    assert (in_project / "dist").is_dir()
    assert (in_project / "dist/old-0.9.tar.gz").exists() == existing


@pytest.mark.parametrize("returncode", [1, -9])
def test_a_failing_frontend_raises_and_keeps_dist(in_project, capsys, returncode):
    with pytest.raises(RuntimeError, match=r"^sdist build failed$"):
        kirto.build.build_sdist(FakeEnvironment(returncode=returncode))
    assert capsys.readouterr() == ("Building sdist...\nfrontend output\n", "")
    assert (in_project / "dist").is_dir()


def test_a_file_in_place_of_dist_fails_before_the_frontend(in_project, capsys):
    (in_project / "dist").write_text("")
    venv = FakeEnvironment()
    with pytest.raises(FileExistsError) as raised:
        kirto.build.build_sdist(venv)
    assert raised.value.filename == "dist"
    assert venv.calls == []
    assert capsys.readouterr() == ("", "")


def test_a_link_to_a_directory_serves_as_dist(in_project, tmp_path, capsys):
    (tmp_path / "out").mkdir()
    (in_project / "dist").symlink_to(tmp_path / "out")
    kirto.build.build_sdist(FakeEnvironment())
    assert capsys.readouterr().out.endswith("sdist built successfully\n")
