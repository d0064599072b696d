"""What the Wine tests import besides their fixtures (conftest.py beside
this file): Wine's longer bound for awaited events and the ways to await them.
"""

import os
import socket

import harness

# Upper bounds for waiting on events: generous, so that a loaded machine never
# fails a test (Wine itself is slow to start programs), while a hang still ends.
WAIT = 120.0


def wait_until(predicate, what, timeout=WAIT):
    """harness.wait_until with Wine's longer bound."""
    return harness.wait_until(predicate, what, timeout, interval=0.1)


def port_open(port, host="127.0.0.1"):
    """True when host:port accepts a TCP connection now."""
    try:
        with socket.create_connection((host, port), timeout=1.0):
            return True
    except OSError:
        return False


def processes_running(fragment):
    """Command lines of this machine's processes that hold `fragment` (Wine's
    processes show their Windows command line)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:
            continue
        if fragment in cmdline:
            found.append(cmdline)
    return found
