"""The process runner under stress: many quiet runs at once from Python threads
(each run releases the GIL while it waits), with children that end in every
awkward way. Afterwards no file descriptor may be left open, no child left
behind (a zombie or a live one), and no run may hang.

The runs happen in a child interpreter, so a crash or a hang fails the test
with what the child wrote instead of taking pytest down."""

import json
import subprocess
import sys
from pathlib import Path

from conftest import WITH_AND_WITHOUT_PIDFDS, child_env, refusing_pidfds

STRESS = Path(__file__).parent / "children" / "quiet_runs_stress.py"


@WITH_AND_WITHOUT_PIDFDS
def test_many_quiet_runs_at_once_leave_nothing_behind(tmp_path, refusal):
    report_path = tmp_path / "report.json"
    argv = [sys.executable, str(STRESS), "200", "8", str(report_path)]
    proc = subprocess.run(refusing_pidfds(refusal, argv), cwd=tmp_path,
                          env=child_env(), capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc.stderr[-5000:]
    report = json.loads(report_path.read_text())
    assert report["hung"] == 0
    assert report["bad"] == []
    assert sum(report["counts"].values()) == 200
    before, after = report["fds"]
    assert after == before
    assert report["children"] == []
