"""Start-up: `kirto --version` against a bare interpreter start."""

import sys

from run import Case, command


def cases():
    return [
        Case("startup: kirto --version vs python -c pass", command("kirto", "--version"),
             command(sys.executable, "-c", "pass"), goal=1.3, runs=30),
    ]
