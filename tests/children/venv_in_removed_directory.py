"""VirtualEnvironment(".venv") after the working directory was removed."""

import os

from kirto.venv import VirtualEnvironment

os.rmdir(os.getcwd())
VirtualEnvironment(".venv")
