"""Seeded, bounded fuzzing of the native entry points that take outside text:
the template renderer (through `kirto init` with a copied package whose
templates are random), the requirement-coverage functions (random requirement,
specifier and marker texts) and the command line (random argument lists
through `kirto.cli.main`).

Each loop runs in one child interpreter that catches what every case ends
with and reports the cases whose outcome is wrong, so a crash (a signal) or a
hang (the time-out) fails the test with the case it happened in, and starting
processes does not dominate the run. The seeds are fixed: a failure repeats."""

import faulthandler
import importlib.util
import io
import json
import os
import random
import shutil
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

from conftest import FAKES, child_env, install_fake_venv

TESTS = Path(__file__).parent

# Text the renderer and the command line get: every kind of character a user
# or a file can bring, lone surrogates (undecodable bytes of the command line)
# and null bytes included; "/" is left out so that no random value names a
# path outside the test's directory.
PIECES = (
    list("abcxyzABC_-019 ") + list("{}{}{}") + ["{{", "}}", "${{"] + list("\"'\\$=#,;@%&*()<>|`~^?!:.[]+")
    + ["\t", "\n", "\r", "\r\n", "\x00", "\x01", "\x1b", "\x7f", "\x85", "\u2028"]
    + ["é", "ß", "中文", "\u0301", "🙂", "\ufeff", "\udcff", "\udc80"]
)


def random_text(rng, long=0.05):
    size = rng.randint(1000, 20000) if rng.random() < long else rng.randint(0, 12)
    return ordinary("".join(rng.choices(PIECES, k=size)))


def ordinary(text):
    """The text, unless the file system or the parser reads it specially: "." and
    ".." name directories outside a project's, a value "--" is no value."""
    return "x" + text if text in (".", "..", "--") else text


def run_loop(function, tmp_path, *args, env=None, timeout=240):
    """Runs `function(report, progress, *args)` of this module in a child
    interpreter in `tmp_path`; returns the report it wrote. The child writes
    each case to the progress file before it runs it, so a crash or a hang
    names its case."""
    report = tmp_path / "report.json"
    progress = tmp_path / "progress.txt"
    code = (f"import sys; sys.path.insert(0, {str(TESTS)!r}); import test_fuzz; "
            f"test_fuzz.{function}({str(report)!r}, {str(progress)!r}, *{args!r})")
    try:
        proc = subprocess.run([sys.executable, "-X", "faulthandler", "-c", code], cwd=tmp_path,
                              env=child_env(env), capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        pytest.fail(f"hung in case {last_case(progress)}")
    assert proc.returncode == 0, (f"status {proc.returncode} in case {last_case(progress)}\n"
                                  f"{proc.stderr[-5000:]}")
    return json.loads(report.read_text())


def last_case(progress):
    return progress.read_text(errors="replace") if progress.exists() else "(none)"


class Loop:
    """The child side: records each case before it runs and collects the bad ones."""

    def __init__(self, report, progress):
        self.report = Path(report)
        self.progress = Path(progress)
        self.bad = []
        self.counts = {}

    def start(self, case):
        self.progress.write_text(ascii(case))

    def count(self, outcome):
        self.counts[outcome] = self.counts.get(outcome, 0) + 1

    def wrong(self, case, what):
        self.bad.append(ascii((case, what))[:2000])

    def finish(self):
        self.report.write_text(json.dumps({"bad": self.bad, "counts": self.counts}))


def outcome(error):
    return type(error).__name__ if error is not None else "ok"


def quietly(call):
    """Runs `call()` with sys.stdout and sys.stderr on throw-away buffers; returns
    (result, exception)."""
    saved = sys.stdout, sys.stderr
    sys.stdout = io.TextIOWrapper(io.BytesIO(), encoding="utf-8", errors="backslashreplace")
    sys.stderr = io.TextIOWrapper(io.BytesIO(), encoding="utf-8", errors="backslashreplace")
    try:
        return call(), None
    except BaseException as error:  # noqa: BLE001 - every outcome is judged by the caller
        return None, error
    finally:
        sys.stdout, sys.stderr = saved


# --- template rendering through `kirto init` ---------------------------------

FIELDS = ["name", "description", "author_name", "author_email", "license_spdx", "python_version"]
OPTION_OF = {"name": "--name", "description": "--description", "author_name": "--author-name",
             "author_email": "--author-email", "license_spdx": "--license"}
# Characters a field name may hold here: the interpreter's formatting, the
# reference, also reads ".", "[", "!" and ":" and names made of digits, which
# the renderer need not.
NAME_CHARS = "abcdefghijklmnopqrstuvwxyz_ ABC-é"
# Values the renderer inserts unchanged into a TOML string: braces and all.
PLAIN_PIECES = list("abcXYZ019 _-.,{}{}@#$%&*()<>|~") + ["{{", "}}", "é", "中", "🙂"]


def random_template(rng, fields):
    parts = []
    for _ in range(rng.randint(0, 40)):
        kind = rng.random()
        if kind < 0.3:
            parts.append("{" + rng.choice(fields) + "}")
        elif kind < 0.4:
            parts.append(rng.choice(["{{", "}}", "${{{{ x }}}}"]))
        elif kind < 0.45:
            parts.append(rng.choice(["{", "}", "{}", "{" + "".join(rng.choices(NAME_CHARS, k=rng.randint(1, 6)))]))
        elif kind < 0.5:
            parts.append("{" + "".join(rng.choices(NAME_CHARS, k=rng.randint(1, 8))) + "}")
        else:
            parts.append("".join(rng.choices("abc =\"'\n\t#é中\\", k=rng.randint(1, 20))))
    return "".join(parts)


def plain_value(rng):
    size = rng.randint(2000, 20000) if rng.random() < 0.05 else rng.randint(1, 12)
    return ordinary("".join(rng.choices(PLAIN_PIECES, k=size)))


def reference_render(template, values):
    """What the interpreter's named-field formatting makes of the template."""
    try:
        return template.format(**values), None
    except (KeyError, IndexError, ValueError) as error:
        return None, error


def same_failure(expected, error):
    if type(error) is not type(expected):
        return False
    return not isinstance(error, KeyError) or error.args == expected.args


def init_argv(values):
    return ["init", *(f"{option}={values[field]}" for field, option in OPTION_OF.items())]


def copy_package(into):
    """A copy of the installed package whose templates the loop may rewrite,
    first on the module search path."""
    installed = Path(importlib.util.find_spec("kirto").origin).parent
    package = Path(into) / "kirto"
    shutil.copytree(installed, package, ignore=shutil.ignore_patterns("__pycache__"))
    sys.path.insert(0, str(package.parent))
    import kirto

    assert Path(kirto.__file__).parent == package, "the installed package was imported before"
    return package


def run_init(project, values):
    """`kirto init` with the values in a new directory; its (status, exception)."""
    from kirto.cli import main

    base = Path.cwd()
    project.mkdir()
    os.chdir(project)
    try:
        return quietly(lambda: main(init_argv(values)))
    finally:
        os.chdir(base)


def render_loop(report, progress, seed, cases):
    """Random templates with plain values: the files `init` writes are the
    reference's text, or `init` fails as the reference does, before it writes."""
    loop = Loop(report, progress)
    base = Path.cwd()
    package = copy_package(base / "pkg")
    rng = random.Random(seed)
    for i in range(cases):
        pyproject_tpl = random_template(rng, FIELDS)
        workflow_tpl = random_template(rng, ["project_name"])
        values = {field: plain_value(rng) for field in FIELDS}
        values["name"] = values["name"][:100]
        values["python_version"] = ">=3.11"
        (package / "pyproject.toml.tpl").write_text(pyproject_tpl)
        (package / "build.yml.tpl").write_text(workflow_tpl)
        case = (pyproject_tpl, workflow_tpl, values)
        loop.start(case)
        project = base / f"p{i}"
        status, error = run_init(project, values)
        loop.count(outcome(error))

        expected_toml, toml_error = reference_render(pyproject_tpl, values)
        expected_yml, yml_error = reference_render(workflow_tpl, {"project_name": values["name"]})
        written = {p.name: p.read_text() for p in [project / "pyproject.toml", project / ".github/workflows/build.yml"]
                   if p.exists()}
        if toml_error is not None:
            if not same_failure(toml_error, error) or written:
                loop.wrong(case, ("pyproject.toml.tpl", repr(error), repr(toml_error), sorted(written)))
        elif written.get("pyproject.toml") != expected_toml:
            loop.wrong(case, ("pyproject.toml", repr(error), written.get("pyproject.toml"), expected_toml))
        elif yml_error is not None:
            if not same_failure(yml_error, error) or "build.yml" in written:
                loop.wrong(case, ("build.yml.tpl", repr(error), repr(yml_error)))
        elif (status, error, written.get("build.yml")) != (0, None, expected_yml):
            loop.wrong(case, ("build.yml", status, repr(error), written.get("build.yml"), expected_yml))
        shutil.rmtree(project)
    loop.finish()


def test_random_templates_render_as_named_field_formatting(tmp_path):
    report = run_loop("render_loop", tmp_path, 1104, 1000)
    assert report["bad"] == []
    # The loop reached every kind of outcome.
    assert {"ok", "KeyError", "IndexError", "ValueError"} <= set(report["counts"])


PYPROJECT_SKELETON = """\
[project]
name = "{name}"
description = "{description}"
license = "{license_spdx}"
requires-python = "{python_version}"
authors = [{{ name = "{author_name}", email = "{author_email}" }}]
"""


def value_loop(report, progress, seed, cases):
    """The shipped renderer with hostile values: `init` writes a pyproject.toml
    from which every value reads back unchanged, or fails with a ValueError
    (a null byte in the name, text the file's encoding cannot hold)."""
    loop = Loop(report, progress)
    base = Path.cwd()
    package = copy_package(base / "pkg")
    (package / "pyproject.toml.tpl").write_text(PYPROJECT_SKELETON)
    rng = random.Random(seed)
    for i in range(cases):
        values = {field: random_text(rng) or "v" for field in OPTION_OF}
        values["name"] = values["name"][:100]
        loop.start(values)
        project = base / f"p{i}"
        status, error = run_init(project, values)
        loop.count(outcome(error))
        undecodable = any("\udc80" <= c <= "\udcff" for v in values.values() for c in v)
        written = project / "pyproject.toml"
        if error is not None:
            if not isinstance(error, ValueError) or (undecodable and written.exists()):
                loop.wrong(values, repr(error))
        elif status != 0 or undecodable:
            loop.wrong(values, ("status", status))
        if written.exists():
            try:
                data = tomllib.loads(written.read_text())["project"]
            except tomllib.TOMLDecodeError as invalid:
                loop.wrong(values, ("invalid TOML", str(invalid)))
            else:
                read_back = {"name": data["name"], "description": data["description"],
                             "license_spdx": data["license"], "author_name": data["authors"][0]["name"],
                             "author_email": data["authors"][0]["email"]}
                if read_back != values:
                    loop.wrong(values, ("read back", read_back))
        shutil.rmtree(project)
    loop.finish()


def test_hostile_values_read_back_from_the_written_pyproject(tmp_path):
    report = run_loop("value_loop", tmp_path, 1103, 600)
    assert report["bad"] == []
    assert {"ok", "ValueError", "UnicodeEncodeError"} <= set(report["counts"])


# --- requirement coverage ----------------------------------------------------

COVERAGE_NAMES = ["foo", "Foo", "foo.bar", "Foo_Bar", "FOO-bar", "x1", "a-b_c.d", "pytest"]
COVERAGE_VERSIONS = ["0", "1", "1.0", "1.0.0", "01", "1.10", "1.9", "2", "10", "007.1", "2.0rc1", "1.0.post1",
                     "1!2.0", "1.0.dev3", "3.12", "3.12.1"]
# Versions only some operators take, and texts no operator takes.
PIN_VERSIONS = ["1.*", "1.0.*", "1.0+local"]
BAD_VERSIONS = ["", "x", "1..0"]
COVERAGE_OPERATORS = [">=", ">=", "==", "==", "<", "<=", ">", "!=", "~=", "==="]
COVERAGE_MARKERS = [
    "python_version < '3.11'", "python_version >= '3.9'", "sys_platform == 'win32'", "sys_platform != 'win32'",
    "sys_platform == 'linux'", "platform_system == 'Darwin'", "os_name == 'nt'", "python_full_version >= '3.12.0'",
    "python_version > '3' and sys_platform == 'linux'", "extra == 'x'", "python_version == ')'",
    "implementation_name == 'cpython' or sys_platform == 'darwin'", "python_version ~= '3.11'", "'3' in python_version",
]
REQUIRES_PYTHON = [">=3.12", ">=3.9", ">=3.12,<4", "<4,>=3.9", ">=3.12.1", "~=3.11", "", "3.12", ">= 3.8 , >=3.10",
                   "==3.*", ">=3.1x", "~=3"]
# Characters that mutate a requirement text; no lone surrogates: requirement
# texts come from TOML files, which cannot hold them.
MUTATIONS = list(" \t[](),;@<>=!~.'\"*+-_") + ["a", "1", "é", "\n", "\x00", "and", "or", " in "]


def random_clause(rng):
    operator = rng.choice(COVERAGE_OPERATORS)
    kind = rng.random()
    pool = BAD_VERSIONS if kind < 0.03 else PIN_VERSIONS if kind < 0.5 and operator in ("==", "!=") else COVERAGE_VERSIONS
    return f"{rng.choice(['', ' '])}{operator}{rng.choice(['', ' '])}{rng.choice(pool)}"


def random_clauses(rng):
    return ",".join(random_clause(rng) for _ in range(rng.choice([0, 0, 1, 1, 2, 3])))


def random_requirement(rng):
    """A requirement text: mostly well-formed, in every way of writing one, and
    sometimes with a few characters mutated."""
    text = rng.choice(COVERAGE_NAMES)
    if rng.random() < 0.2:
        text += rng.choice(["", " "]) + "[" + ",".join(rng.sample(["a", "b", "A", "test"], rng.randint(0, 2))) + "]"
    if rng.random() < 0.1:
        text += " @ https://example.org/x.tar.gz" + rng.choice(["", " "])
    else:
        clauses = random_clauses(rng)
        text += f" ({clauses})" if clauses and rng.random() < 0.2 else rng.choice(["", " "]) + clauses
    if rng.random() < 0.3:
        text += rng.choice([";", " ;", " ; "]) + rng.choice(COVERAGE_MARKERS)
    if rng.random() < 0.1:
        chars = list(text)
        for _ in range(rng.randint(1, 3)):
            at = rng.randint(0, len(chars))
            if rng.random() < 0.4 and at < len(chars):
                del chars[at]
            else:
                chars.insert(at, rng.choice(MUTATIONS))
        text = "".join(chars)
    return text


def reference_coverage(expected, actual, requires_python):
    """The coverage rules written plainly on the packaging library, clauses in
    the order the library yields them (the order they are written in)."""
    from packaging.markers import Marker  # noqa: F401 - the markers below are the library's
    from packaging.requirements import Requirement
    from packaging.utils import canonicalize_name

    def groups(texts):
        grouped = {}
        for text in texts:
            req = Requirement(text)
            grouped.setdefault(canonicalize_name(req.name), []).append(req)
        return grouped

    expected_groups, actual_groups = groups(expected), groups(actual)
    return [str(req) for name, reqs in expected_groups.items() for req in reqs
            if not any(reference_marker_covers(req.marker, other.marker, requires_python)
                       and req.extras <= other.extras
                       and reference_specifier_covers(req.specifier, other.specifier)
                       for other in actual_groups.get(name, []))]


def reference_min_version(spec):
    return next((clause.version for clause in spec if clause.operator in (">=", "==")), None)


def reference_specifier_covers(expected, actual):
    from packaging.version import Version

    expected_exact = next((c.version for c in expected if c.operator == "=="), None)
    actual_exact = next((c.version for c in actual if c.operator == "=="), None)
    if expected_exact is not None and actual_exact is not None:
        return expected_exact == actual_exact
    bound = expected_exact if expected_exact is not None else reference_min_version(expected)
    actual_min = reference_min_version(actual)
    if bound is None:
        return True
    return actual_min is not None and Version(actual_min) >= Version(bound)


def reference_environments(requires_python):
    from packaging.specifiers import SpecifierSet

    spec = SpecifierSet(requires_python)
    version = next((c.version for c in spec if c.operator == ">="), requires_python)
    return [{"python_version": version, "python_full_version": version + ".0", "sys_platform": platform,
             "platform_system": platform.capitalize()} for platform in ("linux", "darwin", "win32")]


def reference_marker_covers(expected, actual, requires_python):
    if expected == actual or actual is None:
        return True
    for env in reference_environments(requires_python):
        try:
            expected_holds = expected is None or expected.evaluate(environment=env)
            if expected_holds and not actual.evaluate(environment=env):
                return False
        except Exception:  # noqa: BLE001 - an environment that cannot be evaluated passes
            continue
    return True


def both(call, reference):
    """The outcomes of the call under test and of its reference: (result or exception type) each."""
    outcomes = []
    for function in (call, reference):
        try:
            outcomes.append(("ok", function()))
        except Exception as error:  # noqa: BLE001 - compared below
            outcomes.append(("raised", type(error).__name__))
    return outcomes


def coverage_loop(report, progress, seed, cases):
    """Random requirement lists and requires-python texts through the coverage
    functions: each gives the reference's result or raises what it raises."""
    from packaging.markers import Marker
    from packaging.specifiers import SpecifierSet

    import kirto.config as config

    loop = Loop(report, progress)
    rng = random.Random(seed)
    for _ in range(cases):
        expected = [random_requirement(rng) for _ in range(rng.randint(0, 3))]
        actual = [random_requirement(rng) for _ in range(rng.randint(0, 3))]
        if rng.random() < 0.2:
            actual += expected  # every requirement covers itself
        requires_python = rng.choice(REQUIRES_PYTHON)
        case = (expected, actual, requires_python)
        loop.start(case)
        got, want = both(lambda: config.requirements_not_satisfied_by(expected, actual, requires_python),
                         lambda: reference_coverage(expected, actual, requires_python))
        loop.count(got[1] if got[0] == "raised" else "ok")
        if got != want:
            loop.wrong(case, (got, want))

        specs = []
        for text in [requires_python, random_clauses(rng), random_clauses(rng)]:
            try:
                specs.append(SpecifierSet(text))
            except ValueError:
                pass
        for spec in specs:
            if config._get_min_version(spec) != reference_min_version(spec):
                loop.wrong(case, ("_get_min_version", str(spec)))
            for other in specs:
                got, want = both(lambda: config._specifier_covers(spec, other),
                                 lambda: reference_specifier_covers(spec, other))
                if got != want:
                    loop.wrong(case, ("_specifier_covers", str(spec), str(other), got, want))
        got, want = both(lambda: config._generate_marker_environments(requires_python),
                         lambda: reference_environments(requires_python))
        if got != want:
            loop.wrong(case, ("_generate_marker_environments", got, want))
        markers = [None, *(Marker(text) for text in rng.sample(COVERAGE_MARKERS, 2))]
        for first in markers:
            for second in markers:
                got, want = both(lambda: config._marker_covers(first, second, requires_python),
                                 lambda: reference_marker_covers(first, second, requires_python))
                if got != want:
                    loop.wrong(case, ("_marker_covers", str(first), str(second), got, want))
    loop.finish()


def test_random_requirements_are_covered_as_the_rules_say(tmp_path):
    report = run_loop("coverage_loop", tmp_path, 1102, 2000)
    assert report["bad"] == []
    assert {"ok", "InvalidRequirement", "InvalidSpecifier", "InvalidVersion"} <= set(report["counts"])


# --- the command line -------------------------------------------------------

COMMANDS = ["requirements", "test", "build", "clean", "lint", "status", "config-diff", "init"]
TOP_OPTIONS = ["-h", "--help", "--version", "--vers", "-C", "--directory", "--dir", "-Csub", "--directory=sub", "-C="]
COMMAND_OPTIONS = [
    "--wheel", "--arch", "--libc", "--python", "--setup", "--sdist", "--native-wheel", "--executable",
    "--no-compress", "--fix", "--workflow", "--colour", "--color", "--col", "--name", "--description",
    "--author-name", "--author-email", "--license", "--lib", "--na", "--exe", "--libc=musl", "--arch=", "-h",
]
VALUES = ["glibc", "musl", "x86_64", "aarch64", "3.12", "", "-", "--", "web", "test", "dev", "sub", "missing",
          "file.txt", "sub/../sub", "a/b"]
# Directories the loop prepares: the test's own, one below it, a file and a
# name that does not exist are what -C may point to.
VALID_PYPROJECT = """\
[project]
name = "demo"
version = "0.1.0"
license = "MIT"
requires-python = ">=3.11"
authors = [{ name = "A", email = "a@example.com" }]

[project.optional-dependencies]
test = ["pytest"]
web = ["requests>=2"]
"""


# Each command's own options: flags, options that take a text, and whether
# it takes positionals.
GRAMMAR = {
    "requirements": ([], [], True),
    "test": (["--wheel"], ["--arch", "--libc", "--python", "--setup"], True),
    "build": (["--sdist", "--wheel", "--native-wheel", "--executable", "--no-compress"],
              ["--arch", "--libc", "--python", "--setup"], False),
    "clean": ([], [], False),
    "lint": (["--fix", "--workflow", "--colour", "--color"], [], False),
    "status": ([], [], False),
    "config-diff": (["--workflow", "--colour"], [], False),
    "init": ([], ["--name", "--description", "--author-name", "--author-email", "--license"], False),
}


def value(rng):
    return ordinary(rng.choice(VALUES)) if rng.random() < 0.5 else random_text(rng)


def well_formed_argv(rng):
    """A command line the parser mostly accepts, with random values."""
    argv = [f"-C={rng.choice(['.', 'sub', 'missing', 'file.txt', ''])}"] if rng.random() < 0.2 else []
    command = rng.choice(list(GRAMMAR))
    argv.append(command)
    flags, texts, positionals = GRAMMAR[command]
    for flag in flags:
        if rng.random() < 0.4:
            argv.append(flag)
    for option in texts:
        if rng.random() < 0.6:
            argv.append(f"{option}={rng.choice(['glibc', 'musl']) if option == '--libc' and rng.random() < 0.9 else value(rng)}")
    if positionals:
        argv += [value(rng) for _ in range(rng.randint(0, 2))]
    return argv


def random_argv(rng):
    if rng.random() < 0.5:
        return well_formed_argv(rng)
    argv = []
    if rng.random() < 0.3:
        argv += rng.sample(TOP_OPTIONS, rng.randint(1, 2))
    if rng.random() < 0.85:
        argv.append(rng.choice(COMMANDS))
    for _ in range(rng.randint(0, 6)):
        kind = rng.random()
        if kind < 0.45:
            argv.append(rng.choice(COMMAND_OPTIONS))
        elif kind < 0.7:
            argv.append(rng.choice(VALUES))
        elif kind < 0.8:
            argv.append(rng.choice(COMMAND_OPTIONS) + "=" + random_text(rng))
        elif kind < 0.9:
            argv.append(rng.choice(TOP_OPTIONS + COMMANDS))
        else:
            argv.append(random_text(rng))
    return argv


def reset_tree(base, rng):
    """The directories the commands may work in: stand-in environments, and a
    pyproject.toml that is valid, invalid or absent."""
    for directory in (base, base / "sub"):
        install_fake_venv(directory)  # the setup steps run, creating and installing nothing
        pyproject = directory / "pyproject.toml"
        choice = rng.random()
        if choice < 0.6:
            pyproject.write_text(VALID_PYPROJECT)
        elif choice < 0.7:
            pyproject.write_text("[project\nname = ")
        elif pyproject.exists():
            pyproject.unlink()
    (base / "file.txt").write_text("not a directory")


# Failures a command may end with on bad input. A RuntimeError is allowed only
# with the sdist build's own text: nanobind turns a C++ exception that escaped
# untranslated into a RuntimeError carrying its what().
EXPECTED_ERRORS = (OSError, ValueError, LookupError, AssertionError, NotImplementedError,
                   subprocess.CalledProcessError)


def container_text_refused(argv, error):
    """kirto.wheel and kirto.executable take the target texts (--arch, --libc,
    --python, --setup) as UTF-8 in their bindings, so an undecodable byte of
    the command line (a lone surrogate) is refused there with a TypeError
    before any work is done. A known limitation, left to their owner; nothing
    else is excused by it."""
    undecodable = any("\udc80" <= c <= "\udcff" for arg in argv for c in arg)
    return (undecodable and isinstance(error, TypeError)
            and "incompatible function arguments" in str(error)
            and str(error).startswith(("build_manylinux_wheel(", "test_manylinux_wheel(", "build_executable(")))


def judge_cli(argv, status, error):
    """None when the run ended as a command may end, else what was wrong."""
    if container_text_refused(argv, error):
        return None
    if error is None:
        return None if isinstance(status, int) and 0 <= status <= 9 else ("returned", status)
    if isinstance(error, SystemExit):
        return None if error.code in (0, 1, 2, None) else ("exit", error.code)
    if isinstance(error, RuntimeError) and str(error) == "sdist build failed":
        return None
    if isinstance(error, EXPECTED_ERRORS):
        return None
    return ("raised", repr(error)[:500])


def cli_loop(report, progress, seed, cases):
    loop = Loop(report, progress)
    base = Path.cwd() / "work"
    (base / "sub").mkdir(parents=True)
    from kirto.cli import main

    rng = random.Random(seed)
    for _ in range(cases):
        reset_tree(base, rng)
        argv = random_argv(rng)
        loop.start(argv)
        os.chdir(base)
        faulthandler.dump_traceback_later(60, exit=True)
        status, error = quietly(lambda: main(argv))
        faulthandler.cancel_dump_traceback_later()
        os.chdir(base)
        loop.count(outcome(error) if not isinstance(error, SystemExit) else f"exit {error.code}")
        wrong = judge_cli(argv, status, error)
        if wrong is not None:
            loop.wrong(argv, wrong)
    loop.finish()


@pytest.mark.parametrize("docker, cases", [(False, 1000), (True, 300)], ids=["no docker", "docker double"])
def test_random_command_lines_end_with_a_status(tmp_path, docker, cases):
    # PATH holds stand-ins only: a python that creates no environment, and no
    # docker or the Docker double (which needs python3).
    tools = tmp_path / "tools"
    tools.mkdir()
    for tool in ("python", "kirto"):
        shutil.copy(FAKES / "venv" / "python", tools / tool)  # exits 0
    env = {"PATH": str(tools)}
    if docker:
        (tools / "python3").symlink_to(sys.executable)
        (tools / "docker").symlink_to(FAKES / "docker")
        env.update(KIRTO_FAKE_DOCKER_LOG=str(tmp_path / "docker.log"),
                   KIRTO_FAKE_DOCKER_ROOT=str(tmp_path / "container-tmp"))
    report = run_loop("cli_loop", tmp_path, 4101, cases, env=env)
    assert report["bad"] == []
    assert {"ok", "exit 0", "exit 2"} <= set(report["counts"])


def test_undecodable_bytes_from_outside(tmp_path):
    """Bytes that are not UTF-8, in the command line or the module search path,
    come in as lone surrogates: they get the interpreter's own answers."""
    def run(argv, env=None):
        return subprocess.run(argv, cwd=tmp_path, env=child_env(env), capture_output=True, timeout=60,
                              stdin=subprocess.DEVNULL)

    usage_error = run([b"kirto", b"\xff"])
    assert usage_error.returncode == 2 and b"invalid choice" in usage_error.stderr
    odd_path = run([sys.executable, "-c", "import kirto; print(kirto.__version__)"],
                   env={"PYTHONPATH": os.fsdecode(b"/nonexistent/\xff")})
    assert odd_path.returncode == 0 and odd_path.stdout.strip()
    odd_module = run([sys.executable, "-c", "import kirto, importlib; importlib.import_module('\\udcff')"])
    assert b"ModuleNotFoundError" in odd_module.stderr
