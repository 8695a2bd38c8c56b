"""Builds the source distribution of the project in the working directory, with its own
environment's build tools."""

import kirto.build
import kirto.venv

venv = kirto.venv.get_venv()
venv.ensure_build_tools()
kirto.build.build_sdist(venv)
