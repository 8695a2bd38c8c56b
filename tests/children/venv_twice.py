"""get_venv() twice: prints whether the two calls gave two objects."""

from kirto.venv import get_venv

first, second = get_venv(), get_venv()
print(first is not second)
