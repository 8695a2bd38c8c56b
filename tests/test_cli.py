"""The command line: version, help, usage errors and the -C directory change."""

import os
import sys

import pytest

from conftest import run_kirto

COMMAND_HELP = [
    ("requirements", "Create .venv and install dependencies"),
    ("test", "Run tests (default: all tests in tests/)"),
    ("build", "Build wheel and source distribution"),
    ("clean", "Remove build artifacts"),
    ("lint", "Run linting"),
    ("status", "Output status information"),
    ("config-diff", "Compare project's pyproject.toml against template"),
    ("init", "Initialize a new project"),
]

OPTION_HELP = {
    "requirements": ["Optional dependency groups to install (e.g., web test dev)"],
    "test": [  # help lists positionals first
        "Path to test file or directory (default: tests/)",
        "Test using Docker with a built wheel instead of local code",
        "Target architecture for wheel testing (default: x86_64)",
        "Target libc for wheel testing (default: glibc)",
        "Python version for wheel testing (default: 3.11)",
        "Script to run before installing the wheel and running the tests. Only relevant when --wheel is specified",
    ],
    "build": [
        "Build source distribution",
        "Build a pure python wheel",
        "Build platform-specific wheel.",
        "Build standalone executable, this assumes module.__main__ exists",
        "Do not compress the standalone executable. This reduces memory requirements and build time.",
        "Target architecture for manylinux build (default: x86_64)",
        "Target libc for manylinux build (default: glibc)",
        "Python version for manylinux build (default: 3.11)",
        "Script to run before starting the build.",
    ],
    "lint": [
        "Automatically fix issues where supported",
        "Do a comparison of the workflow and outut the diff",
        "Force colour output even when not on a tty",
    ],
    "config-diff": ["Do a comparison of the workflow and outut the diff", "Force colour output even when not on a tty"],
    "init": ["Project name", "Project description", "Author name", "Author email", "License spdx identifier"],
}


def squash(text):
    return " ".join(text.split())


def test_top_level_help(project):
    result = run_kirto("--help", cwd=project)
    assert result.status == 0 and result.stderr == ""
    assert result.stdout.startswith("usage: kirto ")
    out = squash(result.stdout)
    assert "A Python module to replace Makefile workflows." in out
    # The interpreter's parser names the metavar once per option from 3.13 on.
    options = "--directory DIRECTORY, -C DIRECTORY" if sys.version_info < (3, 13) else "--directory, -C DIRECTORY"
    assert f"{options} Change to DIRECTORY before doing anything" in out
    positions = [out.index(f"{word} {help}") for word, help in COMMAND_HELP]
    assert positions == sorted(positions)
    assert "{requirements,test,build,clean,lint,status,config-diff,init}" in out


@pytest.mark.parametrize("command", list(OPTION_HELP))
def test_command_help(project, command):
    result = run_kirto(command, "-h", cwd=project)
    assert result.status == 0
    assert result.stdout.startswith(f"usage: kirto {command} ")
    out = squash(result.stdout)
    positions = [out.index(text) for text in OPTION_HELP[command]]
    assert positions == sorted(positions)


def test_option_metavars(project):
    out = squash(run_kirto("test", "-h", cwd=project).stdout)
    assert "--libc {glibc,musl}" in out and "--arch ARCH" in out and "[path]" in out
    assert "--colour, --color" in squash(run_kirto("lint", "-h", cwd=project).stdout)
    assert "[extras ...]" in squash(run_kirto("requirements", "-h", cwd=project).stdout)


@pytest.mark.parametrize("how", ["command", "module", "module-cli"])
@pytest.mark.parametrize("args", [["--version"], ["--version", "status"], ["--vers"], ["-C", "nowhere", "--version"]])
def test_version(project, how, args):
    if how == "command":
        result = run_kirto(*args, cwd=project)
    else:
        import subprocess
        module = "kirto" if how == "module" else "kirto.cli"
        proc = subprocess.run([sys.executable, "-m", module, *args], cwd=project, capture_output=True, text=True)
        result = type("R", (), {"status": proc.returncode, "stdout": proc.stdout, "stderr": proc.stderr})
    assert (result.status, result.stderr) == (0, "")
    import kirto
    assert result.stdout == f"kirto {kirto.__version__}\n"
    assert kirto.__version__ not in ("", "dev")


@pytest.mark.parametrize(
    "args, message",
    [
        ([], "the following arguments are required: command"),
        (["bogus"], "invalid choice: 'bogus'"),
        (["status", "--version"], "unrecognized arguments: --version"),
        (["status", "-C", "sub"], "unrecognized arguments: -C sub"),
        (["build", "--libc", "uclibc"], "invalid choice: 'uclibc'"),
        (["test", "--arch"], "expected one argument"),
        (["test", "a", "b"], "unrecognized arguments: b"),
        (["-C"], "expected one argument"),
    ],
)
def test_usage_errors(project, args, message):
    result = run_kirto(*args, cwd=project)
    assert result.status == 2
    assert result.stdout == ""
    assert result.stderr.startswith("usage: kirto")
    assert message in result.stderr
    assert "kirto" in result.stderr.splitlines()[-1] and "error:" in result.stderr


def test_usage_error_names_the_command_parser(project):
    result = run_kirto("test", "--libc", "x", cwd=project)
    assert result.stderr.startswith("usage: kirto test ")
    assert "kirto test: error: argument --libc: invalid choice: 'x'" in result.stderr


@pytest.mark.parametrize(
    "target, error",
    [("missing", "FileNotFoundError"), ("file.txt", "NotADirectoryError")],
)
def test_directory_that_cannot_be_entered(project, target, error):
    (project / "file.txt").write_text("x")
    result = run_kirto("-C", target, "init", "--name", "n", cwd=project)
    assert result.status == 1
    assert error in result.stderr
    assert sorted(os.listdir(project)) == ["file.txt"]  # no handler ran


@pytest.mark.skipif(os.geteuid() == 0, reason="root enters any directory")
def test_directory_without_permission(project):
    locked = project / "locked"
    locked.mkdir(mode=0o000)
    result = run_kirto("-C", "locked", "clean", cwd=project)
    assert result.status == 1 and "PermissionError" in result.stderr


INIT = ["init", "--name", "pkg", "--description", "d", "--author-name", "a", "--author-email", "e", "--license", "MIT"]


@pytest.mark.parametrize(
    "directory, where",
    [
        ("sub", "sub"),
        ("", "."),
        ("link/../sub", "sub"),  # lexical: '..' undoes 'link', which is not resolved
        ("./sub//", "sub"),
    ],
)
def test_directory_change_is_lexical(project, tmp_path, directory, where):
    (project / "sub").mkdir()
    elsewhere = tmp_path / "elsewhere"
    (elsewhere / "deep").mkdir(parents=True)
    os.symlink(elsewhere / "deep", project / "link")
    result = run_kirto("-C", directory, *INIT, cwd=project)
    assert result.status == 0, result.stderr
    assert (project / where / "pkg" / "__init__.py").exists()
    assert not (elsewhere / "sub").exists()


ENTER_WORKING_DIRECTORY = {
    "deleted": "os.mkdir('gone'); os.chdir('gone'); os.rmdir(os.getcwd())",
    "deeper than PATH_MAX": "for _ in range(45): os.mkdir('d' * 100); os.chdir('d' * 100)",
}


@pytest.mark.parametrize("args", [[], ["-C", "."], ["--directory=./"]])
@pytest.mark.parametrize("where", ENTER_WORKING_DIRECTORY)
def test_the_default_directory_is_not_entered_again(project, where, args):
    """A working directory that has no usable name still serves: `.` is not changed into."""
    import subprocess

    code = f"import os, sys\n{ENTER_WORKING_DIRECTORY[where]}\nos.execvp('kirto', ['kirto', *sys.argv[1:]])\n"
    proc = subprocess.run([sys.executable, "-c", code, *args, "clean"], cwd=project, capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "Cleaning build artifacts...\nClean complete\n", "")


def test_absolute_directory(project, tmp_path):
    other = tmp_path / "other"
    other.mkdir()
    assert run_kirto("-C", str(other), *INIT, cwd=project).status == 0
    assert (other / "pyproject.toml").exists() and not (project / "pyproject.toml").exists()


def test_import_loads_no_submodule(project):
    import subprocess
    code = "import sys, kirto; print(sorted(m for m in sys.modules if m.startswith('kirto')))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=project).stdout
    assert out == "['kirto']\n"


def test_submodules_import(project):
    import subprocess
    code = (
        "import kirto.cli, kirto.__main__, sys;"
        "print(kirto.__main__.main is kirto.cli.main, sorted(m for m in sys.modules if m.startswith('kirto.')))"
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=project)
    assert proc.stdout == (
        "True ['kirto.__main__', 'kirto.build', 'kirto.cli', 'kirto.config', 'kirto.executable', "
        "'kirto.lint', 'kirto.venv', 'kirto.wheel']\n"
    ), proc.stderr


def test_version_without_distribution(tmp_path):
    """Loaded from a copy of the package with no dist-info beside it, the version is 'dev'."""
    import shutil
    import subprocess

    import kirto
    package = os.path.dirname(kirto.__file__)
    shutil.copytree(package, tmp_path / "kirto")
    code = "import kirto; print(kirto.__version__)"
    proc = subprocess.run([sys.executable, "-I", "-S", "-c", f"import sys; sys.path.insert(0, {str(tmp_path)!r}); {code}"],
                          capture_output=True, text=True)
    assert proc.stdout == "dev\n", proc.stderr


TARGET = {"arch": "x86_64", "libc": "glibc", "python": "3.11", "setup": None}
INIT_VALUES = {"name": None, "description": None, "author_name": None, "author_email": None, "license": None}


@pytest.mark.parametrize(
    "argv, record",
    [
        (["test"], {"wheel": False, **TARGET, "path": "tests/"}),
        (["test", "--py", "3.12", "--arch", "a", "--arch=i686", "t.py"],
         {"wheel": False, **TARGET, "arch": "i686", "python": "3.12", "path": "t.py"}),
        (["requirements"], {"extras": []}),
        (["requirements", "web", "test"], {"extras": ["web", "test"]}),
        (["build", "--libc", "musl", "--no-comp", "--setup", "echo"],
         {"sdist": False, "wheel": False, "native_wheel": False, "executable": False, "no_compress": True,
          **TARGET, "libc": "musl", "setup": "echo"}),
        (["lint", "--color"], {"fix": False, "workflow": False, "colour": True}),
        (["config-diff", "--workflow"], {"workflow": True, "colour": False}),
        (["status"], {}),
        (["clean"], {}),
        (["init", "--name", "a", "--name", "b"], {**INIT_VALUES, "name": "b"}),
    ],
)
def test_main_hands_the_record_to_the_module_handler(monkeypatch, argv, record):
    """main looks the handler up in kirto.cli and returns its result unchanged."""
    import kirto.cli
    calls = []

    def handler(args, parser):
        calls.append((vars(args), parser.prog))
        return 3

    monkeypatch.setattr(kirto.cli, "cmd_" + argv[0].replace("-", "_"), handler)
    assert kirto.cli.main(iter(argv)) == 3
    assert calls == [({"directory": ".", "command": argv[0], **record}, "kirto")]
