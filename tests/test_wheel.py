"""kirto.wheel: container targets, the wheel finder, the Docker check, the emulator
registration, and the wheel build and wheel test against the Docker double."""

import os
import signal
import subprocess
import sys
import time

import pytest

import kirto.executable as executable
import kirto.wheel as wheel
from conftest import CONTAINER, NAME, RESTORE_OWNER, give_to, other_owner, strangers

EXTRA = wheel.EXTRA_INDEX_URL
HOST = os.uname().machine
FOREIGN = "aarch64" if HOST != "aarch64" else "x86_64"
VERSION = ["docker", "--version"]
REGISTRATION = ["docker", "run", "--privileged", "--rm", wheel.BINFMT_IMAGE, "--install", "all"]


def lines(*texts):
    """A script given line by line, each line ending in a line feed."""
    return "".join(text + "\n" for text in texts)


def docker_calls(arch, container):
    """The docker argument lists of one container operation for `arch`."""
    return [VERSION, *([REGISTRATION] if arch != HOST else []), container]


def argvs(docker):
    return [call["argv"] for call in docker.calls()]


# -- targets and settings ---------------------------------------------------------


@pytest.mark.parametrize(
    "function, args, result",
    [
        ("get_python_interpreter", ("3.11",), "cp311-cp311"),
        ("get_python_interpreter", ("3.9",), "cp39-cp39"),
        ("get_python_interpreter", ("3.12.1",), "cp3121-cp3121"),
        ("get_python_interpreter", ("313",), "cp313-cp313"),
        ("get_manylinux_image", ("armv7l", "musl"), "musllinux_1_2_armv7l"),
        ("get_manylinux_image", ("x86_64", "musl"), "musllinux_1_2_x86_64"),
        ("get_manylinux_image", ("armv7l", "glibc"), "manylinux_2_35_armv7l"),
        ("get_manylinux_image", ("riscv64", "glibc"), "manylinux_2_39_riscv64"),
        ("get_manylinux_image", ("aarch64", "glibc"), "manylinux_2_34_aarch64"),
        ("get_manylinux_image", ("riscv64", "uclibc"), "manylinux_2_39_riscv64"),
        ("get_platform", ("i686",), "linux/386"),
        ("get_platform", ("armv7l",), "linux/arm/v7"),
        ("get_platform", ("x86_64",), "linux/x86_64"),
        ("get_platform", ("aarch64",), "linux/aarch64"),
        ("get_python_image", ("3.11", "glibc"), "python:3.11"),
        ("get_python_image", ("3.12", "musl"), "python:3.12-alpine"),
        ("get_python_image", ("3.12", "uclibc"), "python:3.12"),
    ],
)
def test_target_tables(function, args, result):
    assert getattr(wheel, function)(*args) == result


def test_settings_have_their_forms():
    assert EXTRA.startswith("https://") and '"' not in EXTRA
    assert wheel.BUILD_IMAGE_PREFIX.endswith("/") and "/" in wheel.BUILD_IMAGE_PREFIX[:-1]
    assert "'" not in wheel.TEST_GIT_EMAIL and "@" in wheel.TEST_GIT_EMAIL
    assert wheel.BINFMT_IMAGE


# -- find_wheel -------------------------------------------------------------------

PURE = "demo-1.0-py3-none-any.whl"
X86 = "demo-1.0-cp311-cp311-manylinux_2_34_x86_64.whl"
ARM = "demo-1.0-cp311-cp311-manylinux_2_34_aarch64.whl"


@pytest.mark.parametrize(
    "files, result",
    [
        ([PURE, X86], X86),
        ([X86, PURE], X86),
        ([PURE], PURE),
        ([ARM], ARM),
        (["README", "demo.tar.gz"], None),
        ([], None),
        ([".hidden_x86_64.whl", ".hidden.whl"], None),
        ([".hidden_x86_64.whl", PURE], PURE),
    ],
)
def test_find_wheel_prefers_the_architecture(project, monkeypatch, files, result):
    monkeypatch.chdir(project)
    (project / "dist").mkdir()
    for name in files:
        (project / "dist" / name).write_text("")
    assert wheel.find_wheel("dist", "x86_64") == (result and f"dist/{result}")


def test_find_wheel_without_a_directory(project, monkeypatch):
    monkeypatch.chdir(project)
    (project / "plain").write_text("")
    assert wheel.find_wheel("missing", "x86_64") is None
    assert wheel.find_wheel("plain", "x86_64") is None
    assert wheel.find_wheel("", "x86_64") is None
    (project / "dist").mkdir()
    (project / "dist" / "demo_x").write_text("")
    assert wheel.find_wheel("dist\0/x", "x86_64") is None
    assert wheel.find_wheel("dist", "x\0") is None


def test_find_wheel_takes_the_listing_order(project):
    dist = project / "dist"
    dist.mkdir()
    names = [f"demo{i}-1.0-cp311-cp311-linux_x86_64.whl" for i in range(20)]
    for name in names:
        (dist / name).write_text("")
    first = next(name for name in os.listdir(dist) if name in names)
    assert wheel.find_wheel(str(dist), "x86_64") == f"{dist}/{first}"
    assert wheel.find_wheel(f"{dist}/", "x86_64") == f"{dist}/{first}"


# -- check_docker and the Docker check --------------------------------------------


@pytest.mark.parametrize("status, available", [(0, True), (1, False), (125, False)])
def test_check_docker_asks_docker_version(docker, capfd, status, available):
    docker.answer(version=status)
    assert wheel.check_docker() is available
    assert argvs(docker) == [VERSION]
    assert capfd.readouterr() == ("", "")


def test_check_docker_without_docker(docker, capfd):
    docker.remove()
    assert wheel.check_docker() is False
    assert capfd.readouterr() == ("", "")


def test_check_docker_that_cannot_start_raises(docker, tmp_path, monkeypatch):
    docker.remove()
    (tmp_path / "bin").mkdir()
    (tmp_path / "bin" / "docker").write_text("#!/bin/sh\n")  # not executable
    monkeypatch.setenv("PATH", f"{tmp_path / 'bin'}{os.pathsep}{os.environ['PATH']}")
    with pytest.raises(PermissionError):
        wheel.check_docker()


OPERATIONS = {
    "build": lambda arch="x86_64": wheel.build_manylinux_wheel(True, arch=arch, libc="glibc", python="3.11", setup=None),
    "test": lambda arch="x86_64": wheel.test_manylinux_wheel(arch=arch, libc="glibc", python="3.11", setup=None),
    "executable": lambda arch="x86_64": executable.build_executable(
        "demo", arch=arch, libc="glibc", python="3.11", setup=None, no_compress=False),
}


@pytest.fixture
def built(project, monkeypatch):
    """The project as the working directory, with a wheel in dist/."""
    monkeypatch.chdir(project)
    (project / "dist").mkdir()
    (project / "dist" / PURE).write_text("")
    return project


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("missing", [True, False])
def test_operations_stop_without_docker(docker, built, capsys, operation, missing):
    if missing:
        docker.remove()
    else:
        docker.answer(version=1)
    with pytest.raises(SystemExit) as exit:
        OPERATIONS[operation]()
    assert exit.value.code == 1
    assert capsys.readouterr() == ("", "Error: Docker is not available\n")
    assert argvs(docker) == ([] if missing else [VERSION])
    assert sorted(p.name for p in built.iterdir()) == ["dist"]


@pytest.mark.parametrize("operation", OPERATIONS)
def test_failed_registration_starts_no_container(docker, built, operation):
    docker.answer(status=1)
    with pytest.raises(subprocess.CalledProcessError) as error:
        OPERATIONS[operation](FOREIGN)
    assert (error.value.returncode, error.value.cmd) == (1, REGISTRATION)
    assert argvs(docker) == [VERSION, REGISTRATION]


ORDER = {
    "build": ["Building manylinux wheel for {arch} (glibc) with Python 3.11...", "binfmt", "manylinux",
              "Manylinux wheel built for {arch}"],
    "test": ["binfmt", f"Testing wheel dist/{PURE} on python:3.11...", "python:3.11", "Wheel tests passed"],
    "executable": ["Building executables for {arch} (glibc) with Python 3.11...", "binfmt", "python:3.11",
                   "Executable built for {arch}"],
}


@pytest.mark.parametrize("operation", OPERATIONS)
def test_output_and_registration_in_order(docker, built, operation):
    """Messages and docker runs reach one pipe in the order they happen."""
    code = f"import test_wheel, sys; test_wheel.OPERATIONS[{operation!r}]({FOREIGN!r})"
    env = {**os.environ, "PYTHONPATH": os.path.dirname(__file__)}
    env.pop("PYTHONUNBUFFERED", None)
    out = subprocess.run([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, check=True).stdout
    got = out.splitlines()
    markers = [line.format(arch=FOREIGN) for line in ORDER[operation]]
    assert len(got) == len(markers)
    for line, marker in zip(got, markers):
        assert marker in line if "docker-double" in line else line == marker


# -- build_manylinux_wheel --------------------------------------------------------


def build_script(tag, setup, build_line, repair, remove, move):
    return lines("", "set -e", f'manylinux-interpreters ensure "{tag}"', f'PATH="/opt/python/{tag}/bin:$PATH"',
                 "cd /src", *RESTORE_OWNER, *setup, "rm -rf build/",
                 f'python -m pip install   --upgrade   --extra-index-url="{EXTRA}"   build', build_line, repair,
                 remove, move, "rm -rf wheelhouse/")


@pytest.mark.parametrize(
    "native, arch, libc, python, setup, image, script",
    [
        (True, "x86_64", "glibc", "3.11", None, "manylinux_2_34_x86_64",
         build_script("cp311-cp311", [""], "python -m build --wheel ", "auditwheel repair dist/*_x86_64.whl",
                      "rm -f dist/*_x86_64.whl", "mv wheelhouse/* dist/")),
        (False, "x86_64", "glibc", "3.11", "", "manylinux_2_34_x86_64",
         build_script("cp311-cp311", [""], "python -m build --wheel --config-setting=build_with_nuitka=false", "",
                      "", "")),
        (True, "aarch64", "musl", "3.12", "apk add rust\nexport X=1", "musllinux_1_2_aarch64",
         build_script("cp312-cp312", ["apk add rust", "export X=1"], "python -m build --wheel ",
                      "auditwheel repair dist/*_aarch64.whl", "rm -f dist/*_aarch64.whl", "mv wheelhouse/* dist/")),
        (False, "armv7l", "glibc", "3.9", None, "manylinux_2_35_armv7l",
         build_script("cp39-cp39", [""], "python -m build --wheel --config-setting=build_with_nuitka=false", "", "",
                      "")),
        (True, "riscv64", "glibc", "3.13", None, "manylinux_2_39_riscv64",
         build_script("cp313-cp313", [""], "python -m build --wheel ", "auditwheel repair dist/*_riscv64.whl",
                      "rm -f dist/*_riscv64.whl", "mv wheelhouse/* dist/")),
    ],
)
def test_build_runs_the_build_image(docker, project, monkeypatch, capsys, native, arch, libc, python, setup, image,
                                    script):
    monkeypatch.chdir(project)
    assert wheel.build_manylinux_wheel(native, arch=arch, libc=libc, python=python, setup=setup) is None
    container = ["docker", "run", "--rm", CONTAINER, "-v", f"{project}:/src",
                 f"{wheel.BUILD_IMAGE_PREFIX}{image}:latest", "/bin/bash", "-ec", script]
    assert argvs(docker) == docker_calls(arch, container)
    assert capsys.readouterr() == (
        f"Building manylinux wheel for {arch} ({libc}) with Python {python}...\nManylinux wheel built for {arch}\n", "")


def test_null_byte_in_setup_is_refused(docker, built):
    with pytest.raises(ValueError, match="embedded null byte"):
        wheel.test_manylinux_wheel(arch=HOST, libc="glibc", python="3.11", setup="echo a\0b")
    assert argvs(docker) == [VERSION]


def test_build_script_is_the_documented_text(docker, project, monkeypatch):
    """The native script for x86_64 and Python 3.11, written out whole."""
    monkeypatch.chdir(project)
    wheel.build_manylinux_wheel(True, arch="x86_64", libc="glibc", python="3.11", setup=None)
    assert docker.calls()[-1]["script"] == (
        '\nset -e\nmanylinux-interpreters ensure "cp311-cp311"\nPATH="/opt/python/cp311-cp311/bin:$PATH"\n'
        "cd /src\nowner=$(stat -c '%u:%g' .)\n"
        """trap 'find /src -user 0 ! -user "${owner%:*}" -exec chown -h "$owner" {} +' EXIT\n"""
        f'\nrm -rf build/\npython -m pip install   --upgrade   --extra-index-url="{EXTRA}"   build\n'
        "python -m build --wheel \nauditwheel repair dist/*_x86_64.whl\n"
        "rm -f dist/*_x86_64.whl\nmv wheelhouse/* dist/\nrm -rf wheelhouse/\n"
    )


def test_failed_build_container_raises(docker, project, monkeypatch, capsys):
    monkeypatch.chdir(project)
    docker.answer(status=2)
    with pytest.raises(subprocess.CalledProcessError) as error:
        wheel.build_manylinux_wheel(False, arch=HOST, libc="glibc", python="3.11", setup=None)
    assert error.value.returncode == 2
    assert error.value.cmd == docker.calls()[-1]["sent"]
    assert capsys.readouterr().out == f"Building manylinux wheel for {HOST} (glibc) with Python 3.11...\n"


@pytest.mark.parametrize(
    "native, dist",
    [(True, ["demo-1.0-cp311-cp311-manylinux_2_34_x86_64.whl"]), (False, [PURE])],
)
def test_build_script_leaves_the_wheel_in_dist(docker, project, monkeypatch, native, dist):
    monkeypatch.chdir(project)
    if not native:  # a leftover that even a pure build removes
        (project / "wheelhouse").mkdir()
        (project / "wheelhouse" / "old.whl").write_text("")
    docker.answer(execute=True)
    wheel.build_manylinux_wheel(native, arch="x86_64", libc="glibc", python="3.11", setup="touch setup-ran")
    assert sorted(os.listdir(project / "dist")) == dist
    assert not (project / "wheelhouse").exists()
    assert (project / "setup-ran").exists() and (project / "build").is_dir()
    assert ("manylinux-interpreters", ["ensure", "cp311-cp311"]) in docker.tool_calls()


def test_build_script_stops_at_the_first_failing_line(docker, project, monkeypatch):
    monkeypatch.chdir(project)
    docker.answer(execute=True, fail="auditwheel")
    with pytest.raises(subprocess.CalledProcessError) as error:
        wheel.build_manylinux_wheel(True, arch="x86_64", libc="glibc", python="3.11", setup=None)
    assert error.value.returncode == 3
    assert os.listdir(project / "dist") == ["demo-1.0-cp311-cp311-linux_x86_64.whl"]


# -- test_manylinux_wheel ---------------------------------------------------------

RUST_GLIBC = 'apt-get update;DEBIAN_FRONTEND="noninteractive" apt-get install -y rustc cargo;'
RUST_MUSL = "apk add --no-cache gcc musl-dev python3-dev libffi-dev openssl-dev cargo pkgconfig;"
GIT_MUSL = "apk add --no-cache git;"


def test_script(prefix, wheel_path, setup=("",)):
    return lines(prefix, "cd /src", *setup,
                 f'pip install   --root-user-action=ignore   --extra-index-url="{EXTRA}"   "{wheel_path}"[test]',
                 f"git config --global user.email '{wheel.TEST_GIT_EMAIL}'",
                 'git config --global user.name "Test Runner"', "git config --global init.defaultBranch trunk",
                 "mkdir -p /tmp/test", "cd /tmp/test;", "cp -r /src/tests .", "python -m pytest -vv tests")


test_script.__test__ = False


@pytest.mark.parametrize(
    "arch, libc, python, image, platform, prefix",
    [
        ("x86_64", "glibc", "3.11", "python:3.11", "linux/x86_64", ""),
        ("x86_64", "musl", "3.11", "python:3.11-alpine", "linux/x86_64", GIT_MUSL),
        ("s390x", "musl", "3.12", "python:3.12-alpine", "linux/s390x", RUST_MUSL + GIT_MUSL),
        ("i686", "glibc", "3.11", "python:3.11", "linux/386", RUST_GLIBC),
        ("ppc64le", "glibc", "3.11", "python:3.11", "linux/ppc64le", ""),
        ("ppc64le", "musl", "3.11", "python:3.11-alpine", "linux/ppc64le", RUST_MUSL + GIT_MUSL),
        ("armv7l", "glibc", "3.11", "python:3.11", "linux/arm/v7", ""),
        ("armv7l", "musl", "3.10", "python:3.10-alpine", "linux/arm/v7", RUST_MUSL + GIT_MUSL),
        ("riscv64", "glibc", "3.12", "python:3.12", "linux/riscv64", RUST_GLIBC),
        ("riscv64", "glibc", "3.11.4", "python:3.11.4", "linux/riscv64", RUST_GLIBC),
        ("riscv64", "musl", "3.11", "python:3.11-alpine", "linux/riscv64", RUST_MUSL + GIT_MUSL),
        ("x86_64", "uclibc", "3.11", "python:3.11", "linux/x86_64", ""),
    ],
)
def test_wheel_test_runs_the_python_image(docker, built, capsys, arch, libc, python, image, platform, prefix):
    assert wheel.test_manylinux_wheel(arch=arch, libc=libc, python=python, setup=None) is None
    container = ["docker", "run", "--rm", CONTAINER, f"--volume={built}:/src", f"--platform={platform}", image,
                 "/bin/sh", "-ec", test_script(prefix, f"dist/{PURE}")]
    assert argvs(docker) == docker_calls(arch, container)
    assert capsys.readouterr() == (f"Testing wheel dist/{PURE} on {image}...\nWheel tests passed\n", "")


def test_wheel_test_script_is_the_documented_text(docker, built):
    (built / "dist" / X86).write_text("")
    wheel.test_manylinux_wheel(arch="x86_64", libc="glibc", python="3.11", setup="pip install cffi\necho ready")
    assert docker.calls()[-1]["script"] == (
        "\ncd /src\npip install cffi\necho ready\n"
        f'pip install   --root-user-action=ignore   --extra-index-url="{EXTRA}"   "dist/{X86}"[test]\n'
        f"git config --global user.email '{wheel.TEST_GIT_EMAIL}'\n"
        'git config --global user.name "Test Runner"\ngit config --global init.defaultBranch trunk\n'
        "mkdir -p /tmp/test\ncd /tmp/test;\ncp -r /src/tests .\npython -m pytest -vv tests\n"
    )


@pytest.mark.parametrize(
    "wheelhouse, dist, found",
    [
        ([ARM], [X86], f"wheelhouse/{ARM}"),
        ([], [X86, PURE], f"dist/{X86}"),
        (None, [PURE], f"dist/{PURE}"),
    ],
)
def test_wheel_test_searches_wheelhouse_then_dist(docker, project, monkeypatch, capsys, wheelhouse, dist, found):
    monkeypatch.chdir(project)
    for directory, names in (("wheelhouse", wheelhouse), ("dist", dist)):
        if names is not None:
            (project / directory).mkdir()
            for name in names:
                (project / directory / name).write_text("")
    wheel.test_manylinux_wheel(arch="x86_64", libc="glibc", python="3.11", setup=None)
    assert f'"{found}"[test]' in docker.calls()[-1]["script"]
    assert capsys.readouterr().out.startswith(f"Testing wheel {found} on python:3.11...\n")


@pytest.mark.parametrize("arch, python", [("x86_64", "3.11"), ("riscv64", "3.11")])
def test_wheel_test_without_a_wheel(docker, project, monkeypatch, capsys, arch, python):
    monkeypatch.chdir(project)
    (project / "wheelhouse").mkdir()
    (project / "dist").mkdir()
    (project / "dist" / "demo-1.0.tar.gz").write_text("")
    with pytest.raises(FileNotFoundError) as error:
        wheel.test_manylinux_wheel(arch=arch, libc="glibc", python=python, setup=None)
    assert str(error.value) == f"Error: No wheel found for architecture {arch}"
    assert argvs(docker) == [VERSION]
    assert capsys.readouterr() == ("", "")


def test_wheel_test_skips_riscv64_with_python_311(docker, built, capsys):
    assert wheel.test_manylinux_wheel(arch="riscv64", libc="glibc", python="3.11", setup=None) is None
    assert argvs(docker) == [VERSION]
    assert capsys.readouterr() == (
        "", "WARNING: python image does not support cp311-manylinux_2_39_riscv64, exiting without error\n")


@pytest.mark.parametrize("arch", ["i686", "s390x", "riscv64"])
def test_wheel_test_unknown_libc_needing_rust(docker, built, capsys, arch):
    with pytest.raises(NotImplementedError) as error:
        wheel.test_manylinux_wheel(arch=arch, libc="uclibc", python="3.12", setup=None)
    assert str(error.value) == "ERROR: Unknown libc uclibc"
    assert argvs(docker) == [VERSION]
    assert capsys.readouterr() == ("", "")


def test_failed_test_container_raises(docker, built, capsys):
    docker.answer(status=1)
    with pytest.raises(subprocess.CalledProcessError) as error:
        wheel.test_manylinux_wheel(arch=HOST, libc="glibc", python="3.11", setup=None)
    assert (error.value.returncode, error.value.cmd) == (1, docker.calls()[-1]["sent"])
    assert "Wheel tests passed" not in capsys.readouterr().out


def test_wheel_test_script_installs_and_tests_a_copy(docker, built, tmp_path):
    (built / "tests").mkdir()
    (built / "tests" / "test_demo.py").write_text("")
    docker.answer(execute=True)
    wheel.test_manylinux_wheel(arch="x86_64", libc="musl", python="3.11", setup="touch setup-ran")
    calls = docker.tool_calls()
    assert calls == [
        ("apk", ["add", "--no-cache", "git"]),
        ("pip", ["install", "--root-user-action=ignore", f"--extra-index-url={EXTRA}", f"dist/{PURE}[test]"]),
        ("git", ["config", "--global", "user.email", wheel.TEST_GIT_EMAIL]),
        ("git", ["config", "--global", "user.name", "Test Runner"]),
        ("git", ["config", "--global", "init.defaultBranch", "trunk"]),
        ("pytest", ["-vv", "tests"]),
    ]
    assert (built / "setup-ran").exists()
    assert (tmp_path / "container-tmp" / "test" / "tests" / "test_demo.py").exists()


def test_failing_tests_in_the_container_raise(docker, built):
    (built / "tests").mkdir()
    docker.answer(execute=True, fail="pytest")
    with pytest.raises(subprocess.CalledProcessError) as error:
        wheel.test_manylinux_wheel(arch="x86_64", libc="glibc", python="3.11", setup=None)
    assert error.value.returncode == 3


@pytest.mark.parametrize("name", ['de$(touch pwned)mo"x`touch pwned`y\\z-1.0-py3-none-any.whl',
                                  "de mo 'it''s'-1.0-py3-none-any.whl",
                                  os.fsdecode(b"d\xffemo-1.0-py3-none-any.whl")])  # not UTF-8
def test_wheel_path_from_disk_stays_one_literal_word(docker, project, monkeypatch, name):
    monkeypatch.chdir(project)
    (project / "dist").mkdir()
    (project / "dist" / name).write_text("")
    (project / "tests").mkdir()
    docker.answer(execute=True)
    wheel.test_manylinux_wheel(arch="x86_64", libc="glibc", python="3.11", setup=None)
    assert docker.tool_calls()[0] == (
        "pip", ["install", "--root-user-action=ignore", f"--extra-index-url={EXTRA}", f"dist/{name}[test]"])
    assert not (project / "pwned").exists()


# -- mended behaviour: newest wheel, mounts, ownership, interruption ----------------

OLD = "demo-1.0-cp311-cp311-manylinux_2_34_x86_64.whl"
NEW = "demo-2.0-cp311-cp311-manylinux_2_34_x86_64.whl"


@pytest.mark.parametrize("ages, chosen", [
    ({OLD: 1000, NEW: 2000, PURE: 3000}, NEW),  # the pure wheel is newer but not for the architecture
    ({OLD: 2000, NEW: 1000, PURE: 3000}, OLD),  # the time decides, not the name
    ({PURE: 1000, "demo-2.0-py3-none-any.whl": 500}, PURE),
])
def test_wheel_test_takes_the_newest_matching_wheel(docker, project, monkeypatch, capsys, ages, chosen):
    monkeypatch.chdir(project)
    (project / "dist").mkdir()
    for name, seconds in ages.items():
        (project / "dist" / name).write_text("")
        os.utime(project / "dist" / name, (seconds, seconds))
    wheel.test_manylinux_wheel(arch="x86_64", libc="glibc", python="3.11", setup=None)
    assert f'"dist/{chosen}"[test]' in docker.calls()[-1]["script"]
    assert capsys.readouterr().out.startswith(f"Testing wheel dist/{chosen} on python:3.11...\n")


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("name, source, execute", [
    ("pro:ject", "source={}", True),
    ("pro:j,ect", '"source={}"', True),  # a comma makes the field a quoted one
    ('pro:j"ect', '"source={}"', False),
])
def test_directory_with_a_colon_is_mounted_with_mount(docker, tmp_path, monkeypatch, operation, name, source,
                                                      execute):
    """The short form reads the ':' as the start of the container path; --mount takes it."""
    path = tmp_path / name
    (path / "dist").mkdir(parents=True)
    (path / "dist" / PURE).write_text("")
    (path / "tests").mkdir()
    monkeypatch.chdir(path)
    docker.answer(execute=execute)
    OPERATIONS[operation]()
    value = "type=bind," + source.format(str(path).replace('"', '""')) + ",target=/src"
    mount = ["--mount", value] if operation == "build" else [f"--mount={value}"]
    assert argvs(docker)[-1][4:4 + len(mount)] == mount
    if execute and operation == "build":  # the double found the directory as docker would
        assert (path / "dist" / "demo-1.0-cp311-cp311-manylinux_2_34_x86_64.whl").exists()


@pytest.fixture
def owned(project, monkeypatch):
    """The project as the working directory, owned by another user than the test's."""
    if os.geteuid() != 0:
        pytest.skip("giving files to another user takes root")
    owner = other_owner()
    give_to(project, owner)
    monkeypatch.chdir(project)
    return owner


@pytest.mark.parametrize("native", [True, False])
@pytest.mark.parametrize("fail", [None, "build", "auditwheel"])
def test_build_leaves_everything_to_the_owner(docker, project, owned, native, fail):
    """What the container's root made (the wheels moved into dist/ after the build, build/, the
    egg-info, a wheelhouse/ left by a failure) belongs to the project's owner afterwards."""
    docker.answer(execute=True, fail=fail)
    if fail is None or (fail == "auditwheel" and not native):
        wheel.build_manylinux_wheel(native, arch="x86_64", libc="glibc", python="3.11", setup="touch setup-ran")
    else:
        with pytest.raises(subprocess.CalledProcessError):
            wheel.build_manylinux_wheel(native, arch="x86_64", libc="glibc", python="3.11",
                                        setup="touch setup-ran")
    assert (project / "setup-ran").exists()
    assert strangers(project, owned) == []


def test_ownership_trap_spares_other_owners_files(docker, project, owned):
    """Only what root owns goes to the owner: a file of a third user stays that user's."""
    third = (owned[0] + 1, owned[1] + 1)
    (project / "theirs").write_text("")
    os.chown(project / "theirs", *third)
    docker.answer(execute=True)
    wheel.build_manylinux_wheel(False, arch="x86_64", libc="glibc", python="3.11", setup=None)
    assert strangers(project, owned) == ["theirs"]


@pytest.mark.parametrize("operation", OPERATIONS)
def test_interrupted_container_is_stopped(docker, built, monkeypatch, operation):
    """Ctrl-C while the container runs: the container, known by its name, has its commands
    killed (so that its script's exit trap runs) and is waited for before kirto ends."""
    monkeypatch.setenv("KIRTO_FAKE_DOCKER_RUN_SECONDS", "60")
    code = f"import test_wheel; test_wheel.OPERATIONS[{operation!r}]()"
    env = {**os.environ, "PYTHONPATH": os.path.dirname(__file__)}
    child = subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30
        while not any(call["script"] for call in docker.calls()):
            assert time.monotonic() < deadline and child.poll() is None
            time.sleep(0.05)
        child.send_signal(signal.SIGINT)
        stderr = child.communicate(timeout=30)[1]
    finally:
        child.kill()
    assert "KeyboardInterrupt" in stderr
    run, kill, stop = docker.calls()[-3:]
    assert run["argv"][:4] == ["docker", "run", "--rm", CONTAINER]
    assert kill["argv"] == ["docker", "exec", NAME, "/bin/sh", "-c", "kill -KILL -1"]
    assert stop["argv"] == ["docker", "stop", "-t", "10", NAME]
    assert run["name"] == kill["name"] == stop["name"]


def test_every_container_gets_a_name_of_its_own(docker, built):
    for _ in range(3):
        OPERATIONS["test"]()
    names = [call["name"] for call in docker.calls() if call["script"]]
    assert len(set(names)) == 3
