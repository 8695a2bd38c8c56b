"""Everyday command lines read without the argument parser: random lines give
the parser's record (same values, same attribute order) or go to the parser."""

import contextlib
import io
import os
import random

import pytest

import kirto.cli

COMMAND_WORDS = ["requirements", "test", "build", "clean", "lint", "status", "config-diff", "init"]
OPTIONS = ["--wheel", "--arch", "--libc", "--python", "--setup", "--sdist", "--native-wheel", "--executable",
           "--no-compress", "--fix", "--workflow", "--colour", "--color", "--name", "--description", "--author-name",
           "--author-email", "--license", "-C", "--directory"]
ODD = ["-h", "--help", "--version", "--", "--dir", "--wh", "--col", "--arch=x", "-Cx", "--directory=.", "-", "--bogus",
       "-x", "bogus", "conf", "Status"]
VALUES = ["", "x", "sub", "tests/", "a b", "glibc", "musl", "uclibc", "é", "\udcff", "-1", "-x", "- y", "3.12", "status",
          ".", "web"]


def random_line(rng):
    line = []
    for _ in range(rng.choice([0, 0, 0, 1, 2])):
        line += [rng.choice(["-C", "--directory"]), rng.choice(VALUES)]
    if rng.random() < 0.95:
        line.append(rng.choice(COMMAND_WORDS))
    for _ in range(rng.randint(0, 5)):
        kind = rng.random()
        if kind < 0.5:
            line.append(rng.choice(OPTIONS))
            if rng.random() < 0.7:
                line.append(rng.choice(VALUES))
        elif kind < 0.85:
            line.append(rng.choice(VALUES))
        else:
            line.append(rng.choice(ODD))
    return line


def parsed_by_argparse(line, monkeypatch):
    """The record and the parser that main hands a handler when it parses with
    argparse (as it does for a handler put in place of its own); None after a
    usage error, help or version."""
    calls = []
    for word in COMMAND_WORDS:
        monkeypatch.setattr(kirto.cli, "cmd_" + word.replace("-", "_"), lambda args, parser: calls.append(args) or 0)
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        try:
            kirto.cli.main(line)
        except SystemExit:
            return None
    return calls[0]


def items(record):
    return [(name, type(value), value) for name, value in vars(record).items()]


def test_random_lines_read_as_the_parser_reads_them(monkeypatch):
    monkeypatch.setattr(os, "chdir", lambda path: None)
    rng = random.Random(4101)
    read = 0
    for case in range(2500):
        line = random_line(rng)
        everyday = kirto.cli._parse_everyday(line)
        if everyday is None:
            continue
        read += 1
        expected = parsed_by_argparse(line, monkeypatch)
        assert expected is not None and items(everyday) == items(expected), (case, line)
    assert read > 300


@pytest.mark.parametrize("line", [
    ["status"], ["-C", "sub", "--directory", "", "clean"], ["requirements", "web", "test"], ["requirements"],
    ["test"], ["test", "t.py", "--wheel", "--libc", "musl", "--arch", "a", "--arch", "b"],
    ["build", "--sdist", "--setup", "a b", "--native-wheel"], ["lint", "--color", "--fix"],
    ["config-diff", "--workflow", "--colour"],
])
def test_everyday_lines_are_read(line, monkeypatch):
    monkeypatch.setattr(os, "chdir", lambda path: None)
    assert items(kirto.cli._parse_everyday(line)) == items(parsed_by_argparse(line, monkeypatch))


@pytest.mark.parametrize("line", [
    [], ["-h"], ["status", "--help"], ["stat"], ["lint", "--col"], ["lint", "--colour=1"], ["test", "--", "x"],
    ["test", "--arch", "-x"], ["test", "--libc", "uclibc"], ["test", "a", "b"], ["clean", "x"], ["status", "-C", "x"],
    ["-Csub", "status"], ["-C"], ["init", "--name", "n"], [b"status"], ["status", 1],
])
def test_unusual_lines_go_to_the_parser(line):
    assert kirto.cli._parse_everyday(line) is None
