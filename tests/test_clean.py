"""`kirto clean` and `kirto.build.clean`: what goes, what stays, and how it fails."""

import os
import signal
import subprocess
import sys

import pytest

from conftest import CHILDREN, child_env, run_kirto

LINES = "Cleaning build artifacts...\nClean complete\n"


def make_tree(root, *paths):
    """Creates each path below root: a trailing slash makes a directory, else a file."""
    for path in paths:
        target = root / path
        if path.endswith("/"):
            target.mkdir(parents=True, exist_ok=True)
        else:
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(path)


def tree(root):
    """Every entry below root (symbolic links as themselves), as relative paths."""
    found = set()
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            found.add(os.path.relpath(os.path.join(top, name), root))
    return found


def removal_root(path):
    """The entry whose removal takes `path` with it."""
    parts = path.rstrip("/").split("/")
    if "__pycache__" in parts:
        return "/".join(parts[:parts.index("__pycache__") + 1])
    return parts[0] if len(parts) > 1 and not parts[-1].endswith(".pyc") else "/".join(parts)


@pytest.fixture
def trap(tmp_path):
    """A directory beside the project, with content of every kind clean removes."""
    path = tmp_path / "trap"
    make_tree(path, "keep.txt", "mod.pyc", "__pycache__/mod.cpython-312.pyc", "sub/x.egg-info/PKG-INFO", "sub/deep.pyc")
    return path


def test_clean_removes_every_kind_and_keeps_the_rest(project):
    removed = [
        "build/lib/pkg/mod.py", "dist/pkg-1.0.tar.gz", ".venv/bin/python", ".venv/lib/site.py", "wheelhouse/a.whl",
        "pkg.egg-info/PKG-INFO", "other.egg-info/", "app.build/x.o", "app.dist/bin/app", "x.build/",
        "__pycache__/top.cpython-312.pyc", "pkg/__pycache__/a.cpython-312.pyc", "pkg/__pycache__/nested/b.pyc",
        "pkg/sub/__pycache__/c.cpython-312.pyc", "tests/__pycache__/", ".hidden/__pycache__/d.pyc",
        "a/b/c/d/e/f/__pycache__/e.pyc", "module.pyc", "pkg/sub/stray.pyc", ".hidden/.dot.pyc", ".git/hooks/h.pyc",
        "src/pkg/__pycache__/f.pyc",
    ]
    kept = [
        "module.py", "pkg/__init__.py", "pkg/sub/data.txt", "src/pkg.egg-info/PKG-INFO", ".cache.egg-info/x",
        ".hidden.build/x", "sub/build/x", "sub/dist/x", "sub/.venv/x", "sub/x.build/y", "Build/x", "DIST/x",
        "pkg/X.PYC", "pkg/stray.pyc.txt", "pkg/__pycache__x/y", "pkg/__PYCACHE__/y", "egg-info", "src/pkg/m.py",
    ]
    make_tree(project, *removed, *kept)
    before = tree(project)

    result = run_kirto("clean", cwd=project)

    assert (result.status, result.stdout, result.stderr) == (0, LINES, "")
    survivors = tree(project)
    for path in removed:
        root = removal_root(path)
        assert not any(p == root or p.startswith(root + "/") for p in survivors), path
    for path in kept:
        assert path.rstrip("/") in survivors, path
    assert survivors <= before


def test_clean_of_a_directory_without_targets(project):
    make_tree(project, "pkg/mod.py", "README")
    result = run_kirto("clean", cwd=project)
    assert (result.status, result.stdout, result.stderr) == (0, LINES, "")
    assert tree(project) == {"pkg", "pkg/mod.py", "README"}


def test_clean_takes_no_arguments(project):
    result = run_kirto("clean", "dist", cwd=project)
    assert result.status == 2
    assert "unrecognized arguments: dist" in result.stderr


@pytest.mark.parametrize("name", ["build", "dist", ".venv", "wheelhouse", "x.egg-info", "app.build", "app.dist",
                                  "__pycache__", "pkg/__pycache__"])
def test_a_link_to_a_directory_outside_fails_and_removes_nothing_there(project, trap, name):
    make_tree(project, "pkg/mod.py", "stray.pyc")
    (project / name).symlink_to(trap, target_is_directory=True)
    before = tree(trap)

    result = run_kirto("clean", cwd=project)

    assert result.status == 1
    assert result.stdout == "Cleaning build artifacts...\n"
    assert f"NotADirectoryError: [Errno 20] Not a directory: '{name}'" in result.stderr
    assert tree(trap) == before
    assert (project / name).is_symlink()


def test_links_below_the_project_are_removed_as_links(project, trap):
    """Links inside removed trees, links to cache files and links to directories
    on the walk are never followed."""
    make_tree(project, "build/lib/", ".venv/lib/", "pkg/__pycache__/", "pkg/mod.py")
    (project / "build/lib/outside").symlink_to(trap, target_is_directory=True)
    (project / ".venv/lib/python").symlink_to(trap / "mod.pyc")
    (project / "pkg/__pycache__/outside").symlink_to(trap, target_is_directory=True)
    (project / "pkg/linked").symlink_to(trap, target_is_directory=True)
    (project / "pkg/linked.pyc").symlink_to(trap / "mod.pyc")
    (project / "pkg/dangling.pyc").symlink_to(project / "missing")
    before = tree(trap)

    result = run_kirto("clean", cwd=project)

    assert (result.status, result.stdout, result.stderr) == (0, LINES, "")
    assert tree(trap) == before
    assert tree(project) == {"pkg", "pkg/mod.py", "pkg/linked"}


def test_a_dangling_link_in_place_of_a_fixed_name_is_left_alone(project):
    (project / "build").symlink_to(project / "missing")
    (project / "gone.egg-info").symlink_to(project / "missing")
    make_tree(project, "dist/a.tar.gz")
    result = run_kirto("clean", cwd=project)
    assert (result.status, result.stdout) == (0, LINES)
    assert tree(project) == {"build", "gone.egg-info"}


@pytest.mark.parametrize("files, error, survivors", [
    # The fixed names go in order: build before the failure, .venv not after it.
    (["build/x", "dist", ".venv/bin/python", "stray.pyc"],
     "NotADirectoryError: [Errno 20] Not a directory: 'dist'", {"dist", ".venv", ".venv/bin", ".venv/bin/python",
                                                                "stray.pyc"}),
    (["pkg.egg-info", "pkg/__pycache__/a.pyc"],
     "NotADirectoryError: [Errno 20] Not a directory: 'pkg.egg-info'",
     {"pkg.egg-info", "pkg", "pkg/__pycache__", "pkg/__pycache__/a.pyc"}),
    # A failing cache removal stops before the stray compiled files are looked for.
    (["pkg/__pycache__", "stray.pyc"], "NotADirectoryError: [Errno 20] Not a directory: 'pkg/__pycache__'",
     {"pkg", "pkg/__pycache__", "stray.pyc"}),
    (["pkg/sub/x.pyc/y"], "IsADirectoryError: [Errno 21] Is a directory: 'pkg/sub/x.pyc'",
     {"pkg", "pkg/sub", "pkg/sub/x.pyc", "pkg/sub/x.pyc/y"}),
])
def test_the_first_failed_removal_ends_clean_with_its_error(project, files, error, survivors):
    make_tree(project, *files)
    result = run_kirto("clean", cwd=project)
    assert result.status == 1
    assert result.stdout == "Cleaning build artifacts...\n"
    assert result.stderr.startswith("Traceback")
    assert result.stderr.rstrip("\n").endswith(error)
    assert tree(project) == survivors


@pytest.mark.skipif(os.geteuid() == 0, reason="permissions do not bind root")
def test_permission_errors_name_the_path_and_unreadable_directories_are_skipped(project):
    make_tree(project, "locked/__pycache__/a.pyc", "closed/__pycache__/b.pyc")
    os.chmod(project / "closed", 0)
    os.chmod(project / "locked", 0o555)
    try:
        result = run_kirto("clean", cwd=project)
    finally:
        os.chmod(project / "closed", 0o755)
        os.chmod(project / "locked", 0o755)
    assert result.status == 1
    assert "PermissionError: [Errno 13] Permission denied: 'locked/__pycache__'" in result.stderr
    assert (project / "closed/__pycache__/b.pyc").exists()


def test_deep_trees_are_cleaned(project):
    deep = "/".join(["d"] * 600)
    make_tree(project, f"{deep}/__pycache__/a.pyc", f"{deep}/x.pyc", f"build/{deep}/y")
    result = run_kirto("clean", cwd=project)
    assert (result.status, result.stdout) == (0, LINES)
    assert not any(p.endswith(".pyc") or "__pycache__" in p or p.startswith("build") for p in tree(project))


def test_clean_through_the_python_api(project):
    make_tree(project, "dist/a.tar.gz", "pkg/__pycache__/a.pyc")
    result = subprocess.run([sys.executable, CHILDREN / "clean_api.py"], cwd=project, env=child_env(), capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout == LINES + "Cleaning build artifacts...\n20 wheelhouse\n"
    assert tree(project) == {"pkg", "wheelhouse"}


def test_clean_in_the_directory_given_with_C(tmp_path, project):
    make_tree(project, "dist/a", "pkg/__pycache__/b.pyc")
    make_tree(tmp_path, "elsewhere/dist/a")
    result = run_kirto("-C", str(project), "clean", cwd=tmp_path / "elsewhere")
    assert (result.status, result.stdout) == (0, LINES)
    assert tree(project) == {"pkg"}
    assert (tmp_path / "elsewhere/dist/a").exists()


def make_chain(root, levels):
    """root/a/a/.../a, `levels` deep with a file at each level, made by relative steps (a path
    that deep is longer than PATH_MAX)."""
    os.makedirs(root, exist_ok=True)
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(levels):
            os.mkdir("a", dir_fd=fd)
            below = os.open("a", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = below
            os.close(os.open("f", os.O_WRONLY | os.O_CREAT, dir_fd=fd))
    finally:
        os.close(fd)


def make_branching(root, levels, side_dirs):
    """root/a/a/.../a, `levels` deep, with a sibling of `side_dirs` empty directories beside each
    `a` and, at the bottom, __pycache__/x.pyc and y.pyc: a walk that goes depth first and leaves
    the siblings for later keeps a directory of every level open."""
    make_chain(root, 0)
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(levels):
            for side in ["a", "s0"]:
                os.mkdir(side, dir_fd=fd)
                for n in range(side_dirs if side != "a" else 0):
                    os.mkdir(f"{side}/c{n}", dir_fd=fd)
            below = os.open("a", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = below
        os.mkdir("__pycache__", dir_fd=fd)
        for name in ["__pycache__/x.pyc", "y.pyc"]:
            os.close(os.open(name, os.O_WRONLY | os.O_CREAT, dir_fd=fd))
    finally:
        os.close(fd)


@pytest.mark.parametrize("make, open_files", [
    (lambda project: make_chain(project / "build", 5000), 1024),
    (lambda project: make_chain(project / "pkg/__pycache__", 5000), 1024),
    (lambda project: make_branching(project / "src", 600, 10), 256),
], ids=["removed tree", "removed cache", "walked tree"])
def test_a_tree_deeper_than_the_open_file_limit_is_cleaned(project, make, open_files):
    import resource

    make(project)

    def limit_open_files():
        resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))

    try:
        proc = subprocess.run(["kirto", "clean"], cwd=project, env=child_env(), capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, preexec_fn=limit_open_files, timeout=120)
        # find(1) and rm(1), since the interpreter's own walk and removal recurse once per level
        left = subprocess.run(["find", ".", "-name", "build", "-o", "-name", "__pycache__", "-o", "-name", "*.pyc"],
                              cwd=project, capture_output=True, text=True, check=True).stdout
    finally:
        subprocess.run(["rm", "-rf", "build", "pkg", "src"], cwd=project, check=True)
    assert (proc.returncode, proc.stdout, proc.stderr, left) == (0, LINES, "", "")


def test_two_cleans_at_once_both_succeed(project):
    """Entries that the other clean removed first count as removed."""
    for _ in range(2):
        for top in ["build", "dist", ".venv", "wheelhouse", "x.egg-info"]:
            make_tree(project, *(f"{top}/{d}/{e}/f{n}" for d in range(20) for e in range(10) for n in range(4)))
        for kind in ["__pycache__/m", "m"]:
            make_tree(project, *(f"pkg{d}/sub{e}/{kind}{n}.pyc" for d in range(20) for e in range(10) for n in range(5)))
        cleans = [subprocess.Popen(["kirto", "clean"], cwd=project, env=child_env(), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True) for _ in range(2)]
        for clean in cleans:
            out, err = clean.communicate(timeout=120)
            assert (clean.returncode, out, err) == (0, LINES, "")
        assert all(name.startswith("pkg") and not name.endswith((".pyc", "__pycache__")) for name in tree(project))


def test_ctrl_c_stops_clean_inside_a_large_directory(project):
    """The first directory is worked on by kirto's own thread: a large one still
    stops at Ctrl-C within its poll, with files left, as under the workers."""
    build = project / "build"
    build.mkdir()
    for i in range(60000):
        os.close(os.open(build / f"f{i}", os.O_WRONLY | os.O_CREAT, 0o644))
    proc = subprocess.Popen(["kirto", "clean"], cwd=project, env=child_env({"PYTHONUNBUFFERED": "1"}),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert proc.stdout.readline() == "Cleaning build artifacts...\n"
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=60)
    assert "KeyboardInterrupt" in err
    assert proc.returncode != 0 and any(build.iterdir())
