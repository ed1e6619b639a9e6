#!/usr/bin/env python3
"""A Python program that keeps itself running under wdog, like integrate.cpp.

Every start of it starts a watchdog (which ends at once while another one
supervises), then it beats its control file once a second. SIGUSR1 asks for
a restart; SIGTERM stops it and its watchdog for good.

Run by the interpreter, the process bears the interpreter's name (python3),
like every other Python program of the user, so it first takes a name of its
own: its file's. It is relaunched by its path, without arguments: the control
file is <private directory>/<name>.control, and the watchdog is looked up
through PATH, or taken from $WDOG when that is set. One watchdog runs per
user and executable name, so it runs under a name of this program's own:
wdog-<name>, a symbolic link to it made beside the control file.
"""
import ctypes
import os
import pathlib
import shutil
import signal
import stat
import subprocess
import sys
import time

PR_SET_NAME = 15


def take_own_name():
    """Names the process after its file and returns the name as `wdog ps`
    shows it: what the kernel keeps (at most 15 bytes), up to the first blank."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_NAME, os.path.basename(sys.argv[0]).encode(), 0, 0, 0) != 0:
        sys.exit(f"cannot name the process: {os.strerror(ctypes.get_errno())}")
    with open("/proc/self/comm") as comm:
        return comm.read().split(maxsplit=1)[0]


def private_directory():
    """$XDG_RUNTIME_DIR, or else a directory of our own under ${TMPDIR:-/tmp}.

    In a directory that others can write to, another user could have put the
    control file there first: a symbolic link to a file of ours, which the
    watchdog would empty, or a file of theirs, to write commands into."""
    if os.environ.get("XDG_RUNTIME_DIR"):
        return os.environ["XDG_RUNTIME_DIR"]
    path = os.path.join(os.environ.get("TMPDIR") or "/tmp", f"wdog-{os.geteuid()}")
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass  # ours from an earlier start, or someone else's: checked below
    # lstat does not follow a symbolic link, so a link fails the check.
    info = os.lstat(path)
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.geteuid() \
            or stat.S_IMODE(info.st_mode) != 0o700:
        sys.exit(f"{path} is not a private directory of ours")
    return path


def watchdog_link(directory, name):
    """wdog-<name> in directory, a symbolic link to wdog; None without wdog.

    Under the plain name "wdog" the watchdog of another program of the user
    would hold the lock, and ours would end at once."""
    found = shutil.which(os.environ.get("WDOG", "wdog"))
    if found is None:
        return None
    target = os.path.abspath(found)
    link = os.path.join(directory, "wdog-" + name)
    if not os.path.islink(link) or os.readlink(link) != target:
        # Made beside it and renamed over it: a start beside ours sees the
        # old link or the new one, never none.
        temporary = f"{link}.{os.getpid()}"
        os.symlink(target, temporary)
        os.replace(temporary, link)
    return link


def start_watchdog(directory, control, name):
    """Starts "wdog-<name> <executable> <control-file> <process-name>", no
    waiting."""
    # The full path: started as `python3 integrate.py`, argv[0] names no
    # directory, and the watchdog would look for the program in PATH.
    executable = os.path.abspath(sys.argv[0])
    try:
        link = watchdog_link(directory, name)
        if link is None:
            raise OSError("no wdog in PATH")
        return subprocess.Popen([link, executable, control, name])
    except OSError as error:
        print(f"{name}: could not start the watchdog: {error}", file=sys.stderr)
        return None


def tell(control, command):
    """Writes "restart" or "die" as the whole first line, and leaves."""
    pathlib.Path(control).write_text(command + "\n")
    sys.exit(0)


def main():
    name = take_own_name()
    directory = private_directory()
    control = os.path.join(directory, name + ".control")
    # Any change of the file's time stamps is a heartbeat.
    pathlib.Path(control).touch()
    watchdog = start_watchdog(directory, control, name)

    # Leaving at once on SIGUSR1 spares the watchdog's wait for a voluntary exit.
    signal.signal(signal.SIGUSR1, lambda *_: tell(control, "restart"))
    signal.signal(signal.SIGTERM, lambda *_: tell(control, "die"))
    while True:
        pathlib.Path(control).touch()
        # Collects our watchdog once it has ended: at once when another one
        # already supervises us, which is the case after every relaunch.
        if watchdog is not None:
            watchdog.poll()
        time.sleep(1)


if __name__ == "__main__":
    main()
