// The console page (/index.html) under its policy against the fake shell: the hand-over to the
// IDE, the runner chip and its patience, the Active, Memory and Providers tabs, and the actions.
import { bridge, deferred, refuse, startHarness } from "./harness.mjs";

const { test, after, before } = await import("node:test");
const assert = (await import("node:assert/strict")).default;

const T0 = Date.parse("2026-12-15T12:00:00Z");
const ago = (ms) => new Date(T0 - ms).toISOString();
const MIN = 60_000;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;

const STALLED = "The local runner is not answering — port 7681 may be taken by another Vemora.";
const STARTING = "The local runner is still starting.";

let h;
before(async () => {
  h = await startHarness();
});
after(async () => {
  if (h) await h.close();
});

function emptyRunner(extra = {}) {
  return {
    "GET /workspaces": { body: [] },
    "GET /journal/sessions?limit=12": { body: { sessions: [] } },
    "GET /runs": { body: [] },
    "GET /companion/memory?limit=60": { body: { entries: [] } },
    ...extra,
  };
}

function answers(over = {}) {
  return {
    boot_info: { webBase: "https://ide.example.test/", autoOpen: false },
    cloud_reachable: false,
    companion_status: { runnerReady: true, providers: [] },
    runner_fetch: bridge(emptyRunner()),
    open_vemora: null,
    ...over,
  };
}

function open(over, opts = {}) {
  return h.open("/index.html", { answers: answers(over), clock: T0, ...opts });
}

async function chip(shell, name) {
  return shell.page.evaluate((n) => ({
    text: document.getElementById(n + "-text").textContent,
    dot: document.getElementById(n + "-dot").className,
    tip: document.getElementById(n + "-chip").getAttribute("title"),
  }), name);
}

// Each note or row list of a section: the note's class and text, or the rows' texts.
async function section(shell, id) {
  return shell.page.evaluate((i) => {
    const el = document.getElementById(i);
    const n = el.querySelector(".note");
    if (n) return { note: n.className, text: n.textContent };
    return {
      rows: [...el.querySelectorAll(".row")].map((r) => ({
        dot: r.querySelector(".dot").className,
        title: r.querySelector(".line").textContent,
        sub: r.querySelector(".sub").textContent,
        age: r.querySelector(".age").textContent,
        buttons: [...r.querySelectorAll("button")].map((b) => b.textContent),
      })),
    };
  }, id);
}

async function badge(shell, tab) {
  return shell.page.evaluate((t) => {
    const b = document.getElementById("badge-" + t);
    return b.hidden ? null : b.textContent;
  }, tab);
}

test("boot: boot_info × cloud_reachable × autoOpen decide the Cloud chip and the hand-over", async () => {
  const cases = [
    { boot: "fails", cloud: true, autoOpen: true, text: "Connecting…", dot: "dot wait", opens: false },
    { boot: "works", cloud: true, autoOpen: true, text: "Connected", dot: "dot ok", opens: true },
    { boot: "works", cloud: true, autoOpen: false, text: "Connected", dot: "dot ok", opens: false },
    { boot: "works", cloud: false, autoOpen: true, text: "Offline — retrying", dot: "dot bad", opens: false },
    { boot: "works", cloud: false, autoOpen: false, text: "Offline — retrying", dot: "dot bad", opens: false },
    { boot: "works", cloud: "fails", autoOpen: true, text: "Offline — retrying", dot: "dot bad", opens: false },
    { boot: "works", cloud: "fails", autoOpen: false, text: "Offline — retrying", dot: "dot bad", opens: false },
  ];
  for (const c of cases) {
    const name = JSON.stringify(c);
    const shell = await open({
      boot_info: () => {
        if (c.boot === "fails") throw refuse("Command boot_info not found");
        return { webBase: "https://ide.example.test/", autoOpen: c.autoOpen };
      },
      cloud_reachable: () => {
        if (c.cloud === "fails") throw refuse("Command cloud_reachable not found");
        return c.cloud;
      },
    });
    const cloud = await chip(shell, "cloud");
    assert.equal(cloud.text, c.text, name);
    assert.equal(cloud.dot, c.dot, name);
    assert.equal(shell.calls("open_vemora").length, c.opens ? 1 : 0, name);
    assert.equal(shell.calls("cloud_reachable").length, c.boot === "fails" ? 0 : 1, name);
    // The page's own probe is tried only without the probe command, and its policy blocks it.
    const blocked = (await shell.violations()).filter((v) => v.startsWith("connect-src"));
    assert.deepEqual(blocked, c.cloud === "fails" && c.boot === "works" ? ["connect-src https://ide.example.test/"] : [], name);
    await shell.close();
  }
});

test("boot: offline, then reachable at the next 5 s probe, opens the IDE", async () => {
  let reachable = false;
  const shell = await open({
    boot_info: { webBase: "https://ide.example.test/", autoOpen: true },
    cloud_reachable: () => reachable,
  });
  assert.equal((await chip(shell, "cloud")).text, "Offline — retrying");
  await shell.advance(5000);
  assert.equal(shell.calls("cloud_reachable").length, 2);
  reachable = true;
  await shell.advance(4750);
  assert.equal((await chip(shell, "cloud")).text, "Offline — retrying");
  await shell.advance(250);
  assert.deepEqual(await chip(shell, "cloud"), { text: "Connected", dot: "dot ok", tip: null });
  assert.equal(shell.calls("open_vemora").length, 1);
  await shell.advance(10000);
  assert.equal(shell.calls("cloud_reachable").length, 3, "the probing stops once connected");
  await shell.close();
});

test("before any answer every section reads the runner; the Providers tab warns", async () => {
  const status = deferred();
  const shell = await open({ companion_status: () => status });
  assert.equal((await chip(shell, "runner")).text, "Starting…");
  assert.equal((await chip(shell, "runner")).dot, "dot");
  for (const id of ["shells", "sessions", "runs"]) {
    assert.deepEqual(await section(shell, id), { note: "note", text: "Reading the local runner…" }, id);
  }
  assert.deepEqual(await section(shell, "providers"), {
    note: "note warn",
    text: "Provider state comes from the local runner, which is not answering yet.",
  });
  status.resolve({ runnerReady: true, providers: [] });
  await shell.settle();
  assert.deepEqual(await chip(shell, "runner"), { text: "Ready", dot: "dot ok", tip: null });
  assert.deepEqual(await section(shell, "shells"), { note: "note", text: "No shell is open on this computer." });
  await shell.close();
});

test("a runner that never answers: Starting… for 20 s, then Not answering, notes turning warn", async () => {
  const shell = await open({
    companion_status: { runnerReady: false, providers: [] },
    runner_fetch: () => {
      throw refuse("Local runner request failed: Connection refused");
    },
  });
  const down = "Not available while the local runner is down.";
  assert.deepEqual(await chip(shell, "runner"), { text: "Starting…", dot: "dot wait", tip: STARTING });
  const plainBanner = STARTING + " Live shells, sessions and runs are read from it, so nothing can be listed until it answers.";
  assert.deepEqual(await section(shell, "banner"), { note: "note", text: plainBanner });
  for (const id of ["shells", "sessions", "runs"]) {
    assert.deepEqual(await section(shell, id), { note: "note", text: down }, id);
  }
  await shell.advance(18000);
  await shell.page.keyboard.press("Control+2");
  await shell.settle();
  const memoryNote = " MOX's memory journal lives behind it, so it cannot be read right now.";
  assert.deepEqual(await section(shell, "memory"), { note: "note", text: STARTING + memoryNote });
  await shell.advance(2000);
  assert.deepEqual(await chip(shell, "runner"), { text: "Starting…", dot: "dot wait", tip: STARTING });
  await shell.advance(2000);
  assert.deepEqual(await chip(shell, "runner"), { text: "Not answering", dot: "dot bad", tip: STALLED });
  assert.deepEqual(await section(shell, "memory"), { note: "note warn", text: STALLED + memoryNote });
  await shell.page.keyboard.press("Control+1");
  await shell.settle();
  assert.deepEqual(await section(shell, "banner"), {
    note: "note warn",
    text: STALLED + " Live shells, sessions and runs are read from it, so nothing can be listed until it answers.",
  });
  assert.deepEqual(await section(shell, "shells"), { note: "note", text: down });
  // The bridge requests still ran every tick; their errors stay behind the runner note.
  assert.ok(shell.calls("runner_fetch").length >= 3);
  await shell.close();
});

test("Active: 17 workspaces poll 16, shells newest first, runs sorted and cut at 20, the badge", async () => {
  const workspaces = Array.from({ length: 17 }, (_, i) => ({
    id: `w${String(i).padStart(2, "0")}`,
    branch: i === 1 ? "main" : "",
    dirty: i === 1,
  }));
  const routes = emptyRunner({ "GET /workspaces": { body: workspaces } });
  for (const w of workspaces) routes[`GET /workspaces/${w.id}/terms`] = { body: { sessions: [] } };
  routes["GET /workspaces/w00/terms"] = {
    body: { sessions: [{ sid: "a", cmd: "zsh", attached: true, started: ago(10 * MIN) }] },
  };
  routes["GET /workspaces/w01/terms"] = {
    body: { sessions: [{ sid: "b", cmd: "", attached: false, started: ago(30_000) }] },
  };
  const runs = [
    { id: "old-running", status: "running", scope: { instruction: "old running" }, updatedAt: ago(10 * MIN) },
    { id: "queued", status: "queued", scope: { paths: ["a.go", "b.go"] }, updatedAt: ago(DAY) },
    { id: "new-running", status: "running", scope: {}, repoId: "repo", driver: "claude", branch: "fix", error: "slow", updatedAt: ago(MIN) },
  ];
  for (let i = 0; i < 22; i++) {
    runs.push({ id: `done-${i}`, status: i % 2 ? "succeeded" : "failed", updatedAt: ago((i + 1) * HOUR) });
  }
  routes["GET /runs"] = { body: runs.reverse() };
  const shell = await open({ runner_fetch: bridge(routes) });

  assert.deepEqual(await section(shell, "banner"), {
    note: "note",
    text: "Showing shells for 16 folders; 1 more are not polled from this window.",
  });
  const polled = shell.calls("runner_fetch").map((c) => c.args.request.path).filter((p) => p.endsWith("/terms"));
  assert.deepEqual(polled, workspaces.slice(0, 16).map((w) => `/workspaces/${w.id}/terms`));
  for (const c of shell.calls("runner_fetch")) {
    assert.deepEqual(Object.keys(c.args.request).sort(), ["method", "path"]);
  }

  const shells = await section(shell, "shells");
  assert.deepEqual(shells.rows.map((r) => [r.dot, r.title, r.sub, r.age, r.buttons]), [
    ["dot wait", "shelldetached", "w01 · main · uncommitted changes", "just now", ["Open", "Close"]],
    ["dot ok", "zshattached", "w00", "10m ago", ["Open", "Close"]],
  ]);
  const shown = (await section(shell, "runs")).rows;
  assert.equal(shown.length, 20);
  const order = shown.map((r) => r.title);
  assert.deepEqual(order.slice(0, 5), ["new-runningrunning", "old runningrunning", "a.go, b.goqueued", "done-0failed", "done-1succeeded"]);
  assert.equal(order[19], "done-16failed");
  assert.equal(shown[0].sub, "repo · claude · fix · slow");
  assert.equal(shown[3].sub, "no repo");
  assert.deepEqual(shown.slice(0, 4).map((r) => [r.dot, r.buttons]), [
    ["dot ok", ["Open", "Cancel"]],
    ["dot ok", ["Open", "Cancel"]],
    ["dot wait", ["Open", "Cancel"]],
    ["dot bad", ["Open"]],
  ]);
  assert.equal(await shell.text("#count-shells"), "2");
  assert.equal(await shell.text("#count-runs"), "20");
  assert.equal(await shell.text("#count-sessions"), "");
  // Two shells, two running and one queued run.
  assert.equal(await badge(shell, "active"), "5");
  const openRow = shell.page.locator("#shells button", { hasText: "Open" }).first();
  assert.equal(await openRow.getAttribute("title"), "Opens the Vemora IDE in this window");
  await openRow.click();
  await shell.settle();
  await shell.page.click("#open");
  await shell.settle();
  assert.equal(shell.calls("open_vemora").length, 2);
  await shell.close();
});

test("Active: sections fail apart", async () => {
  const shell = await open({
    runner_fetch: bridge(emptyRunner({
      "GET /workspaces": () => {
        throw refuse("Path not allowed by the Vemora bridge: /workspaces");
      },
      "GET /journal/sessions?limit=12": {
        body: { sessions: [{ id: "s-1", title: "", agent: "", project: "/home/me/code/app/", branch: "dev", lastActivity: ago(2 * HOUR) }] },
      },
      "GET /runs": { status: 500, body: { error: "runs_failed" } },
    })),
  });
  assert.deepEqual(await section(shell, "shells"), {
    note: "note bad",
    text: "Cannot list shells: Path not allowed by the Vemora bridge: /workspaces",
  });
  assert.deepEqual((await section(shell, "sessions")).rows, [
    { dot: "dot", title: "s-1agent", sub: "app · dev", age: "2h ago", buttons: ["Open"] },
  ]);
  assert.deepEqual(await section(shell, "runs"), { note: "note bad", text: "Cannot list runs: runs_failed" });
  await shell.close();

  const other = await open({
    runner_fetch: bridge(emptyRunner({
      "GET /journal/sessions?limit=12": { status: 500, body: {} },
      "GET /runs": { status: 200, body: { not: "an array" } },
    })),
  });
  assert.deepEqual(await section(other, "sessions"), {
    note: "note bad",
    text: "Cannot list agent sessions: the runner answered 500",
  });
  assert.deepEqual(await section(other, "runs"), { note: "note", text: "No run has been dispatched from this machine." });
  assert.equal(await badge(other, "active"), null);
  await other.close();
});

test("actions: Close with encoded segments, its 404, one request per double click, a forced tick", async () => {
  const ws = "my ws/é";
  const encoded = "/workspaces/my%20ws%2F%C3%A9";
  const closing = deferred();
  let gone = false;
  const routes = emptyRunner({
    "GET /workspaces": { body: [{ id: ws, branch: "", dirty: false }] },
    [`GET ${encoded}/terms`]: () => ({
      body: { sessions: gone ? [] : [{ sid: "s/1?x", cmd: "bash", attached: true, started: ago(MIN) }] },
    }),
    [`DELETE ${encoded}/terms/s%2F1%3Fx`]: () => closing,
  });
  const shell = await open({ runner_fetch: bridge(routes) });
  const lists = () => shell.calls("runner_fetch").filter((c) => c.args.request.path === "/workspaces").length;
  const before = lists();
  const close = shell.page.locator("#shells button", { hasText: "Close" });
  await close.dblclick();
  await shell.settle();
  const deletes = shell.calls("runner_fetch").filter((c) => c.args.request.method === "DELETE");
  assert.equal(deletes.length, 1);
  assert.deepEqual(deletes[0].args.request, { method: "DELETE", path: `${encoded}/terms/s%2F1%3Fx` });
  assert.equal(await close.isDisabled(), true, "disabled while it runs");
  gone = true;
  closing.resolve({ status: 200, body: { status: "closed" } });
  await shell.settle();
  assert.deepEqual(shell.dialogs, []);
  assert.equal(lists(), before + 1, "a forced tick follows the action");
  assert.deepEqual(await section(shell, "shells"), { note: "note", text: "No shell is open on this computer." });
  await shell.close();

  const again = await open({
    runner_fetch: bridge({
      ...routes,
      [`GET ${encoded}/terms`]: { body: { sessions: [{ sid: "s/1?x", cmd: "bash", attached: true, started: ago(MIN) }] } },
      [`DELETE ${encoded}/terms/s%2F1%3Fx`]: { status: 404, body: { error: "not_found", message: "no such live session" } },
    }),
  });
  await again.page.locator("#shells button", { hasText: "Close" }).click();
  await again.settle();
  assert.deepEqual(again.dialogs, ["Could not close this shell: no such live session"]);
  assert.equal(await again.page.locator("#shells button", { hasText: "Close" }).isDisabled(), false);
  await again.close();
});

test("actions: Cancel accepts 204 and 200 and alerts on a 404", async () => {
  const runs = [
    { id: "r 1", status: "running", updatedAt: ago(MIN) },
    { id: "r2", status: "queued", updatedAt: ago(2 * MIN) },
    { id: "r3", status: "running", updatedAt: ago(3 * MIN) },
  ];
  const shell = await open({
    runner_fetch: bridge(emptyRunner({
      "GET /runs": { body: runs },
      "POST /runs/r%201/cancel": { status: 204 },
      "POST /runs/r2/cancel": { status: 200, body: {} },
      "POST /runs/r3/cancel": { status: 404, body: { error: "not_found", message: "run not found or already done" } },
    })),
  });
  const cancels = shell.page.locator("#runs button", { hasText: "Cancel" });
  for (let i = 0; i < 3; i++) {
    await cancels.nth(i).click();
    await shell.settle();
  }
  const posts = shell.calls("runner_fetch").filter((c) => c.args.request.method === "POST").map((c) => c.args.request.path);
  // Running runs stand before queued ones.
  assert.deepEqual(posts, ["/runs/r%201/cancel", "/runs/r3/cancel", "/runs/r2/cancel"]);
  assert.deepEqual(shell.dialogs, ["Could not cancel this run: run not found or already done"]);
  await shell.close();
});

test("ages: zero time, 30 s, 59 min 40 s, 90 min, 2 h, 3 d, 8 d", async () => {
  const stamps = ["0001-01-01T00:00:00Z", ago(30_000), ago(59 * MIN + 40_000), ago(90 * MIN), ago(2 * HOUR),
    ago(3 * DAY), ago(8 * DAY), "not a time", ago(23 * HOUR + 59 * MIN + 40_000)];
  const sessions = stamps.map((s, i) => ({ id: `s${i}`, agent: "codex", project: "p", lastActivity: s }));
  const shell = await open({
    runner_fetch: bridge(emptyRunner({ "GET /journal/sessions?limit=12": { body: { sessions } } })),
  });
  const ages = (await section(shell, "sessions")).rows.map((r) => r.age);
  const eightDays = await shell.page.evaluate((t) => new Date(t).toLocaleDateString(), T0 - 8 * DAY);
  assert.deepEqual(ages, ["", "just now", "1h ago", "1h 30m ago", "2h ago", "3d ago", eightDays, "", "24h ago"]);
  await shell.close();
});

test("providers: labels, buttons, errors and the badge", async () => {
  const p = (over) => ({
    id: "codex", name: "Codex / GPT", installed: true, version: "", authenticated: false, authMethod: "",
    runtime: "", note: "", loginSupported: true, logoutSupported: true, loginInProgress: false, lastError: "", ...over,
  });
  const providers = [
    p({ authenticated: true, authMethod: "chatgpt", version: "1.2.3" }),
    p({ id: "claude", name: "Claude Code", authenticated: true, authMethod: "claude.ai", runtime: "node 22" }),
    p({ id: "gemini", name: "Gemini / Google", authenticated: true, authMethod: "google_ai", logoutSupported: false, note: "via gcloud" }),
    p({ id: "x1", name: "Other", authenticated: true, authMethod: "api_key" }),
    p({ id: "x2", name: "Waiting", loginInProgress: true, lastError: "<b>timed out</b>" }),
    p({ id: "x3", name: "Needs sign-in" }),
    p({ id: "x4", name: "Absent", installed: false }),
  ];
  const shell = await open({ companion_status: { runnerReady: true, providers }, start_provider_login: null });
  await shell.page.keyboard.press("Control+3");
  await shell.settle();
  const cards = await shell.page.evaluate(() => [...document.querySelectorAll("#providers .card")].map((c) => ({
    name: c.querySelector("b").textContent,
    status: c.querySelector(".status").textContent,
    ok: c.querySelector(".status").classList.contains("ok"),
    line: c.querySelector(".ver").textContent,
    connect: !c.querySelectorAll("button")[0].disabled,
    signOut: !c.querySelectorAll("button")[1].disabled,
    error: c.querySelector(".err")?.textContent ?? null,
  })));
  const n = (name, status, ok, line, connect, signOut, error = null) => ({ name, status, ok, line, connect, signOut, error });
  assert.deepEqual(cards, [
    n("Codex / GPT", "ChatGPT ready", true, "1.2.3", false, true),
    n("Claude Code", "Claude subscription ready", true, "node 22", false, true),
    n("Gemini / Google", "Google AI ready", true, "via gcloud", false, false),
    n("Other", "Authenticated", true, "Official runtime required", false, true),
    n("Waiting", "Waiting for browser…", false, "Official runtime required", true, false, "<b>timed out</b>"),
    n("Needs sign-in", "Sign-in required", false, "Official runtime required", true, false),
    n("Absent", "Not installed", false, "Official runtime required", false, false),
  ]);
  assert.equal(await badge(shell, "providers"), "4");
  await shell.page.locator(".card", { hasText: "Waiting" }).locator("button", { hasText: "Connect" }).click();
  await shell.settle();
  assert.deepEqual(shell.calls("start_provider_login").map((c) => c.args), [{ provider: "x2" }]);
  await shell.page.locator(".card", { hasText: "Needs sign-in" }).locator("button", { hasText: "Connect" }).click();
  await shell.settle();
  // The sign-out command is missing here: its refusal is shown as it is.
  await shell.page.locator(".card", { hasText: "Codex" }).locator("button", { hasText: "Sign out" }).click();
  await shell.settle();
  assert.deepEqual(shell.dialogs, ["Command logout_provider not found"]);
  await shell.close();

  const none = await open({ companion_status: { runnerReady: true, providers: [] } });
  await none.page.keyboard.press("Control+3");
  await none.settle();
  assert.deepEqual(await section(none, "providers"), { note: "note", text: "The runner reports no provider CLIs on this computer." });
  await none.close();
});

test("runner texts are shown as text", async () => {
  const evil = '<img src=x onerror="window.__owned=1">';
  const shell = await open({
    runner_fetch: bridge(emptyRunner({
      "GET /runs": { body: [{ id: "r", status: "queued", scope: { instruction: evil }, repoId: "<i>r</i>", updatedAt: ago(MIN) }] },
    })),
  });
  const row = (await section(shell, "runs")).rows[0];
  assert.equal(row.title, evil + "queued");
  assert.equal(row.sub, "<i>r</i>");
  assert.equal(await shell.page.evaluate(() => document.querySelectorAll("#runs img, #runs i").length), 0);
  assert.equal(await shell.page.evaluate(() => window.__owned), undefined);
  assert.deepEqual(await shell.violations(), []);
  await shell.close();
});

test("tabs: Ctrl+2 selects and stores Memory, a reload restores it, Ctrl+Alt+2, Ctrl+Meta+2 and Meta+2 do nothing", async () => {
  const shell = await open({});
  const selected = () => shell.page.evaluate(() => ({
    tab: document.querySelector("[role=tab][aria-selected=true]").id,
    panels: [...document.querySelectorAll("[role=tabpanel]")].filter((p) => !p.hidden).map((p) => p.id),
    stored: localStorage.getItem("vemora.panel.tab"),
  }));
  assert.deepEqual(await selected(), { tab: "tab-active", panels: ["panel-active"], stored: null });
  await shell.page.keyboard.press("Control+Alt+2");
  await shell.page.keyboard.press("Control+Meta+2");
  await shell.page.keyboard.press("Meta+2");
  await shell.settle();
  assert.deepEqual(await selected(), { tab: "tab-active", panels: ["panel-active"], stored: null });
  const text = await shell.page.evaluate(() => document.body.innerText);
  assert.ok(text.includes("Ctrl+1 · Ctrl+2 · Ctrl+3"), text);
  assert.ok(!text.includes("Super"), text);
  await shell.page.keyboard.press("Control+2");
  await shell.settle();
  assert.deepEqual(await selected(), { tab: "tab-memory", panels: ["panel-memory"], stored: "memory" });
  await shell.reload();
  assert.deepEqual(await selected(), { tab: "tab-memory", panels: ["panel-memory"], stored: "memory" });
  assert.ok(shell.calls("runner_fetch").some((c) => c.args.request.path === "/companion/memory?limit=60"));
  await shell.close();

  const bad = await open({}, { storage: { "vemora.panel.tab": "nonsense" } });
  assert.equal(await bad.page.evaluate(() => document.querySelector("[aria-selected=true]").id), "tab-active");
  await bad.close();
});

test("memory: rows, fetched again only after 10 s, and the warn note of a 503", async () => {
  const entries = [
    { id: "1", fact: "prefers tabs", kind: "preference", source: "chat", orgTag: "acme", learnedAt: ago(5 * MIN) },
    { id: "2", fact: "uses make", kind: "", source: "", orgTag: "", learnedAt: "" },
  ];
  const shell = await open({ runner_fetch: bridge(emptyRunner({ "GET /companion/memory?limit=60": { body: { entries } } })) });
  const loads = () => shell.calls("runner_fetch").filter((c) => c.args.request.path === "/companion/memory?limit=60").length;
  await shell.page.keyboard.press("Control+2");
  await shell.settle();
  assert.equal(loads(), 1);
  assert.deepEqual((await section(shell, "memory")).rows.map((r) => [r.title, r.sub, r.age]), [
    ["prefers tabspreference", "chat · acme", "5m ago"],
    ["uses make", "no source recorded", ""],
  ]);
  assert.equal(await badge(shell, "memory"), "2");
  assert.equal(await shell.text("#count-memory"), "2");
  await shell.advance(10000);
  assert.equal(loads(), 1);
  await shell.advance(2000);
  assert.equal(loads(), 2);
  // The Active lists are not fetched while Memory is open.
  const before = shell.calls("runner_fetch").filter((c) => c.args.request.path === "/runs").length;
  await shell.advance(4000);
  assert.equal(shell.calls("runner_fetch").filter((c) => c.args.request.path === "/runs").length, before);
  await shell.close();

  const absent = await open({
    runner_fetch: bridge(emptyRunner({
      "GET /companion/memory?limit=60": { status: 503, body: { error: "memory_unavailable", message: "local memory store is not configured" } },
    })),
  });
  await absent.page.keyboard.press("Control+2");
  await absent.settle();
  assert.deepEqual(await section(absent, "memory"), {
    note: "note warn",
    text: "MOX keeps no memory journal on this computer: local memory store is not configured. Nothing is being written here, so there is nothing to show.",
  });
  await absent.close();
});
