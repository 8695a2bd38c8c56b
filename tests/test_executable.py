"""kirto.executable: the single-file executable build against the Docker double."""

import functools
import os
import subprocess

import pytest

import kirto.executable as executable
import kirto.wheel as wheel
from conftest import CONTAINER, RESTORE_OWNER, give_to, other_owner, strangers

EXTRA = wheel.EXTRA_INDEX_URL
HOST = os.uname().machine
REGISTRATION = ["docker", "run", "--privileged", "--rm", wheel.BINFMT_IMAGE, "--install", "all"]
APT = "apt-get update;apt-get install -y patchelf;"
APK = "apk add --no-cache patchelf binutils gcc musl-dev libffi-dev zstd-libs;"


def script(prefix, nuitka_line, setup=("",)):
    install = "python -m pip install   --upgrade   --root-user-action=ignore   "
    return "".join(line + "\n" for line in [
        prefix, "cd /src", *RESTORE_OWNER, *setup, "mkdir -p build/ dist/",
        f'{install}--extra-index-url="{EXTRA}"   nuitka[onefile]',
        f'{install}--extra-index-url="{EXTRA}"   --editable   .',
        nuitka_line])


def test_imports_the_target_functions_of_wheel():
    for name in ("check_docker", "get_platform", "get_python_image", "get_python_interpreter"):
        assert getattr(executable, name) is getattr(wheel, name)


def test_script_is_the_documented_text(docker, project, monkeypatch):
    monkeypatch.chdir(project)
    executable.build_executable("demo", arch="x86_64", libc="glibc", python="3.11", setup=None, no_compress=False)
    assert docker.calls()[-1]["script"] == (
        "apt-get update;apt-get install -y patchelf;\ncd /src\nowner=$(stat -c '%u:%g' .)\n"
        """trap 'find /src -user 0 ! -user "${owner%:*}" -exec chown -h "$owner" {} +' EXIT\n"""
        "\nmkdir -p build/ dist/\n"
        f'python -m pip install   --upgrade   --root-user-action=ignore   --extra-index-url="{EXTRA}"   '
        "nuitka[onefile]\n"
        f'python -m pip install   --upgrade   --root-user-action=ignore   --extra-index-url="{EXTRA}"   '
        "--editable   .\n"
        "python -m nuitka --python-flag=-m --mode=onefile --output-dir=build/ "
        "--output-filename=../dist/demo-x86_64-cp311-cp311-glibc --include-package-data=demo demo\n"
    )


NUITKA = "python -m nuitka --python-flag=-m --mode=onefile --output-dir=build/ --output-filename=../dist/"


@pytest.mark.parametrize(
    "package, arch, libc, python, setup, no_compress, platform, image, expected",
    [
        ("demo", "x86_64", "glibc", "3.11", "", False, "linux/x86_64", "python:3.11",
         script(APT, f"{NUITKA}demo-x86_64-cp311-cp311-glibc --include-package-data=demo demo")),
        ("demo", "aarch64", "musl", "3.12", None, False, "linux/aarch64", "python:3.12-alpine",
         script(APK, f"{NUITKA}demo-aarch64-cp312-cp312-musl --include-package-data=demo demo")),
        ("my_app", "x86_64", "glibc", "3.11", None, True, "linux/x86_64", "python:3.11",
         script(APT, f"{NUITKA}my_app-x86_64-cp311-cp311-glibc --include-package-data=my_app "
                     "--onefile-no-compression my_app")),
        ("demo", "armv7l", "glibc", "3.10", "apt-get install -y zlib1g-dev\nexport CC=gcc", False,
         "linux/arm/v7", "python:3.10",
         script(APT, f"{NUITKA}demo-armv7l-cp310-cp310-glibc --include-package-data=demo demo",
                ["apt-get install -y zlib1g-dev", "export CC=gcc"])),
        ("demo", "i686", "uclibc", "3.11", None, True, "linux/386", "python:3.11",
         script(APK, f"{NUITKA}demo-i686-cp311-cp311-uclibc --include-package-data=demo "
                     "--onefile-no-compression demo")),
    ],
)
def test_build_runs_the_python_image(docker, project, monkeypatch, capsys, package, arch, libc, python, setup,
                                     no_compress, platform, image, expected):
    monkeypatch.chdir(project)
    assert executable.build_executable(package, arch=arch, libc=libc, python=python, setup=setup,
                                       no_compress=no_compress) is None
    container = ["docker", "run", "--rm", CONTAINER, f"--volume={project}:/src", f"--platform={platform}", image,
                 "/bin/sh", "-ec", expected]
    registration = [REGISTRATION] if arch != HOST else []
    assert [call["argv"] for call in docker.calls()] == [["docker", "--version"], *registration, container]
    assert capsys.readouterr() == (
        f"Building executables for {arch} ({libc}) with Python {python}...\nExecutable built for {arch}\n", "")


def test_failed_container_raises(docker, project, monkeypatch, capsys):
    monkeypatch.chdir(project)
    docker.answer(status=1)
    with pytest.raises(subprocess.CalledProcessError) as error:
        executable.build_executable("demo", arch=HOST, libc="glibc", python="3.11", setup=None, no_compress=False)
    assert (error.value.returncode, error.value.cmd) == (1, docker.calls()[-1]["sent"])
    assert capsys.readouterr().out == f"Building executables for {HOST} (glibc) with Python 3.11...\n"


@pytest.mark.parametrize("package", ["demo", "my demo's $(touch pwned)`touch pwned`\"", "-x;touch pwned"])
def test_script_compiles_the_package_named_literally(docker, project, monkeypatch, package):
    """The package name comes from pyproject.toml: the shell must read it as one word."""
    monkeypatch.chdir(project)
    docker.answer(execute=True)
    executable.build_executable(package, arch="x86_64", libc="glibc", python="3.11", setup="touch setup-ran",
                                no_compress=True)
    nuitka = [argv for tool, argv in docker.tool_calls() if tool == "nuitka"]
    assert nuitka == [["--python-flag=-m", "--mode=onefile", "--output-dir=build/",
                       f"--output-filename=../dist/{package}-x86_64-cp311-cp311-glibc",
                       f"--include-package-data={package}", "--onefile-no-compression", package]]
    assert (project / "dist" / f"{package}-x86_64-cp311-cp311-glibc").is_file()
    assert (project / "build").is_dir() and (project / "setup-ran").exists()
    assert not (project / "pwned").exists()


def test_quoted_name_in_the_script(docker, project, monkeypatch):
    monkeypatch.chdir(project)
    executable.build_executable("it's", arch="x86_64", libc="glibc", python="3.11", setup=None, no_compress=False)
    assert ("python -m nuitka --python-flag=-m --mode=onefile --output-dir=build/ "
            "--output-filename=../dist/'it'\"'\"'s'-x86_64-cp311-cp311-glibc "
            "--include-package-data='it'\"'\"'s' 'it'\"'\"'s'\n") in docker.calls()[-1]["script"]


@pytest.mark.parametrize("directories, compiled", [
    (["src/demo"], "src/demo"),  # a src layout
    (["demo", "src/demo"], "demo"),
    (["demo"], "demo"),
    ([], "demo"),
])
def test_package_under_src_is_compiled_from_there(docker, project, monkeypatch, directories, compiled):
    monkeypatch.chdir(project)
    for directory in directories:
        (project / directory).mkdir(parents=True)
    executable.build_executable("demo", arch="x86_64", libc="glibc", python="3.11", setup=None, no_compress=False)
    assert docker.calls()[-1]["script"].endswith(f" --include-package-data=demo {compiled}\n")


@pytest.mark.parametrize("fail", [None, "pip", "nuitka"])
def test_build_leaves_everything_to_the_owner(docker, project, monkeypatch, fail):
    """What the container's root made in the project, also when a step failed, belongs to the
    project's owner afterwards."""
    if os.geteuid() != 0:
        pytest.skip("giving files to another user takes root")
    owner = other_owner()
    give_to(project, owner)
    monkeypatch.chdir(project)
    docker.answer(execute=True, fail=fail)
    build = functools.partial(executable.build_executable, "demo", arch="x86_64", libc="glibc", python="3.11",
                              setup="mkdir -p demo.egg-info", no_compress=False)
    if fail:
        with pytest.raises(subprocess.CalledProcessError):
            build()
    else:
        build()
        assert (project / "dist" / "demo-x86_64-cp311-cp311-glibc").is_file()
    assert (project / "demo.egg-info").is_dir()
    assert strangers(project, owner) == []
