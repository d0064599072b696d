"""The development gateway killed and started again, many times: each time
the tunnel comes back about 3 s after the gateway is back, traffic flows
again, and the agent's threads, descriptors and memory stay flat."""

import http.client
import os
import re
import signal
import time

import pytest

from fault_support import AGENT_ID, TOKEN, PathEchoTarget, proc_usage, tunnel, tunnel_status
from harness import WAIT, wait_until

CYCLES = int(os.environ.get("VORTLIN_FAULT_RESTART_CYCLES", "50"))
# Cycles before the baseline is taken: the first ones fill caches, pools and
# the allocator's arenas.
WARM_UP = 3


def public_get(public, path):
    host, port = public.rsplit(":", 1)
    c = http.client.HTTPConnection(host, int(port), timeout=WAIT)
    try:
        c.request("GET", path, headers={"Host": "app.localhost:%s" % port})
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


@pytest.mark.long_running
def test_gateway_restarts_leave_the_agent_connected_and_flat(start_process, devgateway_path, agent_on, pki, tmp_path):
    service = PathEchoTarget(b"echo ")
    tokens = tmp_path / "tokens.txt"
    tokens.write_text("%s %s\n" % (AGENT_ID, TOKEN))
    addr = {"agents": "127.0.0.1:0", "public": "127.0.0.1:0"}

    def start_gateway():
        gw = start_process([devgateway_path, "-agents", addr["agents"], "-public", addr["public"],
                            "-tokens", tokens, "-cert", pki / "good.pem", "-key", pki / "gateway.key"])
        line = gw.wait_for_line(r"^listening agents=\S+ public=\S+")
        m = re.search(r"agents=(\S+) public=(\S+)", line)
        addr["agents"], addr["public"] = m.group(1), m.group(2)
        return gw

    def registered(gw):
        gw.wait_for_line(r"agent %s registered app\b" % AGENT_ID, stream="stderr", timeout=WAIT * 2)

    try:
        gw = start_gateway()
        agent, listen = agent_on(addr["agents"], [tunnel("app", service.port)], tls=True)
        registered(gw)
        samples = []
        gaps = []
        for cycle in range(CYCLES):
            gw.signal(signal.SIGKILL)
            gw.wait_exit()
            wait_until(lambda: not tunnel_status(listen, "app").get("connected"), "the tunnel to go down")
            gw = start_gateway()
            back = time.monotonic()
            registered(gw)
            gaps.append(time.monotonic() - back)
            wait_until(lambda: tunnel_status(listen, "app").get("connected"), "the tunnel to come back")
            status, body = public_get(addr["public"], "/cycle/%d" % cycle)
            assert (status, body) == (200, b"echo /cycle/%d" % cycle), (cycle, status, body)
            assert agent.popen.poll() is None
            samples.append(proc_usage(agent.pid))

        threads0, fds0, rss0 = samples[min(WARM_UP, len(samples) - 1)]
        threads1, fds1, rss1 = samples[-1]
        print("\nrestart cycles: %d; reconnect after gateway back: max %.1f s; threads %d -> %d; "
              "fds %d -> %d; rss %d -> %d KiB" % (CYCLES, max(gaps), threads0, threads1, fds0, fds1, rss0, rss1))
        # Flat: a thread or descriptor lost per cycle would show as tens here.
        assert threads1 <= threads0 + 2, samples
        assert fds1 <= fds0 + 3, samples
        # Memory: allow for allocator slack, not for growth with every cycle.
        assert rss1 <= rss0 + 16 * 1024, samples
        # Reconnection follows the 3 s pause, not a long back-off.
        assert max(gaps) <= 3.0 + 10.0, gaps
    finally:
        service.close()
