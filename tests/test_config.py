"""kirto.config through its Python API: ProjectConfig and requirement coverage."""

import io
import os
import pathlib
import tomllib

import pytest

from kirto.config import ProjectConfig

PROPERTIES = [
    "name", "description", "license", "authors", "version", "kirto", "extras",
    "build_system_requires", "build_backend", "pyright_exclude", "ruff_exclude", "requires_python",
]


def config_of(text):
    return ProjectConfig(io.BytesIO(text.encode()))


# --- the search -------------------------------------------------------------

@pytest.fixture
def tree(tmp_path):
    """tmp/outer/inner/deep, with a pyproject.toml in outer naming 'outer'."""
    deep = tmp_path / "outer" / "inner" / "deep"
    deep.mkdir(parents=True)
    (tmp_path / "outer" / "pyproject.toml").write_text('[project]\nname = "outer"\n')
    return tmp_path


def test_search_takes_the_current_directory_before_any_parent(tree, monkeypatch):
    inner = tree / "outer" / "inner"
    (inner / "pyproject.toml").write_text('[project]\nname = "inner"\n')
    monkeypatch.chdir(inner)
    assert ProjectConfig().name == "inner"
    assert ProjectConfig._find_pyproject() == pathlib.Path(inner / "pyproject.toml")


def test_search_takes_the_nearest_ancestor(tree, monkeypatch):
    monkeypatch.chdir(tree / "outer" / "inner" / "deep")
    assert ProjectConfig().name == "outer"
    found = ProjectConfig._find_pyproject()
    assert isinstance(found, pathlib.Path) and found.is_absolute()
    assert found == tree / "outer" / "pyproject.toml"


def test_a_directory_named_pyproject_toml_ends_the_search(tree, monkeypatch):
    inner = tree / "outer" / "inner"
    (inner / "pyproject.toml").mkdir()
    monkeypatch.chdir(inner)
    assert ProjectConfig._find_pyproject() == inner / "pyproject.toml"
    with pytest.raises(IsADirectoryError):
        ProjectConfig()


def test_search_without_any_pyproject_toml_fails(tmp_path, monkeypatch):
    if any((parent / "pyproject.toml").exists() for parent in tmp_path.parents):
        pytest.skip("a pyproject.toml above the temporary directory")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError) as caught:
        ProjectConfig()
    assert caught.value.args == ("pyproject.toml not found",)
    # a byte stream searches nothing
    assert ProjectConfig(io.BytesIO(b'[project]\nname = "s"\n')).name == "s"


def test_construction_from_a_path_object_or_text(tree):
    path = tree / "outer" / "pyproject.toml"
    assert ProjectConfig(path).name == "outer"
    assert ProjectConfig(str(path)).name == "outer"
    with pytest.raises(FileNotFoundError) as caught:
        ProjectConfig(tree / "missing.toml")
    assert caught.value.filename == str(tree / "missing.toml")


def test_a_byte_stream_is_read_from_its_position_and_left_open():
    stream = io.BytesIO(b'garbage = [\n[project]\nname = "tail"\n')
    stream.seek(len(b"garbage = [\n"))
    assert ProjectConfig(stream).name == "tail"
    assert not stream.closed


def test_a_byte_stream_subclass_counts_as_a_stream():
    class Stream(io.BytesIO):
        pass

    assert ProjectConfig(Stream(b'[project]\nname = "sub"\n')).name == "sub"


def test_invalid_toml_raises_the_readers_error_from_file_and_stream(tmp_path):
    bad = b"[project\nname = 1\n"
    path = tmp_path / "pyproject.toml"
    path.write_bytes(bad)
    with pytest.raises(tomllib.TOMLDecodeError):
        ProjectConfig(path)
    with pytest.raises(tomllib.TOMLDecodeError):
        ProjectConfig(io.BytesIO(bad))


def test_a_failed_parse_closes_the_file(tmp_path):
    path = tmp_path / "pyproject.toml"
    path.write_bytes(b"= nonsense")
    before = len(os.listdir("/proc/self/fd"))
    for _ in range(50):
        with pytest.raises(tomllib.TOMLDecodeError):
            ProjectConfig(path)
    assert len(os.listdir("/proc/self/fd")) == before


# --- the properties ---------------------------------------------------------

def test_the_empty_document():
    config = config_of("")
    assert config._data == {}
    for name in PROPERTIES:
        if name == "build_system_requires":
            assert config.build_system_requires == []
        elif name == "kirto":
            assert config.kirto == {}
        else:
            assert getattr(config, name) is None, name


FULL = """
[build-system]
requires = ["setuptools>=77", "wheel"]
build-backend = "setuptools.build_meta"

[project]
name = "demo"
version = "1.2"
description = "A demo"
license = "MIT"
requires-python = ">=3.11"
authors = [{ name = "Ann", email = "ann@example.org" }, { name = "Bob" }, { email = "c@example.org" }]

[project.optional-dependencies]
test = ["pytest"]

[tool.kirto]
extra = ["a"]

[tool.pyright]
exclude = [".venv"]

[tool.ruff]
exclude = ["build"]
"""


def test_every_property_of_a_full_document():
    config = config_of(FULL)
    assert config.name == "demo"
    assert config.version == "1.2"
    assert config.description == "A demo"
    assert config.license == "MIT"
    assert config.requires_python == ">=3.11"
    assert config.authors == [("Ann", "ann@example.org"), ("Bob", None), (None, "c@example.org")]
    assert config.extras == {"test": ["pytest"]}
    assert config.kirto == {"extra": ["a"]}
    assert config.build_system_requires == ["setuptools>=77", "wheel"]
    assert config.build_backend == "setuptools.build_meta"
    assert config.pyright_exclude == [".venv"]
    assert config.ruff_exclude == ["build"]


def test_stored_objects_are_handed_out_and_new_ones_made_afresh():
    config = config_of(FULL)
    data = config._data
    assert config.extras is config.extras is data["project"]["optional-dependencies"]
    assert config.kirto is data["tool"]["kirto"]
    assert config.build_system_requires is data["build-system"]["requires"]
    assert config.pyright_exclude is data["tool"]["pyright"]["exclude"]
    assert config.authors is not config.authors
    empty = config_of("[tool]\n")
    assert empty.kirto == {} and empty.kirto is not empty.kirto
    assert empty.build_system_requires is not empty.build_system_requires


def test_properties_are_read_only():
    config = config_of(FULL)
    for name in PROPERTIES + ["_data"]:
        with pytest.raises(AttributeError):
            setattr(config, name, None)


@pytest.mark.parametrize("text, expected", [
    ("[project]\nauthors = []\n", []),
    ("[project]\nauthors = ''\n", []),
    ("[project]\nauthors = {}\n", []),
    ("[project]\n", None),
])
def test_authors_shapes(text, expected):
    assert config_of(text).authors == expected


@pytest.mark.parametrize("text", [
    "[build-system]\nrequires = []\n",
    "[build-system]\nbuild-backend = 'x'\n",
    "[project]\n",
    "[build-system]\nrequires = ''\n",
    "[build-system]\nrequires = 0\n",
    "[build-system]\nrequires = false\n",
])
def test_build_system_requires_is_a_new_empty_list_when_absent_or_empty(text):
    assert config_of(text).build_system_requires == []


def test_non_empty_build_system_requires_of_any_kind_is_handed_out():
    assert config_of("[build-system]\nrequires = 'setuptools'\n").build_system_requires == "setuptools"


def test_a_project_without_version():
    config = config_of('[project]\nname = "dyn"\ndynamic = ["version"]\n')
    with pytest.raises(KeyError) as caught:
        config.version
    assert caught.value.args == ("version",)
    assert config.name == "dyn" and config.requires_python is None


@pytest.mark.parametrize("text, prop, value", [
    ("[project]\nversion = 1\n", "version", 1),
    ("[project]\nversion = 1.5\n", "version", 1.5),
    ("[project]\nversion = [1]\n", "version", [1]),
    ("[tool]\nkirto = 'x'\n", "kirto", "x"),
    ("[tool]\nkirto = [1, 2]\n", "kirto", [1, 2]),
    ("[tool]\npyright = 3\n", "pyright_exclude", 3),
    ("[tool]\nruff = ['a']\n", "ruff_exclude", ["a"]),
    ("project = 'p'\n", "requires_python", "p"),
    ("project = [1]\n", "requires_python", [1]),
])
def test_kind_checks_carry_the_offending_value(text, prop, value):
    with pytest.raises(AssertionError) as caught:
        getattr(config_of(text), prop)
    assert caught.value.args == (value,)


@pytest.mark.parametrize("text, props", [
    ("project = 'p'\n", ["name", "description", "license", "authors", "version", "extras"]),
    ("project = 5\n", ["name", "version", "authors"]),
    ("build-system = [1]\n", ["build_system_requires", "build_backend"]),
    ("tool = 'x'\n", ["kirto", "pyright_exclude", "ruff_exclude"]),
    ("[project]\nauthors = ['ann']\n", ["authors"]),
    ("[project]\nauthors = 'ann'\n", ["authors"]),
    ("[project]\nauthors = { a = 1 }\n", ["authors"]),
])
def test_non_tables_where_tables_belong_raise_attribute_error(text, props):
    config = config_of(text)
    for prop in props:
        with pytest.raises(AttributeError):
            getattr(config, prop)


@pytest.mark.parametrize("value", ["1", "true", "1979-05-27T07:32:00Z", "1.5"])
def test_authors_of_a_scalar_kind_raise_type_error(value):
    with pytest.raises(TypeError):
        config_of(f"[project]\nauthors = {value}\n").authors


def test_the_object_does_not_see_later_changes(tmp_path):
    path = tmp_path / "pyproject.toml"
    path.write_text('[project]\nname = "before"\n')
    config = ProjectConfig(path)
    path.write_text('[project]\nname = "after"\n')
    assert config.name == "before"
