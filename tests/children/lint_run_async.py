"""kirto.lint.run_lint_async with the project's environment and with an object of another class:
prints the repr of each result (and the arguments the other object's run is given)."""

import subprocess

import kirto.lint
import kirto.venv

venv = kirto.venv.get_venv()
print(repr(kirto.lint.run_lint_async(venv, 'dodgy', '--zero-exit')))
print(repr(kirto.lint.run_lint_async(venv, 'kirto', 'config-diff', '--workflow')))
print(repr(kirto.lint.run_lint_async(venv, 'kirto')))


class Other:
    def run(self, *args, **options):
        print(args, options)
        return subprocess.CompletedProcess(args, 5, 'o', 'e')


print(repr(kirto.lint.run_lint_async(Other(), 'pyroma', '.')))
