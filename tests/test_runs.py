"""The quiet and spinner runs of kirto.venv, driven through its Python API in a
child interpreter: on a pseudo-terminal where the console output counts, on
pipes otherwise."""

import json
import os
import signal
import subprocess
import sys
import time

import pexpect
import pytest

from conftest import CHILDREN, WITH_AND_WITHOUT_PIDFDS, child_env, refusing_pidfds


def scenario(name, *args):
    """The argument list of the child tests/children/venv_runs.py running scenario `name`."""
    return [str(CHILDREN / "venv_runs.py"), name, *(json.dumps(arg) for arg in args)]


def python_on_pipes(cwd, *run, refusal=None):
    """Runs scenario `run` in a child interpreter with all streams on pipes."""
    return subprocess.run(refusing_pidfds(refusal, [sys.executable, *scenario(*run)]), cwd=cwd, env=child_env(),
                          capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)


def spawn_python(cwd, *run, env=None, columns=200, refusal=None):
    program, *args = refusing_pidfds(refusal, [sys.executable, *scenario(*run)])
    return pexpect.spawn(program, args, cwd=str(cwd), env=child_env(env),
                         timeout=30, encoding="utf-8", codec_errors="replace", dimensions=(24, columns))


def python_on_pty(cwd, *run, env=None, columns=200, refusal=None):
    """What scenario `run` writes to a pseudo-terminal, line ends as written (\\n, not \\r\\n)."""
    child = spawn_python(cwd, *run, env=env, columns=columns, refusal=refusal)
    child.expect(pexpect.EOF)
    child.close()
    return child.before.replace("\r\n", "\n"), child.exitstatus


def erase(action):
    return "\r" + " " * (len(action) + 5) + "\r"


SPINNER_CYCLE = "\u280b\u2819\u2839\u2838\u283c\u2834\u2826\u2827\u2807\u280f"


def test_spinner_frames():
    from kirto.venv import SPINNER_FRAMES

    assert SPINNER_FRAMES == tuple(SPINNER_CYCLE)


@pytest.mark.parametrize(
    "action, argv, redraws",
    [
        ("Upgrading pip", ["true"], range(0, 1)),
        ("Upgrading pip", ["sleep", "0.35"], range(0, 4)),
        ("Installing a long step", ["sleep", "1.15"], range(1, 12)),
        ("Exactly twenty-five chars", ["true"], range(0, 1)),  # erased by 30 blanks
    ],
)
@WITH_AND_WITHOUT_PIDFDS
def test_spinner_on_terminal(tmp_path, action, argv, redraws, refusal):
    """The first frame at once, then the next frame of the cycle at each tick of 0.1 s while the
    step runs: a step of D seconds gets at most D / 0.1 redraws (a long one at least one), and a
    loaded machine may only draw fewer (a late tick is skipped, not made up), never more or out
    of order."""
    output, status = python_on_pty(tmp_path, "spinner", action, argv, refusal=refusal)
    drawn, tail = output.split(erase(action), 1)
    frames = [f"{action}: [{frame}]" for frame in SPINNER_CYCLE * 2]
    lines = drawn.split("\r")
    assert lines == frames[:len(lines)]
    assert len(lines) - 1 in redraws
    assert tail == f"|{(argv, 0)!r}\n"
    assert status == 0


@pytest.mark.parametrize(
    "argv, chronic, after_first_frame",
    [
        (["sh", "-c", "printf 'out\\r\\nline'; printf err >&2; exit 3"], True,
         erase("Step") + "out\nline\nerr\n| CalledProcessError 3 'out\\nline' 'err'\n"),
        (["false"], True, erase("Step") + "| CalledProcessError 1 '' ''\n"),
        (["sh", "-c", "echo out; echo err >&2; exit 4"], False, erase("Step") + "| (4, 'out\\n', 'err\\n')\n"),
        # The first frame stays, without erase.
        (["kirto-no-such-program"], True, "| FileNotFoundError 'kirto-no-such-program'\n"),
    ],
)
@WITH_AND_WITHOUT_PIDFDS
def test_spinner_failures_on_terminal(tmp_path, argv, chronic, after_first_frame, refusal):
    output, _ = python_on_pty(tmp_path, "spinner_failure", argv, chronic, refusal=refusal)
    assert output == "Step: [\u280b]" + after_first_frame


@pytest.mark.parametrize("chronic", [False, True])
def test_spinner_not_a_terminal(tmp_path, chronic):
    result = python_on_pipes(tmp_path, "spinner_on_pipes", chronic)
    if chronic:
        assert (result.stdout, result.stderr) == ("Upgrading pip...\nout\n\n| CalledProcessError 2\n", "err\n\n")
    else:
        assert (result.stdout, result.stderr) == ("Upgrading pip...\n| (2, 'out\\n', 'err\\n')\n", "")


@pytest.mark.parametrize(
    "script, check, stdout, stderr",
    [
        ("exit 0", True, "", ""),
        ("echo out; echo err >&2", True, "", ""),
        ("printf err >&2; exit 1", True, "", "err\n"),
        ("echo out; exit 1", True, "out\n\n", ""),
        ("printf out; printf err >&2; exit 5", False, "out\n", "err\n"),
    ],
)
@WITH_AND_WITHOUT_PIDFDS
def test_chronic_replays_only_failures(tmp_path, script, check, stdout, stderr, refusal):
    result = python_on_pipes(tmp_path, "chronic", script, check, refusal=refusal)
    failed = script.endswith(("exit 1", "exit 5"))
    ending = "|CalledProcessError" if failed and check else f"|returned {5 if failed else 0}"
    assert (result.stdout, result.stderr) == (stdout + ending, stderr)


def test_chronic_result_and_error_fields():
    from kirto.venv import VirtualEnvironment

    venv = VirtualEnvironment.__new__(VirtualEnvironment)
    argv = ["sh", "-c", "printf 'a\\r\\nb\\rc\\n'; printf 'e\\r' >&2"]
    result = venv._chronic(argv)
    assert isinstance(result, subprocess.CompletedProcess)
    assert (result.args, result.returncode, result.stdout, result.stderr) == (argv, 0, "a\nb\nc\n", "e\n")
    assert result.args is argv
    failing = ["sh", "-c", "echo o; echo e >&2; exit 7"]
    with pytest.raises(subprocess.CalledProcessError) as raised:
        venv._chronic(failing)
    error = raised.value
    assert (error.returncode, error.cmd, error.output, error.stdout, error.stderr) == (7, failing, "o\n", "o\n", "e\n")


def test_chronic_env_is_the_whole_environment():
    from kirto.venv import VirtualEnvironment

    venv = VirtualEnvironment.__new__(VirtualEnvironment)
    result = venv._chronic(["/usr/bin/env"], env={"ONLY": "this"})
    assert result.stdout == "ONLY=this\n"
    assert "PATH=" in venv._chronic(["/usr/bin/env"]).stdout


def test_undecodable_bytes_are_replaced():
    from kirto.venv import VirtualEnvironment

    venv = VirtualEnvironment.__new__(VirtualEnvironment)
    result = venv._chronic(["printf", "ok \\377\\376 end"], check=False)
    assert result.stdout == "ok \ufffd\ufffd end"


def test_killed_by_signal_reports_minus_n():
    from kirto.venv import VirtualEnvironment

    venv = VirtualEnvironment.__new__(VirtualEnvironment)
    assert venv._chronic(["sh", "-c", "kill -TERM $$"], check=False).returncode == -signal.SIGTERM
    with pytest.raises(subprocess.CalledProcessError) as raised:
        venv._chronic(["sh", "-c", "kill -KILL $$"])
    assert raised.value.returncode == -signal.SIGKILL


@pytest.mark.parametrize("argv", [["kirto-no-such-program"], ["/nonexistent/dir/prog"]])
def test_missing_program_raises_file_not_found(argv):
    from kirto.venv import VirtualEnvironment

    venv = VirtualEnvironment.__new__(VirtualEnvironment)
    with pytest.raises(FileNotFoundError) as raised:
        venv._chronic(argv)
    assert raised.value.filename == argv[0]


@pytest.mark.parametrize("argv, error", [([], ValueError), ("true", TypeError), (["true", 3], TypeError),
                                         (["echo", "a\0b"], ValueError)])
def test_bad_argument_lists_raise(argv, error):
    from kirto.venv import VirtualEnvironment

    venv = VirtualEnvironment.__new__(VirtualEnvironment)
    with pytest.raises(error):
        venv._chronic(argv)


def test_fifty_megabytes_per_stream_on_terminal(tmp_path):
    size = 50 * 1024 * 1024
    output, _ = python_on_pty(tmp_path, "big_streams", size)
    assert output.endswith(erase("Big") + "| 0 True\n")


def pid_of(path):
    deadline = time.monotonic() + 10
    while not (path.exists() and path.read_text().endswith("\n")):
        assert time.monotonic() < deadline, "child never started"
        time.sleep(0.02)
    return int(path.read_text())


def assert_gone(pid):
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)


@pytest.mark.parametrize("ignored", ["", "INT", "INT TERM"])
@WITH_AND_WITHOUT_PIDFDS
def test_ctrl_c_during_spinner_ends_at_once_without_child(tmp_path, ignored, refusal):
    script = f"trap '' {ignored}; echo $$ > pid; exec sleep 60" if ignored else "echo $$ > pid; exec sleep 60"
    child = spawn_python(tmp_path, "spinner", "Waiting", ["sh", "-c", script], refusal=refusal)
    pid = pid_of(tmp_path / "pid")
    started = time.monotonic()
    child.sendintr()
    child.expect(pexpect.EOF)
    child.close()
    assert time.monotonic() - started < 3
    assert "KeyboardInterrupt" in child.before
    assert_gone(pid)


@WITH_AND_WITHOUT_PIDFDS
def test_sigint_during_quiet_run_ends_child(tmp_path, refusal):
    argv = [sys.executable, *scenario("chronic_interrupted", ["sh", "-c", "echo $$ > pid; exec sleep 60"])]
    proc = subprocess.Popen(refusing_pidfds(refusal, argv),
                            cwd=tmp_path, env=child_env(),
                            stdout=subprocess.PIPE, text=True)
    pid = pid_of(tmp_path / "pid")
    proc.send_signal(signal.SIGINT)  # only kirto gets it: the child must be ended by kirto
    out, _ = proc.communicate(timeout=10)
    assert (out, proc.returncode) == ("interrupted\n", 0)
    assert_gone(pid)


@WITH_AND_WITHOUT_PIDFDS
def test_spinner_erases_when_the_child_ends_not_when_its_pipes_close(tmp_path, refusal):
    """A process the child leaves behind holds the pipes for a second more: the line is erased
    at the child's end, and not redrawn while the pipes are drained."""
    child = spawn_python(tmp_path, "spinner_then_done", "Step", ["sh", "-c", "sleep 1 & exit 0"], refusal=refusal)
    child.expect_exact(erase("Step"), timeout=0.7)
    child.expect_exact("|done")
    assert "Step: [" not in child.before
    child.expect(pexpect.EOF)


@pytest.mark.parametrize("path, found", [("{bin}", True), ("/nonexistent", False), (None, False)])
def test_quiet_run_looks_the_program_up_on_its_own_path(tmp_path, path, found):
    """Like subprocess: the PATH of the given environment, the system's default path without one."""
    (tmp_path / "bin").mkdir()
    program = tmp_path / "bin" / "kirto-probe"
    program.write_text("#!/bin/sh\necho found\n")
    program.chmod(0o755)
    env = {} if path is None else {"PATH": path.format(bin=tmp_path / "bin")}
    # kirto's own PATH has the program: the run must not find it there.
    result = subprocess.run([sys.executable, *scenario("chronic_output", ["kirto-probe"], env)], cwd=tmp_path,
                            env=child_env({"PATH": f"{tmp_path / 'bin'}:{os.environ['PATH']}"}),
                            capture_output=True, text=True, timeout=60)
    assert result.stdout == ("found\n" if found else "missing\n"), result.stderr


@pytest.mark.parametrize("env", [
    {"PYTHONIOENCODING": "latin-1"},
    {"LC_ALL": "C", "LANG": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0", "PYTHONIOENCODING": ""},
], ids=["latin-1", "ascii"])
def test_spinner_on_a_terminal_that_cannot_show_braille(tmp_path, env):
    output, status = python_on_pty(tmp_path, "spinner_then_done", "Step", ["sleep", "0.25"], env=env)
    assert status == 0, output
    assert output == "Step: [|]\rStep: [/]\rStep: [-]" + erase("Step") + "|done\n"


@pytest.mark.parametrize("columns, action, shown", [
    (20, "Installing requirements", "Installing req: [\u280b]"),
    (6, "Installing requirements", ": [\u280b]"),
    (5, "Installing requirements", "Inst"),
    (40, "Installing requirements", "Installing requirements: [\u280b]"),
])
def test_spinner_line_stays_within_the_terminal(tmp_path, columns, action, shown):
    output, status = python_on_pty(tmp_path, "spinner_then_done", action, ["true"], columns=columns)
    assert status == 0, output
    assert output == shown + "\r" + " " * len(shown) + "\r|done\n"
