"""kirto.build.clean() through the Python API, in the project that is the working directory:
one clean that succeeds, then one that meets a file named wheelhouse and prints the error's
errno and filename."""

import kirto.build

assert kirto.build.clean() is None
open('wheelhouse', 'w').close()
try:
    kirto.build.clean()
except NotADirectoryError as error:
    print(error.errno, error.filename)
