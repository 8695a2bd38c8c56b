"""Many quiet runs of every kind of child at once, from several threads: RUNS THREADS REPORT.

Writes a JSON report of the outcomes, the open descriptors before and after, the children left
and the time taken; a run that hangs ends the process with the stack of every thread.
"""

import faulthandler, json, os, sys, threading, time
from kirto.venv import VirtualEnvironment

# A run that hangs ends this process with the stack of every thread.
faulthandler.dump_traceback_later(60, exit=True)

RUNS, THREADS, REPORT = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
BIG = 300_000
ALARM_WRITE = 32 << 20
# Every kind of child by name: its argument list and the (returncode, stdout,
# stderr) it must give, or the error it must raise; None for the one whose
# end depends on timing (judged by killed_in_write).
KINDS = {
    "exits at once": (["true"], (0, "", "")),
    "fails at once": (["sh", "-c", "exit 7"], (7, "", "")),
    "closes its streams early": (["sh", "-c", "exec >&- 2>&-; sleep 0.02; exit 3"], (3, "", "")),
    "writes to both streams": (["sh", "-c", f"head -c {BIG} /dev/zero; head -c {BIG} /dev/zero >&2"],
                               (0, "\0" * BIG, "\0" * BIG)),
    "killed after a large write": (["sh", "-c", f"head -c {BIG} /dev/zero; printf e >&2; kill -9 $$"],
                                   (-9, "\0" * BIG, "e")),
    # The alarm ends the child while its one large write is still being drained.
    "killed in a large write": ([sys.executable, "-S", "-c",
                                 "import signal, sys; signal.setitimer(signal.ITIMER_REAL, 0.005); "
                                 f"sys.stdout.buffer.write(b'x' * {ALARM_WRITE})"], None),
    # Ends at once while a grandchild holds the pipes open a little longer.
    "leaves its pipes to a grandchild": (["sh", "-c", "sleep 0.05 & printf done"], (0, "done", "")),
    "cannot be started": (["/nonexistent/program"], FileNotFoundError),
}
NAMES = list(KINDS)

def killed_in_write(result):
    out = result.stdout
    whole = result.returncode == 0 and len(out) == ALARM_WRITE
    return (whole or result.returncode == -14) and out == "x" * len(out) and result.stderr == ""

venv = VirtualEnvironment.__new__(VirtualEnvironment)  # the quiet run uses no state of it

def run(name):
    argv, expected = KINDS[name]
    try:
        result = venv._chronic(argv, check=False)
    except Exception as error:
        return isinstance(expected, type) and isinstance(error, expected), repr(error)
    if expected is None:
        return killed_in_write(result), (result.returncode, len(result.stdout))
    got = (result.returncode, result.stdout, result.stderr)
    return got == expected, (got[0], len(got[1]), got[2][:50])

def fds():
    return sorted(os.listdir("/proc/self/fd"))

def children():
    # Processes whose parent is this one, with their state (Z: a zombie).
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == os.getpid():
            found.append((int(pid), fields[0]))
    return found

# The failure replays of the quiet run go nowhere.
sys.stdout = sys.stderr = open(os.devnull, "w")
for name in NAMES:  # warm up: every import and lazy set-up happens before the count
    run(name)
time.sleep(0.1)  # the grandchildren of the warm-up let go of their pipes
before = fds()

bad, counts = [], {}
lock = threading.Lock()
start = threading.Barrier(THREADS)

def worker(index):
    start.wait()
    for i in range(index, RUNS, THREADS):
        name = NAMES[i % len(NAMES)]
        ok, what = run(name)
        with lock:
            counts[name] = counts.get(name, 0) + 1
            if not ok:
                bad.append((name, repr(what)[:300]))

threads = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
began = time.monotonic()
for thread in threads:
    thread.start()
for thread in threads:
    thread.join(max(0, began + 30 - time.monotonic()))
seconds = time.monotonic() - began
result = {"bad": bad, "counts": counts, "hung": sum(thread.is_alive() for thread in threads),
          "fds": [before, fds()], "children": children(), "seconds": seconds}
with open(REPORT, "w") as report:
    json.dump(result, report)
os._exit(0)
