"""Configuration saves that cannot succeed (read-only folder, full disk)
answer with an error and change nothing; many concurrent admin requests that
mix status reads and saves all get well-formed replies while the file on disk
is always one complete configuration."""

import concurrent.futures
import json
import os
import secrets
import subprocess
import threading

import pytest

from fault_support import AGENT_ID, TOKEN, api, tunnel
from harness import WAIT, AdminAddress, admin_key_path, free_port, write_config


def _can_unshare_mounts():
    try:
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True, timeout=WAIT)
        return r.returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


needs_mounts = pytest.mark.skipif(os.geteuid() != 0 or not _can_unshare_mounts(),
                                  reason="needs root and a private mount namespace (unshare -m)")


def start_in_private_mounts(start_process, agent_path, env, folder, setup, listen_port):
    """Runs the agent in a mount namespace of its own where `folder` (holding
    config.json and admin.key, as after an earlier start) is a small tmpfs
    prepared by the shell `setup`; logs/ is a separate writable tmpfs so that
    only the configuration is affected."""
    script = "\n".join([
        "set -e",
        "staged=$(mktemp -d)",
        'cp -p "$1/config.json" "$1/admin.key" "$staged"',
        'mount -t tmpfs -o size=256k,mode=0750 vortlin-fault "$1"',
        'cp -p "$staged/config.json" "$staged/admin.key" "$1"',
        'mkdir "$1/logs"',
        setup,
        'mount -t tmpfs -o size=4m vortlin-fault-logs "$1/logs"',
        'exec "$2" -config "$1/config.json"',
    ])
    proc = start_process(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", folder,
                          agent_path], env=env)
    proc.wait_for_port(listen_port)
    return proc


def file_in_namespace(proc, path):
    """A path as the agent (in its own mount namespace) sees it."""
    return "/proc/%d/root%s" % (proc.pid, path)


CASES = [
    ("read-only folder", 'mount -o remount,ro "$1"'),
    # Fill what is left of the tmpfs; the filler's error at the end is expected.
    ("full disk", 'dd if=/dev/zero of="$1/filler" bs=4k 2>/dev/null || true'),
]


@needs_mounts
@pytest.mark.parametrize("name, setup", CASES, ids=[c[0] for c in CASES])
def test_a_save_that_cannot_be_written_changes_nothing(start_process, agent_path, agent_env, config_dir,
                                                       config_path, name, setup):
    port = free_port()
    listen = AdminAddress("127.0.0.1:%d" % port, config_path)
    write_config(config_path, agent_id=AGENT_ID, token=TOKEN, server="127.0.0.1:9", tls=False,
                 admin_listen=listen, tunnels=[tunnel("app", 8080, enabled=False)])
    with open(os.open(admin_key_path(config_path), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
        f.write(secrets.token_hex(32) + "\n")
    agent = start_in_private_mounts(start_process, agent_path, agent_env, str(config_dir), setup, port)
    seen_path = file_in_namespace(agent, str(config_path))
    with open(seen_path, "rb") as f:
        before_file = f.read()
    _, before_live, _ = api(listen, "GET", "/api/config")

    change = {"name": "x" * 20000, "tunnels": [tunnel("other", 8081, enabled=False)]}
    status, value, raw = api(listen, "POST", "/api/config", change)
    assert status == 400 and set(value) == {"error"} and value["error"], raw
    status, value, raw = api(listen, "POST", "/api/identity", {"agent_id": "nuevo", "token": "n" * 40})
    assert (status, value) == (500, {"error": "no se pudo guardar la configuración"}), raw

    _, after_live, _ = api(listen, "GET", "/api/config")
    assert after_live == before_live
    status, doc, _ = api(listen, "GET", "/api/status")
    assert status == 200 and doc["agent_id"] == AGENT_ID
    with open(seen_path, "rb") as f:
        assert f.read() == before_file
    leftovers = [n for n in os.listdir(os.path.dirname(seen_path))
                 if n not in ("config.json", "admin.key", "logs", "filler")]
    assert not leftovers, leftovers
    assert agent.popen.poll() is None


def test_concurrent_status_reads_and_saves(start_agent, agent_env, config_path):
    port = free_port()
    listen = AdminAddress("127.0.0.1:%d" % port, config_path)
    write_config(config_path, agent_id=AGENT_ID, token=TOKEN, server="127.0.0.1:9", tls=False,
                 admin_listen=listen, tunnels=[tunnel("app", 8080, enabled=False)])
    agent = start_agent("-config", config_path, env=agent_env)
    agent.wait_for_port(port)

    saves = 50
    names = ["equipo-%d" % i for i in range(saves)]
    bodies = {n: {"name": n, "tunnels": [tunnel("t%d" % i, 1000 + i, enabled=False) for i in range(3)]}
              for n in names}
    allowed_names = set(names) | {"VORTLIN - Desarrollo"}
    stop = threading.Event()
    file_reads = {"count": 0, "bad": []}

    def watch_file():
        # Renames replace the file whole: a reader sees the old or the new one.
        while not stop.is_set():
            with open(config_path, "rb") as f:
                data = f.read()
            try:
                doc = json.loads(data)
                assert doc["name"] in allowed_names and doc["token"] == TOKEN
                assert [t["subdomain"] for t in doc["tunnels"]] in (["app"], ["t0", "t1", "t2"])
            except (ValueError, KeyError, AssertionError) as e:
                file_reads["bad"].append((repr(e), data[:200]))
            file_reads["count"] += 1

    def one(i):
        if i % 4 == 0:
            name = names[i // 4]
            return "save", api(listen, "POST", "/api/config", bodies[name])
        return "status", api(listen, "GET", "/api/status")

    watcher = threading.Thread(target=watch_file)
    watcher.start()
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=200) as pool:
            results = list(pool.map(one, range(saves * 4)))
    finally:
        stop.set()
        watcher.join(WAIT)
    assert len(results) == 200
    for kind, (status, value, raw) in results:
        assert status == 200, raw
        if kind == "save":
            assert value == {"ok": True}
        else:
            assert set(value) == {"version", "agent_id", "name", "tunnels"}
            assert value["agent_id"] == AGENT_ID
            assert value["name"] in allowed_names
    assert file_reads["count"] > 0 and not file_reads["bad"], file_reads["bad"][:3]
    with open(config_path) as f:
        final = json.load(f)
    _, live, _ = api(listen, "GET", "/api/config")
    assert live["name"] == final["name"] and final["name"] in names
    assert live["tunnels"] == final["tunnels"]
    assert agent.popen.poll() is None
