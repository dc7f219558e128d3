// The page-test harness: the embedded pages in headless Chromium, served by page_server under
// their real policy, with the shell's real page script (`window.__VEMORA__`) injected at document
// start and a fake shell behind it that speaks the same document events as the program's shell.
// Each command is answered by the test's script for it; every call is logged; the test sends
// events and drives the page's timers through the fake clock. One page is open at a time: each
// open replaces the one before.
//
//   const h = await startHarness();
//   const shell = await h.open("/palette.html", { answers: { palette_search: () => status } });
//   await shell.page.keyboard.press("ArrowDown");
//   shell.calls("palette_run");  await shell.emit("palette://opened");  await shell.advance(350);
//   await h.close();
import { execFileSync, spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

import { needChromium, needNodePackage } from "../../support/skip.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const DEFAULT_TIME = Date.parse("2026-01-05T09:00:00Z");

// A refusal: thrown from an answer script, the call is rejected with `text`, as a command's
// refusal reaches a page.
export class Refusal extends Error {}
export function refuse(text) {
  return new Refusal(text);
}

// An answer the test gives later: return it from an answer script, then resolve or reject it.
// Calls held this way do not keep `settle` waiting.
export class Deferred {
  constructor() {
    this.promise = new Promise((resolve, reject) => {
      this.resolve = resolve;
      this.reject = reject;
    });
  }
}
export function deferred() {
  return new Deferred();
}

// Polls `fn` in real time until it gives a truthy value, which it returns.
export async function until(fn, what = "the condition", timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// Carries the page's messages to the test and the shell's answers and events back, over the
// page script's two document events.
const transport = `(() => {
  const doc = document;
  const docId = Math.random().toString(36).slice(2) + Date.now().toString(36);
  const deliver = (text) => doc.dispatchEvent(new CustomEvent("__vemora_ipc_in__", { detail: text }));
  // Calls not yet answered, so the test can tell when the page has gone quiet.
  const pending = new Set();
  doc.addEventListener("__vemora_ipc_out__", (e) => {
    if (typeof e.detail !== "string") return;
    let id = null;
    try { id = JSON.parse(e.detail).id; } catch {}
    pending.add(id);
    window.__vemoraFakeShell(docId, e.detail).then((answer) => {
      pending.delete(id);
      if (answer) deliver(answer);
    });
  });
  Object.defineProperty(window, "__vemoraFakeDeliver", { value: deliver });
  Object.defineProperty(window, "__vemoraFakePending", { value: pending });
  window.__violations = [];
  doc.addEventListener("securitypolicyviolation", (e) =>
    window.__violations.push(e.effectiveDirective + " " + e.blockedURI));
})();`;

function errorText(e) {
  return e instanceof Error ? e.message : String(e);
}

class FakeShell {
  constructor(context, page, answers) {
    this.context = context;
    this.page = page;
    this.answers = { ...answers };
    this.log = [];
    this.listeners = [];
    this.dialogs = [];
    this.errors = [];
    this.doc = null;
    this.held = new Set();
  }

  // Sets the script for one command: a value, or a function of (args, call) giving a value, a
  // promise or a Deferred; a thrown Refusal (or any error) rejects the call with its text.
  answer(cmd, script) {
    this.answers[cmd] = script;
  }

  // The logged calls, of one command or of all; shell operations ("plugin:event|listen") too.
  calls(cmd) {
    return cmd === undefined ? [...this.log] : this.log.filter((c) => c.cmd === cmd);
  }

  clearCalls() {
    this.log = [];
  }

  async waitCalls(cmd, n = 1, timeoutMs = 5000) {
    await until(() => this.calls(cmd).length >= n, `${n} call(s) of ${cmd}`, timeoutMs);
    return this.calls(cmd);
  }

  async handle(doc, text) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      return null;
    }
    if (!msg || msg.kind !== "invoke") return null;
    if (doc !== this.doc) {
      // A new document: the listeners and calls of the one before are gone with it.
      this.doc = doc;
      this.listeners = [];
      this.held = new Set();
    }
    const call = { cmd: msg.cmd, args: msg.args ?? null, bytes: msg.bytes };
    this.log.push(call);
    const reply = (ok, value) =>
      JSON.stringify({ kind: "answer", id: msg.id, ok, [ok ? "value" : "error"]: value ?? null });
    const builtin = this.builtin(doc, call);
    if (builtin !== undefined) return reply(true, builtin);
    const script = this.answers[call.cmd];
    if (script === undefined) return reply(false, `Command ${call.cmd} not found`);
    try {
      let value = typeof script === "function" ? script(call.args, call) : script;
      if (value instanceof Deferred) {
        this.held.add(msg.id);
        value = value.promise.finally(() => this.held.delete(msg.id));
      }
      return reply(true, await value);
    } catch (e) {
      return reply(false, errorText(e));
    }
  }

  builtin(doc, { cmd, args }) {
    if (cmd === "plugin:event|listen") {
      this.listeners.push({ doc, event: args.event, handler: args.handler });
      return args.handler;
    }
    if (cmd === "plugin:event|unlisten") {
      this.listeners = this.listeners.filter((l) => !(l.event === args.event && l.handler === args.eventId));
      return null;
    }
    if (cmd === "plugin:event|emit" || cmd === "plugin:event|emit_to") {
      this.deliverLater(args.event, args.payload);
      return null;
    }
    return undefined;
  }

  messages(event, payload) {
    return this.listeners
      .filter((l) => l.doc === this.doc && l.event === event)
      .map((l) =>
        JSON.stringify({
          kind: "event",
          handler: l.handler,
          event: { event, id: l.handler, payload: payload === undefined ? null : payload },
        }),
      );
  }

  deliverLater(event, payload) {
    const msgs = this.messages(event, payload);
    if (msgs.length > 0) {
      this.page.evaluate((ms) => ms.forEach((m) => window.__vemoraFakeDeliver(m)), msgs).catch(() => {});
    }
  }

  // Sends an event to the page's listeners of it, as the shell's emit does; fails when the page
  // listens to none.
  async emit(event, payload) {
    await until(() => this.messages(event, payload).length > 0, `a listener of ${event}`);
    const msgs = this.messages(event, payload);
    await this.page.evaluate((ms) => ms.forEach((m) => window.__vemoraFakeDeliver(m)), msgs);
    await this.settle();
  }

  // Returns once the page has made every call it is going to make for now and each has been
  // answered (held Deferreds aside).
  async settle() {
    for (let quiet = 0, round = 0; quiet < 2; round++) {
      if (round > 2000) throw new Error("the page never went quiet");
      const waiting = await this.page.evaluate(() => [...(window.__vemoraFakePending ?? [])]);
      if (waiting.every((id) => this.held.has(id))) quiet++;
      else {
        quiet = 0;
        await new Promise((r) => setTimeout(r, 2));
      }
    }
  }

  // Moves the fake clock on by `ms`, in steps, letting the calls made by each step's timers be
  // answered before the next step.
  async advance(ms, step = 250) {
    for (let left = ms; left > 0; left -= step) {
      await this.page.clock.runFor(Math.min(step, left));
      await this.settle();
    }
  }

  text(selector) {
    return this.page.locator(selector).first().textContent();
  }

  violations() {
    return this.page.evaluate(() => window.__violations);
  }

  async reload() {
    await this.page.reload({ waitUntil: "load" });
    await this.settle();
  }

  // Ends the test's use of the page, which stays for the next open; fails when the page threw an
  // error that nothing caught.
  async close() {
    if (this.errors.length > 0) throw new Error(`the page threw: ${this.errors.join("; ")}`);
  }
}

// One browser context and one page for the whole script, navigated afresh for each open: a new
// page costs a renderer process, a navigation within the origin does not.
class Harness {
  constructor(server, base, browser, context, page, pageScript) {
    this.server = server;
    this.base = base;
    this.browser = browser;
    this.context = context;
    this.page = page;
    this.pageScript = pageScript;
    this.shell = null;
  }

  async init() {
    await this.context.clock.install({ time: DEFAULT_TIME - 1000 });
    await this.context.clock.pauseAt(DEFAULT_TIME);
    await this.page.exposeFunction("__vemoraFakeShell", (doc, text) =>
      this.shell ? this.shell.handle(doc, text) : null,
    );
    await this.page.addInitScript(transport);
    await this.page.addInitScript(this.pageScript);
    this.page.on("dialog", (d) => {
      if (this.shell) this.shell.dialogs.push(d.message());
      d.accept().catch(() => {});
    });
    this.page.on("pageerror", (e) => this.shell?.errors.push(errorText(e)));
  }

  // Opens a path of page_server with a new fake shell, in place of the page opened before.
  // Options: `answers` (command name to script, see FakeShell.answer), `clock` (the time, in ms
  // since the epoch, at which the page starts; the clock stays paused, so timers run only through
  // `advance`), `storage` (the local-storage items the page finds; nothing else is kept from the
  // page before), `viewport`.
  async open(path, { answers = {}, clock = DEFAULT_TIME, storage = {}, viewport = { width: 1100, height: 800 } } = {}) {
    this.shell = null;
    await this.page.goto(this.base + "/__blank", { waitUntil: "load" });
    // Keys a failed test left held would reach the next page.
    for (const key of ["Alt", "Control", "Meta", "Shift"]) await this.page.keyboard.up(key);
    await this.page.evaluate((items) => {
      localStorage.clear();
      for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
    }, storage);
    await this.page.setViewportSize(viewport);
    await this.context.clock.setSystemTime(clock);
    const shell = new FakeShell(this.context, this.page, answers);
    this.shell = shell;
    shell.response = await this.page.goto(this.base + path, { waitUntil: "load" });
    await shell.settle();
    return shell;
  }

  async close() {
    if (this.browser) await this.browser.close();
    if (this.server && this.server.exitCode === null) {
      this.server.removeAllListeners("exit");
      this.server.kill();
    }
  }
}

function serverPath() {
  const path = process.env.PAGE_SERVER;
  if (!path || !existsSync(path)) {
    console.error(`PAGE_SERVER does not name the page_server program: ${path}`);
    process.exit(1);
  }
  return path;
}

function startServer(path) {
  return new Promise((resolve, reject) => {
    const server = spawn(path, [], { stdio: ["pipe", "pipe", "inherit"] });
    server.on("error", reject);
    server.on("exit", (code) => reject(new Error(`page_server ended early (${code})`)));
    createInterface({ input: server.stdout }).once("line", (line) => {
      const m = /^listening (127\.0\.0\.1:\d+)$/.exec(line);
      if (m) resolve({ server, base: `http://${m[1]}` });
      else reject(new Error(`page_server said ${line}`));
    });
  });
}

// Starts page_server and Chromium; skips the script (tests/support/skip.mjs) without Chromium
// or playwright-core.
export async function startHarness() {
  const chromiumPath = needChromium();
  needNodePackage(here, "playwright-core");
  const path = serverPath();
  const pageScript = execFileSync(path, ["--page-script"], { encoding: "utf8" });
  const { chromium } = createRequire(import.meta.url)("playwright-core");
  const { server, base } = await startServer(path);
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    timeout: 30000,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  const context = await browser.newContext();
  context.setDefaultTimeout(15000);
  const page = await context.newPage();
  const h = new Harness(server, base, browser, context, page, pageScript);
  await h.init();
  return h;
}

// An answer script for `runner_fetch` from a table of runner answers keyed "METHOD path": each
// {status, body} (a body that is not a string is sent as JSON), a function of the request giving
// one (or a Deferred of one), or a thrown refusal. A request the table lacks answers 404.
export function bridge(routes) {
  const encode = (a) => {
    const text = a.body === undefined ? "" : typeof a.body === "string" ? a.body : JSON.stringify(a.body);
    return {
      status: a.status ?? 200,
      contentType: a.contentType ?? "application/json",
      body: Buffer.from(text, "utf8").toString("base64"),
    };
  };
  return (args) => {
    const req = args.request;
    const route = routes[`${req.method} ${req.path}`];
    if (route === undefined) return encode({ status: 404, body: { error: "not_found", message: "no such route" } });
    const a = typeof route === "function" ? route(req) : route;
    if (a instanceof Deferred) {
      const d = new Deferred();
      a.promise.then((v) => d.resolve(encode(v)), d.reject);
      return d;
    }
    return encode(a);
  };
}
