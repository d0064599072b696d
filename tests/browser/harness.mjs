// Test fixtures for the admin page: a development gateway, a local target, an
// agent with its own configuration folder, and a headless Chromium.
//
// Everything listens on 127.0.0.1. Paths of the built executables come from
// VORTLIN_AGENT and VORTLIN_DEVGATEWAY (the ctest entry sets both).
//
// Waiting is always for an event with a generous upper bound (WAIT_MS), so a
// slow or loaded machine never fails a test while a hang still ends.

import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export const WAIT_MS = 30_000;

// Identities that the development gateway accepts; tokens are at least 24 bytes.
export const AGENT_ID = "planta-norte-01";
export const AGENT_TOKEN = "tok-planta-norte-01-0123456789abcdef";
export const OTHER_AGENT_ID = "planta-sur-02";
export const OTHER_AGENT_TOKEN = "tok-planta-sur-02-fedcba9876543210";

function requiredEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(name + " must name the built executable");
  return path.resolve(value);
}

export function makeTempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// A port on 127.0.0.1 that nothing listens on at the moment.
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// A started program whose output lines are kept for waiting and for failure reports.
class Proc {
  constructor(argv, env) {
    this.argv = argv;
    this.lines = [];
    this.waiters = [];
    this.exited = false;
    this.child = spawn(argv[0], argv.slice(1), { env, stdio: ["ignore", "pipe", "pipe"] });
    for (const stream of [this.child.stdout, this.child.stderr]) {
      let partial = "";
      stream.setEncoding("utf8");
      stream.on("data", (chunk) => {
        partial += chunk;
        const parts = partial.split("\n");
        partial = parts.pop();
        for (const line of parts) this.addLine(line);
      });
    }
    this.exitPromise = new Promise((resolve) => {
      this.child.once("exit", (code, signal) => {
        this.exited = true;
        this.exitCode = code;
        this.exitSignal = signal;
        for (const w of this.waiters) w.check();
        resolve();
      });
      this.child.once("error", (err) => {
        this.addLine("spawn error: " + err.message);
        this.exited = true;
        for (const w of this.waiters) w.check();
        resolve();
      });
    });
  }

  addLine(line) {
    this.lines.push(line);
    for (const w of this.waiters) w.check();
  }

  describe() {
    return "argv: " + this.argv.join(" ") + "\nexit: " + this.exitCode + " " + (this.exitSignal || "") +
      "\n--- output ---\n" + this.lines.join("\n");
  }

  // Resolves with the regex match of the first output line matching re.
  waitForLine(re, timeoutMs = WAIT_MS) {
    return new Promise((resolve, reject) => {
      const waiter = {
        check: () => {
          for (const line of this.lines) {
            const m = line.match(re);
            if (m) return finish(null, m);
          }
          if (this.exited) finish(new Error("exited before printing " + re + "\n" + this.describe()));
        },
      };
      const timer = setTimeout(() => finish(new Error("no line " + re + "\n" + this.describe())), timeoutMs);
      const finish = (err, m) => {
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== waiter);
        if (err) reject(err); else resolve(m);
      };
      this.waiters.push(waiter);
      waiter.check();
    });
  }

  async stop() {
    if (this.exited) return;
    this.child.kill("SIGTERM");
    const timer = setTimeout(() => { if (!this.exited) this.child.kill("SIGKILL"); }, 5000);
    await this.exitPromise;
    clearTimeout(timer);
  }
}

// The development gateway in plain TCP mode with ports chosen by the system.
export async function startGateway() {
  const dir = makeTempDir("vortlin-gw-");
  const tokens = path.join(dir, "tokens.txt");
  fs.writeFileSync(tokens, AGENT_ID + " " + AGENT_TOKEN + "\n" + OTHER_AGENT_ID + " " + OTHER_AGENT_TOKEN + "\n");
  const proc = new Proc([requiredEnv("VORTLIN_DEVGATEWAY"), "-agents", "127.0.0.1:0", "-public", "127.0.0.1:0",
    "-tokens", tokens], process.env);
  const m = await proc.waitForLine(/agents=127\.0\.0\.1:(\d+)\s+public=127\.0\.0\.1:(\d+)/);
  return {
    proc,
    agentsAddr: "127.0.0.1:" + m[1],
    publicPort: Number(m[2]),
    async stop() { await proc.stop(); fs.rmSync(dir, { recursive: true, force: true }); },
  };
}

// A local target: answers every request with 200 and a short text. While
// setDown(true) is in force it drops every connection without an answer, which
// the agent's probe reports as unreachable.
export async function startTarget() {
  let down = false;
  const server = http.createServer((req, res) => {
    if (down) { req.socket.destroy(); return; }
    res.writeHead(200, { "Content-Type": "text/plain; charset=utf-8" });
    res.end("destino local\n");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    port: server.address().port,
    url: "http://127.0.0.1:" + server.address().port,
    setDown(value) { down = value; },
    stop: () => new Promise((resolve) => { server.closeAllConnections(); server.close(() => resolve()); }),
  };
}

export function tunnel(name, subdomain, localHost, localPort = 0, enabled = true) {
  return { name, subdomain, local_host: localHost, local_port: localPort, enabled };
}

// The admin key of the agent whose configuration is `cfgPath`, as `cat
// admin.key` gives it: what a script sends as `Authorization: Bearer <key>`.
export function adminKey(cfgPath) {
  return fs.readFileSync(path.join(path.dirname(cfgPath), "admin.key"), "utf8").trim();
}

// An agent with its own configuration folder; `fields` override the
// configuration, `env` adds to its environment. Its admin key is read once
// the agent answers (and again after `restart()`) and kept, as a script keeps
// what it read. `api` sends it unless told `{ key: null }`; `restart()` runs
// the agent again on the same folder and port.
export async function startAgent(gateway, fields, env = {}) {
  const dir = makeTempDir("vortlin-agent-");
  const cfgPath = path.join(dir, "VortlinLinks", "config.json");
  fs.mkdirSync(path.dirname(cfgPath), { recursive: true });
  for (let attempt = 0; ; attempt++) {
    const port = await freePort();
    const cfg = Object.assign({
      name: "Planta Norte",
      agent_id: AGENT_ID,
      server: gateway.agentsAddr,
      server_name: "localhost",
      token: AGENT_TOKEN,
      admin_listen: "127.0.0.1:" + port,
      tls: false,
      tunnels: [],
    }, fields);
    fs.writeFileSync(cfgPath, JSON.stringify(cfg, null, 2));
    const procEnv = Object.assign({}, process.env, { ProgramData: dir, LC_ALL: "C.UTF-8" }, env);
    delete procEnv.NOTIFY_SOCKET;
    const run = () => new Proc([requiredEnv("VORTLIN_AGENT"), "-config", cfgPath, "run"], procEnv);
    const baseURL = "http://127.0.0.1:" + port;
    const agent = { proc: run(), baseURL, cfgPath, adminKey: "" };
    try {
      await waitForAdmin(baseURL, agent.proc);
      agent.adminKey = adminKey(cfgPath);
    } catch (err) {
      await agent.proc.stop();
      // The port was free when chosen; another process may have taken it since.
      if (attempt < 3 && /address already in use|Address in use|bind/i.test(agent.proc.lines.join("\n"))) continue;
      fs.rmSync(dir, { recursive: true, force: true });
      throw err;
    }
    return Object.assign(agent, {
      readConfigFile: () => JSON.parse(fs.readFileSync(cfgPath, "utf8")),
      key: () => agent.adminKey,
      api: (p, init = {}) => apiJSON(baseURL + p, init, init.key === null ? null : agent.adminKey),
      // A session opened with the admin key: the value of its cookie and
      // the secret the page keeps.
      async session() {
        const res = await fetch(baseURL + "/api/login", {
          method: "POST", headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ key: agent.adminKey }),
        });
        const body = await res.json();
        const m = /vortlin_session=([^;]*)/.exec(res.headers.get("set-cookie") || "");
        if (res.status !== 200 || !m || !body.session_secret) throw new Error("no session: " + res.status);
        return { cookie: m[1], secret: body.session_secret };
      },
      async restart() {
        await agent.proc.stop();
        agent.proc = run();
        await waitForAdmin(baseURL, agent.proc);
        agent.adminKey = adminKey(cfgPath);
      },
      async stop() { await agent.proc.stop(); fs.rmSync(dir, { recursive: true, force: true }); },
    });
  }
}

async function apiJSON(url, init, key) {
  const options = Object.assign({}, init);
  delete options.key;
  if (key) options.headers = Object.assign({ Authorization: "Bearer " + key }, options.headers || {});
  const res = await fetch(url, options);
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
}

async function waitForAdmin(baseURL, proc) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    if (proc.exited) throw new Error("agent ended at start\n" + proc.describe());
    try {
      const res = await fetch(baseURL + "/api/status");
      if (res.ok) { await res.text(); return; }
    } catch (err) {
      // Not listening yet.
    }
    if (Date.now() > deadline) throw new Error("admin interface never answered\n" + proc.describe());
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Gives the browser a session of `agent`, as a login with its admin key
// would: the session's cookie for the agent's address, and its secret in the
// storage of the agent's origin, where the page keeps it. That storage is
// written from a blank page of the origin made up here, so the agent sees no
// request for it.
export async function logIn(context, agent) {
  const { cookie, secret } = await agent.session();
  await context.addCookies([{ name: "vortlin_session", value: cookie, url: agent.baseURL,
    httpOnly: true, sameSite: "Strict" }]);
  const page = await context.newPage();
  try {
    const blank = agent.baseURL + "/storage-for-tests";
    await page.route(blank, (route) => route.fulfill({ contentType: "text/html", body: "" }));
    await page.goto(blank);
    await page.evaluate((s) => localStorage.setItem("vortlin_session_secret", s), secret);
  } finally {
    await page.close();
  }
}

// One request from the internet side: through the gateway's public port to the
// tunnel `subdomain`. Resolves with the status code.
export function publicRequest(gateway, subdomain, method, pathAndQuery) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: "127.0.0.1", port: gateway.publicPort, method, path: pathAndQuery,
      headers: { Host: subdomain + ".localhost:" + gateway.publicPort },
    }, (res) => { res.resume(); res.on("end", () => resolve(res.statusCode)); });
    req.setTimeout(WAIT_MS, () => req.destroy(new Error("public request timed out")));
    req.on("error", reject);
    req.end();
  });
}

// Polls fn until it returns a truthy value; fails with the last value seen.
export async function eventually(fn, what, timeoutMs = WAIT_MS) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what + "; last: " + JSON.stringify(last));
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Chromium with a fresh profile folder of its own; returns the browser context.
export async function launchBrowser(viewport = { width: 1280, height: 800 }) {
  const profile = makeTempDir("vortlin-chromium-");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.VORTLIN_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    viewport,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  return {
    context,
    async close() { await context.close(); fs.rmSync(profile, { recursive: true, force: true }); },
  };
}
