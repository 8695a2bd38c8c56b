"""`kirto.cli.main(['test'])` in a program whose other thread, once the command's stand-in
runs (its pid is in $PIDS), starts a `sleep 30` of its own and writes its pid to ARGV[1]."""

import os
import subprocess
import sys
import threading
import time

import kirto.cli


def start_own_child():
    while not (os.path.exists(os.environ["PIDS"]) and open(os.environ["PIDS"]).read().strip()):
        time.sleep(0.01)
    sleeper = subprocess.Popen(["sleep", "30"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(sys.argv[1], "w") as file:
        file.write(str(sleeper.pid))


threading.Thread(target=start_own_child, daemon=True).start()
sys.exit(kirto.cli.main(["test"]))
