"""get_venv() in the working directory: prints the environment's path, python, pip and whether
it exists."""

from kirto.venv import get_venv

venv = get_venv()
print(venv.path, venv.python, venv.pip, venv.exists)
