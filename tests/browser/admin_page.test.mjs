// The admin page in headless Chromium against a real agent, a development
// gateway and a local target, all on 127.0.0.1.

import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import os from "node:os";
import path from "node:path";

import {
  AGENT_ID, OTHER_AGENT_ID, OTHER_AGENT_TOKEN, WAIT_MS,
  eventually, freePort, launchBrowser, logIn, publicRequest, startAgent, startGateway, startTarget, tunnel,
} from "./harness.mjs";

const OK = "rgb(18, 130, 59)";
const BAD = "rgb(180, 35, 24)";

let gateway;
let target;
let browser;
let subCounter = 0;
const cleanups = [];

// Every test uses subdomains of its own, so a registration left over from an
// earlier agent never collides at the gateway.
function sub(label) { return label + "-" + process.pid + "-" + (++subCounter); }

before(async () => {
  gateway = await startGateway();
  target = await startTarget();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (target) await target.stop();
  if (gateway) await gateway.stop();
});

afterEach(async () => {
  while (cleanups.length) await cleanups.pop()();
});

// An HTTPS target with a fresh self-signed certificate for a name that is not
// its address, so neither the chain nor the name would verify. The expected
// fingerprint is computed here by Node, independently of the agent.
async function startSelfSignedTarget() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "vortlin-selfsigned-"));
  const key = path.join(dir, "key.pem");
  const crt = path.join(dir, "cert.pem");
  execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
    "-nodes", "-keyout", key, "-out", crt, "-days", "2", "-subj", "/CN=bascula.invalid"], { stdio: "ignore" });
  const cert = fs.readFileSync(crt);
  const served = [];
  const server = https.createServer({ key: fs.readFileSync(key), cert }, (req, res) => {
    served.push(req.url);
    res.writeHead(200, { "Content-Type": "text/plain; charset=utf-8" });
    res.end("peso: 12,5 kg\n");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: "https://127.0.0.1:" + server.address().port,
    fingerprint: new crypto.X509Certificate(cert).fingerprint256,
    served,
    stop: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(() => { fs.rmSync(dir, { recursive: true, force: true }); resolve(); });
    }),
  };
}

async function agentWith(fields, env) {
  const agent = await startAgent(gateway, fields, env);
  cleanups.push(() => agent.stop());
  return agent;
}

// Opens the page at `address` (the agent's own by default) and waits until
// the first load has drawn it. The browser holds a session of the agent, as
// after a login, unless `session` is false (then it holds none). Every
// request the page sends is recorded, and a script error fails the test at
// its end.
async function openPage(agent, { session = true, address = agent.baseURL + "/" } = {}) {
  await browser.context.clearCookies();
  if (session) await logIn(browser.context, agent);
  const page = await browser.context.newPage();
  const requests = [];
  const errors = [];
  page.on("request", (r) => requests.push({ method: r.method(), url: r.url(), body: r.postData() }));
  page.on("pageerror", (e) => errors.push(e.message));
  // Whatever the page's security policy blocks (an inline handler, a style
  // attribute, a foreign load) is reported here and fails the test.
  page.on("console", (m) => { if (/Content Security Policy/i.test(m.text())) errors.push(m.text()); });
  cleanups.push(async () => {
    await page.close();
    assert.deepEqual(errors, [], "script errors or blocked content on the page");
  });
  await page.goto(address);
  await page.waitForFunction(() => document.getElementById("agent").textContent !== "Agente: -" &&
    document.getElementById("summary").textContent !== "-", null, { timeout: WAIT_MS });
  return { page, requests };
}

function sent(requests, method, pathPrefix) {
  return requests.filter((r) => r.method === method && new URL(r.url).pathname.startsWith(pathPrefix));
}

async function cards(page) {
  return page.$$eval("#list .tunnel", (els) => els.map((el) => {
    const q = (s) => el.querySelector(s);
    const colour = (s) => (q(s) ? getComputedStyle(q(s)).color : null);
    return {
      name: q(".f-name").value,
      subdomain: q(".f-sub").value,
      target: q(".f-target").value,
      enabled: q(".f-enabled").checked,
      publicURL: q(".public").textContent,
      conn: q(".conn").textContent,
      connColour: colour(".conn span"),
      targetState: q(".target").textContent,
      targetColour: colour(".target span"),
      error: q(".err") ? q(".err").textContent : null,
    };
  }));
}

async function message(page, id = "msg") {
  return page.$eval("#" + id, (el) => ({ text: el.textContent, colour: getComputedStyle(el).color }));
}

async function waitForMessage(page, predicate, what, id = "msg") {
  return eventually(async () => {
    const m = await message(page, id);
    return predicate(m.text) ? m : null;
  }, what);
}

async function waitForCards(page, predicate, what) {
  return eventually(async () => {
    const list = await cards(page);
    return predicate(list) ? list : null;
  }, what);
}

function card(page, i) { return page.locator("#list .tunnel").nth(i); }

async function statusOf(agent) {
  const { status, body } = await agent.api("/api/status");
  assert.equal(status, 200);
  return body;
}

async function connectedInStatus(agent, subdomain) {
  const st = await statusOf(agent);
  return (st.tunnels || []).some((t) => t.subdomain === subdomain && t.connected && t.local_reachable);
}

// Resolves after the page has received `count` further periodic status replies.
async function nextRefreshes(page, count) {
  for (let i = 0; i < count; i++) {
    await page.waitForResponse((r) => r.url().endsWith("/api/status"), { timeout: WAIT_MS });
  }
  // Let the page's handler of the last reply run before the DOM is read.
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
}

describe("first load", () => {
  test("shows the agent line, version, device name, summary and a connected tunnel", async () => {
    const s = sub("web");
    const agent = await agentWith({ tunnels: [tunnel("Servicio web", s, target.url)] });
    await eventually(() => connectedInStatus(agent, s), "tunnel connected and probed");
    const { page, requests } = await openPage(agent);

    assert.equal(await page.title(), "VORTLIN LINKS");
    assert.equal(await page.textContent("h1"), "VORTLIN LINKS");
    assert.equal(await page.textContent("#agent"), "Agente: " + AGENT_ID);
    assert.equal(await page.textContent("#version"), "0.6.2");
    assert.equal(await page.inputValue("#deviceName"), "Planta Norte");
    assert.equal(await page.textContent("#summary"), "1/1 túneles conectados");
    assert.equal(await page.$eval("#summary", (el) => getComputedStyle(el).color), OK);

    const st = await statusOf(agent);
    const [c] = await cards(page);
    assert.deepEqual(c, {
      name: "Servicio web", subdomain: s, target: target.url, enabled: true,
      publicURL: st.tunnels[0].public_url,
      conn: "● Conectado", connColour: OK,
      targetState: "Destino: Disponible", targetColour: OK,
      error: null,
    });
    assert.match(c.publicURL, new RegExp("^https://" + s + "\\.[a-z0-9.-]+$"));

    // Self-contained: nothing but the page itself and its API on the same origin.
    for (const r of requests) assert.ok(r.url.startsWith(agent.baseURL + "/"), "request elsewhere: " + r.url);
  });
});

describe("activity", () => {
  async function activityRows(page) {
    return page.$$eval("#activityRows tr", (rows) => rows.map((tr) => ({
      failed: tr.classList.contains("failed"),
      sub: tr.dataset.sub,
      time: tr.querySelector(".when").textContent,
      request: tr.querySelector(".req").textContent,
      result: tr.querySelector(".result").textContent,
      resultColour: getComputedStyle(tr.querySelector(".result")).color,
    })));
  }

  test("requests through the tunnels appear newest first, failures marked, and the filter keeps one tunnel", async () => {
    const good = sub("tienda");
    const dead = sub("caido");
    const closedPort = await freePort();
    const agent = await agentWith({
      tunnels: [tunnel("Tienda", good, target.url), tunnel("Caído", dead, "127.0.0.1", closedPort)],
    });
    await eventually(async () => {
      const st = await statusOf(agent);
      return (st.tunnels || []).filter((t) => t.connected).length === 2;
    }, "both tunnels connected");
    const { page } = await openPage(agent);
    assert.equal(await page.textContent("#activity h2"), "Actividad");
    assert.equal(await page.isVisible("#activityEmpty"), true);

    assert.equal(await publicRequest(gateway, good, "GET", "/hola?x=1"), 200);
    assert.equal(await publicRequest(gateway, dead, "POST", "/pedido"), 502);
    assert.equal(await publicRequest(gateway, good, "GET", "/otra"), 200);

    // The table follows the status poll, without a reload.
    const rows = await eventually(async () => {
      const r = await activityRows(page);
      return r.length === 3 ? r : null;
    }, "three rows in Actividad");
    assert.deepEqual(rows.map((r) => [r.sub, r.request, r.failed]), [
      [good, "GET /otra", false],
      [dead, "POST /pedido", true],
      [good, "GET /hola?x=1", false],
    ]);
    assert.equal(rows[0].result, "200");
    assert.match(rows[1].result, new RegExp("^✖ .*127\\.0\\.0\\.1:" + closedPort));
    assert.equal(rows[1].resultColour, BAD);
    for (const r of rows) assert.match(r.time, /^\d{1,2}:\d{2}:\d{2}$/);
    assert.equal(await page.isVisible("#activityEmpty"), false);
    // Shown in the browser's zone: the time the page shows is the one of the
    // instant the API reports, read locally.
    const [apiNewest] = (await agent.api("/api/requests")).body.requests;
    assert.equal(rows[0].time, await page.evaluate((t) => new Date(t).toLocaleTimeString("es", { hour12: false }),
      apiNewest.time));

    await page.selectOption("#activityFilter", good);
    await eventually(async () => {
      const r = await activityRows(page);
      return r.length === 2 && r.every((x) => x.sub === good);
    }, "only the good tunnel's rows");
    await page.selectOption("#activityFilter", dead);
    const deadRows = await eventually(async () => {
      const r = await activityRows(page);
      return r.length === 1 && r[0].sub === dead ? r : null;
    }, "only the failed tunnel's row");
    assert.equal(deadRows[0].failed, true);
    // The choice survives the periodic refresh.
    await nextRefreshes(page, 2);
    assert.equal(await page.inputValue("#activityFilter"), dead);
    assert.equal((await activityRows(page)).length, 1);
    await page.selectOption("#activityFilter", "");
    await eventually(async () => (await activityRows(page)).length === 3, "all rows again");
  });
});

describe("framing", () => {
  test("a page on another loopback address that frames the admin page gets nothing loaded", async () => {
    // A framed admin page would let a foreign site steer the operator's clicks:
    // the framed page's own requests are same-origin and pass the request guard.
    const agent = await agentWith({ tunnels: [tunnel("Servicio", sub("marco"), target.url)] });
    const foreign = http.createServer((req, res) => {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end('<!doctype html><title>ajeno</title><iframe src="' + agent.baseURL + '/"></iframe>');
    });
    await new Promise((resolve) => foreign.listen(0, "127.0.0.2", resolve));
    cleanups.push(() => new Promise((resolve) => { foreign.closeAllConnections(); foreign.close(() => resolve()); }));
    const page = await browser.context.newPage();
    cleanups.push(() => page.close());
    const toAgent = [];
    page.on("request", (r) => { if (r.url().startsWith(agent.baseURL)) toAgent.push(r.url()); });

    // The load event of the foreign page waits for its frame's own load.
    await page.goto("http://127.0.0.2:" + foreign.address().port + "/", { timeout: WAIT_MS });
    // The frame's error page may commit a moment after the load event under
    // load, so its address is awaited rather than read once.
    const childFrames = () => page.frames().filter((f) => f !== page.mainFrame());
    await eventually(async () => {
      const frames = childFrames();
      return frames.length === 1 && /^chrome-error:/.test(frames[0].url());
    }, "the frame to show the browser's refusal");
    assert.equal(childFrames().length, 1);
    assert.deepEqual(toAgent, [agent.baseURL + "/"], "only the refused page itself was fetched; no script ran");
  });
});

describe("summary", () => {
  const cases = [
    {
      what: "no enabled tunnel reads 0/0 in the ok colour",
      tunnels: () => [tunnel("Apagado", sub("off"), target.url, 0, false)],
      text: "0/0 túneles conectados", colour: OK,
    },
    {
      what: "one of two enabled tunnels connected reads 1/2 in the bad colour; disabled ones do not count",
      // The file is used as loaded, so a tunnel without a port is enabled but never connects.
      tunnels: () => [tunnel("Conecta", sub("up"), target.url), tunnel("Sin puerto", sub("noport"), "127.0.0.1", 0),
        tunnel("Apagado", sub("off"), target.url, 0, false)],
      text: "1/2 túneles conectados", colour: BAD,
    },
  ];
  for (const tc of cases) {
    test(tc.what, async () => {
      const agent = await agentWith({ tunnels: tc.tunnels() });
      const { page } = await openPage(agent);
      await page.waitForFunction((t) => document.getElementById("summary").textContent === t, tc.text,
        { timeout: WAIT_MS });
      assert.equal(await page.$eval("#summary", (el) => getComputedStyle(el).color), tc.colour);
    });
  }

  test("an enabled tunnel that cannot connect shows why under its card; a disabled one shows nothing", async () => {
    // The gateway refuses this token: the connection error names the registration.
    const on = sub("rechazado");
    const off = sub("apagado");
    const agent = await agentWith({
      token: "tok-desconocido-0123456789abcdef",
      tunnels: [tunnel("Rechazado", on, target.url), tunnel("Apagado", off, target.url, 0, false)],
    });
    const { page } = await openPage(agent);
    const why = card(page, 0).locator(".gwerr");
    const text = await eventually(async () => {
      const t = (await why.count()) ? await why.textContent() : "";
      return t.startsWith("Conexión: registration failed") ? t : null;
    }, "the card's connection error");
    const st = (await statusOf(agent)).tunnels.find((t) => t.subdomain === on);
    assert.equal(text, "Conexión: " + st.last_error, "the status's own text");
    assert.equal(await why.evaluate((el) => getComputedStyle(el).color), BAD);
    assert.equal(await card(page, 1).locator(".gwerr").count(), 0);
    assert.equal((await cards(page))[0].error, null, "the target's own error line is not used for it");
  });

  test("removing the last tunnel and saving is refused with the start's own message; nothing is saved", async () => {
    // A file without tunnels would not start again: the service would be lost on the next reboot.
    const s = sub("solo");
    const agent = await agentWith({ tunnels: [tunnel("Único", s, target.url)] });
    const { page, requests } = await openPage(agent);
    const before = agent.readConfigFile();
    await card(page, 0).getByRole("button", { name: "Eliminar" }).click();
    await page.getByRole("button", { name: "Guardar cambios" }).click();
    const m = await waitForMessage(page, (t) => t !== "", "save message");
    assert.deepEqual(m, { text: "config v0.4 requiere tunnels", colour: BAD });
    assert.equal(sent(requests, "POST", "/api/config").length, 1);
    assert.deepEqual(agent.readConfigFile(), before);
    assert.deepEqual((await agent.api("/api/config")).body.tunnels.map((t) => t.subdomain), [s]);
    // The operator's edit stays on the page (no cards) until a reload.
    await nextRefreshes(page, 1);
    assert.equal(await page.$$eval("#list > *", (els) => els.length), 0);
  });
});

describe("editing tunnels", () => {
  test("a host-and-port tunnel is shown as a URL and saved as one with port 0", async () => {
    const s = sub("hostport");
    const agent = await agentWith({ tunnels: [tunnel("Cámaras", s, "127.0.0.1", target.port)] });
    const { page, requests } = await openPage(agent);
    assert.equal((await cards(page))[0].target, "http://127.0.0.1:" + target.port);

    await page.getByRole("button", { name: "Guardar cambios" }).click();
    const m = await waitForMessage(page, (t) => t !== "", "save message");
    assert.deepEqual(m, { text: "Configuración guardada. Reiniciando túneles...", colour: OK });

    const [post] = sent(requests, "POST", "/api/config");
    assert.deepEqual(JSON.parse(post.body).tunnels,
      [tunnel("Cámaras", s, "http://127.0.0.1:" + target.port, 0, true)]);
    const { body } = await agent.api("/api/config");
    assert.deepEqual(body.tunnels, [tunnel("Cámaras", s, "http://127.0.0.1:" + target.port, 0, true)]);
    assert.deepEqual(agent.readConfigFile().tunnels, body.tunnels);
    await waitForCards(page, (l) => l[0].conn === "● Conectado" && l[0].targetState === "Destino: Disponible",
      "the saved tunnel connected again");
  });

  test("a tunnel's trusted certificate fingerprint survives a save from the page", async () => {
    const s = sub("pinned");
    const fp = "AB:".repeat(31) + "AB";
    const pinned = Object.assign(tunnel("Báscula", s, "http://127.0.0.1:" + target.port, 0, true),
      { local_tls_fingerprint: fp });
    const agent = await agentWith({ tunnels: [pinned] });
    const { page } = await openPage(agent);
    await card(page, 0).locator(".f-name").fill("Báscula 2");
    await page.getByRole("button", { name: "Guardar cambios" }).click();
    const m = await waitForMessage(page, (t) => t !== "", "save message");
    assert.deepEqual(m, { text: "Configuración guardada. Reiniciando túneles...", colour: OK });
    const saved = agent.readConfigFile().tunnels;
    assert.equal(saved.length, 1);
    assert.equal(saved[0].name, "Báscula 2");
    assert.equal(saved[0].local_tls_fingerprint, fp);
  });

  test("a self-signed target: the failed test offers its certificate, trusting and saving makes it work", async () => {
    const scale = await startSelfSignedTarget();
    cleanups.push(() => scale.stop());
    const s = sub("bascula");
    const agent = await agentWith({ tunnels: [tunnel("Báscula", s, scale.url)] });
    const { page, requests } = await openPage(agent);
    const pin = card(page, 0).locator(".f-fingerprint");
    assert.equal(await pin.isVisible(), true, "an https target shows the fingerprint field");
    assert.equal(await pin.inputValue(), "");

    await card(page, 0).getByRole("button", { name: "Probar destino" }).click();
    const failed = await waitForMessage(page, (t) => t !== "" && !t.startsWith("Configuración"), "the failed test");
    assert.equal(failed.colour, BAD);
    assert.match(failed.text, /certificate/i);
    const offer = card(page, 0).locator(".trust .offer");
    await offer.waitFor({ state: "visible", timeout: WAIT_MS });
    assert.equal(await offer.textContent(), scale.fingerprint, "the fingerprint the target presented");
    // The offer outlives the periodic redraws of an unedited page.
    await nextRefreshes(page, 1);
    assert.equal(await offer.textContent(), scale.fingerprint);

    await card(page, 0).getByRole("button", { name: "Confiar en este certificado" }).click();
    assert.equal(await pin.inputValue(), scale.fingerprint);
    assert.equal(await card(page, 0).locator(".trust").count(), 0, "the offer is taken");
    assert.equal(agent.readConfigFile().tunnels[0].local_tls_fingerprint, undefined, "nothing saved yet");

    await page.getByRole("button", { name: "Guardar cambios" }).click();
    await waitForMessage(page, (t) => t === "Configuración guardada. Reiniciando túneles...", "save message");
    const [, post] = sent(requests, "POST", "/api/config");
    assert.equal(JSON.parse(post.body).tunnels[0].local_tls_fingerprint, scale.fingerprint);
    assert.equal(agent.readConfigFile().tunnels[0].local_tls_fingerprint, scale.fingerprint);

    await card(page, 0).getByRole("button", { name: "Probar destino" }).click();
    const ok = await waitForMessage(page, (t) => t.startsWith("Destino "), "the successful test");
    assert.match(ok.text, new RegExp("^Destino " + s + " disponible \\(\\d+ ms\\)$"));
    assert.equal(await card(page, 0).locator(".trust").count(), 0);
    await waitForCards(page, (l) => l[0].conn === "● Conectado" && l[0].targetState === "Destino: Disponible",
      "the tunnel connected with its target available");
    assert.equal(await publicRequest(gateway, s, "GET", "/peso"), 200, "a request through the tunnel");
    assert.ok(scale.served.includes("/peso"), "the request reached the self-signed target");
  });

  test("adding shows a default card without status; removing sends nothing until saved", async () => {
    const a = sub("a");
    const b = sub("b");
    const agent = await agentWith({ tunnels: [tunnel("Uno", a, target.url), tunnel("Dos", b, target.url)] });

    // Each of the two is an edit on its own: the periodic refresh leaves the cards as they are.
    let { page, requests } = await openPage(agent);
    await page.getByRole("button", { name: "+ Agregar túnel" }).click();
    await nextRefreshes(page, 1);
    let list = await cards(page);
    assert.equal(list.length, 3);
    assert.deepEqual(list[2], {
      name: "Nuevo servicio", subdomain: "nuevo-tunel-3", target: "http://127.0.0.1:8080", enabled: true,
      publicURL: list[0].publicURL.replace(a, "nuevo-tunel-3"),
      conn: "● Desconectado", connColour: BAD,
      targetState: "Destino: No disponible", targetColour: BAD,
      error: null,
    });
    await page.close();

    ({ page, requests } = await openPage(agent));
    await card(page, 0).getByRole("button", { name: "Eliminar" }).click();
    await nextRefreshes(page, 1);
    assert.deepEqual((await cards(page)).map((c) => c.subdomain), [b]);
    await page.getByRole("button", { name: "+ Agregar túnel" }).click();
    list = await cards(page);
    assert.deepEqual(list.map((c) => c.subdomain), [b, "nuevo-tunel-2"]);
    assert.equal(sent(requests, "POST", "/api/").length, 0, "nothing reaches the agent before saving");
    assert.deepEqual((await agent.api("/api/config")).body.tunnels.map((t) => t.subdomain), [a, b]);

    const n = sub("nuevo");
    await card(page, 1).locator(".f-sub").fill(n);
    await card(page, 1).locator(".f-target").fill("  " + target.url + "  ");
    await page.getByRole("button", { name: "Guardar cambios" }).click();
    await waitForMessage(page, (t) => t === "Configuración guardada. Reiniciando túneles...", "save message");
    assert.deepEqual((await agent.api("/api/config")).body.tunnels,
      [tunnel("Dos", b, target.url), tunnel("Nuevo servicio", n, target.url)]);
    await waitForCards(page, (l) => l.length === 2 && l.every((c) => c.conn === "● Conectado"),
      "both saved tunnels connected");
  });

  test("client-side checks refuse the save with their message and send nothing", async () => {
    const a = sub("uno");
    const b = sub("dos");
    const agent = await agentWith({ tunnels: [tunnel("Uno", a, target.url), tunnel("Dos", b, target.url, 0, false)] });
    const fileBefore = fs.readFileSync(agent.cfgPath, "utf8");
    const cases = [
      { edit: [1, ".f-name", "   "], text: "Túnel 2: ingresa un nombre." },
      { edit: [0, ".f-sub", "Mi-Tunel"], text: "Túnel 1: subdominio inválido." },
      { edit: [0, ".f-sub", " uno"], text: "Túnel 1: subdominio inválido." },
      { edit: [1, ".f-sub", "-dos"], text: "Túnel 2: subdominio inválido." }, // disabled tunnels are judged too
      { edit: [1, ".f-sub", a], text: "Subdominio duplicado: " + a },
      { edit: [0, ".f-target", "127.0.0.1:8080"], text: "Túnel 1: ingresa un destino HTTP o HTTPS completo, por ejemplo https://192.168.1.50:8443 o http://127.0.0.1:8080." },
      { edit: [1, ".f-target", "http://mi servidor"], text: "Túnel 2: ingresa un destino HTTP o HTTPS completo, por ejemplo https://192.168.1.50:8443 o http://127.0.0.1:8080." },
    ];
    for (const tc of cases) {
      const { page, requests } = await openPage(agent);
      const [i, field, value] = tc.edit;
      await card(page, i).locator(field).fill(value);
      await page.getByRole("button", { name: "Guardar cambios" }).click();
      const m = await waitForMessage(page, (t) => t !== "", "check message for " + JSON.stringify(tc.edit));
      assert.deepEqual(m, { text: tc.text, colour: BAD }, JSON.stringify(tc.edit));
      assert.equal(sent(requests, "POST", "/api/").length, 0, "sent despite " + JSON.stringify(tc.edit));
      assert.equal(await card(page, i).locator(field).inputValue(), value, "the edit stays in the form");
      await page.close();
    }
    assert.equal(fs.readFileSync(agent.cfgPath, "utf8"), fileBefore);
  });

  test("refusals of the agent are shown unchanged and keep the edits", async () => {
    const a = sub("uno");
    const b = sub("dos");
    const agent = await agentWith({ tunnels: [tunnel("Uno", a, target.url), tunnel("Dos", b, target.url)] });

    // A target with user information passes the page's check; the agent refuses it.
    let { page } = await openPage(agent);
    const withUser = "http://operador@127.0.0.1:" + target.port;
    await card(page, 1).locator(".f-target").fill(withUser);
    await page.getByRole("button", { name: "Guardar cambios" }).click();
    let m = await waitForMessage(page, (t) => t !== "", "refusal");
    assert.deepEqual(m, { text: "la URL destino no debe incluir credenciales", colour: BAD });
    assert.equal(await card(page, 1).locator(".f-target").inputValue(), withUser);
    await nextRefreshes(page, 1);
    assert.equal(await card(page, 1).locator(".f-target").inputValue(), withUser, "still dirty after a refusal");
    await page.close();

    // The page itself never sends a duplicate; rewrite the body on its way so the
    // agent's own duplicate refusal comes back.
    ({ page } = await openPage(agent));
    await page.route("**/api/config", (route) => {
      if (route.request().method() !== "POST") return route.continue();
      const body = JSON.parse(route.request().postData());
      body.tunnels[1].subdomain = body.tunnels[0].subdomain;
      return route.continue({ postData: JSON.stringify(body) });
    });
    await card(page, 1).locator(".f-name").fill("Dos editado");
    await page.getByRole("button", { name: "Guardar cambios" }).click();
    m = await waitForMessage(page, (t) => t !== "", "duplicate refusal");
    assert.deepEqual(m, { text: "subdominio duplicado: " + a, colour: BAD });
    assert.equal(await card(page, 1).locator(".f-name").inputValue(), "Dos editado");
    assert.deepEqual((await agent.api("/api/config")).body.tunnels.map((t) => t.name), ["Uno", "Dos"]);
  });

  test("the periodic refresh leaves typed text alone and redraws again after a save", async () => {
    const own = await startTarget();
    cleanups.push(() => own.stop());
    const s = sub("typing");
    const agent = await agentWith({ tunnels: [tunnel("Original", s, own.url)] });
    await eventually(() => connectedInStatus(agent, s), "tunnel connected and probed");
    const { page } = await openPage(agent);
    await waitForCards(page, (l) => l[0].targetState === "Destino: Disponible", "target available");

    await card(page, 0).locator(".f-name").fill("Escribiendo");
    await page.locator("#deviceName").fill("Nombre nuevo");
    // The target goes down; the agent knows at once through an on-demand probe.
    own.setDown(true);
    assert.equal((await agent.api("/api/test?subdomain=" + s, { method: "POST" })).status, 502);
    await nextRefreshes(page, 2);
    let [c] = await cards(page);
    assert.equal(c.name, "Escribiendo");
    assert.equal(await page.inputValue("#deviceName"), "Nombre nuevo");
    assert.equal(c.targetState, "Destino: Disponible", "cards are not redrawn while editing");

    await page.getByRole("button", { name: "Guardar cambios" }).click();
    await waitForMessage(page, (t) => t === "Configuración guardada. Reiniciando túneles...", "save message");
    [c] = await waitForCards(page, (l) => l[0].targetState === "Destino: No disponible", "state after the save");
    assert.equal(c.name, "Escribiendo");

    // From now on only the periodic refresh can bring the new state in.
    own.setDown(false);
    assert.equal((await agent.api("/api/test?subdomain=" + s, { method: "POST" })).status, 200);
    [c] = await waitForCards(page, (l) => l[0].targetState === "Destino: Disponible", "redrawn by the refresh");
    assert.equal(c.error, null);
  });
});

describe("actions", () => {
  test("testing a target shows success with the elapsed time, and failure on the card at once", async () => {
    const good = sub("bueno");
    const bad = sub("malo");
    const closedPort = await freePort();
    const agent = await agentWith({
      tunnels: [tunnel("Bueno", good, target.url), tunnel("Malo", bad, "http://127.0.0.1:" + closedPort)],
    });
    const { page, requests } = await openPage(agent);

    await card(page, 0).getByRole("button", { name: "Probar destino" }).click();
    let m = await waitForMessage(page, (t) => t.startsWith("Destino "), "test success");
    assert.match(m.text, new RegExp("^Destino " + good + " disponible \\(\\d+ ms\\)$"));
    assert.equal(m.colour, OK);
    const order = requests.filter((r) => r.method === "POST").map((r) => new URL(r.url).pathname + new URL(r.url).search);
    assert.deepEqual(order, ["/api/config", "/api/test?subdomain=" + good], "saves, then tests");

    // Once the test request is out, status replies are cut off, so only the
    // page's own handling of the failed test can change the card.
    let testSent = false;
    page.on("request", (r) => { if (new URL(r.url()).pathname === "/api/test") testSent = true; });
    await page.route("**/api/status", (route) => (testSent ? route.abort() : route.continue()));
    const testReply = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/test", { timeout: WAIT_MS });
    await card(page, 1).getByRole("button", { name: "Probar destino" }).click();
    const reply = await (await testReply).json();
    assert.equal(reply.ok, false);
    assert.ok(reply.error.length > 0);
    m = await waitForMessage(page, (t) => t === reply.error, "the test's error text");
    assert.equal(m.colour, BAD);
    const [, c] = await cards(page);
    assert.equal(c.targetState, "Destino: No disponible");
    assert.equal(c.targetColour, BAD);
    assert.equal(c.error, m.text);
  });

  test("testing after an unsaved subdomain edit tests the saved new subdomain; a failed save tests nothing", async () => {
    const old = sub("viejo");
    const agent = await agentWith({ tunnels: [tunnel("Servicio", old, target.url)] });
    const { page, requests } = await openPage(agent);

    const renamed = sub("nuevo");
    await card(page, 0).locator(".f-sub").fill(renamed);
    await card(page, 0).getByRole("button", { name: "Probar destino" }).click();
    const m = await waitForMessage(page, (t) => t.startsWith("Destino "), "test of the renamed tunnel");
    assert.match(m.text, new RegExp("^Destino " + renamed + " disponible \\(\\d+ ms\\)$"));
    assert.deepEqual(sent(requests, "POST", "/api/test").map((r) => new URL(r.url).search), ["?subdomain=" + renamed]);

    await card(page, 0).locator(".f-name").fill("");
    await card(page, 0).getByRole("button", { name: "Probar destino" }).click();
    await waitForMessage(page, (t) => t === "Túnel 1: ingresa un nombre.", "the save's refusal");
    await nextRefreshes(page, 1);
    assert.equal((await message(page)).text, "Túnel 1: ingresa un nombre.");
    assert.equal(sent(requests, "POST", "/api/test").length, 1, "no second test after a failed save");
  });

  test("restarting shows its confirmation; a failed request shows nothing", async () => {
    const agent = await agentWith({ tunnels: [tunnel("Servicio", sub("reinicio"), target.url)] });
    let { page, requests } = await openPage(agent);
    await page.getByRole("button", { name: "Reiniciar túneles" }).click();
    const m = await waitForMessage(page, (t) => t !== "", "restart message");
    assert.deepEqual(m, { text: "Reinicio solicitado", colour: OK });
    assert.equal(sent(requests, "POST", "/api/reconnect").length, 1);
    await page.close();

    ({ page, requests } = await openPage(agent));
    let aborted = false;
    await page.route("**/api/reconnect", (route) => { aborted = true; return route.abort(); });
    await page.getByRole("button", { name: "Reiniciar túneles" }).click();
    await eventually(() => aborted, "the aborted restart request");
    await nextRefreshes(page, 1);
    assert.equal((await message(page)).text, "");
  });
});

describe("identity dialog", () => {
  test("opens with the agent id and an empty hidden token, and refuses bad input in the dialog", async () => {
    const agent = await agentWith({ tunnels: [tunnel("Servicio", sub("id"), target.url)] });
    const { page, requests } = await openPage(agent);
    const modal = page.locator("#identityModal");
    assert.equal(await modal.isVisible(), false);

    await page.getByTitle("Editar identidad").click();
    await modal.waitFor({ state: "visible", timeout: WAIT_MS });
    assert.equal(await page.textContent("#identityModal h2"), "Configuración del agente");
    assert.equal(await page.inputValue("#identityAgent"), AGENT_ID);
    assert.equal(await page.inputValue("#identityToken"), "", "the stored token is never shown");
    assert.equal(await page.getAttribute("#identityToken", "type"), "password");
    await page.locator("#identityToken").fill("secreto");
    await page.getByRole("button", { name: "Mostrar u ocultar token" }).click();
    assert.equal(await page.getAttribute("#identityToken", "type"), "text");
    await page.getByRole("button", { name: "Mostrar u ocultar token" }).click();
    assert.equal(await page.getAttribute("#identityToken", "type"), "password");

    const cases = [
      { agent: AGENT_ID, token: "", text: "token inválido" },
      { agent: "planta norte", token: OTHER_AGENT_TOKEN, text: "Agent ID inválido" },
    ];
    for (const tc of cases) {
      await page.locator("#identityAgent").fill(tc.agent);
      await page.locator("#identityToken").fill(tc.token);
      await page.getByRole("button", { name: "Guardar y reconectar" }).click();
      const m = await waitForMessage(page, (t) => t === tc.text, tc.text, "identityMsg");
      assert.equal(m.colour, BAD);
      assert.equal(await modal.isVisible(), true, "the dialog stays open after " + tc.text);
    }
    assert.equal((await message(page)).text, "", "dialog failures stay in the dialog");

    await page.getByRole("button", { name: "Cancelar" }).click();
    await modal.waitFor({ state: "hidden", timeout: WAIT_MS });
    assert.equal(sent(requests, "POST", "/api/identity").length, cases.length);
    assert.equal((await agent.api("/api/identity")).body.agent_id, AGENT_ID);

    // Reopening starts clean.
    await page.getByTitle("Editar identidad").click();
    await modal.waitFor({ state: "visible", timeout: WAIT_MS });
    assert.equal(await page.inputValue("#identityAgent"), AGENT_ID);
    assert.equal(await page.inputValue("#identityToken"), "");
    assert.equal(await page.textContent("#identityMsg"), "");
  });

  test("a successful save confirms, closes 800 ms later and reloads under the new identity", async () => {
    const s = sub("ident");
    const agent = await agentWith({ tunnels: [tunnel("Servicio", s, target.url)] });
    const { page } = await openPage(agent);
    await page.getByTitle("Editar identidad").click();
    await page.locator("#identityModal").waitFor({ state: "visible", timeout: WAIT_MS });

    // Record when the confirmation appears and when the dialog closes.
    await page.evaluate(() => {
      const modal = document.getElementById("identityModal");
      const msg = document.getElementById("identityMsg");
      window.__times = {};
      new MutationObserver(() => { if (msg.textContent) window.__times.shown ??= performance.now(); })
        .observe(msg, { childList: true, characterData: true, subtree: true });
      new MutationObserver(() => {
        if (getComputedStyle(modal).display === "none") window.__times.closed ??= performance.now();
      }).observe(modal, { attributes: true });
    });
    await page.locator("#identityAgent").fill("  Planta-Sur-02 ");
    await page.locator("#identityToken").fill(OTHER_AGENT_TOKEN);
    await page.getByRole("button", { name: "Guardar y reconectar" }).click();
    const m = await waitForMessage(page, (t) => t !== "", "identity saved", "identityMsg");
    assert.deepEqual(m, { text: "Guardado. Reconectando túneles...", colour: OK });
    await page.locator("#identityModal").waitFor({ state: "hidden", timeout: WAIT_MS });
    const times = await page.evaluate(() => window.__times);
    assert.ok(times.closed - times.shown >= 790, "closed after " + (times.closed - times.shown) + " ms");

    await page.waitForFunction((id) => document.getElementById("agent").textContent === "Agente: " + id,
      OTHER_AGENT_ID, { timeout: WAIT_MS });
    assert.equal(agent.readConfigFile().agent_id, OTHER_AGENT_ID);
    assert.equal(agent.readConfigFile().token, OTHER_AGENT_TOKEN);
    await waitForCards(page, (l) => l[0].conn === "● Conectado", "reconnected under the new identity");
  });
});

describe("escaping", () => {
  test("markup in names, subdomains and error texts is shown as text and never runs", async () => {
    const evil = [
      '<img src=x onerror="window.__pwned=1">',
      '"><img src=x onerror=window.__pwned=2>',
      "'><script>window.__pwned=3</script>&amp;",
    ];
    // The file is used as loaded, so even a subdomain can hold markup there.
    const evilSub = '<b>x</b>"y';
    const agent = await agentWith({
      name: evil[0],
      tunnels: [...evil.map((n, i) => tunnel(n, sub("x" + i), target.url)), tunnel("Raro", evilSub, target.url, 0, false)],
    });
    const check = async (page) => {
      assert.equal(await page.inputValue("#deviceName"), evil[0]);
      const list = await cards(page);
      assert.deepEqual(list.map((c) => c.name), [...evil, "Raro"]);
      assert.equal(list[3].subdomain, evilSub);
      assert.ok(list[3].publicURL.startsWith("https://" + evilSub + "."), list[3].publicURL);
      assert.equal(await page.$$eval("img, script, #list b", (els) =>
        els.filter((e) => e.tagName !== "SCRIPT" || e.closest("#list")).filter((e) => !e.closest(".help")).length), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
    };
    let { page } = await openPage(agent);
    await check(page);
    await page.close();

    // Error texts come from the network layer; one with markup must stay text too.
    ({ page } = await openPage(agent));
    const evilError = '<img src=x onerror="window.__pwned=4"><b>negrita</b> & "comillas"';
    await page.route("**/api/status", async (route) => {
      const res = await route.fetch();
      const body = await res.json();
      body.tunnels[0].local_reachable = false;
      body.tunnels[0].last_local_error = evilError;
      await route.fulfill({ response: res, json: body });
    });
    const [c] = await waitForCards(page, (l) => l[0].error !== null, "the error line");
    assert.equal(c.error, evilError);
    await check(page);
    await page.close();

    // Saved back from the page, the names arrive unchanged (the odd subdomain
    // goes, so the save is accepted).
    ({ page } = await openPage(agent));
    await card(page, 3).getByRole("button", { name: "Eliminar" }).click();
    await page.getByRole("button", { name: "Guardar cambios" }).click();
    await waitForMessage(page, (t) => t === "Configuración guardada. Reiniciando túneles...", "save message");
    assert.deepEqual((await agent.api("/api/config")).body.tunnels.map((t) => t.name), evil);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });
});

describe("admin session", () => {
  const READ_ONLY_LINE = "Solo lectura: para editar, abre esta página con «vortlin-links-agent open» desde una " +
    "cuenta de administrador.";
  const ENDED = "La sesión terminó (venció o cambió la clave de administración): la página queda en solo lectura. " +
    "Inicia sesión de nuevo para editar.";

  // What the page lets the operator do: the controls that change something,
  // each enabled or not, and whether the read-only line and the logout show.
  async function controls(page) {
    return page.evaluate(() => {
      const enabled = (el) => !el.disabled;
      const cardControls = Array.from(document.querySelectorAll("#list .tunnel input, #list .tunnel button"));
      return {
        readOnlyShown: !document.getElementById("readonly").hidden,
        readOnlyText: document.getElementById("readonlyText").textContent,
        logoutShown: !document.getElementById("logout").hidden,
        page: ["deviceName", "newTunnel", "saveAll", "restartAll", "editIdentity"].map((id) =>
          enabled(document.getElementById(id))),
        cards: cardControls.length > 0 && cardControls.every(enabled),
        cardsDisabled: cardControls.length > 0 && cardControls.every((el) => el.disabled),
      };
    });
  }

  async function waitEditable(page, editable) {
    return eventually(async () => {
      const c = await controls(page);
      const ok = editable
        ? !c.readOnlyShown && c.logoutShown && c.page.every((x) => x) && c.cards
        : c.readOnlyShown && !c.logoutShown && c.page.every((x) => !x) && c.cardsDisabled;
      return ok ? c : null;
    }, editable ? "an editable page" : "a read-only page");
  }

  async function loginLink(agent) {
    const { status, body } = await agent.api("/api/login-code", { method: "POST" });
    assert.equal(status, 200);
    return agent.baseURL + "/#login=" + body.code;
  }

  test("a login link opens an editable page, leaves the address bar and cannot be used twice", async () => {
    const s = sub("enlace");
    const agent = await agentWith({ tunnels: [tunnel("Servicio", s, target.url)] });
    const link = await loginLink(agent);
    let { page, requests } = await openPage(agent, { session: false, address: link });
    await waitEditable(page, true);
    assert.equal(page.url(), agent.baseURL + "/", "the code is gone from the address bar");
    assert.deepEqual(sent(requests, "POST", "/api/").map((r) => [new URL(r.url).pathname, JSON.parse(r.body)]),
      [["/api/login", { code: link.split("#login=")[1] }]]);
    const [cookie] = (await browser.context.cookies(agent.baseURL)).filter((c) => c.name === "vortlin_session");
    assert.ok(cookie, "a session cookie");
    assert.deepEqual([cookie.httpOnly, cookie.sameSite, cookie.path], [true, "Strict", "/"]);
    assert.match(cookie.value, /^[0-9a-f]{64}$/);
    assert.notEqual(cookie.value, link.split("#login=")[1]);
    assert.equal(await page.evaluate(() => document.cookie), "", "no script reads the session");
    const secret = await page.evaluate(() => localStorage.getItem("vortlin_session_secret"));
    assert.match(secret, /^[0-9a-f]{64}$/, "the page keeps its session's secret");
    assert.notEqual(secret, cookie.value);

    // It works: a change from the page is saved.
    await card(page, 0).locator(".f-name").fill("Editado con enlace");
    await page.getByRole("button", { name: "Guardar cambios" }).click();
    await waitForMessage(page, (t) => t === "Configuración guardada. Reiniciando túneles...", "save message");
    assert.equal(agent.readConfigFile().tunnels[0].name, "Editado con enlace");
    await page.close();

    // The same link again, in a browser without the session: read-only, and why.
    ({ page } = await openPage(agent, { session: false, address: link }));
    await waitEditable(page, false);
    const m = await waitForMessage(page, (t) => t !== "", "the refused link");
    assert.deepEqual(m, {
      text: "No se pudo iniciar sesión con el enlace: el código de acceso no es válido, ya se usó o venció. " +
        "Pide uno nuevo con «vortlin-links-agent open».",
      colour: BAD,
    });
    assert.equal(page.url(), agent.baseURL + "/");
  });

  test("without a session everything shows read-only, with the line saying how to edit", async () => {
    const s = sub("lectura");
    const agent = await agentWith({ tunnels: [tunnel("Servicio", s, target.url)] });
    await eventually(() => connectedInStatus(agent, s), "tunnel connected and probed");
    assert.equal(await publicRequest(gateway, s, "GET", "/visto"), 200);
    const { page, requests } = await openPage(agent, { session: false });
    const c = await waitEditable(page, false);
    assert.equal(c.readOnlyText, READ_ONLY_LINE);
    assert.equal(await page.isVisible("#readonly"), true);
    assert.equal(await page.isVisible("#logout"), false);
    // Status, tunnels and activity are all there.
    assert.equal(await page.textContent("#summary"), "1/1 túneles conectados");
    assert.equal(await page.inputValue("#deviceName"), "Planta Norte");
    await waitForCards(page, (l) => l.length === 1 && l[0].conn === "● Conectado", "the tunnel's card");
    await eventually(async () => (await page.$$eval("#activityRows tr", (rows) => rows.length)) === 1, "the activity");
    assert.equal(await page.isEnabled("#activityFilter"), true, "reading is not changing");
    await nextRefreshes(page, 1);
    assert.equal(sent(requests, "POST", "/").length, 0, "a read-only page sends no change");
  });

  test("the login dialog takes the pasted admin key; a wrong key is refused in the dialog", async () => {
    const s = sub("clave");
    const agent = await agentWith({ tunnels: [tunnel("Servicio", s, target.url)] });
    const { page } = await openPage(agent, { session: false });
    await waitEditable(page, false);
    const modal = page.locator("#loginModal");
    await page.getByRole("button", { name: "Iniciar sesión" }).click();
    await modal.waitFor({ state: "visible", timeout: WAIT_MS });
    assert.equal(await page.getAttribute("#loginKey", "type"), "password");

    await page.locator("#loginKey").fill("0".repeat(64));
    await page.getByRole("button", { name: "Entrar" }).click();
    const wrong = await waitForMessage(page, (t) => t !== "", "the refusal", "loginMsg");
    assert.deepEqual(wrong, { text: "clave de administración incorrecta", colour: BAD });
    assert.equal(await modal.isVisible(), true);
    await waitEditable(page, false);

    await page.locator("#loginKey").fill("  " + agent.key() + "\n");
    await page.getByRole("button", { name: "Entrar" }).click();
    await modal.waitFor({ state: "hidden", timeout: WAIT_MS });
    await waitEditable(page, true);
    assert.deepEqual(await message(page), { text: "Sesión iniciada: ya puedes editar.", colour: OK });
    assert.equal(await page.inputValue("#loginKey"), "", "the key does not stay in the page");
    await page.getByRole("button", { name: "Reiniciar túneles" }).click();
    await waitForMessage(page, (t) => t === "Reinicio solicitado", "the restart");
  });

  test("logging out returns the page to read-only and ends the session for good", async () => {
    const agent = await agentWith({ tunnels: [tunnel("Servicio", sub("salir"), target.url)] });
    const { page } = await openPage(agent);
    await waitEditable(page, true);
    const [before] = (await browser.context.cookies(agent.baseURL)).filter((c) => c.name === "vortlin_session");
    const secret = await page.evaluate(() => localStorage.getItem("vortlin_session_secret"));
    assert.match(secret, /^[0-9a-f]{64}$/);
    await page.getByRole("button", { name: "Cerrar sesión" }).click();
    await waitEditable(page, false);
    assert.deepEqual(await message(page), { text: "Sesión cerrada: la página queda en solo lectura.", colour: OK });
    assert.deepEqual((await browser.context.cookies(agent.baseURL)).filter((c) => c.name === "vortlin_session"), []);
    assert.equal(await page.evaluate(() => localStorage.getItem("vortlin_session_secret")), null);
    // The old cookie and secret, kept by someone, open nothing.
    const res = await fetch(agent.baseURL + "/api/reconnect", {
      method: "POST", headers: { Cookie: "vortlin_session=" + before.value, "X-Vortlin-Session": secret },
    });
    assert.equal(res.status, 401);
    assert.deepEqual(await res.json(), { error: "la sesión terminó o venció: inicia sesión de nuevo" });
  });

  // One request to the agent as a local program sends it, with Node's http.
  function replay(agent, method, p, headers, body) {
    return new Promise((resolve, reject) => {
      const req = http.request(agent.baseURL + p, { method, headers }, (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (d) => { text += d; });
        res.on("end", () => resolve({ status: res.statusCode, body: JSON.parse(text) }));
      });
      req.setTimeout(WAIT_MS, () => req.destroy(new Error("replay timed out")));
      req.on("error", reject);
      req.end(body);
    });
  }

  test("a server on another port of 127.0.0.1 gets the session cookie, but replaying it changes nothing",
    async () => {
      // Browsers keep cookies by host, not by port: a tunnel's local target or
      // a web server any local account starts gets the agent's cookie.
      const s = sub("puerto");
      const agent = await agentWith({ tunnels: [tunnel("Servicio", s, target.url)] });
      const { page } = await openPage(agent, { session: false, address: await loginLink(agent) });
      await waitEditable(page, true);
      const [cookie] = (await browser.context.cookies(agent.baseURL)).filter((c) => c.name === "vortlin_session");
      assert.ok(cookie, "the login set the cookie");

      const received = [];
      const other = http.createServer((req, res) => {
        received.push({ path: req.url, cookie: req.headers.cookie });
        res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
        res.end("<!doctype html><title>otro servicio</title>");
      });
      await new Promise((resolve) => other.listen(0, "127.0.0.1", resolve));
      cleanups.push(() => new Promise((resolve) => { other.closeAllConnections(); other.close(() => resolve()); }));
      const visit = await browser.context.newPage();
      cleanups.push(() => visit.close());
      await visit.goto("http://127.0.0.1:" + other.address().port + "/", { timeout: WAIT_MS });
      const stolen = received.find((r) => r.path === "/").cookie;
      assert.equal(stolen, "vortlin_session=" + cookie.value, "the browser sent the agent's cookie to the other port");
      assert.equal(await visit.evaluate(() => localStorage.getItem("vortlin_session_secret")), null,
        "the other origin cannot read the page's secret");

      const fileBefore = fs.readFileSync(agent.cfgPath, "utf8");
      const change = JSON.stringify({ name: "intruso", tunnels: [tunnel("SSH", sub("ssh"), "127.0.0.1", 22)] });
      const refused = { error: "se necesita la clave de administración o una sesión iniciada con ella" };
      assert.deepEqual(await replay(agent, "POST", "/api/config", { Cookie: stolen, "Content-Type": "application/json" },
        change), { status: 401, body: refused });
      assert.deepEqual(await replay(agent, "POST", "/api/reconnect", { Cookie: stolen }), { status: 401, body: refused });
      assert.deepEqual(await replay(agent, "GET", "/api/session", { Cookie: stolen }),
        { status: 200, body: { admin: false } });
      // Nor can it end the admin's session.
      assert.deepEqual(await replay(agent, "POST", "/api/logout", { Cookie: stolen }),
        { status: 200, body: { ok: true } });
      assert.equal(fs.readFileSync(agent.cfgPath, "utf8"), fileBefore, "nothing saved");
      assert.equal((await agent.api("/api/config")).body.name, "Planta Norte");
      await agent.proc.waitForLine(/admin: refused POST \/api\/config from 127\.0\.0\.1:\d+: session cookie without its secret/);

      // The page itself still holds the session and saves.
      await card(page, 0).locator(".f-name").fill("Sigue en sesión");
      await page.getByRole("button", { name: "Guardar cambios" }).click();
      await waitForMessage(page, (t) => t === "Configuración guardada. Reiniciando túneles...", "save message");
      assert.equal(agent.readConfigFile().tunnels[0].name, "Sigue en sesión");
    });

  test("a session that expires turns the page read-only with a message", async () => {
    // Sessions of 3 s: the variable can only make them shorter than 12 h.
    const agent = await agentWith({ tunnels: [tunnel("Servicio", sub("vence"), target.url)] },
      { VORTLIN_ADMIN_SESSION_SECONDS: "3" });
    await agent.proc.waitForLine(/admin sessions end after 3 s \(VORTLIN_ADMIN_SESSION_SECONDS\)/);
    const { page } = await openPage(agent, { address: await loginLink(agent), session: false });
    await waitEditable(page, true);
    await card(page, 0).locator(".f-name").fill("A medio escribir");
    await waitEditable(page, false);
    assert.deepEqual(await message(page), { text: ENDED, colour: BAD });
    assert.equal(await card(page, 0).locator(".f-name").inputValue(), "A medio escribir", "the edit is kept");
    assert.equal(agent.readConfigFile().tunnels[0].name, "Servicio");
  });

  test("a save after the admin key was replaced shows that nothing changed", async () => {
    const s = sub("rotada");
    const agent = await agentWith({ tunnels: [tunnel("Servicio", s, target.url)] });
    const oldKey = agent.key();
    const { page, requests } = await openPage(agent);
    await waitEditable(page, true);
    // The page is kept from asking about its session, so the save is what
    // meets the end of it.
    await page.route("**/api/session", (route) => route.abort());
    await card(page, 0).locator(".f-name").fill("Después de rotar");
    fs.rmSync(path.join(path.dirname(agent.cfgPath), "admin.key"));
    await agent.restart();
    assert.notEqual(agent.key(), oldKey, "a new key");
    const fileBefore = fs.readFileSync(agent.cfgPath, "utf8");

    await page.getByRole("button", { name: "Guardar cambios" }).click();
    const m = await waitForMessage(page, (t) => t.startsWith("No se hizo"), "the refused save");
    assert.deepEqual(m, {
      text: "No se hizo ningún cambio: la sesión terminó o venció: inicia sesión de nuevo.", colour: BAD,
    });
    await waitEditable(page, false);
    assert.equal(fs.readFileSync(agent.cfgPath, "utf8"), fileBefore, "nothing saved");
    assert.equal(sent(requests, "POST", "/api/config").length, 1);
    assert.equal(await card(page, 0).locator(".f-name").inputValue(), "Después de rotar");
    assert.equal((await agent.api("/api/config")).body.tunnels[0].name, "Servicio");
  });
});
