"""VirtualEnvironment and get_venv over stand-in programs: a `python` first on
PATH that makes `.venv` with stand-in `python` and `pip`, each logging its
argument list; then, marked e2e, once over a real `.venv`."""

import json
import os
import subprocess
import sys
import textwrap
import threading

import pytest

from conftest import child_env

STUB = f"""\
#!{sys.executable}
# Stand-in for python and pip: logs its argument list; fails when its name is in
# STUB_FAIL; as `python -m venv ... DIR` makes DIR/bin/python and DIR/bin/pip;
# as `python -c ...` runs the real interpreter.
import json, os, shutil, sys
with open(os.environ["STUB_LOG"], "a") as log:
    log.write(json.dumps(sys.argv) + "\\n")
args = sys.argv[1:]
if os.path.basename(sys.argv[0]) in os.environ.get("STUB_FAIL", "").split(","):
    sys.stdout.write(os.environ.get("STUB_OUT", ""))
    sys.stderr.write(os.environ.get("STUB_ERR", ""))
    sys.exit(1)
if args[:2] == ["-m", "venv"]:
    bin = os.path.join(args[-1], "bin")
    os.makedirs(bin, exist_ok=True)
    for name in ("python", "pip"):
        shutil.copy(__file__, os.path.join(bin, name))
if args[:1] == ["-c"]:
    os.execv({sys.executable!r}, [{sys.executable!r}, *args])
"""

PIP_STEPS = ["Ensuring pip is installed...", "Upgrading pip..."]


@pytest.fixture
def stubs(tmp_path, project):
    """PATH starting with a stand-in `python`; returns a function reading the log."""
    bin = tmp_path / "stub-bin"
    bin.mkdir()
    (bin / "python").write_text(STUB)
    (bin / "python").chmod(0o755)
    log = tmp_path / "calls.log"
    env = {"PATH": f"{bin}{os.pathsep}{os.environ['PATH']}", "STUB_LOG": str(log)}

    def calls():
        return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []

    calls.env = env
    calls.log = log
    return calls


def run_api(code, cwd, env):
    """Runs `code` in a child interpreter with pipes for its streams."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=child_env(env),
                          capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)


def make_venv(project, stubs):
    result = run_api("from kirto.venv import get_venv; get_venv()", project, stubs.env)
    assert result.returncode == 0, result.stderr
    stubs.log.unlink()


def test_get_venv_creates_missing_environment(project, stubs):
    result = run_api("""
        from kirto.venv import get_venv
        venv = get_venv()
        print(venv.path, venv.python, venv.pip, venv.exists)
    """, project, stubs.env)
    path = str(project.resolve() / ".venv")
    assert result.stdout.splitlines() == ["Creating virtual environment...", *PIP_STEPS,
                                          f"{path} {path}/bin/python {path}/bin/pip True"]
    assert stubs() == [
        [str(stubs.env["PATH"].split(os.pathsep)[0] + "/python"), "-m", "venv", "--system-site-packages", path],
        [f"{path}/bin/python", "-um", "ensurepip"],
        [f"{path}/bin/pip", "install", "--upgrade", "pip"],
    ]


def test_steps_go_through_the_objects_own_methods(project, stubs):
    """get_venv constructs the module's class; the constructor calls `ensure` and
    `ensure_pip`, every step is a `_spinner` run, and off a terminal a chronic
    spinner run is the object's `_chronic`."""
    result = run_api("""
        import kirto.venv
        from kirto.venv import VirtualEnvironment
        class Recording(VirtualEnvironment):
            def ensure(self):
                print("ensure")
                super().ensure()
            def ensure_pip(self):
                print("ensure_pip")
                super().ensure_pip()
            def _spinner(self, action, args, *, chronic=False):
                print("spinner", action, chronic)
                return super()._spinner(action, args, chronic=chronic)
            def _chronic(self, args, **options):
                print("chronic", args[1:], options)
                return super()._chronic(args, **options)
        kirto.venv.VirtualEnvironment = Recording
        kirto.venv.get_venv().install("test")
    """, project, stubs.env)
    assert result.returncode == 0, result.stderr
    steps = [("Creating virtual environment", "['-m', 'venv', '--system-site-packages', "
              f"'{project.resolve()}/.venv']"),
             ("Ensuring pip is installed", "['-um', 'ensurepip']"),
             ("Upgrading pip", "['install', '--upgrade', 'pip']"),
             ("Installing requirements", "['install', '--quiet', '--editable', '.[test]']")]
    expected = []
    for number, (action, args) in enumerate(steps):
        expected += ["ensure"] if number == 0 else ["ensure_pip"] if number == 1 else []
        expected += [f"spinner {action} True", f"{action}...", f"chronic {args} {{}}"]
    assert result.stdout.splitlines() == expected


def test_complete_environment_runs_only_the_pip_steps_each_time(project, stubs):
    make_venv(project, stubs)
    result = run_api("""
        from kirto.venv import get_venv
        first, second = get_venv(), get_venv()
        print(first is not second)
    """, project, stubs.env)
    assert result.stdout.splitlines() == [*PIP_STEPS, *PIP_STEPS, "True"]
    assert [call[1:] for call in stubs()] == [["-um", "ensurepip"], ["install", "--upgrade", "pip"]] * 2


def test_environment_without_pip_is_created_again(project, stubs):
    make_venv(project, stubs)
    (project / ".venv/bin/pip").unlink()
    (project / ".venv/keep").write_text("kept")
    result = run_api("from kirto.venv import get_venv; get_venv()", project, stubs.env)
    assert result.stdout.splitlines() == ["Creating virtual environment...", *PIP_STEPS]
    assert (project / ".venv/keep").read_text() == "kept"


def test_path_resolution(project, stubs, tmp_path):
    target = tmp_path / "real-env"
    target.mkdir()
    (project / ".venv").symlink_to(target)
    (project / "sub").mkdir()
    result = run_api("""
        from kirto.venv import VirtualEnvironment
        print(VirtualEnvironment(".venv").path)
        print(VirtualEnvironment("sub/../other/./env/").path)
        print(VirtualEnvironment("").path)
    """, project, stubs.env)
    paths = [line for line in result.stdout.splitlines() if not line.endswith("...")]
    assert paths == [str(target.resolve()), str(project.resolve() / "other/env"), str(project.resolve())]


def test_a_link_to_a_missing_target_makes_the_environment_at_the_target(project, stubs, tmp_path):
    target = tmp_path / "envs" / "demo"
    (project / ".venv").symlink_to(target)
    result = run_api("from kirto.venv import get_venv; print(get_venv().exists)", project, stubs.env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "True"
    assert stubs()[0][1:] == ["-m", "venv", "--system-site-packages", str(target)]
    assert (project / ".venv/bin/pip").exists()  # through the link


def test_relative_path_in_a_removed_working_directory(project, stubs):
    gone = project / "gone"
    gone.mkdir()
    result = run_api("""
        import os
        from kirto.venv import VirtualEnvironment
        os.rmdir(os.getcwd())
        VirtualEnvironment(".venv")
    """, gone, stubs.env)
    assert result.returncode == 1
    assert result.stderr.endswith("FileNotFoundError: [Errno 2] No such file or directory: '.venv'\n")
    assert stubs() == []


def test_broken_python_link_counts_as_missing(project, stubs):
    make_venv(project, stubs)
    python = project / ".venv/bin/python"
    python.unlink()
    python.symlink_to(project / "nowhere")
    result = run_api("from kirto.venv import get_venv; get_venv()", project, stubs.env)
    assert result.stdout.splitlines()[0] == "Creating virtual environment..."


@pytest.mark.parametrize(
    "call, action, args",
    [
        ("ensure_build_tools()", "Installing build tools", ["install", "build", "wheel"]),
        ("ensure_test_tools()", "Installing test tools", ["install", "-e", ".[test]"]),
        ("ensure_lint_tools([])", "Installing lint tools",
         ["install", "ruff", "vulture", "basedpyright", "dodgy", "pyroma"]),
        ("ensure_lint_tools(['docs', 'test'])", "Installing lint tools",
         ["install", "ruff", "vulture", "basedpyright", "dodgy", "pyroma", "-e", ".[docs,test]"]),
        ("install()", "Installing requirements", ["install", "--quiet", "--editable", "."]),
        ("install('test', 'dev')", "Installing requirements", ["install", "--quiet", "--editable", ".[test,dev]"]),
    ],
)
def test_installation_steps(project, stubs, call, action, args):
    make_venv(project, stubs)
    result = run_api(f"from kirto.venv import get_venv; get_venv().{call}", project, stubs.env)
    assert result.stdout.splitlines() == [*PIP_STEPS, f"{action}..."]
    pip = str(project.resolve() / ".venv/bin/pip")
    assert stubs()[-1] == [pip, *args]


def test_failing_pip_step_replays_and_ends_with_status_1(project, stubs):
    make_venv(project, stubs)
    env = {**stubs.env, "STUB_FAIL": "pip", "STUB_ERR": "no index\n"}
    result = run_api("from kirto.venv import get_venv; get_venv()", project, env)
    assert result.returncode == 1
    assert result.stdout == "".join(f"{line}\n" for line in PIP_STEPS)
    assert result.stderr.startswith("no index\n\nTraceback")
    assert "CalledProcessError" in result.stderr


def test_missing_python_on_path_raises_file_not_found(project):
    result = run_api("from kirto.venv import get_venv; get_venv()", project, {"PATH": "/nonexistent"})
    assert result.returncode == 1
    assert result.stdout == "Creating virtual environment...\n"
    assert "FileNotFoundError: [Errno 2] No such file or directory: 'python'" in result.stderr


def test_run(project, stubs):
    make_venv(project, stubs)
    result = run_api("""
        import os
        from kirto.venv import get_venv
        venv = get_venv()
        os.environ["INHERITED"] = "yes"
        show = "import os, sys; print(os.environ.get('INHERITED'), os.environ.get('EXTRA')); sys.exit(3)"
        print("before", flush=False)
        plain = venv.run("-c", show)
        print(repr((plain.args[1:], plain.returncode, plain.stdout, plain.stderr)))
        print(repr(venv.run("-c", show, env={"EXTRA": "x"}, capture_output=True).stdout))
        print(repr(venv.run("-c", show, env={}, capture_output=True).stdout))
        try:
            venv.run("-c", show, env={"EXTRA": "q"}, chronic=True)
        except Exception as error:
            print(type(error).__name__, error.returncode)
        print("EXTRA" in os.environ)
    """, project, stubs.env)
    assert result.stdout.splitlines()[2:] == [
        "before",
        "yes None",
        "(['-c', \"import os, sys; print(os.environ.get('INHERITED'), os.environ.get('EXTRA')); sys.exit(3)\"], "
        "3, None, None)",
        "'yes x\\n'",
        "'yes None\\n'",
        "yes q",  # the quiet run's replay
        "",
        "CalledProcessError 3",
        "False",
    ]


def test_run_is_safe_from_several_threads(project, stubs):
    make_venv(project, stubs)
    result = run_api("""
        from concurrent.futures import ThreadPoolExecutor
        from kirto.venv import get_venv
        venv = get_venv()
        def job(i):
            code = f"import time; time.sleep({0.3 if i == 0 else 0}); print({i})"
            return venv.run("-c", code, capture_output=True).stdout
        with ThreadPoolExecutor(8) as pool:
            print(list(pool.map(job, range(16))) == [f"{i}\\n" for i in range(16)])
    """, project, stubs.env)
    assert result.stdout.splitlines()[-1] == "True", result.stderr


# Real parts: one real .venv for the module, made by the machine's `python`.

@pytest.fixture(scope="module")
def real_project(tmp_path_factory):
    path = tmp_path_factory.mktemp("real") / "project"
    path.mkdir()
    result = run_api("from kirto.venv import get_venv; get_venv().ensure_build_tools()", path, None)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines() == ["Creating virtual environment...", *PIP_STEPS, "Installing build tools..."]
    return path


@pytest.mark.e2e
def test_real_environment_runs_its_tools(real_project):
    result = run_api("""
        from kirto.venv import get_venv
        venv = get_venv()
        done = venv.run("-um", "build", "--version", capture_output=True)
        print(done.returncode, done.stdout.startswith("build "))
    """, real_project, None)
    assert result.stdout.splitlines() == [*PIP_STEPS, "0 True"], result.stderr
    assert (real_project / ".venv/bin/python").exists()
