// The embedded pages in headless Chromium, served by page_server with the page policy: their
// inline scripts run, their nonce-carrying styles apply, and a copy whose inline script lost
// its hash is blocked by the policy.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

import { needChromium, needNodePackage } from "../../support/skip.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const chromiumPath = needChromium();
needNodePackage(here, "playwright-core");
const serverPath = process.env.PAGE_SERVER;
if (!serverPath || !existsSync(serverPath)) {
  console.error(`PAGE_SERVER does not name the page_server program: ${serverPath}`);
  process.exit(1);
}

const { chromium } = createRequire(import.meta.url)("playwright-core");
const { test, after, before } = await import("node:test");
const assert = (await import("node:assert/strict")).default;

let server;
let base;
let context;
let profile;

function startServer() {
  return new Promise((resolve, reject) => {
    server = spawn(serverPath, [], { stdio: ["pipe", "pipe", "inherit"] });
    server.on("error", reject);
    server.on("exit", (code) => reject(new Error(`page_server ended early (${code})`)));
    createInterface({ input: server.stdout }).once("line", (line) => {
      const m = /^listening (127\.0\.0\.1:\d+)$/.exec(line);
      if (m) resolve(`http://${m[1]}`);
      else reject(new Error(`page_server said ${line}`));
    });
  });
}

before(async () => {
  base = await startServer();
  profile = mkdtempSync(join(tmpdir(), "vemora-pages-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    timeout: 30000,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  context.setDefaultTimeout(15000);
});

after(async () => {
  if (context) await context.close();
  if (server && server.exitCode === null) {
    server.removeAllListeners("exit");
    server.kill();
  }
  if (profile) rmSync(profile, { recursive: true, force: true });
});

// Opens a path; `violations()` gives what the policy refused on the way, as the page's own
// violation events report it ("<directive> <blocked>").
async function open(path) {
  const page = await context.newPage();
  // Injected by the browser driver, so the page policy does not apply to this script.
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) =>
      window.__violations.push(`${e.effectiveDirective} ${e.blockedURI}`),
    );
  });
  const response = await page.goto(base + path, { waitUntil: "load" });
  const violations = () => page.evaluate(() => window.__violations);
  return { page, response, violations };
}

function headerNonces(policy, directive) {
  const d = policy.split(";").map((s) => s.trim()).find((s) => s.startsWith(directive + " "));
  return [...(d ?? "").matchAll(/'nonce-(\d+)'/g)].map((m) => m[1]);
}

test("the console page's inline script runs and its nonce style applies", async () => {
  const { page, response, violations } = await open("/");
  const policy = response.headers()["content-security-policy"];
  assert.ok(policy, "the page answer has a policy header");
  assert.equal(await page.evaluate(() => document.documentElement.dataset.ready), "index");
  assert.equal(await page.textContent("#status"), "Console ready");
  assert.equal(
    await page.evaluate(() => getComputedStyle(document.getElementById("status")).color),
    "rgb(255, 138, 31)",
  );
  // The nonce in the header is the one the style element carries.
  const styleNonce = await page.evaluate(() => document.querySelector("style").nonce);
  assert.deepEqual(headerNonces(policy, "style-src"), [styleNonce]);
  assert.deepEqual(await violations(), []);
  await page.close();
});

test("a reload gets a new nonce", async () => {
  const a = await open("/index.html");
  const b = await open("/index.html");
  const na = headerNonces(a.response.headers()["content-security-policy"], "style-src");
  const nb = headerNonces(b.response.headers()["content-security-policy"], "style-src");
  assert.equal(na.length, 1);
  assert.notEqual(na[0], nb[0]);
  await a.page.close();
  await b.page.close();
});

test("an inline script with one changed byte is blocked by the policy", async () => {
  const { page, violations } = await open("/tampered.html");
  assert.equal(await page.evaluate(() => document.documentElement.dataset.ready), undefined);
  assert.equal(await page.textContent("#status"), "Starting…");
  assert.deepEqual(await violations(), ["script-src-elem inline"]);
  // Its style element still carries a valid nonce.
  assert.equal(
    await page.evaluate(() => getComputedStyle(document.getElementById("status")).color),
    "rgb(255, 138, 31)",
  );
  await page.close();
});

test("the MOX page loads its character script and style sheet", async () => {
  const { page, violations } = await open("/mox.html");
  assert.equal(await page.evaluate(() => document.documentElement.dataset.ready), "mox");
  assert.equal(
    await page.evaluate(() => getComputedStyle(document.querySelector(".mox-face")).borderRadius),
    "24px",
  );
  assert.deepEqual(await violations(), []);
  await page.close();
});

test("the palette page runs under its policy", async () => {
  const { page, violations } = await open("/palette");
  assert.equal(await page.evaluate(() => document.documentElement.dataset.ready), "palette");
  assert.deepEqual(await violations(), []);
  await page.close();
});
