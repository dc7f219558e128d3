// The embedded pages in headless Chromium, served by page_server with the page policy: their
// inline scripts run, their nonce-carrying styles apply, and a copy whose inline script lost
// its hash is blocked by the policy.
import { startHarness } from "./harness.mjs";

const { test, after, before } = await import("node:test");
const assert = (await import("node:assert/strict")).default;

let h;
before(async () => {
  h = await startHarness();
});
after(async () => {
  if (h) await h.close();
});

function headerNonces(policy, directive) {
  const d = policy.split(";").map((s) => s.trim()).find((s) => s.startsWith(directive + " "));
  return [...(d ?? "").matchAll(/'nonce-(\d+)'/g)].map((m) => m[1]);
}

const background = (shell, selector) =>
  shell.page.evaluate((s) => getComputedStyle(document.querySelector(s)).backgroundColor, selector);

test("the console page's inline script runs and its nonce style applies", async () => {
  const shell = await h.open("/");
  const policy = shell.response.headers()["content-security-policy"];
  assert.ok(policy, "the page answer has a policy header");
  assert.ok(shell.calls("boot_info").length === 1 && shell.calls("companion_status").length >= 1);
  assert.equal(await background(shell, "body"), "rgb(12, 13, 14)");
  // The nonce in the header is the one the style element carries.
  const styleNonce = await shell.page.evaluate(() => document.querySelector("style").nonce);
  assert.deepEqual(headerNonces(policy, "style-src"), [styleNonce]);
  assert.deepEqual(await shell.violations(), []);
  await shell.close();
});

test("a reload gets a new nonce", async () => {
  const a = await h.open("/index.html");
  const b = await h.open("/index.html");
  const na = headerNonces(a.response.headers()["content-security-policy"], "style-src");
  const nb = headerNonces(b.response.headers()["content-security-policy"], "style-src");
  assert.equal(na.length, 1);
  assert.notEqual(na[0], nb[0]);
  await a.close();
  await b.close();
});

test("an inline script with one changed byte is blocked by the policy", async () => {
  const shell = await h.open("/tampered.html");
  assert.deepEqual(shell.calls(), [], "the page script never ran");
  assert.equal(await shell.text("#runner-text"), "Starting…");
  assert.deepEqual(await shell.violations(), ["script-src-elem inline"]);
  // Its style element still carries a valid nonce.
  assert.equal(await background(shell, "body"), "rgb(12, 13, 14)");
  await shell.close();
});

test("the MOX page loads its character script and style sheet", async () => {
  const shell = await h.open("/mox.html", { answers: { mox_pet_ready: null, mox_pet_state: { mode: "perched" } } });
  assert.equal(shell.calls("mox_pet_ready").length, 1);
  assert.equal(
    await shell.page.evaluate(() => getComputedStyle(document.querySelector(".mox-mascot")).borderRadius),
    "26%",
  );
  // The sheet the script injects has no nonce, so the policy holds it back; the linked copy styles the cube.
  assert.deepEqual(await shell.violations(), ["style-src-elem inline"]);
  await shell.close();
});

test("the palette page runs under its policy", async () => {
  const shell = await h.open("/palette");
  assert.deepEqual(shell.calls("palette_search").map((c) => c.args), [{ query: "", shelf: "" }]);
  assert.equal(await background(shell, "#panel"), "rgba(16, 18, 15, 0.96)");
  assert.deepEqual(await shell.violations(), []);
  await shell.close();
});
