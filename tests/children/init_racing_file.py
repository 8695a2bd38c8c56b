"""`kirto init ARGS...` while another writer makes pyproject.toml just after init looked for it."""

import os
import sys

import kirto.cli

real_exists = os.path.exists


def racing_exists(path):
    found = real_exists(path)
    if path == 'pyproject.toml':
        open(path, 'w').write('mine\n')
    return found


os.path.exists = racing_exists
kirto.cli.main(['init', *sys.argv[1:]])
