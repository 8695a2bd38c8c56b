"""`kirto config-diff` with SIGHUP ignored, as under nohup, and a diff that sends this process
SIGHUP: prints the command's status and whether SIGHUP is still ignored and SIGTERM back at
its default afterwards."""

import os
import signal

import kirto.cli
import kirto.config

signal.signal(signal.SIGHUP, signal.SIG_IGN)
kirto.config.diff = lambda *a: os.kill(os.getpid(), signal.SIGHUP) or 7
print(kirto.cli.main(['config-diff']), signal.getsignal(signal.SIGHUP) == signal.SIG_IGN,
      signal.getsignal(signal.SIGTERM) == signal.SIG_DFL)
