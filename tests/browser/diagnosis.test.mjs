// The page's "Diagnóstico" section in headless Chromium against a real agent,
// the development gateway and local targets, all on 127.0.0.1: one button
// runs the agent's checks, the steps appear while the run goes on, failed
// ones are marked with their hint, on a laptop's screen and on a phone's.
// Running one makes the agent connect, so it takes an admin's session; the
// read-only page keeps the button off.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";

import {
  WAIT_MS, eventually, freePort, launchBrowser, logIn, startAgent, startGateway, startTarget, tunnel,
} from "./harness.mjs";

let gateway;
let target;
let silent;
let agent;
let downPort;

// Accepts connections and never answers: the probe of this target runs until
// its time limit, so the run is still going while the first steps are shown.
function startSilentTarget() {
  const sockets = new Set();
  const server = net.createServer((s) => { sockets.add(s); s.on("close", () => sockets.delete(s)); });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({
    port: server.address().port,
    stop: () => new Promise((r) => { for (const s of sockets) s.destroy(); server.close(() => r()); }),
  })));
}

before(async () => {
  gateway = await startGateway();
  target = await startTarget();
  silent = await startSilentTarget();
  downPort = await freePort();
  agent = await startAgent(gateway, {
    tunnels: [
      tunnel("Web", "web-" + process.pid, "127.0.0.1", target.port),
      tunnel("Cámaras", "camaras-" + process.pid, "127.0.0.1", downPort),
      tunnel("Lenta", "lenta-" + process.pid, "127.0.0.1", silent.port),
    ],
  });
});

after(async () => {
  if (agent) await agent.stop();
  if (silent) await silent.stop();
  if (target) await target.stop();
  if (gateway) await gateway.stop();
});

async function stepState(page) {
  return page.$$eval("#diagnosisSteps li.step:not(.pending)", (items) => items.map((li) => ({
    name: li.dataset.name,
    failed: li.classList.contains("fail"),
    mark: li.querySelector(".step-mark").textContent,
    hint: li.querySelector(".step-hint") ? li.querySelector(".step-hint").textContent : "",
  })));
}

for (const [label, viewport] of [["laptop", { width: 1280, height: 800 }], ["phone", { width: 390, height: 844 }]]) {
  test("the diagnosis shows its steps as they finish, failed ones with their hint (" + label + ")", async () => {
    const browser = await launchBrowser(viewport);
    try {
      await logIn(browser.context, agent);
      const page = await browser.context.newPage();
      await page.goto(agent.baseURL + "/");
      await eventually(async () => !(await page.isDisabled("#runDiagnosis")), "the session to enable the button");
      await page.click("#runDiagnosis");

      // The gateway's steps are there while the silent target's probe still runs.
      await page.waitForSelector('#diagnosisSteps li[data-name="gateway.tcp"]', { timeout: WAIT_MS });
      assert.equal(await page.isVisible("#diagnosisSteps li.pending"), true, "the run goes on");
      assert.equal(await page.isDisabled("#runDiagnosis"), true);
      assert.match(await page.textContent("#diagnosisResult"), /en curso/);

      await page.waitForSelector("#diagnosisSteps li.pending", { state: "detached", timeout: WAIT_MS });
      await eventually(async () => !(await page.isDisabled("#runDiagnosis")), "the button to come back");
      const steps = await stepState(page);
      const byName = Object.fromEntries(steps.map((s) => [s.name, s]));
      for (const name of ["config", "gateway.proxy", "gateway.dns", "gateway.tcp", "target.web-" + process.pid + ".http",
        "agent.web-" + process.pid]) {
        assert.ok(byName[name], name + " in " + JSON.stringify(steps));
        assert.deepEqual([byName[name].failed, byName[name].mark], [false, "✓"], name);
      }
      const down = byName["target.camaras-" + process.pid + ".tcp"];
      assert.deepEqual([down.failed, down.mark], [true, "✗"]);
      assert.match(down.hint, /^Qué hacer: El servicio local no acepta conexiones en 127\.0\.0\.1:\d+/);
      const slow = byName["target.lenta-" + process.pid + ".http"];
      assert.deepEqual([slow.failed, slow.mark], [true, "✗"]);
      assert.match(slow.hint, /no respondió a tiempo/);
      assert.equal(await page.isVisible('#diagnosisSteps li[data-name="target.camaras-' + process.pid + '.tcp"] .step-hint'),
        true);
      assert.match(await page.textContent("#diagnosisResult"), /^Fallaron \d+ de \d+ pasos\.$/);

      // Nothing on the page is wider than the screen, the long lines of the
      // details (certificate digests, addresses) included.
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, "wider than the screen by " + overflow + " px");
      await page.close();
    } finally {
      await browser.close();
    }
  });
}

test("without a session the button stays off and the API refuses to start a run", async () => {
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    await page.goto(agent.baseURL + "/");
    await page.waitForSelector("#readonly:not([hidden])", { timeout: WAIT_MS });
    assert.equal(await page.isDisabled("#runDiagnosis"), true);
    await page.close();
  } finally {
    await browser.close();
  }
  const refused = await agent.api("/api/diagnose", { method: "POST", key: null });
  assert.equal(refused.status, 401);
  assert.equal((await agent.api("/api/diagnose", { key: null })).status, 200, "the last run's steps only read");
});

test("the API runs one diagnosis at a time and keeps the last one", async () => {
  const first = await agent.api("/api/diagnose", { method: "POST" });
  assert.equal(first.status, 200);
  assert.equal(first.body.running, true);
  const again = await agent.api("/api/diagnose", { method: "POST" });
  assert.equal(again.body.id, first.body.id, "a request while one runs joins it");
  const done = await eventually(async () => {
    const { body } = await agent.api("/api/diagnose");
    return body.running === false && body;
  }, "the run to end");
  assert.equal(done.id, first.body.id);
  assert.equal(done.ok, false);
  assert.deepEqual(Object.keys(done.steps[0]), ["name", "title", "ok", "elapsed_ms", "detail", "hint"]);
  assert.equal((await agent.api("/api/diagnose", { method: "PUT" })).status, 405);
});
