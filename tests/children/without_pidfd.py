"""Runs a program where the kernel refuses pidfds: ERRNO PROGRAM ARGS...

A seccomp filter makes pidfd_open and pidfd_send_signal fail with ERRNO (ENOSYS, as on
kernels before 5.3, or EPERM, as under some container runtimes' profiles) for this
process and everything it starts; then the program replaces this one."""

import ctypes
import errno
import os
import sys

PR_SET_NO_NEW_PRIVS = 38
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2
SECCOMP_RET_ALLOW = 0x7FFF0000
SECCOMP_RET_ERRNO = 0x00050000
# The same numbers on every architecture that kirto is built for.
PIDFD_SEND_SIGNAL, PIDFD_OPEN = 424, 434
LOAD_NR, JUMP_IF_EQUAL, RETURN = 0x20, 0x15, 0x06


class Instruction(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint16), ("jt", ctypes.c_uint8), ("jf", ctypes.c_uint8), ("k", ctypes.c_uint32)]


class Program(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(Instruction))]


def refuse_pidfds(error):
    instructions = [
        Instruction(LOAD_NR, 0, 0, 0),  # the system call's number
        Instruction(JUMP_IF_EQUAL, 2, 0, PIDFD_OPEN),
        Instruction(JUMP_IF_EQUAL, 1, 0, PIDFD_SEND_SIGNAL),
        Instruction(RETURN, 0, 0, SECCOMP_RET_ALLOW),
        Instruction(RETURN, 0, 0, SECCOMP_RET_ERRNO | error),
    ]
    array = (Instruction * len(instructions))(*instructions)
    program = Program(len(instructions), array)
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 or \
            libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(program), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "cannot install the seccomp filter")


if __name__ == "__main__":
    refuse_pidfds(getattr(errno, sys.argv[1]))
    os.execvp(sys.argv[2], sys.argv[2:])
