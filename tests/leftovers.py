"""What a test may leave behind: threads, child processes, /dev/shm files.
`pytest --check-leftovers` fails a test that leaves any of them."""
import os
import threading

SHARED_MEMORY = "/dev/shm"


def own_children():
    """The running children of this process, whatever started them, but for
    multiprocessing's own helpers (the resource tracker, the fork server):
    a child that no Process object holds shows here too."""
    children = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/cmdline") as cmdline:
                command = cmdline.read()
        except (FileNotFoundError, ProcessLookupError, ValueError):  # gone meanwhile
            continue
        helper = "resource_tracker" in command or "forkserver" in command
        if int(fields[1]) == os.getpid() and fields[0] not in "ZX" and not helper:
            children.append(int(entry))
    return children


def leftovers():
    """What runs or lies around now: ("thread", name), ("child", pid) and
    ("/dev/shm", file name) pairs. A machine shared with other programs
    shows their /dev/shm files as well: run the check with a /dev/shm of
    its own (`unshare --mount` with a tmpfs mounted there)."""
    found = {("thread", f"{thread.name} ({thread.ident})") for thread in threading.enumerate()}
    found.update(("child", pid) for pid in own_children())
    found.update(("/dev/shm", name) for name in os.listdir(SHARED_MEMORY))
    return found
