"""`kirto lint`: the installation steps, the five checks at once, the live lines and the report.

Most tests run against stand-ins: the project's `.venv/bin/python` and `.venv/bin/pip` and a
`kirto` command first on PATH are wrappers of tests/fakes/lint_standin.py, which logs each run
and answers each tool as the test asks. kirto itself runs as `python -m kirto`, so the `kirto`
that lint starts is the stand-in.
"""

import json
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pexpect
import pytest

import kirto
from conftest import CHILDREN, Result, child_env, install_standin, pty_output, run_kirto

FRAMES = "⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏"
TOOLS = ["ruff", "basedpyright", "dodgy", "pyroma", "kirto"]
ERASE = "\x1b[2K\x1b[1A" * 5
MODULE_PATH = os.path.dirname(os.path.dirname(os.path.abspath(kirto.__file__)))
INSTALL_LINES = "Ensuring pip is installed...\nUpgrading pip...\nInstalling lint tools...\nInstalling requirements...\n"
LINT_TOOLS = ["install", "ruff", "vulture", "basedpyright", "dodgy", "pyroma"]

PYPROJECT = '[project]\nname = "demo"\nversion = "0.1.0"\n'


class Bed:
    """A project with a stand-in `.venv` and a stand-in `kirto` command."""

    def __init__(self, root):
        self.project = root / "project"
        self.project.mkdir()
        self.log = root / "runs.jsonl"
        self.setup = root / "standin.json"
        fakebin = root / "bin"
        fakebin.mkdir()
        for role, path in [("python", self.project / ".venv/bin/python"), ("pip", self.project / ".venv/bin/pip"),
                           ("kirto", fakebin / "kirto")]:
            install_standin("lint_standin.py", path, role)
        self.env = {"KIRTO_STANDIN": str(self.setup), "PATH": f"{fakebin}{os.pathsep}{os.environ['PATH']}"}
        self.pyproject(PYPROJECT)
        self.answer()

    def pyproject(self, text):
        (self.project / "pyproject.toml").write_text(text)

    def answer(self, **tools):
        """How each tool answers: status, stdout, stderr, sleep, signal."""
        self.setup.write_text(json.dumps({"log": str(self.log), "tools": tools}))

    def runs(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()]

    def tool_runs(self):
        """The runs of the five checks, by tool."""
        runs = {}
        for run in self.runs():
            if run["role"] == "kirto":
                runs["kirto"] = run
            elif run["role"] == "python" and run["args"][1] in TOOLS:
                runs[run["args"][1]] = run
        return runs

    def install_runs(self):
        return [run for run in self.runs() if run["role"] == "pip" or run["args"][1:2] == ["ensurepip"]]

    def child_env(self, env):
        """The environment of a child: the stand-in setup and `env` over ours; None unsets a variable."""
        full = child_env({**self.env, **(env or {})})
        return {name: value for name, value in full.items() if value is not None}

    def lint(self, *args, env=None):
        proc = subprocess.run([sys.executable, "-m", "kirto", "lint", *args], cwd=self.project,
                              env=self.child_env(env), capture_output=True, text=True, timeout=60,
                              stdin=subprocess.DEVNULL)
        return Result(proc.returncode, proc.stdout, proc.stderr)

    def python(self, *argv):
        """Runs `python ARGV...` in the project, with the stand-ins."""
        return subprocess.run([sys.executable, *argv], cwd=self.project, env=self.child_env(None),
                              capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)

    def spawn_lint(self, *args, env=None, columns=200):
        return pexpect.spawn(sys.executable, ["-m", "kirto", "lint", *args], cwd=str(self.project),
                             env=self.child_env(env), timeout=30, encoding="utf-8", dimensions=(24, columns))


@pytest.fixture
def bed(tmp_path):
    return Bed(tmp_path)


def extras_toml(*groups):
    return PYPROJECT + "\n[project.optional-dependencies]\n" + "".join(f'{g} = ["x"]\n' for g in groups)


@pytest.mark.parametrize("pyproject, flags, lint_extra, install_target, ruff_args, kirto_args", [
    (PYPROJECT, [], [], ".", ["check"], ["config-diff"]),
    (extras_toml(), [], [], ".", ["check"], ["config-diff"]),
    (extras_toml("docs", "lint", "test"), ["--fix", "--workflow", "--colour"], ["-e", ".[docs,lint,test]"],
     ".[lint,test]", ["check", "--fix"], ["config-diff", "--workflow", "--colour"]),
    (extras_toml("lint", "web", "test", "dev"), ["--workflow"], ["-e", ".[lint,web,test,dev]"], ".[lint,test,dev]",
     ["check"], ["config-diff", "--workflow"]),
    (extras_toml("docs"), ["--colour", "--fix"], ["-e", ".[docs]"], ".", ["check", "--fix"],
     ["config-diff", "--colour"]),
    (PYPROJECT + 'optional-dependencies = "test"\n', [], [], ".", ["check"], ["config-diff"]),
], ids=["no-groups", "empty-groups", "all-flags", "workflow", "no-lint-groups", "groups-not-a-table"])
def test_install_steps_and_tool_arguments(bed, pyproject, flags, lint_extra, install_target, ruff_args, kirto_args):
    bed.pyproject(pyproject)
    result = bed.lint(*flags)
    assert result.status == 0, result.stderr
    venv_bin = bed.project.resolve() / ".venv" / "bin"
    assert [(run["program"], run["args"]) for run in bed.install_runs()] == [
        (str(venv_bin / "python"), ["-um", "ensurepip"]),
        (str(venv_bin / "pip"), ["install", "--upgrade", "pip"]),
        (str(venv_bin / "pip"), LINT_TOOLS + lint_extra),
        (str(venv_bin / "pip"), ["install", "--quiet", "--editable", install_target]),
    ]
    runs = bed.tool_runs()
    assert {tool: run["args"] for tool, run in runs.items()} == {
        "ruff": ["-um", "ruff", *ruff_args],
        "basedpyright": ["-um", "basedpyright", "--project=pyproject.toml"],
        "dodgy": ["-um", "dodgy", "--zero-exit"],
        "pyroma": ["-um", "pyroma", "."],
        "kirto": kirto_args,
    }
    assert {runs[tool]["program"] for tool in TOOLS[:4]} == {str(venv_bin / "python")}
    assert runs["kirto"]["program"] == str(Path(bed.env["PATH"].split(os.pathsep)[0]) / "kirto")


@pytest.mark.parametrize("inherited", [None, "", "/a::/b:"], ids=["absent", "empty", "set"])
def test_pythonpath_of_config_diff_child(bed, inherited):
    result = bed.lint(env={"PYTHONPATH": inherited})
    assert result.status == 0, result.stderr
    runs = bed.tool_runs()
    assert runs["kirto"]["pythonpath"] == f"{MODULE_PATH}:{inherited or ''}"
    assert {runs[tool]["pythonpath"] for tool in TOOLS[:4]} == {inherited}


def test_module_path_is_the_directory_holding_the_package():
    import kirto.lint

    assert kirto.lint.MODULE_PATH == MODULE_PATH
    assert (Path(kirto.lint.MODULE_PATH) / "kirto").is_dir()


def test_all_pass_not_a_terminal(bed):
    result = bed.lint()
    assert (result.status, result.stderr) == (0, "")
    assert result.stdout == INSTALL_LINES + "Running linters...\n" + "".join(f"{t}: PASS\n" for t in TOOLS)


def test_failures_are_replayed_and_counted(bed):
    bed.answer(ruff={"status": 1, "stdout": "E1 bad\n"},
               pyroma={"stdout": "partial", "stderr": "half", "signal": signal.SIGKILL},
               kirto={"status": 2, "stderr": "ERROR: one\nERROR: two\n"})
    result = bed.lint()
    assert result.status == 3
    assert result.stdout == INSTALL_LINES + (
        "Running linters...\n"
        "ruff: FAIL (1)\nE1 bad\n\n"
        "basedpyright: PASS\n"
        "dodgy: PASS\n"
        "pyroma: FAIL (-9)\npartial\n"
        "kirto: FAIL (2)\n\n"
        "3 failed\n"
    )
    assert result.stderr == "\n" "half\n" "ERROR: one\nERROR: two\n\n"


def test_captured_output_is_text_with_line_feeds(bed):
    bed.answer(dodgy={"status": 1, "stdout": "a\r\nb\rc", "stderr": "\u00e9\r\n"})
    result = bed.lint()
    assert result.status == 1
    assert "dodgy: FAIL (1)\na\nb\nc\n" in result.stdout
    assert result.stderr == "\u00e9\n\n"


def test_five_checks_run_at_once(bed):
    bed.answer(**{tool: {"sleep": 0.5} for tool in TOOLS})
    start = time.monotonic()
    result = bed.lint()
    elapsed = time.monotonic() - start
    assert result.status == 0, result.stderr
    runs = bed.tool_runs().values()
    assert len(runs) == 5
    assert max(run["start"] for run in runs) < min(run["end"] for run in runs)
    assert elapsed < 2.5


def lint_block(output):
    """The live cycles and the final report of a terminal run, line ends as the program wrote them."""
    block = output[output.index("\rruff: ["):].replace("\r\n", "\n")
    *cycles, report = block.split(ERASE)
    return cycles, report


def test_live_lines_on_a_terminal(bed):
    bed.answer(ruff={"sleep": 0.3}, basedpyright={"sleep": 1.1, "status": 1, "stdout": "bp out"},
               dodgy={"sleep": 0.05}, pyroma={"sleep": 0.5},
               kirto={"sleep": 0.2, "status": 3, "stderr": "ERROR: a\n"})
    output, status = pty_output(bed.spawn_lint())
    assert status == 2
    assert "Running linters" not in output
    cycles, report = lint_block(output)
    assert 11 <= len(cycles) <= 16  # basedpyright runs long enough for the frames to wrap
    final = {"ruff": "ruff: PASS", "basedpyright": "basedpyright: FAIL (1)", "dodgy": "dodgy: PASS",
             "pyroma": "pyroma: PASS", "kirto": "kirto: FAIL (3)"}
    ended = set()
    for number, cycle in enumerate(cycles, start=1):
        lines = re.findall(r"\r([^\r\n]*)\n", cycle)
        assert "".join(f"\r{line}\n" for line in lines) == cycle
        assert len(lines) == 5
        for tool, line in zip(TOOLS, lines):
            if line == final[tool]:
                ended.add(tool)
            else:
                assert tool not in ended and line == f"{tool}: [{FRAMES[number % 10]}]"
    assert "basedpyright" not in ended
    assert report == ("ruff: PASS\nbasedpyright: FAIL (1)\nbp out\n\ndodgy: PASS\npyroma: PASS\n"
                      "kirto: FAIL (3)\n\nERROR: a\n\n2 failed\n")


def break_kirto_command(bed):
    """The only `kirto` on PATH cannot be started: its interpreter does not exist. Returns that PATH."""
    fakebin = bed.env["PATH"].split(os.pathsep)[0]
    Path(fakebin, "kirto").write_text("#!/nonexistent/interpreter\n")
    return {"PATH": f"{fakebin}:/usr/bin:/bin"}


def test_worker_that_raises_not_a_terminal(bed):
    """A `kirto` that cannot start: the start error surfaces at kirto's turn in the report, after the others ended."""
    bed.answer(ruff={"sleep": 0.3})
    result = bed.lint(env=break_kirto_command(bed))
    assert result.status == 1
    assert result.stdout == INSTALL_LINES + "Running linters...\n" + "".join(f"{t}: PASS\n" for t in TOOLS[:4])
    assert result.stderr.startswith("Traceback (most recent call last):\n")
    assert result.stderr.endswith("FileNotFoundError: [Errno 2] No such file or directory: 'kirto'\n")
    assert set(bed.tool_runs()) == set(TOOLS[:4])


def test_worker_that_raises_on_a_terminal(bed):
    """The first cycle that finds the worker ended raises, after its "\\r" and the lines before it;
    the other children still run to their end."""
    bed.answer(**{tool: {"sleep": 0.4} for tool in TOOLS[:4]})
    output, status = pty_output(bed.spawn_lint(env=break_kirto_command(bed)))
    assert status == 1
    *cycles, last = output[output.index("\rruff: ["):].replace("\r\n", "\n").split(ERASE)
    frame = FRAMES[(len(cycles) + 1) % 10]
    assert last.startswith("".join(f"\r{tool}: [{frame}]\n" for tool in TOOLS[:4]) + "\rTraceback")
    assert last.endswith("FileNotFoundError: [Errno 2] No such file or directory: 'kirto'\n")
    assert "failed" not in last
    assert set(bed.tool_runs()) == set(TOOLS[:4])


@pytest.mark.parametrize("flags", [[], ["--workflow", "--colour"]])
def test_without_kirto_on_path_the_check_runs_through_the_interpreter(bed, flags):
    """kirto started by its full path with no `kirto` on PATH: the check is `python -m kirto
    config-diff` with the same arguments, and its report is kept."""
    assert not any(os.path.exists(f"{d}/kirto") for d in ["/usr/bin", "/bin"])
    result = bed.lint(*flags, env={"PATH": "/usr/bin:/bin"})
    assert result.status == 1, result.stderr
    count = 7 if flags else 6  # the workflow file is missing too
    assert f"kirto: FAIL ({count})\n" in result.stdout
    missing = "ERROR: .github/workflows/build.yml is missing\n"
    assert (f"\x1b[31m{missing}\x1b[00m" in result.stderr) == bool(flags)
    assert (missing in result.stderr) == bool(flags)
    assert set(bed.tool_runs()) == set(TOOLS[:4])


def test_interrupt_ends_the_children(bed):
    bed.answer(**{tool: {"sleep": 20} for tool in TOOLS})
    child = bed.spawn_lint()
    child.expect_exact("\rruff: [")
    start = time.monotonic()
    os.kill(child.pid, signal.SIGINT)  # to kirto alone, not to its children
    output, _ = pty_output(child)
    assert time.monotonic() - start < 5
    assert "KeyboardInterrupt" in output
    assert bed.tool_runs() == {}  # every stand-in was ended before it could log


def test_run_lint_async(bed):
    bed.answer(dodgy={"status": 4, "stdout": "a\r\nb", "stderr": "warn\n"}, kirto={"stdout": "diff"})
    proc = bed.python(CHILDREN / "lint_run_async.py")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-5:] == ["(4, 'a\\nb', 'warn\\n')", "(0, 'diff', '')", "(0, 'diff', '')",
                                             "('-um', 'pyroma', '.') {'capture_output': True}", "(5, 'o', 'e')"]
    runs = [run for run in bed.runs() if run["role"] != "pip" and run["args"][1:2] != ["ensurepip"]]
    assert [(run["role"], run["args"]) for run in runs] == [("python", ["-um", "dodgy", "--zero-exit"]),
                                                            ("kirto", ["config-diff", "--workflow"]),
                                                            ("kirto", [])]
    assert runs[1]["pythonpath"] == f"{MODULE_PATH}:{os.environ.get('PYTHONPATH', '')}"


@pytest.mark.parametrize("handler, flags", [("cmd_lint", dict(fix=0, workflow=False, colour=False)),
                                            ("cmd_lint", dict(fix=False, workflow="yes", colour=False)),
                                            ("cmd_lint", dict(fix=True, workflow=True, colour=None)),
                                            ("cmd_config_diff", dict(workflow=1, colour=False)),
                                            ("cmd_config_diff", dict(workflow=False, colour="no"))])
def test_handlers_require_boolean_flags(bed, handler, flags):
    proc = bed.python("-c", "import argparse, kirto.cli\n"
                      f"kirto.cli.{handler}(argparse.Namespace(**{flags!r}), None)\n")
    assert proc.returncode == 1
    assert proc.stderr.endswith("\nAssertionError\n")
    assert bed.runs() == []


def test_lint_prepares_the_environment_before_reading_the_configuration(bed):
    (bed.project / "pyproject.toml").unlink()
    result = bed.lint()
    assert result.status == 1
    assert result.stderr.endswith("FileNotFoundError: pyproject.toml not found\n")
    assert [run["args"] for run in bed.install_runs()] == [["-um", "ensurepip"], ["install", "--upgrade", "pip"]]


@pytest.mark.e2e
def test_real_lint_on_an_initialised_project(tmp_path):
    project = tmp_path / "demo"
    project.mkdir()
    init = run_kirto("init", "--name", "demo", "--description", "A demo", "--author-name", "Ada",
                     "--author-email", "ada@example.com", "--license", "MIT", cwd=project)
    assert init.status == 0, init.stderr
    start = time.monotonic()
    result = run_kirto("lint", cwd=project, timeout=900)
    elapsed = time.monotonic() - start
    print(f"real kirto lint: {elapsed:.1f} s")
    lines = result.stdout.splitlines()
    report = lines[lines.index("Running linters...") + 1:]
    assert [line.split(":")[0] for line in report if re.fullmatch(r"\w+: (PASS|FAIL \(-?\d+\))", line)] == TOOLS
    for tool in ("ruff", "vulture", "basedpyright", "dodgy", "pyroma"):
        assert list((project / ".venv" / "lib").glob(f"python*/site-packages/{tool}*")), tool
    assert result.status == sum(": FAIL (" in line for line in report)


@pytest.mark.parametrize("columns, env, frames", [
    (10, None, FRAMES),
    (20, None, FRAMES),
    (200, {"PYTHONIOENCODING": "latin-1"}, "|/-\\"),
], ids=["width-10", "width-20", "latin-1"])
def test_live_lines_fit_the_terminal(bed, columns, env, frames):
    """Every live line (the installation steps' and the checks') stays short of the last column,
    so that none wraps and the erase reaches them all; the frames are ones the terminal can show."""
    bed.answer(**{tool: {"sleep": 0.3} for tool in TOOLS})
    output, status = pty_output(bed.spawn_lint(env=env, columns=columns))
    assert status == 0, output
    live, report = output.replace("\r\n", "\n").rsplit(ERASE, 1)
    assert report.endswith("".join(f"{tool}: PASS\n" for tool in TOOLS))
    pieces = re.split(r"\r|\n|\x1b\[2K\x1b\[1A", live)
    assert max(len(piece) for piece in pieces) < columns
    shown = {piece[-2] for piece in pieces if piece.endswith("]") and piece[-3:-2] == "["}
    assert shown and shown <= set(frames)
