"""kirto.config through its Python API: ProjectConfig and requirement coverage."""

import errno
import io
import os
import pathlib
import subprocess
import sys
import tomllib

import pytest
from packaging.markers import Marker
from packaging.requirements import InvalidRequirement
from packaging.specifiers import InvalidSpecifier, SpecifierSet
from packaging.version import InvalidVersion

import kirto.config
from conftest import CHILDREN
from kirto.config import (
    ProjectConfig,
    _generate_marker_environments,
    _get_min_version,
    _marker_covers,
    _specifier_covers,
    requirements_not_satisfied_by,
)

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


def enter_deeper_than_path_max(start):
    """Makes and enters, by relative steps, a directory whose path is longer than PATH_MAX."""
    os.chdir(start)
    for _ in range(45):
        os.mkdir("d" * 100)
        os.chdir("d" * 100)


@pytest.mark.parametrize("case, error", [
    ("a link to itself", errno.ELOOP),
    ("a path longer than PATH_MAX", errno.ENAMETOOLONG),
    pytest.param("a directory without search permission", errno.EACCES,
                 marks=pytest.mark.skipif(os.geteuid() == 0, reason="permissions do not bind root")),
])
def test_a_candidate_that_cannot_be_examined_raises_its_error(tree, monkeypatch, case, error):
    """Only a pyproject.toml that does not exist is passed over; the parent's is not taken instead."""
    inner = tree / "outer" / "inner"
    monkeypatch.chdir(inner)
    if case == "a link to itself":
        (inner / "pyproject.toml").symlink_to("pyproject.toml")
    elif case == "a path longer than PATH_MAX":
        enter_deeper_than_path_max(inner)
    else:
        os.chdir(inner / "deep")
        inner.chmod(0o600)
    try:
        with pytest.raises(OSError) as caught:
            ProjectConfig()
    finally:
        inner.chmod(0o755)
    assert caught.value.errno == error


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


# Documents that tomllib turns away, not all with its own error.
INVALID_DOCUMENTS = {
    "syntax": b"[project\nname = 1\n",
    "integer of 5,000 digits": b"x = " + b"1" * 5000 + b"\n",  # ValueError
    "10,000 nested arrays": b"x = " + b"[" * 10000 + b"]" * 10000 + b"\n",  # RecursionError
    "bytes that are not UTF-8": b'x = "\xff"\n',  # UnicodeDecodeError
}


@pytest.mark.parametrize("bad", INVALID_DOCUMENTS.values(), ids=INVALID_DOCUMENTS.keys())
def test_invalid_toml_raises_the_readers_error_from_file_and_stream(tmp_path, bad):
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


# --- requirement coverage ---------------------------------------------------

@pytest.mark.parametrize("expected, actual, requires_python, result", [
    (["setuptools>=61", "wheel"], ["setuptools>=68", "Wheel"], ">=3.12", []),
    (["foo[bar]>=1"], ["foo>=2"], ">=3.12", ["foo[bar]>=1"]),
    (["foo[bar]>=1"], ["foo[bar,baz]>=2"], ">=3.12", []),
    (["foo==1.0"], ["foo>=1.0"], ">=3.12", []),
    (["foo==1.0"], ["foo>=0.9"], ">=3.12", ["foo==1.0"]),
    (["foo==1.0"], ["foo==1.0.0"], ">=3.12", ["foo==1.0"]),
    (["foo>=1.0"], ["foo"], ">=3.12", ["foo>=1.0"]),
    (["foo"], ["foo<2"], ">=3.12", []),
    (["foo>=1"], ["foo>1.5"], ">=3.12", ["foo>=1"]),
    (["foo~=1.4"], ["foo==0.1"], ">=3.12", []),
    (["Foo_Bar>=1"], ["foo-bar>=2"], ">=3.12", []),
    (["foo>=1"], ["bar>=5"], ">=3.12", ["foo>=1"]),
    (["a>=2", "b>=2", "A>=3"], [], ">=3.12", ["a>=2", "A>=3", "b>=2"]),
    (["foo>=1", "foo>=3"], ["foo>=2"], ">=3.12", ["foo>=3"]),
    (["foo>=1.10"], ["foo>=1.9"], ">=3.12", ["foo>=1.10"]),
    (["foo>=1.0"], ["foo>=1"], ">=3.12", []),
    (["foo>=2"], ["foo>=2rc1"], ">=3.12", ["foo>=2"]),
    ([], ["foo"], ">=3.12", []),
    (["Foo >= 1.0"], [], ">=3.12", ["Foo>=1.0"]),
    (["foo[b,a]>=1,<2"], [], ">=3.12", ["foo[a,b]<2,>=1"]),
    (["tomli"], ["tomli; python_version < '3.11'"], ">=3.12", ["tomli"]),
    (["tomli"], ["tomli; python_version < '3.11'"], ">=3.9", []),
    (["pywin32; sys_platform == 'win32'"], ["pywin32"], ">=3.12", []),
    (["foo"], ["foo; sys_platform != 'win32'"], ">=3.12", ["foo"]),
    (["foo; sys_platform == 'linux'"], ["foo; sys_platform != 'win32'"], ">=3.12", []),
    (["foo"], ["foo"], "3.12", []),
    (["foo; os_name == 'posix'"], ["foo; os_name == 'posix'"], "3.12", []),
    (["foo==1.*"], ["foo==1.*"], ">=3.12", []),
    # clauses are taken in the order written: the first ">=" is the minimum
    (["foo>=3,>=1"], ["foo>=2"], ">=3.12", ["foo>=1,>=3"]),
    (["foo (>=1, >=3)"], ["foo>=2"], ">=3.12", []),
    (["foo==1.0,==2.0"], ["foo==1.0"], ">=3.12", []),
    (["foo==2.0,==1.0"], ["foo==1.0"], ">=3.12", ["foo==1.0,==2.0"]),
    # a marker that cannot be evaluated passes that environment
    (["foo"], ["foo; python_version ~= '1'"], ">=3.12", []),
    (["foo @ https://example.org/foo.tar.gz"], ["foo>=1"], ">=3.12", []),
])
def test_requirements_not_satisfied_by(expected, actual, requires_python, result):
    assert requirements_not_satisfied_by(expected, actual, requires_python) == result


def test_marker_environments():
    envs = _generate_marker_environments(">=3.12,<4")
    assert envs == [
        {"python_version": "3.12", "python_full_version": "3.12.0", "sys_platform": platform, "platform_system": system}
        for platform, system in [("linux", "Linux"), ("darwin", "Darwin"), ("win32", "Win32")]
    ]
    assert [list(env) for env in envs] == [["python_version", "python_full_version", "sys_platform", "platform_system"]] * 3
    assert envs[0] is not _generate_marker_environments(">=3.12,<4")[0]


@pytest.mark.parametrize("requires_python, version, full_version", [
    (">=3.12.1", "3.12.1", "3.12.1.0"),
    ("~=3.11", "~=3.11", "~=3.11.0"),
    ("", "", ".0"),
    ("<4,>=3.10, >=3.9", "3.10", "3.10.0"),
    ("==3.11", "==3.11", "==3.11.0"),
])
def test_marker_environment_versions(requires_python, version, full_version):
    for env in _generate_marker_environments(requires_python):
        assert (env["python_version"], env["python_full_version"]) == (version, full_version)


@pytest.mark.parametrize("call, error", [
    (lambda: requirements_not_satisfied_by(["foo>="], [], ">=3"), InvalidRequirement),
    (lambda: requirements_not_satisfied_by(["foo"], ["foo; sys_platform == 'linux'"], "3.12"), InvalidSpecifier),
    (lambda: _generate_marker_environments("3.12"), InvalidSpecifier),
    (lambda: requirements_not_satisfied_by(["foo==1.*"], ["foo>=1"], ">=3.12"), InvalidVersion),
    (lambda: requirements_not_satisfied_by(["foo>=1"], ["foo==1.*"], ">=3.12"), InvalidVersion),
])
def test_packaging_errors_reach_the_caller(call, error):
    with pytest.raises(error):
        call()


def test_expected_is_parsed_before_actual():
    with pytest.raises(InvalidRequirement) as caught:
        requirements_not_satisfied_by(["good", "bad["], ["worse]"], ">=3")
    assert "bad[" in str(caught.value)


def test_specifier_helpers_on_parsed_sets():
    assert _get_min_version(SpecifierSet(">=1.0,<2")) == "1.0"
    assert _get_min_version(SpecifierSet("<2,!=1.5")) is None
    assert _get_min_version(SpecifierSet("==1.4")) == "1.4"
    assert _specifier_covers(SpecifierSet("==1.0"), SpecifierSet(">=1.0"))
    assert not _specifier_covers(SpecifierSet("==1.0"), SpecifierSet("<3"))
    assert _specifier_covers(SpecifierSet(""), SpecifierSet(""))
    assert not _specifier_covers(SpecifierSet(">=2"), SpecifierSet(""))


def test_marker_covers():
    linux = Marker("sys_platform == 'linux'")
    assert _marker_covers(None, None, "3.12")
    assert _marker_covers(linux, None, "3.12")
    assert _marker_covers(linux, Marker("sys_platform=='linux'"), "3.12")
    assert not _marker_covers(None, linux, ">=3.12")
    assert _marker_covers(linux, Marker("sys_platform != 'win32'"), ">=3.12")


NAMES = ["foo", "Foo", "foo.bar", "Foo_Bar", "x1", "a-b_c.d"]
VERSIONS = ["0", "1", "1.0", "1.10", "1.9", "2.0.0", "10", "007.1"]


def test_plain_requirements_read_as_the_library_reads_them():
    # "name >= v" goes through packaging; "name>=v" is read without it
    import random

    rng = random.Random(7)
    for _ in range(300):
        def requirement(rng):
            name = rng.choice(NAMES)
            op = rng.choice(["", ">=", "=="])
            return name + (op + rng.choice(VERSIONS) if op else "")

        expected = [requirement(rng) for _ in range(rng.randint(0, 3))]
        actual = [requirement(rng) for _ in range(rng.randint(0, 3))]
        spaced = [r.replace(">=", " >= ").replace("==", " == ") + " " for r in expected]
        spaced_actual = [" " + r.replace(">=", ">= ") for r in actual]
        assert requirements_not_satisfied_by(expected, actual, ">=3.12") == \
            requirements_not_satisfied_by(spaced, spaced_actual, ">=3.12"), (expected, actual)


WIDE_NAMES = ["foo", "Foo_Bar", "a.b-c", "x1", "foo_", "-foo", "1"]
WIDE_EXTRAS = ["a", "b", "toml", "A", "x_y", "a-", "", "a b"]
WIDE_OPERATORS = ["==", "!=", "<=", ">=", "<", ">", "~=", "===", "=", "=>"]
WIDE_RELEASES = ["1", "1.0", "01.10", "2.0.0", "1.", ".1", "1..0", "1.0a1", "1.*", "1.0.post1", "", "1 .0"]


def widened_requirement(rng):
    """A requirement with blanks, extras and comparisons in many spellings, some of
    them ones the library refuses."""
    def blank():
        return rng.choice(["", "", " ", "\t", "  "])

    text = blank() + rng.choice(WIDE_NAMES) + blank()
    if rng.random() < 0.4:
        extras = [rng.choice(WIDE_EXTRAS) for _ in range(rng.randint(1, 3))]
        text += "[" + ",".join(blank() + extra + blank() for extra in extras) + "]" + blank()
    text += ",".join(blank() + rng.choice(WIDE_OPERATORS) + blank() + rng.choice(WIDE_RELEASES) + blank()
                     for _ in range(rng.choice([0, 1, 1, 2, 3])))
    if rng.random() < 0.05:
        at = rng.randint(0, len(text))
        text = text[:at] + rng.choice(" [],<>=!~.*a;@(") + text[at:]
    return text


def test_widened_requirements_read_as_the_library_reads_them():
    import random

    from packaging.requirements import Requirement
    from test_fuzz import both, reference_coverage

    rng = random.Random(1102)
    for _ in range(1500):
        text = widened_requirement(rng)
        got, want = both(lambda: requirements_not_satisfied_by([text], [], ">=3"), lambda: [str(Requirement(text))])
        assert got == want, text
        expected = [widened_requirement(rng) for _ in range(rng.randint(1, 3))]
        actual = [widened_requirement(rng) for _ in range(rng.randint(0, 3))] + expected[:rng.randint(0, 1)]
        got, want = both(lambda: requirements_not_satisfied_by(expected, actual, ">=3.12"),
                         lambda: reference_coverage(expected, actual, ">=3.12"))
        assert got == want, (expected, actual)


def test_the_module_imports_its_libraries_only_on_use():
    result = subprocess.run([sys.executable, CHILDREN / "config_lazy_imports.py"], capture_output=True, text=True, check=True)
    assert result.stdout.splitlines() == [
        "False False", "[]", "False", "tomllib tomllib._parser packaging.specifiers 1"]
    with pytest.raises(AttributeError):
        kirto.config.no_such_name


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")
def test_an_unreadable_file_raises_permission_error(tmp_path, monkeypatch):
    path = tmp_path / "pyproject.toml"
    path.write_text("")
    path.chmod(0)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(PermissionError):
        ProjectConfig()
