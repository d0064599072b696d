"""A flood of slow requests through the tunnel, with the agent at a hard limit
of 1,024 descriptors, never takes the admin page down: requests beyond the
agent's share of descriptors wait for a connection instead of taking the
admin server's."""

import resource
import threading

import pytest

from fault_support import AGENT_ID, TOKEN, SocketServer, api, frame, proc_usage, read_frame, tunnel
from harness import WAIT, free_port, wait_until, write_config

REQUESTS = 2000
LIMIT = 1024
ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"


class SlowTarget(SocketServer):
    """Holds every request unanswered until release(); from then on answers
    every request, held or new, with 200 "ok"."""

    def __init__(self):
        self.cond = threading.Condition()
        self.held = 0
        self.released = threading.Event()
        self._listen(backlog=4096)

    def _serve(self, conn):
        try:
            conn.settimeout(WAIT * 8)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            with self.cond:
                self.held += 1
            self.released.wait(WAIT * 8)
            conn.sendall(ANSWER)
        except OSError:
            pass
        finally:
            conn.close()

    def held_count(self):
        with self.cond:
            return self.held

    def release(self):
        self.released.set()


@pytest.fixture
def enough_descriptors_for_the_test():
    # The test process holds every connection the agent makes.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 3 * REQUESTS + 256
    if hard != resource.RLIM_INFINITY and hard < want:
        pytest.skip("the test itself needs %d descriptors, the hard limit is %d" % (want, hard))
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_2000_slow_requests_at_1024_descriptors_never_take_the_admin_page_down(
        enough_descriptors_for_the_test, fake_gateways, start_process, agent_path, agent_env, config_path):
    target = SlowTarget()
    responses = {}
    lock = threading.Condition()
    burst = b"".join(frame({"type": "request", "request_id": "slow-%d" % i, "method": "GET", "path": "/s/%d" % i})
                     for i in range(REQUESTS))

    def flood(conn, hello):
        conn.sendall(burst)
        try:
            while True:
                m = read_frame(conn)
                with lock:
                    responses[m.get("request_id")] = m
                    lock.notify_all()
        except (OSError, EOFError, ValueError):
            pass

    gw = fake_gateways(flood)
    port = free_port()
    listen = "127.0.0.1:%d" % port
    write_config(config_path, agent_id=AGENT_ID, token=TOKEN, server=gw.address, server_name="localhost",
                 tls=False, admin_listen=listen, tunnels=[tunnel("app", target.port)])
    agent = start_process(["prlimit", "--nofile=%d:%d" % (LIMIT, LIMIT), "--", agent_path, "-config", config_path],
                          env=agent_env)
    try:
        agent.wait_for_port(port)
        gw.wait_registrations(1)
        # Hundreds of requests hang at the target: the agent is under full
        # pressure (all requests are handed to the transfer engine at once).
        wait_until(lambda: target.held_count() >= 300, lambda: "the target to hold 300 requests, it holds %d"
                   % target.held_count(), timeout=WAIT * 2)
        # The admin page and API answer on fresh connections throughout.
        for _ in range(10):
            for path in ("/", "/api/status"):
                status, _, raw = api(listen, "GET", path, timeout=WAIT)
                assert status == 200, (path, raw[:200])
        # The agent keeps descriptors to spare instead of running into the limit.
        _, fds, _ = proc_usage(agent.pid)
        print("\nflood: %d requests held at the target, %d descriptors open in the agent"
              % (target.held_count(), fds))
        assert fds < LIMIT - 128, fds
        with lock:
            early = [m for m in responses.values() if m.get("type") != "response" or m.get("status_code") != 200]
        assert not early, "requests failed instead of waiting: %r" % early[:3]
    finally:
        target.release()

    # Every request is answered once the target answers: the waiting ones were not lost.
    with lock:
        ok = lock.wait_for(lambda: len(responses) >= REQUESTS, timeout=WAIT * 4)
        got = dict(responses)
    assert ok, "%d of %d requests answered" % (len(got), REQUESTS)
    bad = [m for m in got.values() if m.get("status_code") != 200]
    assert not bad, bad[:3]
    assert agent.popen.poll() is None
    target.close()


def test_the_soft_descriptor_limit_is_raised_to_the_hard_one_at_start(start_process, agent_path, agent_env,
                                                                     config_path):
    port = free_port()
    write_config(config_path, agent_id=AGENT_ID, token=TOKEN, server="127.0.0.1:%d" % free_port(),
                 server_name="localhost", tls=False, admin_listen="127.0.0.1:%d" % port,
                 tunnels=[tunnel("app", 9, enabled=False)])
    agent = start_process(["prlimit", "--nofile=1024:4096", "--", agent_path, "-config", config_path], env=agent_env)
    agent.wait_for_port(port)
    with open("/proc/%d/limits" % agent.pid) as f:
        line = next(l for l in f if l.startswith("Max open files"))
    assert line.split()[3:5] == ["4096", "4096"], line
