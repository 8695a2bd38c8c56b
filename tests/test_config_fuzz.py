"""Random and mutated pyproject.toml documents through every ProjectConfig
property and through diff: every failure is a named Python exception."""

import contextlib
import datetime
import io
import json
import random
import tomllib

from packaging.requirements import InvalidRequirement
from packaging.specifiers import InvalidSpecifier
from packaging.version import InvalidVersion

import kirto.config
from kirto.config import ProjectConfig

PROPERTIES = [
    "name", "description", "license", "authors", "version", "kirto", "extras",
    "build_system_requires", "build_backend", "pyright_exclude", "ruff_exclude", "requires_python",
]
NAMED = (
    tomllib.TOMLDecodeError, UnicodeDecodeError, AttributeError, TypeError, AssertionError, KeyError,
    InvalidRequirement, InvalidSpecifier, InvalidVersion,
)
REQUIREMENTS = [
    "pytest", "pytest>=8", "Pytest==8.0", "setuptools>=77", "setuptools>=61,<80", "setuptools (>=80)", "setuptools==80.*",
    "foo[bar]>=1; python_version < '3.11'", "pywin32; sys_platform == 'win32'", "x==1.*", "x>=1",
    "y @ https://example.org/y.tar.gz", "pytest; python_version ~= '1'", "foo>=", "[", "", "pytest;", "a b",
]
SPECIFIERS = [">=3.11", "3.12", "", "~=3.11", ">=3,<4", "<4,>=3.9", "==3.*", ">=", "~=3"]
TEXTS = ["", "x", "demo", 'q"uote', "back\\slash", "{name}", "}{", "tab\there", "ünï", "line\nend"]
KEYS = {
    None: ["project", "build-system", "tool"],
    "project": ["name", "description", "license", "authors", "version", "requires-python", "optional-dependencies"],
    "build-system": ["requires", "build-backend"],
    "tool": ["kirto", "pyright", "ruff"],
    "pyright": ["exclude"],
    "ruff": ["exclude"],
    "authors": ["name", "email"],
    "optional-dependencies": ["test", "dev"],
}


def toml_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat()
    if isinstance(value, list):
        return "[" + ", ".join(toml_value(v) for v in value) + "]"
    return "{" + ", ".join(f"{json.dumps(k)} = {toml_value(v)}" for k, v in value.items()) + "}"


def document(data):
    return "".join(f"{json.dumps(k)} = {toml_value(v)}\n" for k, v in data.items())


def scalar(rng):
    return rng.choice([
        lambda: rng.choice(TEXTS + REQUIREMENTS + SPECIFIERS),
        lambda: rng.randint(-5, 5),
        lambda: rng.choice([0.0, 1.5, -2.25]),
        lambda: rng.choice([True, False]),
        lambda: datetime.datetime(1979, 5, 27, 7, 32, tzinfo=datetime.timezone.utc),
        lambda: datetime.date(2024, 2, 29),
        lambda: datetime.time(12, 0),
    ])()


def value_for(rng, key, depth):
    """A value for `key`: usually of the kind the reader expects, often of any other kind."""
    kind = rng.random()
    if depth < 3 and key in KEYS and kind < 0.6:
        table = {k: value_for(rng, k, depth + 1) for k in KEYS[key] if rng.random() < 0.7}
        return [table] if key == "authors" and rng.random() < 0.8 else table
    if kind < 0.75:
        pool = REQUIREMENTS if key in ("requires", "test", "dev", "exclude") else TEXTS
        return [rng.choice(pool) for _ in range(rng.randint(0, 3))]
    if kind < 0.85:
        return [scalar(rng) for _ in range(rng.randint(0, 2))]
    if key == "requires-python":
        return rng.choice(SPECIFIERS)
    return scalar(rng)


def mutated(rng, text):
    data = bytearray(text.encode())
    for _ in range(rng.randint(1, 4)):
        at = rng.randint(0, len(data))
        choice = rng.random()
        if choice < 0.4 and data:
            del data[at:at + rng.randint(1, 3)]
        elif choice < 0.8:
            data[at:at] = rng.choice([b"[", b"]", b"{", b"}", b'"', b"=", b"\n", b",", b"\\", b"\xff", b"x"])
        else:
            data[at:at] = b"\n[project]\nname = 1\n"
    return bytes(data)


def read_every_property(config):
    for name in PROPERTIES:
        try:
            getattr(config, name)
        except NAMED:
            pass


def run_diff(workflow):
    stderr = io.StringIO()
    with contextlib.redirect_stderr(stderr):
        status = kirto.config.diff(workflow, False)
    assert isinstance(status, int) and 0 <= status <= 9
    assert (status == 0) == (stderr.getvalue() == "")


def test_random_and_mutated_documents(tmp_path, monkeypatch):
    rng = random.Random(20240611)
    monkeypatch.chdir(tmp_path)
    (tmp_path / ".github" / "workflows").mkdir(parents=True)
    workflow = tmp_path / ".github" / "workflows" / "build.yml"
    kinds = set()
    for case in range(3000):
        data = {k: value_for(rng, k, 0) for k in KEYS[None] if rng.random() < 0.8}
        text = document(data).encode()
        assert tomllib.loads(text.decode()) is not None  # the generator writes valid TOML
        if case % 3 == 0:
            text = mutated(rng, text.decode())
        (tmp_path / "pyproject.toml").write_bytes(text)
        if rng.random() < 0.5:
            workflow.write_text(rng.choice(["", "name: build\n", "a\r\nb\x0bc\u2028d"]))
        else:
            workflow.unlink(missing_ok=True)
        try:
            read_every_property(ProjectConfig(io.BytesIO(text)))
        except NAMED as error:
            kinds.add(type(error).__name__)
        for flag in (False, True):
            try:
                run_diff(flag)
            except NAMED as error:
                kinds.add(type(error).__name__)
    # the generator reaches the failures it is meant to reach
    assert {"TOMLDecodeError", "AttributeError", "TypeError", "AssertionError", "InvalidRequirement",
            "InvalidSpecifier", "InvalidVersion"} <= kinds
