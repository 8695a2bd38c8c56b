"""`kirto requirements` and `validate_extras`, with a stand-in `python` that logs its calls."""

import io

import pytest

from conftest import run_kirto

GROUPS = """
[project.optional-dependencies]
test = ["pytest"]
dev = ["ruff"]
web = ["flask"]
"""


def write_project(path, optional=""):
    (path / "pyproject.toml").write_text(f'[project]\nname = "demo"\nversion = "1.0"\n{optional}')


@pytest.mark.parametrize("groups, optional, spec", [
    ([], "", "."),
    ([], GROUPS, "."),
    (["web", "test"], GROUPS, ".[web,test]"),
    (["test", "test"], GROUPS, ".[test,test]"),
])
def test_requirements_makes_the_environment_then_installs_the_groups(project, system_python, groups, optional, spec):
    write_project(project, optional)
    result = run_kirto("requirements", *groups, cwd=project, env=system_python.env)
    assert result.status == 0, result.stderr
    venv = str(project / ".venv")
    assert system_python() == [
        [str(project.parent / "stub-bin/python"), "-m", "venv", "--system-site-packages", venv],
        [f"{venv}/bin/python", "-um", "ensurepip"],
        [f"{venv}/bin/pip", "install", "--upgrade", "pip"],
        [f"{venv}/bin/pip", "install", "--quiet", "--editable", spec],
    ]
    assert result.stdout == ("Creating virtual environment...\nEnsuring pip is installed...\nUpgrading pip...\n"
                             "Installing requirements...\n")


@pytest.mark.parametrize("groups, optional, message", [
    (["web"], '[project.optional-dependencies]\ntest = []\ndev = []\n', "Unknown extra 'web'. Available: dev, test"),
    (["test"], "", "Unknown extra 'test'. Available: "),
    (["Test"], '[project.optional-dependencies]\ntest = []\n', "Unknown extra 'Test'. Available: test"),
    (["test", "Web", "docs"], GROUPS, "Unknown extra 'Web'. Available: dev, test, web"),
    (["x"], '[project.optional-dependencies]\nb = []\nB = []\na = []\n_x = []\n"\u00e9" = []\n',
     "Unknown extra 'x'. Available: B, _x, a, b, \u00e9"),
    # a value that is not a table defines no groups, not by its characters nor by its items
    (["a", "c"], 'optional-dependencies = "abc"\n', "Unknown extra 'a'. Available: "),
    (["test"], 'optional-dependencies = ["test"]\n', "Unknown extra 'test'. Available: "),
])
def test_unknown_groups_fail_before_the_environment_is_touched(project, system_python, groups, optional, message):
    write_project(project, optional)
    result = run_kirto("requirements", *groups, cwd=project, env=system_python.env)
    assert result.status == 1
    assert result.stderr.startswith("Traceback")
    assert result.stderr.endswith(f"ValueError: {message}\n")
    assert result.stdout == ""
    assert system_python() == []
    assert not (project / ".venv").exists()


def test_requirements_without_pyproject_fails_first(project, system_python):
    result = run_kirto("requirements", "test", cwd=project, env=system_python.env)
    assert result.status == 1
    assert result.stderr.endswith("FileNotFoundError: pyproject.toml not found\n")
    assert system_python() == []
    assert not (project / ".venv").exists()


def test_a_failing_install_ends_with_status_1(project, system_python):
    write_project(project, GROUPS)
    env = {**system_python.env, "STUB_FAIL_ARG": "--editable", "STUB_ERR": "no such package\n"}
    result = run_kirto("requirements", "web", cwd=project, env=env)
    assert result.status == 1
    assert "no such package\n" in result.stderr
    assert "subprocess.CalledProcessError" in result.stderr


def test_validate_extras_returns_the_list_it_was_given():
    import kirto.cli
    import kirto.config

    config = kirto.config.ProjectConfig(io.BytesIO(b'[project]\nname = "x"\n' + GROUPS.encode()))
    extras = ["web", "test", "web"]
    assert kirto.cli.validate_extras(config, extras) is extras
    assert extras == ["web", "test", "web"]
    empty = []
    assert kirto.cli.validate_extras(kirto.config.ProjectConfig(io.BytesIO(b"[project]\n")), empty) is empty
    with pytest.raises(ValueError, match=r"^Unknown extra 'dev '\. Available: dev, test, web$"):
        kirto.cli.validate_extras(config, ["dev "])
