"""Stand-in for a project's `.venv/bin/python`, `.venv/bin/pip` and the `kirto` command.

Small shell wrappers exec this file with their role first:  lint_standin.py ROLE PROGRAM ARGS...
The JSON file named by KIRTO_STANDIN says how each tool answers, and where to log:

    {"log": "/path/log.jsonl",
     "tools": {"ruff": {"status": 1, "stdout": "...", "stderr": "...", "sleep": 0.5, "signal": 9}}}

The tool of `python -um TOOL ...` is TOOL, of `pip ...` "pip", of `kirto ...` "kirto"; a tool
that is not listed exits with 0 at once and prints nothing. Every run appends one JSON line to
the log: role, program path, arguments, PYTHONPATH (None when absent), start and end times.
"""

import json
import os
import signal
import sys
import time


def tool_of(role, args):
    if role == "python" and args[:1] == ["-um"] and len(args) > 1:
        return args[1]
    return role


def main():
    start = time.time()
    role, program, *args = sys.argv[1:]
    with open(os.environ["KIRTO_STANDIN"], encoding="utf-8") as f:
        setup = json.load(f)
    answer = setup.get("tools", {}).get(tool_of(role, args), {})
    time.sleep(answer.get("sleep", 0))
    sys.stdout.write(answer.get("stdout", ""))
    sys.stderr.write(answer.get("stderr", ""))
    sys.stdout.flush()
    sys.stderr.flush()
    entry = {"role": role, "program": program, "args": args, "pythonpath": os.environ.get("PYTHONPATH"),
             "start": start, "end": time.time()}
    fd = os.open(setup["log"], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, (json.dumps(entry) + "\n").encode())
    finally:
        os.close(fd)
    if "signal" in answer:
        os.kill(os.getpid(), answer["signal"])
    return answer.get("status", 0)


if __name__ == "__main__":
    sys.exit(main())
