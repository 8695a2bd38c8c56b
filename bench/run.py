#!/usr/bin/env python3
"""kirto's benchmark: each figure is kirto against a baseline, measured side by side.

Every module bench/bench_*.py provides `cases()`, a list of `Case`s. Each case
times its two sides alternately, several runs each, and reports the medians and
their ratio against the goal. Run it with the interpreter whose `bin` holds the
installed `kirto`:  python bench/run.py [substring-of-case-name ...]
"""

import importlib.util
import os
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

HERE = Path(__file__).resolve().parent
os.environ["PATH"] = f"{Path(sys.executable).parent}{os.pathsep}{os.environ.get('PATH', '')}"


@dataclass
class Case:
    name: str
    kirto: Callable[[], None]  # one timed run of kirto's side
    baseline: Callable[[], None]  # one timed run of the baseline
    goal: float  # the ratio kirto/baseline should stay at or below
    allowance: float = 0.0  # seconds kirto may take beyond goal * baseline
    runs: int = 15
    setup: Callable[[], None] = field(default=lambda: None)  # untimed, before every run of either side
    extra: dict[str, Callable[[], None]] = field(default_factory=dict)  # other baselines, reported only


def command(*argv, cwd=None, env=None, status=0):
    """A callable that runs argv to completion, output discarded, failing loudly
    when it ends with another status than `status` (-N: killed by signal N)."""

    def run():
        proc = subprocess.run(argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if proc.returncode != status:
            raise subprocess.CalledProcessError(proc.returncode, argv)

    return run


def timed(fn, setup):
    setup()
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def measure(case):
    sides = {"kirto": case.kirto, "baseline": case.baseline, **case.extra}
    times = {name: [] for name in sides}
    for _ in range(case.runs):
        for name, fn in sides.items():
            times[name].append(timed(fn, case.setup))
    return {name: statistics.median(values) for name, values in times.items()}


def load_cases():
    for path in sorted(HERE.glob("bench_*.py")):
        spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        yield from module.cases()


def main(filters):
    failed = 0
    for case in load_cases():
        if filters and not any(f in case.name for f in filters):
            continue
        medians = measure(case)
        ratio = medians["kirto"] / medians["baseline"]
        over = medians["kirto"] > case.goal * medians["baseline"] + case.allowance
        verdict = "OVER GOAL" if over else "ok"
        failed += over
        goal = f"{case.goal} + {case.allowance * 1000:g} ms" if case.allowance else f"{case.goal}"
        others = "".join(f", {name} {value * 1000:.1f} ms" for name, value in medians.items()
                         if name not in ("kirto", "baseline"))
        print(f"{case.name}: kirto {medians['kirto'] * 1000:.1f} ms, baseline {medians['baseline'] * 1000:.1f} ms"
              f"{others}; ratio {ratio:.2f} (goal <= {goal}) {verdict}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
