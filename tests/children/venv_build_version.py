"""Runs `build --version` in the environment of the working directory's project: prints its
status and whether its output names build."""

from kirto.venv import get_venv

venv = get_venv()
done = venv.run("-um", "build", "--version", capture_output=True)
print(done.returncode, done.stdout.startswith("build "))
