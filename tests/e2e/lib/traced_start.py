"""A command started with its main thread traced (PTRACE_TRACEME), for the
scripts that hold a program at a moment of its own: its output and error
in a log, its input empty."""
import ctypes
import os

PTRACE_TRACEME = 0

_libc = ctypes.CDLL(None, use_errno=True)


def start_traced(log, command):
    """The pid of COMMAND, stopped at its exec; its output and error in LOG."""
    out = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    pid = os.fork()
    if pid == 0:
        os.dup2(os.open(os.devnull, os.O_RDONLY), 0)
        os.dup2(out, 1)
        os.dup2(out, 2)
        _libc.ptrace(PTRACE_TRACEME, 0, None, None)
        os.execvp(command[0], command)
    os.close(out)
    os.waitpid(pid, 0)  # the stop at its exec
    return pid


def status_of(status):
    """An exit status, or -SIGNAL."""
    return os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status)
