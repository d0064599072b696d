// A small web application in headless Chromium, once directly and once
// through the development gateway and the agent: links with non-ASCII and
// encoded names, a fetch() whose query holds "|" and "{}", and a login form
// whose server redirects to its own absolute origin. Both ways must behave
// the same, and the tunnel's visitor must stay on the public address.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";

import { eventually, launchBrowser, startAgent, startGateway, tunnel } from "./harness.mjs";

const PAGE = `<!doctype html><html lang="es"><head><meta charset="utf-8"><title>Archivos</title></head><body>
<a id="cafe" href="caf%C3%A9.txt">café</a>
<a id="blank" href="a%20b.txt">a b</a>
<a id="login" href="/login">entrar</a>
<pre id="api"></pre>
<script>
fetch('/api?fields=a|b&f={"k":1}').then((r) => r.text()).then((t) => { document.getElementById("api").textContent = t; });
</script></body></html>`;

const LOGIN = `<!doctype html><html><head><meta charset="utf-8"><title>Entrar</title></head><body>
<form method="post" action="/login"><input name="user"><button type="submit">Entrar</button></form></body></html>`;

// The application; it writes absolute redirects from the Host it receives, as
// many frameworks do.
function startApp() {
  const server = http.createServer((req, res) => {
    const send = (status, type, body, extra = {}) => {
      res.writeHead(status, Object.assign({ "Content-Type": type }, extra));
      res.end(body);
    };
    if (req.method === "POST" && req.url === "/login") {
      let body = "";
      req.on("data", (c) => { body += c; });
      req.on("end", () => send(303, "text/plain", "", {
        Location: "http://" + req.headers.host + "/home?" + body,
      }));
      return;
    }
    const path = decodeURIComponent(req.url.split("?")[0]);
    if (path === "/") return send(200, "text/html; charset=utf-8", PAGE);
    if (path === "/login") return send(200, "text/html; charset=utf-8", LOGIN);
    if (path === "/home") return send(200, "text/plain; charset=utf-8", "bienvenida " + req.url);
    if (path === "/api") return send(200, "text/plain; charset=utf-8", req.url);
    if (path === "/café.txt" || path === "/a b.txt") return send(200, "text/plain; charset=utf-8", "archivo " + path);
    return send(404, "text/plain", "no existe " + path);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({
    port: server.address().port,
    stop: () => new Promise((r) => { server.closeAllConnections(); server.close(() => r()); }),
  })));
}

let gateway;
let app;
let agent;
let browser;

before(async () => {
  gateway = await startGateway();
  app = await startApp();
  browser = await launchBrowser();
  const sub = "web-" + process.pid;
  agent = await startAgent(gateway, { tunnels: [tunnel("Web", sub, "127.0.0.1", app.port)] });
  await eventually(async () => {
    const { body } = await agent.api("/api/status");
    return body.tunnels.some((t) => t.subdomain === sub && t.connected);
  }, "the tunnel to connect");
  app.publicBase = "http://" + sub + ".localhost:" + gateway.publicPort;
});

after(async () => {
  if (browser) await browser.close();
  if (agent) await agent.stop();
  if (app) await app.stop();
  if (gateway) await gateway.stop();
});

// What a visitor sees at `base`: the two files, the fetch() result, and the
// page after logging in.
async function visit(base) {
  const page = await browser.context.newPage();
  try {
    const seen = {};
    await page.goto(base + "/");
    seen.api = await page.locator("#api").filter({ hasText: "/api" }).textContent();
    for (const id of ["cafe", "blank"]) {
      await Promise.all([page.waitForNavigation(), page.click("#" + id)]);
      seen[id] = { url: page.url(), text: await page.textContent("body") };
      await page.goBack();
    }
    await Promise.all([page.waitForNavigation(), page.click("#login")]);
    await page.fill("input[name=user]", "ana");
    await Promise.all([page.waitForURL(/\/home/), page.click("button")]);
    seen.home = { url: page.url(), text: await page.textContent("body") };
    return seen;
  } finally {
    await page.close();
  }
}

test("the application works through the tunnel as it does directly", async () => {
  const directBase = "http://127.0.0.1:" + app.port;
  const direct = await visit(directBase);
  const tunneled = await visit(app.publicBase);

  assert.equal(direct.api, '/api?fields=a|b&f={%22k%22:1}');
  assert.equal(tunneled.api, direct.api);
  for (const [id, file] of [["cafe", "caf%C3%A9.txt"], ["blank", "a%20b.txt"]]) {
    assert.equal(direct[id].url, directBase + "/" + file);
    assert.equal(tunneled[id].url, app.publicBase + "/" + file);
    assert.equal(tunneled[id].text, direct[id].text);
    assert.match(direct[id].text, /^archivo \//);
  }
  assert.equal(direct.home.url, directBase + "/home?user=ana");
  assert.equal(tunneled.home.url, app.publicBase + "/home?user=ana");
  assert.equal(tunneled.home.text, direct.home.text);
});
