// The runner's plain terminal page in headless Chromium: the page at "/" opens /ws with the token
// from its address, a shell answers, and what is typed runs.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { needChromium, needNodePackage } from "../../support/skip.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const chromiumPath = needChromium();
needNodePackage(here, "playwright-core");
const runnerPath = process.env.FH_RUNNER;
if (!runnerPath || !existsSync(runnerPath)) {
  console.error(`FH_RUNNER does not name the fh-runner program: ${runnerPath}`);
  process.exit(1);
}

const { chromium } = createRequire(import.meta.url)("playwright-core");
const { test, after, before } = await import("node:test");
const assert = (await import("node:assert/strict")).default;

const token = "e2e-terminal-page-token-000000000000000000000000";
let runner;
let base;
let profile;
let home;

// The runner binds port 0 and logs the address it got: resolves with that address.
function boundAddress(child) {
  return new Promise((resolve, reject) => {
    let seen = "";
    child.stderr.on("data", (chunk) => {
      process.stderr.write(chunk);
      if (seen === null) return;
      seen += chunk.toString();
      const m = / at http:\/\/(\S+) /.exec(seen);
      if (m) {
        seen = null;
        resolve(m[1]);
      }
    });
    child.once("exit", (code) => reject(new Error(`runner ended with ${code} before it listened`)));
  });
}

async function waitHealthy(url) {
  for (let i = 0; i < 200; i++) {
    try {
      const r = await fetch(`${url}/healthz`);
      if (r.ok) return;
    } catch {}
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("runner did not answer /healthz");
}

before(async () => {
  home = mkdtempSync(join(tmpdir(), "vemora-term-page-"));
  runner = spawn(runnerPath, [], {
    env: {
      PATH: process.env.PATH,
      HOME: home,
      TERMINAL_ADDR: "127.0.0.1:0",
      TERMINAL_TOKEN: token,
      TERMINAL_COMMAND: "/bin/sh",
      WORKSPACES_DIR: join(home, "ws"),
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  base = `http://${await boundAddress(runner)}`;
  await waitHealthy(base);
  profile = mkdtempSync(join(tmpdir(), "vemora-chromium-"));
});

after(() => {
  if (runner) runner.kill("SIGKILL");
  if (profile) rmSync(profile, { recursive: true, force: true });
  if (home) rmSync(home, { recursive: true, force: true });
});

function launch() {
  return chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
}

test("the terminal page runs what is typed", { timeout: 60000 }, async () => {
  const context = await launch();
  try {
    const page = await context.newPage();
    const requests = [];
    page.on("request", (r) => requests.push(r.url()));
    await page.goto(`${base}/?token=${token}`);
    await page.waitForSelector(".xterm-rows");
    await page.waitForFunction(() => document.querySelector(".xterm-rows").textContent.includes("#") ||
                                     document.querySelector(".xterm-rows").textContent.includes("$"));
    await page.locator(".xterm-helper-textarea").focus();
    await page.keyboard.type("echo hi-$((40+2))\n");
    await page.waitForFunction(() => document.querySelector(".xterm-rows").textContent.includes("hi-42"));
    for (const url of requests) assert.ok(url.startsWith(base), `request outside the runner: ${url}`);
  } finally {
    await context.close();
  }
});

test("a refused socket shows the runner's reason after the close note", { timeout: 60000 }, async () => {
  const context = await launch();
  try {
    const page = await context.newPage();
    await page.goto(`${base}/?token=not-the-token`);
    await page.waitForSelector(".xterm-rows");
    await page.waitForFunction(() => document.querySelector(".xterm-rows").textContent.includes("unauthorized"));
    const text = await page.locator(".xterm-rows").textContent();
    const closed = text.indexOf("[session closed]");
    assert.ok(closed >= 0, text);
    assert.ok(text.indexOf("unauthorized") > closed, text);
  } finally {
    await context.close();
  }
});
