"""Reads the file named by the second argument on a thread whose stack is 256 KiB, as a library
caller's thread may be, with the reader the first argument names:
- tomllib: tomllib alone; prints "read";
- handed: ProjectConfig while tomllib.load is a recorder that raises at once; prints how many
  bytes the reader handed to tomllib;
- kirto: ProjectConfig; prints whether it handed the document to tomllib and whether it gave the
  objects that tomllib gives on the main thread."""

import io
import sys
import threading
import tomllib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from test_toml_reader import same  # noqa: E402

from kirto.config import ProjectConfig  # noqa: E402

reader, path = sys.argv[1], Path(sys.argv[2])
data = path.read_bytes()
handed = []
load = tomllib.load


class Handed(Exception):
    pass


def recording_load(file):
    handed.append(file.read())
    if reader == "handed":
        raise Handed
    return load(io.BytesIO(handed[-1]))


def read():
    if reader == "tomllib":
        return tomllib.loads(data.decode())
    tomllib.load = recording_load
    try:
        return ProjectConfig(io.BytesIO(data))._data
    except Handed:
        return None


results = []
threading.stack_size(256 * 1024)
thread = threading.Thread(target=lambda: results.append(read()))
thread.start()
thread.join()
if reader == "tomllib":
    print("read")
elif reader == "handed":
    print(len(handed[0]) if handed else 0)
else:
    print("handed" if handed == [data] else "native", "same" if same(tomllib.loads(data.decode()), results[0]) else "other")
