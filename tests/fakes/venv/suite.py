"""Stand-in for a project's .venv/bin/python and pip whose test run (`python -um pytest ...`) is
the scenario named by $SUITE; every other step succeeds at once. Run as `suite.py ROLE ARGS...`.

Scenarios of a normal run, as real test suites that start processes do (each exits with 0 when
the process world behaved as it does without kirto, else prints why and exits with 1; $REPORT
is a file for what the test compares):
- killed_daemon: starts a daemon, kills it and waits to see it gone, polling with signal 0;
- orphan_parent: writes the parent that a daemon gets once its own has ended to $REPORT;
- orphaned_group: a stopped process whose group is orphaned when its parent ends must be
  continued (SIGHUP, then SIGCONT);
- quick_orphans: leaves 200 orphans that end at once; none may become a child of this
  process's parent.

Scenarios that wait to be interrupted, appending the pid of every process they start to $PIDS:
- fork_on_term: a child whose SIGTERM handler starts a copy of itself and exits;
- chain: 300 shells, each the child of the one before, all ignoring SIGTERM;
- unsignallable: a child that takes the identity of the user nobody (needs root);
- unsignallable_self: this process takes the identity of nobody (needs root).
Who takes the identity of nobody appends its pid once it has."""

import os
import signal
import subprocess
import sys
import time

NOBODY = 65534
CHAIN = 'trap "" TERM; echo $$ >> "$PIDS"; if [ "$1" -gt 1 ]; then sh -c "$CHAIN" chain $(($1 - 1)); else sleep 60; fi'


def record(pid):
    with open(os.environ["PIDS"], "a") as pids:
        pids.write(f"{pid}\n")


def report(text):
    with open(os.environ["REPORT"], "w") as file:
        file.write(text)


def wait_for(condition, seconds=10):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def in_child(body):
    """Runs `body` in a child process, which then exits; returns its pid."""
    pid = os.fork()
    if pid == 0:
        try:
            body()
        finally:
            os._exit(0)
    return pid


def orphan(body):
    """Runs `body` in a grandchild whose parent has ended by the time this returns its pid, as
    a daemon is started."""
    read, write = os.pipe()

    def middle():
        os.close(read)
        os.write(write, b"%d" % in_child(body))

    middle_pid = in_child(middle)
    os.close(write)
    pid = int(os.read(read, 32))
    os.close(read)
    os.waitpid(middle_pid, 0)
    return pid


def gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


def killed_daemon():
    daemon = orphan(lambda: time.sleep(60))
    os.kill(daemon, signal.SIGTERM)
    if wait_for(lambda: gone(daemon)):
        return 0
    print("the killed daemon never went")
    return 1


def orphan_parent():
    read, write = os.pipe()

    def report_parent():
        os.close(write)
        os.read(read, 1)  # its parent has ended by then
        report(str(os.getppid()))

    orphan(report_parent)
    os.write(write, b"!")
    return 0 if wait_for(lambda: os.path.exists(os.environ["REPORT"])) else 1


def orphaned_group():
    continued = os.environ["REPORT"]

    def stopped_member():
        os.setpgid(0, 0)
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
        signal.signal(signal.SIGCONT, lambda *_: report("continued"))
        os.kill(os.getpid(), signal.SIGSTOP)

    def parent():
        member = in_child(stopped_member)
        os.waitpid(member, os.WUNTRACED)  # it has stopped; ending here orphans its group

    in_child(parent)
    os.wait()
    if wait_for(lambda: os.path.exists(continued)):
        return 0
    print("the stopped member of the orphaned group was never continued")
    return 1


def children_of(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as children:
            found += [int(child) for child in children.read().split()]
    return found


def quick_orphans():
    for _ in range(200):
        orphan(lambda: None)
    adopted = [pid for pid in children_of(os.getppid()) if pid != os.getpid()]
    if not adopted:
        return 0
    print(f"the parent adopted {len(adopted)} orphans")
    return 1


def copy_on_term():
    def start_copy(*_):
        copy = in_child(copy_on_term)
        record(copy)
        os._exit(0)

    signal.signal(signal.SIGTERM, start_copy)
    while True:
        time.sleep(1)


def fork_on_term():
    record(in_child(copy_on_term))
    time.sleep(60)


def chain():
    subprocess.run(["sh", "-c", CHAIN, "chain", "300"], env={**os.environ, "CHAIN": CHAIN})


def quiet():
    """Lets go of the output streams, as a daemon does, so that nothing waits for their end."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.dup2(devnull, 2)


def as_nobody():
    """Takes the identity of nobody, then appends this pid to $PIDS (opened before) again."""
    with open(os.environ["PIDS"], "a") as pids:
        os.setresgid(NOBODY, NOBODY, NOBODY)
        os.setresuid(NOBODY, NOBODY, NOBODY)
        pids.write(f"{os.getpid()}\n")
    quiet()
    time.sleep(30)


def unsignallable():
    in_child(as_nobody)
    time.sleep(60)


def unsignallable_self():
    as_nobody()


SCENARIOS = {f.__name__: f for f in (killed_daemon, orphan_parent, orphaned_group, quick_orphans,
                                     fork_on_term, chain, unsignallable, unsignallable_self)}


def main():
    if "pytest" not in sys.argv[2:]:
        return 0
    if "PIDS" in os.environ:
        record(os.getpid())
    return SCENARIOS[os.environ["SUITE"]]()


if __name__ == "__main__":
    sys.exit(main())
