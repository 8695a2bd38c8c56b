"""kirto init: prompts, the non-terminal paths and the files it writes."""

import contextlib
import os
import shutil
import subprocess
import sys
import tomllib

import pytest

from conftest import CHILDREN, pty_output, run_kirto, spawn_kirto

OPTIONS = ["--name", "pkg", "--description", "A package", "--author-name", "Ada", "--author-email", "ada@example.com"]
ALL = [*OPTIONS, "--license", "MIT"]
PROMPTS = ["Project name: ", "Description: ", "Author name: ", "Author email: ", "License spdx identifier: "]


def files_in(path):
    return sorted(str(p.relative_to(path)) for p in path.rglob("*"))


def test_writes_project(project):
    result = run_kirto("init", *ALL, cwd=project)
    assert (result.status, result.stdout, result.stderr) == (0, "", "")
    assert files_in(project) == [".github", ".github/workflows", ".github/workflows/build.yml",
                                 "pkg", "pkg/__init__.py", "pyproject.toml"]
    data = tomllib.loads((project / "pyproject.toml").read_text())
    assert data["project"]["name"] == "pkg"
    assert data["project"]["description"] == "A package"
    assert data["project"]["license"] == "MIT"
    assert data["project"]["requires-python"] == ">=3.11"
    assert data["project"]["authors"][0] == {"name": "Ada", "email": "ada@example.com"}
    assert "pytest" in data["project"]["optional-dependencies"]["test"]
    assert (project / "pkg" / "__init__.py").read_text() == ""
    workflow = (project / ".github/workflows/build.yml").read_text()
    assert "${{ matrix.python }}" in workflow and "name: pkg-${{ matrix.arch }}" in workflow


@pytest.mark.parametrize(
    "field, value",
    [
        ("name", 'we"ird\\name{x}'),
        ("description", 'Say "hi" \\ {name} }{ \t tab'),
        ("author-name", "O'Brien \"Bob\""),
        ("author-email", "a\\b@example.com"),
        ("license", 'MIT "or" {x}'),
    ],
)
def test_values_come_back_unchanged(project, field, value):
    args = dict(zip(ALL[::2], ALL[1::2]))
    args[f"--{field}"] = value
    result = run_kirto("init", *[x for kv in args.items() for x in kv], cwd=project)
    assert result.status == 0, result.stderr
    data = tomllib.loads((project / "pyproject.toml").read_text())["project"]
    read_back = {
        "name": data["name"], "description": data["description"], "author-name": data["authors"][0]["name"],
        "author-email": data["authors"][0]["email"], "license": data["license"],
    }
    assert read_back[field] == value


@pytest.mark.parametrize("missing", ["--name", "--description", "--author-name", "--author-email", "--license"])
@pytest.mark.parametrize("empty", [False, True])
def test_missing_value_without_terminal(project, missing, empty):
    args = dict(zip(ALL[::2], ALL[1::2]))
    if empty:
        args[missing] = ""  # an empty option counts as not given
    else:
        del args[missing]
    result = run_kirto("init", *[x for kv in args.items() for x in kv], cwd=project)
    assert result.status == 1
    assert result.stdout.startswith("usage: kirto [-h] [--version] [--directory DIRECTORY]")
    assert "init" not in result.stdout.split("\n")[0].split("]")[0]  # the top-level usage, not init's
    assert result.stderr == ""
    assert files_in(project) == []


def test_prompts_in_order_on_terminal(project):
    child = spawn_kirto("init", cwd=project)
    for prompt, answer in zip(PROMPTS, ["deep/pkg", "", "Ada", "ada@example.com", "MIT"]):
        child.expect_exact(prompt)
        child.sendline(answer)
    _, status = pty_output(child)
    assert status == 0
    data = tomllib.loads((project / "pyproject.toml").read_text())["project"]
    assert (data["name"], data["description"], data["license"]) == ("deep/pkg", "", "MIT")
    assert (project / "deep" / "pkg" / "__init__.py").exists()


def test_only_licence_prompt_when_options_given(project):
    child = spawn_kirto("init", *OPTIONS, "--description", "", cwd=project)
    child.expect_exact("Description: ")  # the empty option is asked for
    child.sendline("Typed")
    child.expect_exact("License spdx identifier: ")
    child.sendline("Apache-2.0")
    output, status = pty_output(child)
    assert status == 0
    assert "Project name" not in output and "Author" not in output
    data = tomllib.loads((project / "pyproject.toml").read_text())["project"]
    assert (data["description"], data["license"]) == ("Typed", "Apache-2.0")


def test_end_of_input_at_prompt(project):
    child = spawn_kirto("init", *OPTIONS, cwd=project)
    child.expect_exact("License spdx identifier: ")
    child.sendeof()
    output, status = pty_output(child)
    assert status == 1 and "EOFError" in output
    assert files_in(project) == []


def test_second_init_changes_nothing(project):
    assert run_kirto("init", *ALL, cwd=project).status == 0
    (project / "pkg" / "__init__.py").write_text("x = 1\n")
    before = {p: (project / p).read_bytes() for p in files_in(project) if (project / p).is_file()}
    result = run_kirto("init", "--name", "pkg", "--description", "other", "--author-name", "B",
                       "--author-email", "b@b", "--license", "GPL-3.0", cwd=project)
    assert result.status == 0
    assert {p: (project / p).read_bytes() for p in files_in(project) if (project / p).is_file()} == before


def test_existing_pyproject_kept(project):
    (project / "pyproject.toml").write_text("[project]\nname = 'mine'\n")
    assert run_kirto("init", *ALL, cwd=project).status == 0
    assert (project / "pyproject.toml").read_text() == "[project]\nname = 'mine'\n"
    assert (project / "pkg" / "__init__.py").exists()
    assert (project / ".github/workflows/build.yml").exists()


def test_name_of_existing_file(project):
    (project / "pkg").write_text("a file")
    result = run_kirto("init", *ALL, cwd=project)
    assert result.status == 1 and "FileExistsError" in result.stderr
    assert (project / "pyproject.toml").exists()
    assert not (project / ".github").exists()


def test_in_other_directory(project):
    (project / "other").mkdir()
    assert run_kirto("-C", "other", "init", *ALL, cwd=project).status == 0
    assert files_in(project)[0] == "other"
    assert (project / "other" / "pyproject.toml").exists() and (project / "other" / "pkg").is_dir()


@pytest.fixture
def package_copy(tmp_path):
    """A copy of the installed package whose templates a test may break."""
    import kirto
    target = tmp_path / "pkgcopy"
    shutil.copytree(os.path.dirname(kirto.__file__), target / "kirto")
    return target


def run_copy(package_copy, cwd, *args):
    code = f"import sys; sys.path.insert(0, {str(package_copy)!r}); from kirto.cli import main; sys.exit(main({list(args)!r}))"
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)


@pytest.mark.parametrize(
    "template, error",
    [("{nope}", "KeyError: 'nope'"), ("{}", "IndexError"), ("a } b", "ValueError"), ("a { b", "ValueError"),
     ("x {", "ValueError")],
)
def test_broken_template_leaves_no_file(project, package_copy, template, error):
    (package_copy / "kirto" / "pyproject.toml.tpl").write_text(template)
    proc = run_copy(package_copy, project, "init", *ALL)
    assert proc.returncode == 1 and error in proc.stderr
    assert files_in(project) == []  # rendered before the file is opened


def test_missing_template(project, package_copy):
    (package_copy / "kirto" / "build.yml.tpl").unlink()
    proc = run_copy(package_copy, project, "init", *ALL)
    assert proc.returncode == 1 and "FileNotFoundError" in proc.stderr and "build.yml.tpl" in proc.stderr
    assert (project / "pyproject.toml").exists() and (project / "pkg/__init__.py").exists()
    assert not (project / ".github/workflows/build.yml").exists()


def test_template_values_not_reparsed(project, package_copy):
    (package_copy / "kirto" / "build.yml.tpl").write_text("{{literal}} {project_name} }}{{\n")
    assert run_copy(package_copy, project, "init", "--name", "{project_name}", "--description", "d",
                    "--author-name", "a", "--author-email", "e", "--license", "MIT").returncode == 0
    assert (project / ".github/workflows/build.yml").read_text() == "{literal} {project_name} }{\n"


def test_record_without_licence(project):
    """A record of the four documented values, with no `license`: the licence is missing."""
    code = ("import argparse, sys, kirto.cli as c;"
            "record = argparse.Namespace(name='p', description='d', author_name='a', author_email='e');"
            "sys.exit(c.cmd_init(record, argparse.ArgumentParser(prog='kirto')))")
    proc = subprocess.run([sys.executable, "-c", code], cwd=project, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, "usage: kirto [-h]\n", "")
    assert files_in(project) == []


@contextlib.contextmanager
def file_size_limit(project, limit):
    """Yields `run(*args)`, which runs kirto with every file it writes limited to `limit`
    bytes (a write beyond it fails with EFBIG, as one on a full disk does), and
    `make_room()`, after which kirto runs without the limit."""
    import resource

    def limit_files():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    yield (lambda *args: subprocess.run(["kirto", *args], cwd=project, capture_output=True, text=True,
                                        stdin=subprocess.DEVNULL, preexec_fn=limit_files),
           lambda: None)


@contextlib.contextmanager
def full_file_system(project, size):
    """Yields `run(*args)`, which runs kirto in `project` made a file system of `size`
    bytes, and `make_room()`, which grows it."""
    if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(project)],
                                           capture_output=True).returncode != 0:
        pytest.skip("no tmpfs can be mounted here")
    try:
        yield (lambda *args: subprocess.run(["kirto", *args], cwd=project, capture_output=True, text=True,
                                            stdin=subprocess.DEVNULL),
               lambda: subprocess.run(["mount", "-o", "remount,size=1m", str(project)], check=True))
    finally:
        subprocess.run(["umount", str(project)], check=True)


@pytest.mark.parametrize("limited, size, error, written", [
    (file_size_limit, 100, "[Errno 27] File too large", []),  # pyproject.toml does not fit
    (file_size_limit, 1000, "[Errno 27] File too large",  # build.yml does not fit
     [".github", ".github/workflows", "pkg", "pkg/__init__.py", "pyproject.toml"]),
    (full_file_system, 4096, "[Errno 28] No space left on device",  # one page: pyproject.toml takes it
     [".github", ".github/workflows", "pkg", "pkg/__init__.py", "pyproject.toml"]),
], ids=["file size pyproject.toml", "file size build.yml", "full disk build.yml"])
def test_a_file_that_cannot_be_written_whole_is_not_written(project, limited, size, error, written):
    with limited(project, size) as (run, make_room):
        failed = run("init", *ALL)
        assert failed.returncode == 1 and f"OSError: {error}" in failed.stderr
        assert files_in(project) == written  # no part of a file, no temporary file
        # With room again, the retry writes what is missing, whole.
        make_room()
        assert run_kirto("init", *ALL, cwd=project).status == 0
        assert run_kirto("config-diff", "--workflow", cwd=project).status == 0


def test_a_file_made_while_init_writes_is_not_replaced(project):
    """The temporary file takes the name only when nothing has it: a file that
    appeared after the existence test keeps its content (FileExistsError)."""
    proc = subprocess.run([sys.executable, CHILDREN / "init_racing_file.py", *ALL], cwd=project, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    assert proc.returncode == 1 and "FileExistsError" in proc.stderr
    assert (project / "pyproject.toml").read_text() == "mine\n"
    assert files_in(project) == ["pyproject.toml"]
