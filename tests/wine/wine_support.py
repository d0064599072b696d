"""What the Wine tests import besides their fixtures (conftest.py beside
this file): Wine's longer bound for awaited events and the ways to await them.
"""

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
