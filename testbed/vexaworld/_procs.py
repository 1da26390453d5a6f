"""Finding and ending the processes of one mount namespace.

Shared by the keeper (run as a plain script, stdlib only), the world's first
process and the World on the host, so all sweep by the same rule: a process
belongs to a world when its mount namespace is the world's. Each reads the
/proc it sees, and so names processes by the pids of its own PID namespace.
"""

import os
import signal
import time


def mount_ns(pid="self"):
    """The mount namespace of `pid` as the kernel names it, or None if gone."""
    try:
        return os.readlink("/proc/%s/ns/mnt" % pid)
    except OSError:
        return None


def pid_ns(pid="self"):
    """The PID namespace of `pid` as the kernel names it, or None if gone."""
    try:
        return os.readlink("/proc/%s/ns/pid" % pid)
    except OSError:
        return None


def ns_pids(pid):
    """The pids of `pid` in each PID namespace from ours inward (NSpid): the
    first is ours for it, the last its own; None when it is gone."""
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("NSpid:"):
                    return [int(n) for n in line.split()[1:]]
    except OSError:
        pass
    return None


def start_time(pid):
    """When `pid` started, in clock ticks since boot, or None when it does not
    run. A zombie has released everything but its slot in the table; it no
    longer counts as running, and its parent reaps it when it likes. With
    the start time a pid that was reused is not taken for the process."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            stat = f.read()
    except OSError:
        return None
    fields = stat[stat.rfind(b")") + 2:].split()
    return None if fields[0] in (b"Z", b"X") else int(fields[19])


def rss_kib(pid):
    """The memory `pid` holds in RAM (VmRSS), in KiB."""
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def cpu_seconds(pid):
    """The processor time `pid` has used so far, its threads' user and system
    time together, in seconds."""
    with open("/proc/%d/stat" % pid) as stat:
        # The name in parentheses may hold blanks; the fields after it count
        # from the state, so utime and stime are the 12th and 13th.
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def sanitized(pid):
    """Whether `pid` runs under AddressSanitizer, whose allocator keeps what
    is freed aside for a while: then its resident memory says little of what
    the program holds."""
    with open("/proc/%d/maps" % pid) as maps:
        return "libasan" in maps.read()


def _alive(pid):
    return start_time(pid) is not None


def pids_in(ns, exclude=()):
    """Live processes whose mount namespace is `ns`, in pid order."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        pid = int(name)
        if pid in exclude or mount_ns(pid) != ns:
            continue
        if _alive(pid):
            found.append(pid)
    return sorted(found)


def _reap_children():
    # Reap what is ours so it stops counting as alive; others' zombies are
    # already ignored by _alive.
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def wait_gone(pids, timeout):
    """Wait until none of `pids` runs; return those still running."""
    deadline = time.monotonic() + timeout
    delay = 0.005
    while True:
        _reap_children()
        left = [p for p in pids if _alive(p)]
        if not left or time.monotonic() >= deadline:
            return left
        time.sleep(delay)
        delay = min(delay * 2, 0.05)


def end_all(ns, exclude=(), term_timeout=3.0, kill_timeout=2.0):
    """SIGTERM every process of `ns`, SIGKILL those that outlive the grace.

    The list is read again after the grace period, since a dying process may
    have started another one. Returns the pids that survived even SIGKILL.
    """
    for sig, timeout in ((signal.SIGTERM, term_timeout), (signal.SIGKILL, kill_timeout)):
        pids = pids_in(ns, exclude)
        if not pids:
            return []
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        left = wait_gone(pids, timeout)
        if sig == signal.SIGKILL:
            return left + [p for p in pids_in(ns, exclude) if p not in left]
    return []
