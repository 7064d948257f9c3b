"""Making Linux namespaces, and running Python code inside them."""

import ctypes
import os
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

CLONE_FS = 0x200
CLONE_NEWUSER = 0x10000000
MS_BIND = 0x1000
MS_REC = 0x4000

_libc = ctypes.CDLL(None, use_errno=True)


def _check(result, what):
    if result != 0:
        error = ctypes.get_errno()
        raise OSError(error, f"{what}: {os.strerror(error)}")


def mount(source, target, kind="", flags=0, options=""):
    source, target, kind, options = map(os.fsencode, (source, target, kind, options))
    _check(_libc.mount(source, target, kind, ctypes.c_ulong(flags), options), f"mount {target}")


def become_root():
    """Makes an ordinary user root of a new user namespace. Only works before any thread starts."""
    user, group = os.geteuid(), os.getegid()
    if user == 0:
        return
    _check(_libc.unshare(CLONE_NEWUSER), "unshare")
    Path("/proc/self/setgroups").write_text("deny")
    Path("/proc/self/uid_map").write_text(f"0 {user} 1")
    Path("/proc/self/gid_map").write_text(f"0 {group} 1")


def call_inside(namespace_files, function):
    """Returns `function()`, called on a thread that has joined the namespaces and then ends.

    Namespaces belong to threads, so the caller stays where it is, while the sockets and child
    processes that `function` makes stay inside.
    """

    def join_and_call():
        _check(_libc.unshare(CLONE_FS), "unshare")
        files = [open(path, "rb") for path in namespace_files]
        for file in files:
            with file:
                _check(_libc.setns(file.fileno(), 0), f"setns {file.name}")
        return function()

    with ThreadPoolExecutor(1) as thread:
        return thread.submit(join_and_call).result()


class Namespaces:
    """Private network, mount and PID namespaces, which end with `close` or with this process."""

    def __init__(self):
        become_root()
        # `cat` is process 1. It ends when its input does, and the kernel then kills the rest.
        # With SIGCHLD ignored it leaves no orphan a zombie.
        self._holder = subprocess.Popen(
            ["unshare", "--net", "--mount", "--pid", "--fork", "--mount-proc", "--kill-child",
             "env", "--ignore-signal=CHLD", "cat"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0, start_new_session=True)
        self._holder.stdin.write(b"\n")
        if not self._holder.stdout.read(1):
            raise RuntimeError("the lab needs root, or unprivileged user namespaces")
        holder = Path(f"/proc/{self._holder.pid}")
        self.root = holder / "root"
        self.network = holder / "ns/net"
        self.shared = [holder / "ns/pid_for_children", holder / "ns/mnt"]

    def close(self):
        """Returns once every process inside is gone. Reap your own children first."""
        self._holder.communicate()
