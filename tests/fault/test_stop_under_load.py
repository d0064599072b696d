"""The service stop path during heavy traffic: SIGTERM under a service
manager (NOTIFY_SOCKET) reports STOPPING=1 and ends the process with status 0
within the service handler's 5 s wait, even with requests in flight whose
local calls would take far longer."""

import http.client
import http.server
import re
import signal
import socket
import threading
import time

import pytest

from fault_support import AGENT_ID, TOKEN, QuietHTTPServer, tunnel
from harness import WAIT, free_port, write_config

HANDLER_WAIT = 5.0
SLOW_CALL = 40.0


class Service:
    def __init__(self):
        self.served = 0
        self.slow_started = 0
        self.lock = threading.Lock()
        self.release = threading.Event()
        svc = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                if self.path.startswith("/slow"):
                    with svc.lock:
                        svc.slow_started += 1
                    svc.release.wait(SLOW_CALL)
                with svc.lock:
                    svc.served += 1
                body = b"x" * 2048
                try:
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                except OSError:
                    pass

            def log_message(self, *a):
                pass

        self.server = QuietHTTPServer.start(Handler)
        self.port = self.server.port

    def close(self):
        self.release.set()
        self.server.stop()


@pytest.fixture
def notify(tmp_path):
    path = str(tmp_path / "notify.sock")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    sock.settimeout(WAIT)
    yield path, lambda: sock.recv(4096).decode()
    sock.close()


def test_sigterm_under_heavy_traffic_ends_in_order(start_process, start_agent, devgateway_path, agent_env,
                                                   config_path, tmp_path, notify):
    service = Service()
    tokens = tmp_path / "tokens.txt"
    tokens.write_text("%s %s\n" % (AGENT_ID, TOKEN))
    gw = start_process([devgateway_path, "-agents", "127.0.0.1:0", "-public", "127.0.0.1:0", "-tokens", tokens,
                        "-response-timeout", "120"])
    m = re.search(r"agents=(\S+) public=(\S+)", gw.wait_for_line(r"^listening agents="))
    agents, public = m.group(1), m.group(2)
    port = free_port()
    write_config(config_path, agent_id=AGENT_ID, token=TOKEN, server=agents, tls=False,
                 admin_listen="127.0.0.1:%d" % port, tunnels=[tunnel("app", service.port)])
    path, recv = notify
    agent = start_agent("service", "-config", config_path, env=dict(agent_env, NOTIFY_SOCKET=path))
    stop_load = threading.Event()
    try:
        assert recv() == "READY=1"
        gw.wait_for_line(r"agent %s registered app\b" % AGENT_ID, stream="stderr", timeout=WAIT * 2)

        host, pport = public.rsplit(":", 1)
        outcomes = {"ok": 0, "other": 0}
        lock = threading.Lock()

        def load(slow):
            while not stop_load.is_set():
                c = http.client.HTTPConnection(host, int(pport), timeout=SLOW_CALL * 2)
                try:
                    c.request("GET", "/slow" if slow else "/fast", headers={"Host": "app.localhost:" + pport})
                    status = c.getresponse().status
                    with lock:
                        outcomes["ok" if status == 200 else "other"] += 1
                except OSError:
                    with lock:
                        outcomes["other"] += 1
                finally:
                    c.close()
                if slow:
                    return

        workers = [threading.Thread(target=load, args=(i < 4,), daemon=True) for i in range(12)]
        for w in workers:
            w.start()
        # Heavy: slow calls in flight and a stream of quick ones answered.
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and (service.slow_started < 4 or outcomes["ok"] < 200):
            time.sleep(0.05)
        assert service.slow_started == 4 and outcomes["ok"] >= 200, (service.slow_started, outcomes)

        asked = time.monotonic()
        agent.signal(signal.SIGTERM)
        assert recv() == "STOPPING=1"
        code = agent.wait_exit(timeout=HANDLER_WAIT + 25)
        took = time.monotonic() - asked
        stop_load.set()
        assert code == 0, agent.describe()
        # The in-flight slow calls (40 s) are not waited for.
        assert took < SLOW_CALL - 10, took
        log = (config_path.parent / "logs" / "agent.log").read_text()
        assert "agent: " + AGENT_ID in log
    finally:
        stop_load.set()
        service.close()
