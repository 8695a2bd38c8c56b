"""Signals to kirto while a command runs its children: SIGTERM and SIGHUP take the path of
Ctrl-C (every child ended, and every process those children started, then kirto ends by the
signal), and after SIGKILL the children die with it; the same where the kernel refuses
pidfds. The project's `.venv` is a stand-in whose steps record their pid and wait."""

import os
import shlex
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

from conftest import CHILDREN, PIDFD_REFUSALS, WITH_AND_WITHOUT_PIDFDS, child_env, install_fake_venv, refusing_pidfds

# The command, how many stand-ins it leaves waiting, and whether pip is one of them.
COMMANDS = [
    (["requirements"], 1, True),
    (["test"], 1, False),
    (["build", "--sdist"], 1, False),
    (["lint"], 4, False),
]
SIGNALS = [signal.SIGTERM, signal.SIGHUP, signal.SIGKILL]
# Every command and signal with pidfds, the quickest two commands without them.
CASES = [pytest.param(refusal, argv, count, block_pip, number,
                      id=f"{refusal or 'pidfd'}-{argv[0]}-{number.name}")
         for refusal in [None, *PIDFD_REFUSALS]
         for argv, count, block_pip in (COMMANDS if refusal is None else COMMANDS[1:4:2])
         for number in SIGNALS]


def default_signals():
    for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(number, signal.SIG_DFL)


def waiting_pids(path, count):
    deadline = time.monotonic() + 20
    while True:
        pids = path.read_text().split() if path.exists() else []
        if len(pids) >= count:
            return [int(pid) for pid in pids]
        assert time.monotonic() < deadline, "the stand-ins never started"
        time.sleep(0.05)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def stand_in_project(project, **extra):
    """The project with a stand-in `.venv` whose steps record their pids in a file and wait: that
    file, and the environment that has them do so."""
    (project / "pyproject.toml").write_text('[project]\nname = "demo"\nversion = "0.1.0"\n')
    install_fake_venv(project)  # with PIDS set, its python and pip wait to be ended
    pids_file = project.parent / "pids"
    return pids_file, child_env({"PIDS": str(pids_file), **extra})


def start_kirto(project, argv, refusal=None, **extra):
    """kirto ARGV in a project whose stand-in steps record their pids in a file; the file too."""
    pids_file, env = stand_in_project(project, **extra)
    kirto = subprocess.Popen(refusing_pidfds(refusal, ["kirto", *argv]), cwd=project, env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             preexec_fn=default_signals)
    return kirto, pids_file


def assert_ended_by(kirto, number):
    _, err = kirto.communicate(timeout=10)
    assert kirto.returncode == -number, err
    assert b"Traceback" not in err


def assert_all_gone(pids, since, within=5):
    while any(alive(pid) for pid in pids):
        assert time.monotonic() - since < within, "a process of kirto's outlived it"
        time.sleep(0.05)


@pytest.mark.parametrize("refusal, argv, count, block_pip, number", CASES)
def test_signal_leaves_no_child(project, refusal, argv, count, block_pip, number):
    kirto, pids_file = start_kirto(project, argv, refusal, BLOCK_PIP="1" if block_pip else "")
    pids = waiting_pids(pids_file, count)
    started = time.monotonic()
    kirto.send_signal(number)  # to kirto alone: its children must be ended by kirto or the kernel
    assert_ended_by(kirto, number)
    assert_all_gone(pids, started)


@WITH_AND_WITHOUT_PIDFDS
@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGHUP], ids=lambda n: n.name)
@pytest.mark.parametrize("argv, count", [(["test"], 1), (["lint"], 4)], ids=["test", "lint"])
def test_signal_leaves_no_grandchild(project, argv, count, number, refusal):
    """Each stand-in waits for a child of its own, which outlives it when it is ended: kirto
    ends that one too before it ends."""
    kirto, pids_file = start_kirto(project, argv, refusal, GRANDCHILD="1")
    pids = waiting_pids(pids_file, 2 * count)
    kirto.send_signal(number)
    assert_ended_by(kirto, number)
    assert [pid for pid in pids if alive(pid)] == []


@pytest.mark.parametrize("shape", [
    # Beside kirto in its process group, as a `tee` it writes to.
    'sleep 30 & echo $! > ../other; kirto test & echo $! > ../kirto; wait $!',
    # A child that the shell had before it became kirto.
    'sleep 30 & echo $! > ../other; echo $$ > ../kirto; exec kirto test',
], ids=["same-group", "child-from-before"])
def test_signal_spares_processes_that_kirto_did_not_start(project, shape):
    pids_file, env = stand_in_project(project, GRANDCHILD="1")
    shell = subprocess.Popen(["sh", "-c", shape], cwd=project, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=default_signals,
                             start_new_session=True)
    try:
        pids = waiting_pids(pids_file, 2)
        os.kill(waiting_pids(project.parent / "kirto", 1)[0], signal.SIGTERM)
        shell.wait(timeout=10)
        other = waiting_pids(project.parent / "other", 1)[0]
        assert alive(other)
        assert [pid for pid in pids if alive(pid)] == []
    finally:
        os.killpg(shell.pid, signal.SIGKILL)


def test_signal_that_kirto_ignores_stays_ignored(project):
    """Under nohup SIGHUP is ignored: kirto leaves it so and runs on; the handlers it sets are
    taken down when the command returns."""
    (project / "pyproject.toml").write_text('[project]\nname = "demo"\nversion = "0.1.0"\n')
    result = subprocess.run([sys.executable, CHILDREN / "config_diff_under_nohup.py"], cwd=project, env=child_env(), capture_output=True, text=True,
                            timeout=60, stdin=subprocess.DEVNULL)
    assert result.stdout == "7 True True\n", result.stderr


def suite_project(project, suite):
    """The project with the suite stand-in as `.venv`, running SUITE, which appends the pids
    it starts to a file: that file, and the environment."""
    pids_file, env = stand_in_project(project, SUITE=suite)
    install_fake_venv(project, "venv/suite.py")
    return pids_file, env


def suite_kirto(project, suite, argv=("kirto", "test"), refusal=None):
    """`argv` in a suite project running SUITE; the file of pids too."""
    pids_file, env = suite_project(project, suite)
    kirto = subprocess.Popen(refusing_pidfds(refusal, list(argv)), cwd=project, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=default_signals)
    return kirto, pids_file


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name: state, parent, ..."""
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rpartition(")")[2].split()


def running(pid):
    """Whether the process runs (an ended one waiting to be reaped does not)."""
    try:
        return stat_fields(pid)[0] not in "ZX"
    except FileNotFoundError:
        return False


def parent_of(pid):
    return int(stat_fields(pid)[1])


@WITH_AND_WITHOUT_PIDFDS
@pytest.mark.parametrize("suite, count", [("fork_on_term", 2), ("chain", 301)])
def test_sigterm_ends_the_whole_tree(project, suite, count, refusal):
    """A descendant that starts a copy of itself on SIGTERM, and a chain 300 deep that ignores
    SIGTERM: kirto ends all of it within its grace and a kill, and then itself."""
    kirto, pids_file = suite_kirto(project, suite, refusal=refusal)
    waiting_pids(pids_file, count)
    kirto.send_signal(signal.SIGTERM)
    assert_ended_by(kirto, signal.SIGTERM)
    assert [pid for pid in waiting_pids(pids_file, count) if running(pid)] == []


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setpriv"),
                    reason="a process of another user that kirto may not signal needs root and setpriv")
@WITH_AND_WITHOUT_PIDFDS
@pytest.mark.parametrize("suite", ["unsignallable", "unsignallable_self"])
def test_sigterm_gives_up_on_what_may_not_be_signalled(project, suite, refusal):
    """kirto, root without the capability to signal other users' processes, runs a child that
    becomes nobody (or one whose child does): after SIGTERM it ends without waiting for it."""
    argv = ["setpriv", "--inh-caps=-kill", "--bounding-set=-kill", "kirto", "test"]
    kirto, pids_file = suite_kirto(project, suite, argv, refusal)
    pids = waiting_pids(pids_file, 2)
    try:
        kirto.send_signal(signal.SIGTERM)
        assert_ended_by(kirto, signal.SIGTERM)
        assert running(pids[-1])  # nobody's process, left to its own end
    finally:
        for pid in pids:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("until", [
    # Before kirto is interrupted: the test says when.
    "[ -e ../go ]",
    # While kirto ends its command's tree (a chain that outlasts the grace): once the stand-in
    # has been ended and reaped.
    '[ -s "$PIDS" ] && ! kill -0 $(head -n 1 "$PIDS") 2>/dev/null',
], ids=["before", "while-ending"])
def test_sigterm_spares_the_orphan_of_a_child_from_before(project, until):
    """The shell that became kirto had a child whose own child is orphaned while kirto runs or
    ends the command's tree: it is not of that tree and stays untouched."""
    pids_file, env = suite_project(project, "chain")
    inner = f"sleep 1000 & echo $! > ../helper; until {until}; do sleep 0.01; done"
    shape = f"sh -c {shlex.quote(inner)} & echo $$ > ../kirto; exec kirto test"
    shell = subprocess.Popen(["sh", "-c", shape], cwd=project, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=default_signals)
    helper = waiting_pids(project.parent / "helper", 1)[0]
    try:
        waiting_pids(pids_file, 301)
        kirto = waiting_pids(project.parent / "kirto", 1)[0]
        first_parent = parent_of(helper)
        (project.parent / "go").touch()
        deadline = time.monotonic() + 10
        while until.startswith("[ -e") and parent_of(helper) == first_parent:
            assert time.monotonic() < deadline, "the helper's parent never ended"
            time.sleep(0.01)
        os.kill(kirto, signal.SIGTERM)
        shell.wait(timeout=10)
        assert shell.returncode == -signal.SIGTERM
        assert running(helper)
    finally:
        os.kill(helper, signal.SIGKILL)


def test_sigterm_spares_a_host_threads_child(project):
    """kirto.cli.main runs in a program whose other thread starts a child of its own while the
    command runs: SIGTERM ends the command's tree and the program, not that child."""
    pids_file, env = stand_in_project(project, GRANDCHILD="1")
    host_child = project.parent / "host-child"
    program = subprocess.Popen([sys.executable, CHILDREN / "host_thread_child.py", host_child], cwd=project,
                               env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, preexec_fn=default_signals)
    pids = waiting_pids(pids_file, 2)
    sleeper = waiting_pids(host_child, 1)[0]
    try:
        program.send_signal(signal.SIGTERM)
        assert_ended_by(program, signal.SIGTERM)
        assert [pid for pid in pids if running(pid)] == []
        assert running(sleeper)
    finally:
        os.kill(sleeper, signal.SIGKILL)


def pid_namespaces_refused():
    try:
        return subprocess.run(["unshare", "-pf", "--mount-proc", "true"], capture_output=True,
                              timeout=30).returncode != 0
    except FileNotFoundError:
        return True


@pytest.mark.skipif(pid_namespaces_refused(),
                    reason="unshare cannot make a PID namespace here (no unshare, or not permitted)")
@WITH_AND_WITHOUT_PIDFDS
@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGHUP], ids=lambda n: n.name)
def test_first_process_of_a_pid_namespace_ends_with_the_signals_status(project, number, refusal):
    """As PID 1, which its own signal does not end, kirto exits with 128 + N instead, with no
    report, as a container's `docker stop` sees it."""
    pids_file, env = stand_in_project(project)
    unshare = subprocess.Popen(["unshare", "-pf", "--mount-proc", *refusing_pidfds(refusal, ["kirto", "test"])],
                               cwd=project, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, preexec_fn=default_signals)
    waiting_pids(pids_file, 1)
    with open(f"/proc/{unshare.pid}/task/{unshare.pid}/children") as children:
        (kirto,) = [int(pid) for pid in children.read().split()]
    os.kill(kirto, number)
    _, err = unshare.communicate(timeout=10)
    assert unshare.returncode == 128 + number, err
    assert b"Traceback" not in err


def test_a_flood_of_signals_does_not_hold_kirto(project):
    """SIGTERM sent again and again while kirto ends a chain that ignores it: each wait runs to
    its deadline whatever interrupts it, so kirto still ends, and the chain with it."""
    kirto, pids_file = suite_kirto(project, "chain")
    waiting_pids(pids_file, 301)

    def flood():
        while kirto.poll() is None:
            try:
                os.kill(kirto.pid, signal.SIGTERM)
            except ProcessLookupError:
                return

    flooding = threading.Thread(target=flood)
    flooding.start()
    try:
        assert_ended_by(kirto, signal.SIGTERM)
    finally:
        flooding.join()
    assert [pid for pid in waiting_pids(pids_file, 301) if running(pid)] == []
