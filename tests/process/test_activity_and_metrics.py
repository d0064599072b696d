"""What the operator sees of the relayed traffic, end to end through the
development gateway and the real agent: the request activity of
/api/requests, the log line of a failed relay, and /metrics as Prometheus
reads it (promtool's check and a real Prometheus server scraping the agent
on loopback)."""

import http.client
import json
import re
import shutil
import ssl
import subprocess
import time
import urllib.parse

import pytest

from harness import WAIT, free_port, wait_until
# The gateway, agent and local service wired together over TLS.
from end_to_end_setup import public_request

SECRET_HEADER = "secret-header-value-9f3c"
SECRET_BODY = b"secret-body-bytes-77ad"


def admin_get(listen, path):
    host, port = listen.split(":")
    c = http.client.HTTPConnection(host, int(port), timeout=WAIT)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, r.getheader("Content-Type"), r.read()
    finally:
        c.close()


def activity(listen, query=""):
    status, ctype, raw = admin_get(listen, "/api/requests" + query)
    assert (status, ctype) == (200, "application/json"), raw
    return json.loads(raw)["requests"], raw


def metrics(listen):
    """The samples of /metrics as {'name{labels}': value}."""
    status, ctype, raw = admin_get(listen, "/metrics")
    assert status == 200
    assert ctype == "text/plain; version=0.0.4; charset=utf-8"
    samples = {}
    for line in raw.decode().splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            samples[key] = float(value)
    return samples


def test_relayed_requests_are_listed_newest_first_without_header_values_or_bodies(system, local_service):
    s, _, listen = system
    long_query = "q=" + "x" * 500
    made = [
        # method, path, body, status
        ("GET", "/hola?x=1", None, 200),
        ("POST", "/api/items", SECRET_BODY, 201),
        ("GET", "/missing", None, 404),
        ("GET", "/largo?" + long_query, None, 200),
    ]
    answers = []
    for method, path, body, want in made:
        status, _, reply = public_request(s.public, method, path, body,
                                          {"X-Secret": SECRET_HEADER, "Cookie": "session=" + SECRET_HEADER})
        assert status == want
        answers.append(reply)
    wait_until(lambda: len(activity(listen)[0]) >= len(made), "the requests in the activity")
    entries, raw = activity(listen)
    assert len(entries) == len(made)
    # Newest first.
    newest = list(reversed(made))
    assert [e["method"] for e in entries] == [m for m, _, _, _ in newest]
    assert [e["status"] for e in entries] == [w for _, _, _, w in newest]
    for e, (method, path, body, _), reply in zip(entries, newest, reversed(answers)):
        assert e["subdomain"] == "app"
        assert e["request_id"]
        assert "error" not in e
        assert e["request_bytes"] == len(body or b"")
        assert e["response_bytes"] == len(reply)
        assert e["too_large"] is False
        assert e["duration_ns"] > 0
        assert re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$", e["time"])
        if not path.startswith("/largo"):
            assert e["path"] == path
    # The long query is cut; the path before it stays whole.
    cut = entries[0]["path"]
    assert cut.startswith("/largo?q=xxx") and cut.endswith("\u2026")
    assert len(cut) < 100
    # Neither header values nor bodies appear anywhere in the reply.
    for secret in (SECRET_HEADER.encode(), SECRET_BODY, b"X-Secret", b"nada por aqui"):
        assert secret not in raw
    # The filter.
    assert activity(listen, "?subdomain=app")[0] == entries
    assert activity(listen, "?subdomain=otro")[0] == []


def test_a_failed_relay_is_marked_in_the_activity_counted_as_an_error_and_logged(system, local_service):
    s, agent, listen = system
    before = metrics(listen)
    # No request reached the service before: no kept-alive connection to it survives.
    local_service.close()
    status, _, _ = public_request(s.public, "DELETE", "/caido?token=abc")
    assert status == 502
    wait_until(lambda: activity(listen)[0], "the failed request in the activity")
    [entry] = activity(listen)[0]
    assert entry["method"] == "DELETE" and entry["path"] == "/caido?token=abc"
    assert "status" not in entry
    assert "127.0.0.1:%d" % local_service.port in entry["error"]
    line = agent.wait_for_line(r"\[app\] request %s DELETE /caido\?token=abc failed: " % re.escape(entry["request_id"]))
    assert "127.0.0.1:%d" % local_service.port in line

    # In the metrics it is an error, in no status class.
    after = metrics(listen)
    assert after['vortlin_relay_errors_total{subdomain="app"}'] == before['vortlin_relay_errors_total{subdomain="app"}'] + 1
    for cls in ("1xx", "2xx", "3xx", "4xx", "5xx"):
        key = 'vortlin_relayed_requests_total{subdomain="app",class="%s"}' % cls
        assert after[key] == before[key]
    count = 'vortlin_relay_duration_seconds_count{subdomain="app"}'
    assert after[count] == before[count] + 1


def test_metrics_counters_rise_by_exactly_the_requests_made(system, local_service):
    s, _, listen = system
    before = metrics(listen)
    assert before['vortlin_tunnel_connected{subdomain="app"}'] == 1
    assert before["vortlin_open_connections"] == 1
    assert before['vortlin_tunnel_connection_attempts_total{subdomain="app"}'] >= 1
    assert [v for k, v in before.items() if k.startswith('vortlin_build_info{version="0.6.2",')] == [1]
    made = [("GET", "/a", None), ("POST", "/b", b"12345"), ("PUT", "/c", b"xyz"), ("GET", "/missing", None)]
    sent = received = 0
    for method, path, body in made:
        _, _, reply = public_request(s.public, method, path, body)
        sent += len(body or b"")
        received += len(reply)
    count = 'vortlin_relay_duration_seconds_count{subdomain="app"}'
    wait_until(lambda: metrics(listen)[count] >= before[count] + len(made), "the requests in the metrics")
    after = metrics(listen)

    def rise(key):
        return after[key] - before[key]

    assert rise(count) == len(made)
    assert rise('vortlin_relayed_requests_total{subdomain="app",class="2xx"}') == 3
    assert rise('vortlin_relayed_requests_total{subdomain="app",class="4xx"}') == 1
    assert rise('vortlin_relayed_requests_total{subdomain="app",class="5xx"}') == 0
    assert rise('vortlin_relay_errors_total{subdomain="app"}') == 0
    assert rise('vortlin_relay_request_bytes_total{subdomain="app"}') == sent
    assert rise('vortlin_relay_response_bytes_total{subdomain="app"}') == received
    assert rise('vortlin_relay_duration_seconds_bucket{subdomain="app",le="+Inf"}') == len(made)


def test_the_activity_keeps_only_the_last_200(system):
    s, _, listen = system
    for i in range(205):
        status, _, _ = public_request(s.public, "GET", "/n/%d" % i)
        assert status == 200
    wait_until(lambda: activity(listen)[0][0]["path"] == "/n/204", "the last request in the activity")
    entries = activity(listen)[0]
    assert [e["path"] for e in entries] == ["/n/%d" % i for i in range(204, 4, -1)]


def test_build_info_names_the_openssl_and_libcurl_the_agent_runs_with(system, agent_path):
    _, _, listen = system
    _, _, raw = admin_get(listen, "/metrics")
    [line] = [l for l in raw.decode().splitlines() if l.startswith("vortlin_build_info{")]
    assert line.endswith("} 1"), line
    labels = dict(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', line))
    assert set(labels) == {"version", "openssl", "libcurl"}, line
    assert labels["version"] == "0.6.2"
    needed = subprocess.run(["readelf", "-d", agent_path], capture_output=True, text=True, check=True,
                            timeout=WAIT).stdout
    # OpenSSL is always the machine's shared library on Linux: the one this
    # Python loads too, so the two name the same version.
    assert "[libssl.so.3]" in needed
    assert labels["openssl"] == ssl.OPENSSL_VERSION.split()[1], (labels, ssl.OPENSSL_VERSION)
    # libcurl: the machine's shared one, or one built into the agent from
    # the source of the same Debian release, which then says so.
    machine_curl = re.search(r"libcurl/(\S+)", subprocess.run(["curl", "--version"], capture_output=True, text=True,
                                                              check=True, timeout=WAIT).stdout).group(1)
    version, _, note = labels["libcurl"].partition(" ")
    assert version == machine_curl, labels
    if "[libcurl.so.4]" in needed:
        assert note == "", labels
    else:
        assert re.fullmatch(r"\(bundled: Debian source %s-[^ ,]+(, \d+ project patch(es)?)?\)" % re.escape(version),
                            note), labels


@pytest.mark.skipif(shutil.which("promtool") is None, reason="promtool (Debian package prometheus) missing")
def test_promtool_accepts_the_metrics(system):
    s, _, listen = system
    public_request(s.public, "GET", "/a")
    public_request(s.public, "GET", "/missing")
    _, _, raw = admin_get(listen, "/metrics")
    r = subprocess.run(["promtool", "check", "metrics"], input=raw, capture_output=True, timeout=WAIT)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()


@pytest.mark.skipif(shutil.which("prometheus") is None, reason="prometheus (Debian package) missing")
def test_a_prometheus_server_scrapes_the_agent(system, start_process, tmp_path):
    s, _, listen = system
    port = free_port()
    config = tmp_path / "prometheus.yml"
    config.write_text(
        "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
        "scrape_configs:\n  - job_name: vortlin\n    static_configs:\n      - targets: ['%s']\n" % listen)
    prom = start_process(["prometheus", "--config.file=%s" % config, "--storage.tsdb.path=%s" % (tmp_path / "tsdb"),
                          "--web.listen-address=127.0.0.1:%d" % port, "--log.level=warn"])
    prom.wait_for_port(port, timeout=60)
    for path in ("/a", "/b", "/c"):
        assert public_request(s.public, "GET", path)[0] == 200

    def query(q):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
        try:
            c.request("GET", "/api/v1/query?query=" + urllib.parse.quote(q))
            return json.loads(c.getresponse().read())["data"]["result"]
        except (OSError, KeyError, ValueError):
            return []
        finally:
            c.close()

    relayed = 'vortlin_relayed_requests_total{job="vortlin",subdomain="app",class="2xx"}'
    wait_until(lambda: [r["value"][1] for r in query(relayed)] == ["3"], "Prometheus to hold the 3 requests",
               timeout=90)
    [up] = query('vortlin_tunnel_connected{subdomain="app"}')
    assert up["metric"]["instance"] == listen and up["value"][1] == "1"
