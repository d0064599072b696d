#!/usr/bin/python3
"""Side-by-side benchmarks of the agent's relay path, all on loopback.

    /usr/bin/python3 bench/bench.py --build BUILD_DIR [relay|large|concurrency|footprint|frames|all]

(scripts/bench.sh builds the programs and calls this.) Every benchmark starts
its own processes in a temporary folder, prints a short table and stops what
it started.

  relay        requests/s, p50/p99 latency and CPU per 10,000 requests for
               1 KiB and 64 KiB files, side by side in one run: the same nginx
               reached directly, through an nginx proxy_pass hop with upstream
               keep-alive and through an OpenSSH remote forward (ssh -R to an
               sshd of the benchmark's own), all driven by wrk; the agent
               driven by vortlin-relay-loadgen playing the gateway over plain
               TCP and over TLS 1.3; and the full public path (wrk ->
               development gateway over TLS -> agent -> nginx)
  large        one 10 MiB response relayed beside a direct fetch; the agent's
               peak resident memory
  concurrency  1,000 requests in flight on one tunnel to a target that
               answers after 1 s
  footprint    resident memory and threads of the idle agent connected to the
               development gateway: 1 and 100 tunnels over plain TCP, 1, 100
               and 1,000 over TLS 1.3, and the most threads over one sweep of
               health probes (also with 1,000 targets that answer after 1 s);
               1,000 TLS tunnels while the gateway refuses every connection;
               the time of a request that wakes an idle tunnel
  frames       peak resident memory for the largest frame (16 MiB) of every
               hostile shape (tests/fault/hostile_frames.py), each followed by
               an honest request on the same connection
  compare      (not part of all) agent CPU per request over TLS of several
               builds of the agent (--agent LABEL=PATH, repeated), in
               interleaved rounds; optionally instructions per request under
               callgrind (bench/curl-patches.sh runs it on the bundled
               libcurl's patches)
"""

import argparse
import grp
import http.client
import json
import os
import platform
import pwd
import re
import resource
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


def peak_threads(pid, seconds):
    """The most threads `pid` had over `seconds`, sampled every 5 ms."""
    peak = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        with open("/proc/%d/stat" % pid) as f:
            # Field 20 (num_threads), counted after the command's closing parenthesis.
            peak = max(peak, int(f.read().rpartition(")")[2].split()[17]))
        time.sleep(0.005)
    return peak


def timed_get(address, host):
    """Milliseconds a GET of / at `address` ("ip:port") with `host` takes,
    connection included; the answer must be a 200."""
    ip, port = address.rsplit(":", 1)
    start = time.monotonic()
    conn = http.client.HTTPConnection(ip, int(port), timeout=WAIT)
    try:
        conn.request("GET", "/", headers={"Host": host})
        resp = conn.getresponse()
        resp.read()
    finally:
        conn.close()
    elapsed = (time.monotonic() - start) * 1000
    if resp.status != 200:
        raise RuntimeError("GET through the gateway answered %d" % resp.status)
    return elapsed


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def descendants(pid):
    out = []
    for child in children(pid):
        out += [child] + descendants(child)
    return out


def read_counts(path):
    """The counts of a `perf stat -x ,` output file by event name."""
    with open(path) as f:
        return {fields[2]: int(fields[0]) for fields in (line.split(",") for line in f)
                if len(fields) > 2 and fields[0].isdigit()}


def wait_for_line(path, needle, count, proc, timeout):
    """Waits until the file at `path` holds `count` lines containing `needle`."""
    deadline = time.monotonic() + timeout
    found = 0
    while time.monotonic() < deadline:
        with open(path, errors="replace") as f:
            found = sum(1 for line in f if needle in line)
        if found >= count:
            return
        if proc.poll() is not None:
            break
        time.sleep(0.1)
    raise RuntimeError("%s: %d of %d lines with %r" % (path, found, count, needle))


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
        self.made_run_sshd = False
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

    def stop(self, p, wait=5):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(wait)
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
        deadline = time.monotonic() + WAIT
        for master in self.nginx_masters:  # not our children (nginx daemonises): wait by process id
            while os.path.exists("/proc/%d" % master) and time.monotonic() < deadline:
                time.sleep(0.05)
        if self.made_run_sshd:
            os.rmdir("/run/sshd")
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

    def start_agent(self, config, trust_file=None, program=None, wrapper=()):
        """The agent (`program`, by default the build's); with `trust_file`,
        its SSL_CERT_FILE (it verifies the gateway's certificate against those
        roots, as in production); `wrapper` goes before it on the command line
        (valgrind)."""
        env = dict(os.environ, ProgramData=self.dir)
        if trust_file:
            env["SSL_CERT_FILE"] = trust_file
        return self.start([*wrapper, program or self.agent_path, "-config", config], env=env,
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

    def loadgen(self, target_port, *args, extra_pid=None, pki=None, perf=None, count=None, program=None,
                wrapper=()):
        """Runs the load generator against a fresh agent whose one tunnel
        points at 127.0.0.1:target_port; returns the result dict. With `pki`
        (from gateway_pki) the two speak TLS 1.3 and the agent trusts the
        private CA. With `perf` (a file name prefix), the agent's run is
        recorded with `perf record` and call graphs into PREFIX.data, and its
        system calls and context switches counted into PREFIX.stat; the
        result then has them under "perf_counts"; with `count` (a file name)
        only the counting is done, into that file. `program` and `wrapper` as
        for start_agent."""
        pidfile = os.path.join(self.dir, "agent-%d.pid" % len(self.procs))
        argv = [self.loadgen_path, "-listen", "127.0.0.1:0", "-pid-file", pidfile, *args]
        if extra_pid:
            argv += ["-extra-pid", extra_pid]
        if pki:
            argv += ["-cert", pki[0], "-key", pki[1]]
        lg = self.start(argv, stdout=subprocess.PIPE, text=True)
        m = re.match(r"listening (\S+)", lg.stdout.readline())
        if not m:
            raise RuntimeError("load generator did not start")
        config = self.agent_config("agent-%d" % len(self.procs), m.group(1), [
            {"name": "bench", "subdomain": "bench", "local_host": "127.0.0.1", "local_port": target_port,
             "enabled": True}], tls=bool(pki))
        agent = self.start_agent(config, trust_file=pki[2] if pki else None, program=program, wrapper=wrapper)
        recorders = []
        if perf:
            # DWARF call graphs: neither the agent nor Debian's libraries keep frame pointers.
            record = ["perf", "record", "--call-graph", "dwarf,16384", "-F", "1999", "-o", perf + ".data",
                      "-p", agent.pid]
            recorders = [self.start(record, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
                         self.start_counting(agent.pid, perf + ".stat")]
        elif count:
            recorders = [self.start_counting(agent.pid, count)]
        with open(pidfile + ".tmp", "w") as f:
            f.write(str(agent.pid))
        os.rename(pidfile + ".tmp", pidfile)
        line = lg.stdout.readline()
        lg.wait(WAIT)
        for recorder in recorders:
            self.finish_recording(recorder)
        self.stop(agent, WAIT if wrapper else 5)  # callgrind writes its counts as the agent ends
        if not line:
            raise RuntimeError("load generator failed (exit %r)" % lg.returncode)
        result = json.loads(line)
        if perf or count:
            result["perf_counts"] = read_counts(count or perf + ".stat")
        return result

    def start_counting(self, pid, path):
        """perf stat of the process's system calls and context switches into
        `path` until finish_recording. Counts do not depend on sampling, which
        a virtual machine may deliver late or lose."""
        for _ in range(5):
            counter = self.start(["perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter,context-switches",
                                  "-o", path, "-p", pid], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # perf stat gives up when a thread it found ends before it is attached (the
            # development gateway ends a thread with each connection): try again.
            time.sleep(0.3)
            if counter.poll() is None:
                return counter
        raise RuntimeError("perf stat could not attach to %d" % pid)

    def finish_recording(self, recorder):
        recorder.send_signal(signal.SIGINT)
        recorder.wait(WAIT)

    def wrk(self, url, conns, seconds, pids, host=None, count=None):
        """wrk with one thread and `conns` keep-alive connections after a 1 s
        warm-up; returns (requests/s, p50 ms, p99 ms, requests, CPU seconds of
        `pids`, CPU seconds of wrk, counts). An entry of `pids` may be a list:
        its CPU seconds are added. `count` maps perf stat output files to the
        processes whose system calls and context switches are counted over the
        measured run; counts maps the same files to their counts."""
        headers = ["-H", "Host: " + host] if host else []
        subprocess.run(["wrk", "-t1", "-c%d" % conns, "-d1s", *headers, url], check=True, capture_output=True)

        def cpu_of(p):
            return sum(cpu_seconds(q) for q in p) if isinstance(p, list) else cpu_seconds(p)

        counters = [self.start_counting(pid, path) for path, pid in (count or {}).items()]
        before = [cpu_of(p) for p in pids]
        children_before = resource.getrusage(resource.RUSAGE_CHILDREN)
        out = subprocess.run(["wrk", "-t1", "-c%d" % conns, "-d%ds" % seconds, "--latency", *headers, url],
                             check=True, capture_output=True, text=True).stdout
        cpu = [cpu_of(p) - b for p, b in zip(pids, before)]
        for counter in counters:
            self.finish_recording(counter)
        counts = {path: read_counts(path) for path in (count or {})}
        children = resource.getrusage(resource.RUSAGE_CHILDREN)
        wrk_cpu = (children.ru_utime + children.ru_stime) - (children_before.ru_utime + children_before.ru_stime)
        rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
        total = int(re.search(r"(\d+) requests in", out).group(1))
        if re.search(r"Non-2xx|Socket errors", out):
            raise RuntimeError("wrk saw errors:\n" + out)

        def pct(p):
            value, unit = re.search(r"^\s+%s%%\s+([\d.]+)(us|ms|s)\s*$" % p, out, re.M).groups()
            return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]

        return rps, pct(50), pct(99), total, cpu, wrk_cpu, counts

    def devgateway(self, name, pki=None):
        """Starts the development gateway (TLS 1.3 towards agents with `pki`);
        returns (process, agents address, public address, log file)."""
        log = os.path.join(self.dir, name + ".log")
        argv = [self.devgateway_path, "-agents", "127.0.0.1:0", "-public", "127.0.0.1:0"]
        if pki:
            argv += ["-cert", pki[0], "-key", pki[1]]
        with open(log, "w") as err:
            gw = self.start(argv, stdout=subprocess.PIPE, stderr=err, text=True)
        m = re.search(r"agents=(\S+) public=(\S+)", gw.stdout.readline())
        if not m:
            raise RuntimeError("the development gateway did not start")
        return gw, m.group(1), m.group(2), log

    def ssh_forward(self, target_port):
        """An OpenSSH remote forward to 127.0.0.1:target_port: an sshd of our
        own (own configuration, throwaway host and user keys, a free loopback
        port) and `ssh -N -R` to it, as an operator would publish a local site
        through a server. Returns (forwarded port, sshd process, ssh process).
        The CPU of the forward is that of ssh and of every sshd process
        (listener, and the session's monitor and child)."""
        d = os.path.join(self.dir, "ssh")
        os.makedirs(d)
        p = lambda name: os.path.join(d, name)
        for key in ("host_key", "user_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", p(key)], check=True)
        shutil.copy(p("user_key.pub"), p("authorized_keys"))
        port, forwarded = free_port(), free_port()
        with open(p("known_hosts"), "w") as f, open(p("host_key.pub")) as pub:
            f.write("[127.0.0.1]:%d %s" % (port, pub.read()))
        with open(p("sshd_config"), "w") as f:
            f.write("\n".join([
                "ListenAddress 127.0.0.1", "Port %d" % port, "HostKey " + p("host_key"), "PidFile " + p("sshd.pid"),
                "AuthorizedKeysFile " + p("authorized_keys"), "StrictModes no", "UsePAM no",
                "PasswordAuthentication no", "KbdInteractiveAuthentication no", "PubkeyAuthentication yes",
                "PermitRootLogin prohibit-password", "AllowTcpForwarding remote", "GatewayPorts no",
                "X11Forwarding no", "PrintMotd no", "LogLevel ERROR", ""]))
        if os.geteuid() == 0 and not os.path.isdir("/run/sshd"):
            # sshd started by root confines its pre-authentication child to
            # this empty folder (Debian's ssh service creates it at start).
            os.makedirs("/run/sshd", mode=0o755)
            self.made_run_sshd = True
        with open(p("sshd.log"), "w") as log:
            sshd = self.start(["/usr/sbin/sshd", "-D", "-e", "-f", p("sshd_config")],
                              stdout=subprocess.DEVNULL, stderr=log)
        wait_port(port, sshd)
        with open(p("ssh.log"), "w") as log:
            ssh = self.start(["ssh", "-F", "none", "-N", "-p", port, "-i", p("user_key"), "-o", "IdentitiesOnly=yes",
                              "-o", "UserKnownHostsFile=" + p("known_hosts"), "-o", "StrictHostKeyChecking=yes",
                              "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes",
                              "-R", "127.0.0.1:%d:127.0.0.1:%d" % (forwarded, target_port),
                              "%s@127.0.0.1" % pwd.getpwuid(os.getuid()).pw_name],
                             stdout=subprocess.DEVNULL, stderr=log)
        wait_port(forwarded, ssh)
        return forwarded, sshd, ssh

    # --- benchmarks -------------------------------------------------------

    def relay(self, conns, seconds, perf=None):
        backend_port, backend_pid = self.backend()
        proxy_port, proxy_pid = self.proxy(backend_port)
        pki = self.gateway_pki()
        ssh_port, sshd, ssh = self.ssh_forward(backend_port)
        # The full public path: the agent connected over TLS to the development gateway.
        gw, agents_addr, public_addr, gw_log = self.devgateway("relay-gateway", pki)
        public_agent = self.start_agent(self.agent_config("relay-public", agents_addr, [
            {"name": "bench", "subdomain": "bench", "local_host": "127.0.0.1", "local_port": backend_port,
             "enabled": True}], tls=True), trust_file=pki[2])
        wait_for_line(gw_log, " registered ", 1, gw, WAIT)
        rows, ratios, notes, counts = [], [], [], []

        def per10k(cpu, n):
            return "%.3f" % (cpu / n * 10000) if n else "-"

        def ratio(a, b):
            return "%.2f" % (a / b) if b else "-"

        for name, size in (("1k.bin", "1 KiB"), ("64k.bin", "64 KiB")):
            path = "/" + name
            print("relay %s: load average %.1f" % (size, os.getloadavg()[0]), file=sys.stderr)
            direct = self.wrk("http://127.0.0.1:%d%s" % (backend_port, path), conns, seconds, [backend_pid])
            proxied = self.wrk("http://127.0.0.1:%d%s" % (proxy_port, path), conns, seconds,
                               [proxy_pid, backend_pid])
            expect = os.path.getsize(os.path.join(self.site, name))
            lg_args = ["-mode", "throughput", "-path", path, "-inflight", conns, "-warmup", 1, "-duration", seconds,
                       "-expect-bytes", expect]
            short = name.split(".")[0]
            plain = self.loadgen(backend_port, *lg_args, extra_pid=backend_pid,
                                 perf=perf and "%s-plain-%s" % (perf, short))
            tls = self.loadgen(backend_port, *lg_args, extra_pid=backend_pid, pki=pki,
                               perf=perf and "%s-tls-%s" % (perf, short))
            for label, a in (("agent, plain TCP (loadgen)", plain), ("agent, TLS 1.3 (loadgen)", tls)):
                if perf:
                    counts.append([size, label] + ["%.1f" % (a["perf_counts"].get(event, 0) / a["sent"])
                                                   for event in ("raw_syscalls:sys_enter", "context-switches")])
            for a in (plain, tls):
                if a["errors"]:
                    raise RuntimeError("the agent answered %d requests with errors" % a["errors"])
            # The session's sshd processes exist from the forward's start to its end.
            sshd_pids = [sshd.pid] + descendants(sshd.pid)
            forward = self.wrk("http://127.0.0.1:%d%s" % (ssh_port, path), conns, seconds,
                               [ssh.pid, sshd_pids, backend_pid])
            counted = {}
            if perf:
                counted = {"%s-public-agent-%s.stat" % (perf, short): public_agent.pid,
                           "%s-public-gateway-%s.stat" % (perf, short): gw.pid}
            public = self.wrk("http://%s%s" % (public_addr, path), conns, seconds,
                              [public_agent.pid, gw.pid, backend_pid], host="bench.localhost", count=counted)
            if perf:
                # wrk counts the requests of the measured run only, as the counters do.
                for label, stat in zip(("full path: agent", "full path: development gateway"), counted):
                    counts.append([size, label] + ["%.1f" % (public[6][stat].get(event, 0) / public[3])
                                                   for event in ("raw_syscalls:sys_enter", "context-switches")])

            rows.append([size, "nginx direct (wrk)", "%.0f" % direct[0], "%.2f" % direct[1], "%.2f" % direct[2],
                         "-", "-", per10k(direct[4][0], direct[3]), per10k(direct[5], direct[3])])
            rows.append([size, "nginx proxy_pass hop (wrk)", "%.0f" % proxied[0], "%.2f" % proxied[1],
                         "%.2f" % proxied[2], per10k(proxied[4][0], proxied[3]), "-",
                         per10k(proxied[4][1], proxied[3]), per10k(proxied[5], proxied[3])])
            for label, a in (("agent relay, plain TCP (loadgen)", plain), ("agent relay, TLS 1.3 (loadgen)", tls)):
                rows.append([size, label, "%.0f" % a["rps"], "%.2f" % a["p50_ms"], "%.2f" % a["p99_ms"],
                             per10k(a["agent_cpu_s"], a["requests"]), "-",
                             per10k(a["extra_cpu_s"], a["requests"]), per10k(a["loadgen_cpu_s"], a["requests"])])
            rows.append([size, "OpenSSH ssh -R, ssh + sshd (wrk)", "%.0f" % forward[0], "%.2f" % forward[1],
                         "%.2f" % forward[2], per10k(forward[4][0] + forward[4][1], forward[3]), "-",
                         per10k(forward[4][2], forward[3]), per10k(forward[5], forward[3])])
            rows.append([size, "full path: gateway, TLS, agent (wrk)", "%.0f" % public[0], "%.2f" % public[1],
                         "%.2f" % public[2], per10k(public[4][0], public[3]), per10k(public[4][1], public[3]),
                         per10k(public[4][2], public[3]), per10k(public[5], public[3])])
            notes.append("%s: OpenSSH CPU s/10k: ssh %s, sshd %s" % (
                size, per10k(forward[4][0], forward[3]), per10k(forward[4][1], forward[3])))

            proxy_cpu = proxied[4][0] / proxied[3]
            ssh_cpu = (forward[4][0] + forward[4][1]) / forward[3]
            tls_cpu = tls["agent_cpu_s"] / tls["requests"]
            ratios.append([size,
                           ratio(tls["rps"], proxied[0]), ratio(tls_cpu, proxy_cpu), ratio(tls_cpu, ssh_cpu),
                           ratio(plain["rps"], proxied[0]), ratio(plain["agent_cpu_s"] / plain["requests"], proxy_cpu),
                           ratio(forward[0], proxied[0]), ratio(ssh_cpu, proxy_cpu),
                           ratio(public[0], proxied[0]), ratio(public[4][1], public[4][0]),
                           "%d / %d" % (plain["agent_peak_threads"], tls["agent_peak_threads"])])
        table("Relay throughput and latency (%d requests or connections in flight, %d s measured; hop CPU = the "
              "relaying process(es): proxy nginx, agent, ssh and sshd together; gateway CPU = the development "
              "gateway; target CPU = the backend nginx; client CPU = wrk or the load generator)" % (conns, seconds),
              ["body", "path", "requests/s", "p50 ms", "p99 ms", "hop CPU s/10k", "gateway CPU s/10k",
               "target CPU s/10k", "client CPU s/10k"], rows)
        for line in notes:
            print(line)
        table("Ratios (agent over TLS against the proxy hop and OpenSSH; full path against the proxy hop)",
              ["body", "TLS/proxy req/s", "TLS/proxy CPU per request", "TLS/OpenSSH CPU per request",
               "plain/proxy req/s", "plain/proxy CPU per request", "OpenSSH/proxy req/s",
               "OpenSSH/proxy CPU per request", "full path/proxy req/s", "gateway/agent CPU in full path",
               "agent peak threads plain / TLS"], ratios)
        if counts:
            table("System calls and context switches per request (perf stat; the load generator's agents over "
                  "their whole run, the full path over the measured run)",
                  ["body", "process", "system calls", "context switches"], counts)

    def compare(self, agents, rounds, conns, seconds, callgrind=0, syscalls=False):
        """Agent CPU per relayed request over TLS 1.3 (the load generator's
        throughput mode, 1 KiB and 64 KiB bodies) of several builds of the
        agent, `agents` a list of (label, path), the first the baseline.
        Interleaved rounds: each round runs every build once per body size,
        the order turned by one build per round, so that a change of the
        machine's load during the run falls on every build alike; a build's
        gain is the median over the rounds of (baseline - build) / baseline
        within the same round. With `callgrind` (a request count N), also the
        instructions per request under valgrind's callgrind, which do not
        depend on the load: one request at a time (single mode), N and 3N
        requests, the difference of the two runs' totals over 2N, so that the
        start and the end of the agent cancel out. With `syscalls`, one more
        run of each build and size counts the agent's system calls per request
        (perf stat over its whole run, warm-up included)."""
        backend_port, backend_pid = self.backend()
        pki = self.gateway_pki()
        sizes = (("1k.bin", "1 KiB"), ("64k.bin", "64 KiB"))
        cpu = {(label, size): [] for label, _ in agents for _, size in sizes}
        rps = {(label, size): [] for label, _ in agents for _, size in sizes}
        loads = []
        for r in range(rounds):
            loads.append(os.getloadavg()[0])
            order = agents[r % len(agents):] + agents[:r % len(agents)]
            print("compare round %d of %d: load average %.1f" % (r + 1, rounds, loads[-1]), file=sys.stderr)
            for name, size in sizes:
                expect = os.path.getsize(os.path.join(self.site, name))
                for label, path in order:
                    a = self.loadgen(backend_port, "-mode", "throughput", "-path", "/" + name, "-inflight", conns,
                                     "-warmup", 1, "-duration", seconds, "-expect-bytes", expect,
                                     extra_pid=backend_pid, pki=pki, program=path)
                    if a["errors"]:
                        raise RuntimeError("%s answered %d requests with errors" % (label, a["errors"]))
                    cpu[(label, size)].append(a["agent_cpu_s"] / a["requests"] * 1e6)
                    rps[(label, size)].append(a["rps"])
        base = agents[0][0]
        rows = []
        for _, size in sizes if rounds else ():
            for label, _ in agents:
                mine = cpu[(label, size)]
                gains = [(b - m) / b * 100 for b, m in zip(cpu[(base, size)], mine)]
                rows.append([size, label, "%.1f" % statistics.median(mine), "%.1f-%.1f" % (min(mine), max(mine)),
                             "-" if label == base else "%+.1f" % statistics.median(gains),
                             "-" if label == base else "%+.1f..%+.1f" % (min(gains), max(gains)),
                             "%.0f" % statistics.median(rps[(label, size)])])
        if rounds:
            table("Agent CPU per request over TLS 1.3, %d interleaved rounds (%d in flight, %d s measured each; load "
                  "average %.1f-%.1f at the rounds' starts; gain = less CPU than %s in the same round)" % (
                      rounds, conns, seconds, min(loads), max(loads), base),
                  ["body", "build", "CPU us/request (median)", "min-max", "gain % (median)", "gain % min..max",
                   "requests/s (median)"], rows)
        if syscalls:
            rows = []
            for name, size in sizes:
                expect = os.path.getsize(os.path.join(self.site, name))
                for label, path in agents:
                    out = os.path.join(self.dir, "syscalls-%d.stat" % len(self.procs))
                    a = self.loadgen(backend_port, "-mode", "throughput", "-path", "/" + name, "-inflight", conns,
                                     "-warmup", 1, "-duration", seconds, "-expect-bytes", expect, pki=pki,
                                     program=path, count=out)
                    rows.append([size, label, "%.2f" % (a["perf_counts"].get("raw_syscalls:sys_enter", 0) / a["sent"])])
            table("Agent system calls per request over TLS 1.3 (perf stat, one run each)",
                  ["body", "build", "system calls/request"], rows)
        if callgrind:
            self.compare_instructions(agents, backend_port, pki, sizes, callgrind)

    def compare_instructions(self, agents, backend_port, pki, sizes, n):
        """Instructions per relayed request of each build under callgrind (see compare)."""
        rows = []
        base = {}
        for name, size in sizes:
            expect = os.path.getsize(os.path.join(self.site, name))
            for label, path in agents:
                totals = []
                for repeat in (n, 3 * n):
                    out = os.path.join(self.dir, "callgrind-%d.out" % len(self.procs))
                    a = self.loadgen(backend_port, "-mode", "single", "-path", "/" + name, "-repeat", repeat,
                                     "-expect-bytes", expect, pki=pki, program=path,
                                     wrapper=("valgrind", "--tool=callgrind", "--callgrind-out-file=" + out))
                    if a["errors"]:
                        raise RuntimeError("%s answered %d requests with errors" % (label, a["errors"]))
                    with open(out) as f:
                        totals.append(int(re.search(r"^(?:totals|summary): (\d+)", f.read(), re.M).group(1)))
                per = (totals[1] - totals[0]) / (2 * n)
                base.setdefault(size, per)
                rows.append([size, label, "%.0f" % per,
                             "-" if label == agents[0][0] else "%+.1f" % ((base[size] - per) / base[size] * 100)])
        table("Agent instructions per request over TLS 1.3 (callgrind, one request at a time; (total of %d requests "
              "- total of %d) / %d; gain = fewer than %s)" % (3 * n, n, 2 * n, agents[0][0]),
              ["body", "build", "instructions/request", "gain %"], rows)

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
        pki = self.gateway_pki()
        # Health probes of targets that answer after 1 s: each sweep's probes are all in flight at once.
        slow_port = free_port()
        slow = self.start([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "slow_target.py"),
                           str(slow_port), "1.0"], stdout=subprocess.DEVNULL)
        wait_port(slow_port, slow)
        rows = []
        wake_rows = []
        one = {}
        for tls, count, slow_targets in ((False, 1, False), (False, 100, False), (True, 1, False), (True, 100, False),
                                         (True, 1000, False), (True, 1000, True)):
            name = "footprint-%s-%d%s" % ("tls" if tls else "tcp", count, "-slow" if slow_targets else "")
            gw, agents_addr, public_addr, log = self.devgateway(name, pki if tls else None)
            tunnels = [{"name": "t%d" % i, "subdomain": "t%04d" % i, "local_host": "127.0.0.1",
                        "local_port": slow_port if slow_targets else backend_port, "enabled": True}
                       for i in range(count)]
            agent = self.start_agent(self.agent_config(name, agents_addr, tunnels, tls=tls),
                                     trust_file=pki[2] if tls else None)
            wait_for_line(log, " registered ", count, gw, WAIT + count * 0.2)
            time.sleep(3)  # let the first round of health probes finish: the agent is then idle
            # Idle tunnels give their threads back 2 s after their last work, and
            # with many tunnels the last registrations are still being answered.
            # With 1,000 tunnels they let go in waves, and a count can hold for
            # 2 s between two waves: wait until it holds for 5 s (at most 40 s).
            settle_until = time.monotonic() + 40
            threads = proc_status(agent.pid)["Threads"]
            held_since = time.monotonic()
            while time.monotonic() < settle_until and time.monotonic() - held_since < 5:
                time.sleep(0.5)
                now_threads = proc_status(agent.pid)["Threads"]
                if now_threads != threads:
                    threads, held_since = now_threads, time.monotonic()
            s = proc_status(agent.pid)
            with open("/proc/%d/smaps_rollup" % agent.pid) as f:
                pss = int(re.search(r"^Pss:\s+(\d+)", f.read(), re.M).group(1))
            if count == 1:
                one[tls] = s["VmRSS"]
            per_tunnel = "%.1f" % ((s["VmRSS"] - one[tls]) / (count - 1)) if count > 1 else "-"
            # Health probes sweep every 10 s: the window holds at least one sweep.
            sweep_peak = peak_threads(agent.pid, 10.5)
            if count == 1:
                # What waking an idle tunnel costs: a request after 2.5 s without
                # traffic (an idle loop gives its thread back after 2 s) against
                # one right after it, each on a new connection to the gateway.
                after_idle, in_a_row = [], []
                for _ in range(7):
                    time.sleep(2.5)
                    after_idle.append(timed_get(public_addr, "t0000.localhost"))
                    in_a_row.append(timed_get(public_addr, "t0000.localhost"))
                wake_rows.append(["TLS 1.3" if tls else "plain TCP", "%.2f" % statistics.median(after_idle),
                                  "%.2f" % max(after_idle), "%.2f" % statistics.median(in_a_row),
                                  "%.2f" % max(in_a_row)])
            rows.append(["TLS 1.3" if tls else "plain TCP", count, "answers after 1 s" if slow_targets else "nginx",
                         s["VmRSS"], s["RssAnon"], s["RssFile"], pss, per_tunnel, s["Threads"], sweep_peak,
                         proc_status(gw.pid)["VmRSS"]])
            self.stop(agent)
            self.stop(gw)
        table("Idle agent connected to the development gateway (no traffic; with TLS the agent trusts the "
              "system's roots plus the test CA; KiB per tunnel = (RSS - RSS with 1 tunnel) / (tunnels - 1))",
              ["gateway", "tunnels", "local target", "RSS KiB", "anonymous KiB", "file-backed KiB", "PSS KiB",
               "KiB per tunnel", "threads", "peak threads over a sweep", "gateway RSS KiB"], rows)
        # A gateway that refuses every connection: each tunnel dials, fails at
        # once and waits out the 3 s pause before its next dial.
        refused_port = free_port()
        tunnels = [{"name": "t%d" % i, "subdomain": "t%04d" % i, "local_host": "127.0.0.1",
                    "local_port": backend_port, "enabled": True} for i in range(1000)]
        agent = self.start_agent(self.agent_config("footprint-refused", "127.0.0.1:%d" % refused_port, tunnels,
                                                   tls=True), trust_file=pki[2])
        time.sleep(8)
        s = proc_status(agent.pid)
        refused_rows = [[1000, s["VmRSS"], s["Threads"], peak_threads(agent.pid, 10.5)]]
        self.stop(agent)
        table("Gateway down: 1,000 TLS tunnels dialling a port where nothing listens (8 s after the start)",
              ["tunnels", "RSS KiB", "threads", "peak threads over 10 s"], refused_rows)
        table("One tunnel: a GET through the development gateway after 2.5 s without traffic, and one "
              "right after it (7 of each, ms, a new connection to the gateway each time)",
              ["gateway", "after idle, median", "after idle, max", "in a row, median", "in a row, max"], wake_rows)
        self.stop(slow)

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
    ap.add_argument("--perf", metavar="PREFIX",
                    help="record the agent of the load generator's rows with perf record (call graphs) into "
                         "PREFIX-{plain,tls}-{1k,64k}.data and count its system calls and context switches "
                         "(perf stat) into PREFIX-{plain,tls}-{1k,64k}.stat; in the full path also the agent's "
                         "and the development gateway's into PREFIX-public-{agent,gateway}-{1k,64k}.stat")
    ap.add_argument("--agent", action="append", default=[], metavar="LABEL=PATH",
                    help="compare: a build of the agent to measure (repeat; the first is the baseline)")
    ap.add_argument("--rounds", type=int, default=6, help="compare: interleaved rounds")
    ap.add_argument("--callgrind", type=int, default=0, metavar="N",
                    help="compare: also count instructions per request under callgrind (N and 3N requests)")
    ap.add_argument("--syscalls", action="store_true",
                    help="compare: also count the agent's system calls per request (perf stat)")
    ap.add_argument("which", nargs="*", default=["all"])
    args = ap.parse_args()
    which = set(args.which)
    if "all" in which:
        which = {"relay", "large", "concurrency", "footprint", "frames"}
    print("Machine:", machine())
    b = Bench(args.build, args.keep)
    try:
        if "relay" in which:
            b.relay(args.conns, args.seconds, args.perf and os.path.abspath(args.perf))
        if "large" in which:
            b.large(args.repeat)
        if "concurrency" in which:
            b.concurrency(1000)
        if "footprint" in which:
            b.footprint()
        if "frames" in which:
            b.frames()
        if "compare" in which:
            agents = [tuple(a.split("=", 1)) for a in args.agent]
            if len(agents) < 2 or any(len(a) != 2 for a in agents):
                ap.error("compare needs two or more --agent LABEL=PATH")
            b.compare(agents, args.rounds, args.conns, args.seconds, args.callgrind, args.syscalls)
    finally:
        b.close()


if __name__ == "__main__":
    main()
