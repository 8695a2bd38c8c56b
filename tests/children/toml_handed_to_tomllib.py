"""Reads the file named by the argument with ProjectConfig while tomllib.load is a recorder that
raises at once: prints how many bytes the reader handed to tomllib, without waiting for tomllib
to read them."""

import sys
import tomllib

from kirto.config import ProjectConfig


class Handed(Exception):
    pass


def record(file):
    raise Handed(len(file.read()))


tomllib.load = record
try:
    ProjectConfig(sys.argv[1])
except Handed as handed:
    print(handed.args[0])
