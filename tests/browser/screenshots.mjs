// Takes the README's screenshots of the admin page: a laptop and a phone width,
// with a live agent, a development gateway and local targets on 127.0.0.1.
//
// Usage: VORTLIN_AGENT=PATH VORTLIN_DEVGATEWAY=PATH node tests/browser/screenshots.mjs OUTDIR

import fs from "node:fs";
import path from "node:path";

import {
  WAIT_MS, eventually, freePort, launchBrowser, logIn, publicRequest, startAgent, startGateway, startTarget, tunnel,
} from "./harness.mjs";

const outDir = path.resolve(process.argv[2] || "docs/screenshots");
fs.mkdirSync(outDir, { recursive: true });

const gateway = await startGateway();
const erp = await startTarget();
const closedPort = await freePort();
const agent = await startAgent(gateway, {
  name: "Planta Norte — Línea 2",
  tunnels: [
    tunnel("ERP de planta", "erp-norte", erp.url),
    tunnel("Cámaras de seguridad", "camaras-norte", "127.0.0.1", closedPort),
    tunnel("Báscula (en mantenimiento)", "bascula-norte", "https://10.20.0.7:8443", 0, false),
  ],
});
const browser = await launchBrowser();
try {
  await eventually(async () => {
    const st = (await agent.api("/api/status")).body;
    const by = Object.fromEntries((st.tunnels || []).map((t) => [t.subdomain, t]));
    return by["erp-norte"]?.connected && by["erp-norte"]?.local_reachable &&
      by["camaras-norte"]?.connected && by["camaras-norte"]?.last_local_error;
  }, "both enabled tunnels connected and probed");

  // Some traffic for the "Actividad" section, one request failing.
  for (const [sub, method, p] of [["erp-norte", "GET", "/pedidos?estado=abierto"], ["erp-norte", "POST", "/api/pesajes"],
    ["camaras-norte", "GET", "/camara/3/snapshot.jpg"], ["erp-norte", "GET", "/inventario/almacen-2"]]) {
    await publicRequest(gateway, sub, method, p);
  }
  await eventually(async () => (await agent.api("/api/requests")).body.requests.length === 4,
    "the requests in the activity");

  // The page as the operator works with it: logged in.
  await logIn(browser.context, agent);
  const page = await browser.context.newPage();
  for (const [name, width, height] of [["admin-laptop", 1280, 800], ["admin-phone", 390, 844]]) {
    await page.setViewportSize({ width, height });
    await page.goto(agent.baseURL + "/");
    await page.waitForFunction(() => document.getElementById("summary").textContent !== "-" &&
      document.querySelectorAll("#activityRows tr").length === 4, null, { timeout: WAIT_MS });
    await page.screenshot({ path: path.join(outDir, name + ".png"), fullPage: true });
  }
} finally {
  await browser.close();
  await agent.stop();
  await erp.stop();
  await gateway.stop();
}
