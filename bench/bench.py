#!/usr/bin/python3
"""Side-by-side benchmarks of the agent's relay path, all on loopback.

    /usr/bin/python3 bench/bench.py --build BUILD_DIR [relay|large|concurrency|footprint|all]

(scripts/bench.sh builds the programs and calls this.) Every benchmark starts
its own processes in a temporary folder, prints a short table and stops what
it started. The agent always reaches its "gateway" over plain TCP so that TLS
stays out of the measurement.

  relay        requests/s, p50/p99 latency and CPU per 10,000 requests for
               1 KiB and 64 KiB files: the agent (driven by
               vortlin-relay-loadgen playing the gateway) beside the same
               nginx reached directly and through an nginx proxy_pass hop with
               upstream keep-alive (both driven by wrk)
  large        one 10 MiB response relayed beside a direct fetch; the agent's
               peak resident memory
  concurrency  1,000 requests in flight on one tunnel to a target that
               answers after 1 s
  footprint    resident memory of the idle agent with 1 and 100 tunnels
  frames       peak resident memory for the largest frame (16 MiB) of every
               hostile shape (tests/fault/hostile_frames.py), each followed by
               an honest request on the same connection
"""

import argparse
import grp
import json
import os
import platform
import pwd
import re
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

WAIT = 30.0
CLK_TCK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc=None, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("process ended before listening on %d" % port)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("nothing listens on %d" % port)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def proc_status(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM", "RssAnon", "RssFile", "Threads"):
                out[key] = int(value.split()[0])
    return out


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kb = int(f.readline().split()[1])
    load = os.getloadavg()
    return "%d CPUs (%s), %.1f GiB RAM, %s, load average %.1f at start" % (
        os.cpu_count(), model, mem_kb / 1024 / 1024, platform.platform(), load[0])


def table(title, header, rows):
    print()
    print(title)
    widths = [max(len(str(x)) for x in col) for col in zip(header, *rows)]
    fmt = "| " + " | ".join("%%-%ds" % w for w in widths) + " |"
    print(fmt % tuple(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(fmt % tuple(r))
    sys.stdout.flush()


class Bench:
    def __init__(self, build, keep=False):
        self.build = os.path.abspath(build)
        self.agent_path = os.path.join(self.build, "vortlin-links-agent")
        self.loadgen_path = os.path.join(self.build, "bench", "vortlin-relay-loadgen")
        self.devgateway_path = os.path.join(self.build, "vortlin-devgateway")
        self.dir = tempfile.mkdtemp(prefix="vortlin-bench-")
        self.keep = keep
        self.procs = []
        self.nginx_masters = []
        self.site = os.path.join(self.dir, "site")
        os.makedirs(self.site)
        for name, size in (("1k.bin", 1024), ("64k.bin", 64 * 1024), ("10m.bin", 10 * 1024 * 1024)):
            with open(os.path.join(self.site, name), "wb") as f:
                f.write(os.urandom(size))
        with open(os.path.join(self.site, "index.html"), "w") as f:
            f.write("<!doctype html><title>bench</title>\n")

    # --- processes ---------------------------------------------------------

    def start(self, argv, **kw):
        p = subprocess.Popen([str(a) for a in argv], stdin=kw.pop("stdin", subprocess.DEVNULL), **kw)
        self.procs.append(p)
        return p

    def stop(self, p):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def close(self):
        for p in reversed(self.procs):
            self.stop(p)
        for master in self.nginx_masters:
            try:
                os.kill(master, signal.SIGQUIT)
            except OSError:
                pass
        if not self.keep:
            time.sleep(0.2)
            shutil.rmtree(self.dir, ignore_errors=True)

    def nginx(self, name, server_block, upstream=""):
        """Starts an nginx with one worker; returns (port, worker pid)."""
        port = free_port()
        d = os.path.join(self.dir, name)
        os.makedirs(os.path.join(d, "tmp"), exist_ok=True)
        conf = os.path.join(d, "nginx.conf")
        pidfile = os.path.join(d, "nginx.pid")
        with open(conf, "w") as f:
            f.write("""
user %(user)s;
worker_processes 1;
daemon on;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path %(d)s/tmp;
  proxy_temp_path %(d)s/tmp;
  fastcgi_temp_path %(d)s/tmp;
  uwsgi_temp_path %(d)s/tmp;
  scgi_temp_path %(d)s/tmp;
  default_type application/octet-stream;
  keepalive_requests 1000000;
  sendfile on;
  %(upstream)s
  server {
    listen 127.0.0.1:%(port)d;
    %(server)s
  }
}
""" % {"user": "%s %s" % (pwd.getpwuid(os.getuid()).pw_name, grp.getgrgid(os.getgid()).gr_name),
       "d": d, "port": port, "server": server_block, "upstream": upstream})
        subprocess.run(["nginx", "-c", conf, "-e", os.path.join(d, "error.log")], check=True)
        wait_port(port)
        with open(pidfile) as f:
            master = int(f.read())
        # By process id: a benchmark that starts the same nginx again rewrites its pid file.
        self.nginx_masters.append(master)
        deadline = time.monotonic() + WAIT
        workers = children(master)
        while len(workers) != 1 and time.monotonic() < deadline:
            time.sleep(0.02)
            workers = children(master)
        if len(workers) != 1:
            raise RuntimeError("expected one nginx worker, found %r" % workers)
        return port, workers[0]

    def backend(self):
        return self.nginx("backend", "root %s;" % self.site)

    def proxy(self, backend_port):
        upstream = "upstream backend { server 127.0.0.1:%d; keepalive 128; keepalive_requests 1000000; }" % backend_port
        server = ("location / { proxy_pass http://backend; proxy_http_version 1.1; "
                  "proxy_set_header Connection \"\"; proxy_buffers 32 16k; proxy_buffer_size 16k; }")
        return self.nginx("proxy", server, upstream)

    def agent_config(self, name, server, tunnels, tls=False):
        d = os.path.join(self.dir, name)
        os.makedirs(d, exist_ok=True)
        path = os.path.join(d, "config.json")
        with open(path, "w") as f:
            json.dump({"name": "bench", "agent_id": "bench-agent", "server": server, "server_name": "localhost",
                       "token": "bench-token", "admin_listen": "127.0.0.1:%d" % free_port(), "tls": tls,
                       "tunnels": tunnels}, f)
        return path

    def start_agent(self, config, trust_file=None):
        env = dict(os.environ, ProgramData=self.dir)
        if trust_file:
            env["SSL_CERT_FILE"] = trust_file
        return self.start([self.agent_path, "-config", config], env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def gateway_pki(self):
        """A private CA and a gateway certificate for localhost; returns
        (cert, key, trust file). The trust file is the system's roots plus the
        CA, so the agent loads as many roots as it would in production."""
        d = os.path.join(self.dir, "pki")
        os.makedirs(d, exist_ok=True)
        p = lambda name: os.path.join(d, name)
        run = lambda *argv: subprocess.run(list(argv), check=True, capture_output=True)
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("ca.key"), "-out", p("ca.pem"),
            "-days", "2", "-subj", "/CN=Bench CA")
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", p("gw.key"), "-out", p("gw.csr"),
            "-subj", "/CN=localhost")
        with open(p("ext.cnf"), "w") as f:
            f.write("subjectAltName=DNS:localhost\n")
        run("openssl", "x509", "-req", "-in", p("gw.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
            "-CAcreateserial", "-out", p("gw.pem"), "-days", "2", "-extfile", p("ext.cnf"))
        with open(p("trust.pem"), "w") as out:
            for name in ("/etc/ssl/certs/ca-certificates.crt", p("ca.pem")):
                if os.path.exists(name):
                    with open(name) as f:
                        out.write(f.read())
        return p("gw.pem"), p("gw.key"), p("trust.pem")

    def loadgen(self, target_port, *args, extra_pid=None):
        """Runs the load generator against a fresh agent whose one tunnel
        points at 127.0.0.1:target_port; returns the result dict."""
        pidfile = os.path.join(self.dir, "agent-%d.pid" % len(self.procs))
        argv = [self.loadgen_path, "-listen", "127.0.0.1:0", "-pid-file", pidfile, *args]
        if extra_pid:
            argv += ["-extra-pid", extra_pid]
        lg = self.start(argv, stdout=subprocess.PIPE, text=True)
        m = re.match(r"listening (\S+)", lg.stdout.readline())
        if not m:
            raise RuntimeError("load generator did not start")
        config = self.agent_config("agent-%d" % len(self.procs), m.group(1), [
            {"name": "bench", "subdomain": "bench", "local_host": "127.0.0.1", "local_port": target_port,
             "enabled": True}])
        agent = self.start_agent(config)
        with open(pidfile + ".tmp", "w") as f:
            f.write(str(agent.pid))
        os.rename(pidfile + ".tmp", pidfile)
        line = lg.stdout.readline()
        lg.wait(WAIT)
        self.stop(agent)
        if not line:
            raise RuntimeError("load generator failed (exit %r)" % lg.returncode)
        return json.loads(line)

    def wrk(self, url, conns, seconds, pids):
        """wrk with one thread and `conns` keep-alive connections after a 1 s
        warm-up; returns (requests/s, p50 ms, p99 ms, requests, CPU seconds of `pids`)."""
        subprocess.run(["wrk", "-t1", "-c%d" % conns, "-d1s", url], check=True, capture_output=True)
        before = [cpu_seconds(p) for p in pids]
        out = subprocess.run(["wrk", "-t1", "-c%d" % conns, "-d%ds" % seconds, "--latency", url],
                             check=True, capture_output=True, text=True).stdout
        cpu = [cpu_seconds(p) - b for p, b in zip(pids, before)]
        rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
        total = int(re.search(r"(\d+) requests in", out).group(1))
        if re.search(r"Non-2xx", out):
            raise RuntimeError("wrk saw errors:\n" + out)

        def pct(p):
            value, unit = re.search(r"^\s+%s%%\s+([\d.]+)(us|ms|s)\s*$" % p, out, re.M).groups()
            return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]

        return rps, pct(50), pct(99), total, cpu

    # --- benchmarks -------------------------------------------------------

    def relay(self, conns, seconds):
        backend_port, backend_pid = self.backend()
        proxy_port, proxy_pid = self.proxy(backend_port)
        rows, ratios = [], []
        for name, size in (("1k.bin", "1 KiB"), ("64k.bin", "64 KiB")):
            path = "/" + name
            direct = self.wrk("http://127.0.0.1:%d%s" % (backend_port, path), conns, seconds, [backend_pid])
            proxied = self.wrk("http://127.0.0.1:%d%s" % (proxy_port, path), conns, seconds,
                               [proxy_pid, backend_pid])
            expect = os.path.getsize(os.path.join(self.site, name))
            a = self.loadgen(backend_port, "-mode", "throughput", "-path", path, "-inflight", conns,
                             "-warmup", 1, "-duration", seconds, "-expect-bytes", expect, extra_pid=backend_pid)
            if a["errors"]:
                raise RuntimeError("the agent answered %d requests with errors" % a["errors"])

            def per10k(cpu, n):
                return "%.3f" % (cpu / n * 10000) if n else "-"

            rows.append([size, "nginx direct (wrk)", "%.0f" % direct[0], "%.2f" % direct[1], "%.2f" % direct[2],
                         "-", per10k(direct[4][0], direct[3])])
            rows.append([size, "nginx proxy_pass hop (wrk)", "%.0f" % proxied[0], "%.2f" % proxied[1],
                         "%.2f" % proxied[2], per10k(proxied[4][0], proxied[3]), per10k(proxied[4][1], proxied[3])])
            rows.append([size, "agent relay (loadgen)", "%.0f" % a["rps"], "%.2f" % a["p50_ms"], "%.2f" % a["p99_ms"],
                         per10k(a["agent_cpu_s"], a["requests"]), per10k(a["extra_cpu_s"], a["requests"])])
            agent_cpu = a["agent_cpu_s"] / a["requests"]
            proxy_cpu = proxied[4][0] / proxied[3]
            ratios.append([size, "%.2f" % (a["rps"] / proxied[0]), "%.2f" % (a["rps"] / direct[0]),
                           "%.2f" % (agent_cpu / proxy_cpu) if proxy_cpu else "-",
                           "%d threads" % a["agent_peak_threads"]])
        table("Relay throughput and latency (%d requests in flight, %d s measured; hop CPU = the relaying "
              "process: agent or proxy nginx; target CPU = the backend nginx)" % (conns, seconds),
              ["body", "path", "requests/s", "p50 ms", "p99 ms", "hop CPU s/10k", "target CPU s/10k"], rows)
        table("Ratios", ["body", "agent/proxy req/s", "agent/direct req/s", "agent/proxy hop CPU per request",
                         "agent peak threads"], ratios)

    def large(self, repeat):
        """Best and median of `repeat` one-at-a-time fetches each way. On a
        shared machine the best shows what the code costs; the median also
        shows what other load did to it."""
        backend_port, _ = self.backend()
        url = "http://127.0.0.1:%d/10m.bin" % backend_port
        direct = []
        for _ in range(repeat):
            out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{time_total} %{size_download}", url],
                                 check=True, capture_output=True, text=True).stdout.split()
            if int(out[1]) != 10 * 1024 * 1024:
                raise RuntimeError("direct fetch got %s bytes" % out[1])
            direct.append(float(out[0]) * 1000)
        a = self.loadgen(backend_port, "-mode", "single", "-path", "/10m.bin", "-repeat", repeat,
                         "-expect-bytes", 10 * 1024 * 1024)
        if a["errors"]:
            raise RuntimeError("%d relayed answers were wrong" % a["errors"])
        extra_kb = a["agent_hwm_kb"] - a["agent_rss_before_kb"]
        table("One 10 MiB response, %d times one after the other" % repeat,
              ["path", "best ms", "median ms", "agent CPU ms per request", "agent RSS before KiB",
               "agent peak RSS (VmHWM) KiB", "extra RSS / body size"],
              [["direct fetch (curl)", "%.1f" % min(direct), "%.1f" % statistics.median(direct), "-", "-", "-", "-"],
               ["agent relay (loadgen)", "%.1f" % a["min_ms"], "%.1f" % a["p50_ms"],
                "%.1f" % (a["agent_cpu_s"] * 1000 / a["requests"]), a["agent_rss_before_kb"], a["agent_hwm_kb"],
                "%.2f" % (extra_kb / 10240.0)]])
        table("Ratios", ["relay/direct best time", "relay/direct median time", "extra RSS / body"],
              [["%.2f" % (a["min_ms"] / min(direct)), "%.2f" % (a["p50_ms"] / statistics.median(direct)),
                "%.2f" % (extra_kb / 10240.0)]])

    def concurrency(self, n):
        port = free_port()
        slow = self.start([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "slow_target.py"),
                           str(port), "1.0"], stdout=subprocess.DEVNULL)
        wait_port(port, slow)
        a = self.loadgen(port, "-mode", "burst", "-path", "/slow", "-inflight", n, "-expect-bytes", 2)
        table("%d requests in flight on one tunnel, target answers after 1 s" % n,
              ["total s", "errors", "first answer ms", "last answer ms", "agent peak RSS KiB",
               "agent RSS before KiB", "agent peak threads"],
              [["%.2f" % a["seconds"], a["errors"], "%.0f" % a["min_ms"], "%.0f" % a["max_ms"],
                a["agent_peak_rss_kb"], a["agent_rss_before_kb"], a["agent_peak_threads"]]])

    def footprint(self):
        backend_port, _ = self.backend()
        cert, key, trust = self.gateway_pki()
        rows = []
        for tls, count in ((False, 1), (False, 100), (True, 1), (True, 100)):
            argv = [self.devgateway_path, "-agents", "127.0.0.1:0", "-public", "127.0.0.1:0"]
            if tls:
                argv += ["-cert", cert, "-key", key]
            gw = self.start(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            m = re.search(r"agents=(\S+)", gw.stdout.readline())
            tunnels = [{"name": "t%d" % i, "subdomain": "t%03d" % i, "local_host": "127.0.0.1",
                        "local_port": backend_port, "enabled": True} for i in range(count)]
            name = "footprint-%s-%d" % ("tls" if tls else "tcp", count)
            agent = self.start_agent(self.agent_config(name, m.group(1), tunnels, tls=tls),
                                     trust_file=trust if tls else None)
            registered = 0
            deadline = time.monotonic() + WAIT
            while registered < count and time.monotonic() < deadline:
                line = gw.stderr.readline()
                if " registered " in line:
                    registered += 1
            if registered < count:
                raise RuntimeError("only %d of %d tunnels registered" % (registered, count))
            time.sleep(3)  # let the first round of health probes finish: the agent is then idle
            s = proc_status(agent.pid)
            with open("/proc/%d/smaps_rollup" % agent.pid) as f:
                pss = int(re.search(r"^Pss:\s+(\d+)", f.read(), re.M).group(1))
            rows.append(["TLS 1.3" if tls else "plain TCP", count, s["VmRSS"], s["RssAnon"], s["RssFile"], pss,
                         s["Threads"]])
            self.stop(agent)
            self.stop(gw)
        table("Idle agent (connected, no traffic; with TLS the agent trusts the system's roots plus the test CA)",
              ["gateway", "tunnels", "RSS KiB", "anonymous KiB", "file-backed KiB", "PSS KiB", "threads"], rows)

    def frames(self):
        """Peak resident memory (VmHWM, reset before each frame through
        /proc/PID/clear_refs) over the resident memory before it."""
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fault"))
        import hostile_frames

        backend_port, _ = self.backend()
        listener = socket.create_server(("127.0.0.1", 0))
        config = self.agent_config("frames", "127.0.0.1:%d" % listener.getsockname()[1],
                                   [{"name": "f", "subdomain": "f", "local_host": "127.0.0.1",
                                     "local_port": backend_port, "enabled": True}])
        agent = self.start_agent(config)
        listener.settimeout(WAIT)
        conn, _ = listener.accept()
        conn.settimeout(WAIT * 4)

        def recv(n):
            out = b""
            while len(out) < n:
                chunk = conn.recv(n - len(out))
                if not chunk:
                    raise RuntimeError("the agent closed the connection")
                out += chunk
            return out

        def read():
            return json.loads(recv(struct.unpack(">I", recv(4))[0]))

        def send(body):
            conn.sendall(struct.pack(">I", len(body)) + body)

        def honest(rid):
            send(json.dumps({"type": "request", "request_id": rid, "method": "GET", "path": "/1k.bin"}).encode())

        read()  # register
        send(b'{"type":"registered"}')
        honest("warm")
        while read().get("request_id") != "warm":
            pass
        rows = []
        only = os.environ.get("VORTLIN_BENCH_FRAME_SHAPES")  # e.g. "0,5": some shapes only
        chosen = [int(i) for i in only.split(",")] if only else None
        for index, (name, body, reply_id) in enumerate(hostile_frames.shapes()):
            if chosen is not None and index not in chosen:
                continue
            time.sleep(2.5)  # the idle forwarding loop hands freed memory back after 2 s
            with open("/proc/%d/clear_refs" % agent.pid, "w") as f:
                f.write("5")  # resets VmHWM to the current resident size
            before = proc_status(agent.pid)["VmRSS"]
            send(body)
            after = "after %d" % index
            honest(after)
            wanted = {after} | ({reply_id} if reply_id else set())
            got = {}
            try:
                while not wanted.issubset(got):
                    m = read()
                    got[m.get("request_id", "")] = m
            except (OSError, RuntimeError) as e:
                rows.append([name, before, proc_status(agent.pid)["VmHWM"], "-", "connection lost: %s" % e])
                break
            peak = proc_status(agent.pid)["VmHWM"]
            reply = "-"
            if reply_id:
                m = got[reply_id]
                reply = str(m["status_code"]) if m.get("status_code") else "error (%d bytes)" % len(m.get("error", ""))
            rows.append([name, before, peak, "%.2f" % ((peak - before) * 1024.0 / len(body)), reply])
        conn.close()
        listener.close()
        table("One 16 MiB frame of each shape, then an honest request on the same connection",
              ["frame shape", "RSS before KiB", "peak RSS KiB", "(peak - before) / frame size", "reply"], rows)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="build folder with the agent, devgateway and load generator")
    ap.add_argument("--conns", type=int, default=64, help="requests in flight for the relay benchmark")
    ap.add_argument("--seconds", type=int, default=5, help="measured seconds per relay run")
    ap.add_argument("--repeat", type=int, default=9, help="fetches per way in the large-body benchmark")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder")
    ap.add_argument("which", nargs="*", default=["all"])
    args = ap.parse_args()
    which = set(args.which)
    if "all" in which:
        which = {"relay", "large", "concurrency", "footprint", "frames"}
    print("Machine:", machine())
    b = Bench(args.build, args.keep)
    try:
        if "relay" in which:
            b.relay(args.conns, args.seconds)
        if "large" in which:
            b.large(args.repeat)
        if "concurrency" in which:
            b.concurrency(1000)
        if "footprint" in which:
            b.footprint()
        if "frames" in which:
            b.frames()
    finally:
        b.close()


if __name__ == "__main__":
    main()
