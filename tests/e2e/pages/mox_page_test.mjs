// The MOX page (/mox.html) under its policy against the fake shell, in a viewport the size of
// its window (`mox_pet_room` resizes it as the desktop side resizes the window): start-up and
// the stylesheet probe, the hand, the conversation, the ask box and its pictures, moods, calls,
// founder colours, the room's growing and shrinking, and screenshots of three looks.
import { mkdirSync } from "node:fs";
import { join } from "node:path";

import { deferred, refuse, startHarness } from "./harness.mjs";

const { test, after, before } = await import("node:test");
const assert = (await import("node:assert/strict")).default;

const T0 = Date.parse("2026-12-15T12:00:00Z");
const NO_VOICE = "voice is not built into this binary";
const artefacts = join(process.cwd(), "mox-artefacts");

let h;
before(async () => {
  h = await startHarness();
});
after(async () => {
  if (h) await h.close();
});

function answers(over = {}) {
  return {
    mox_pet_ready: null,
    mox_pet_broken: null,
    mox_pet_state: { mode: "perched", edge: "right", idle: 0, founder: null },
    mox_pet_grab: null,
    mox_pet_release: null,
    mox_pet_poke: null,
    mox_pet_activate: null,
    mox_pet_room: async (a) => {
      await h.page.setViewportSize({ width: a.width, height: a.height });
      return null;
    },
    mox_pet_focus: null,
    mox_pet_listen: () => {
      throw refuse(NO_VOICE);
    },
    mox_pet_hear: "",
    mox_pet_ask: "an answer",
    mox_pet_say: null,
    mox_pet_hush: null,
    mox_pet_answer: null,
    ...over,
  };
}

const open = (over = {}) =>
  h.open("/mox.html", { answers: answers(over), clock: T0, viewport: { width: 116, height: 116 } });

const view = (shell) =>
  shell.page.evaluate(() => {
    const cube = document.querySelector(".mox-mascot");
    const style = cube.style;
    return {
      face: cube.getAttribute("data-face"),
      say: cube.hasAttribute("data-say") ? cube.querySelector(".mox-bubble").textContent : null,
      ring: cube.hasAttribute("data-ring"),
      asking: document.body.classList.contains("asking"),
      thumb: document.getElementById("shot").classList.contains("there"),
      focused: document.activeElement?.id ?? null,
      at: [style.getPropertyValue("--mox-x"), style.getPropertyValue("--mox-y")],
      size: [innerWidth, innerHeight],
      yellow: style.getPropertyValue("--mox-yellow"),
      rootYellow: document.documentElement.style.getPropertyValue("--mox-yellow"),
    };
  });

const rooms = (shell) => shell.calls("mox_pet_room").map((c) => `${c.args.width}x${c.args.height}`);
const advance = (shell, ms) => shell.advance(ms, 500);

// A press at the cube's middle that travels dx screen pixels and lasts ms.
async function press(shell, { dx = 0, ms = 0, button = "left", x = null, y = null } = {}) {
  const [w, hh] = await shell.page.evaluate(() => [innerWidth, innerHeight]);
  const px = x ?? w - 58;
  const py = y ?? hh - 58;
  await shell.page.mouse.move(px, py);
  await shell.page.mouse.down({ button });
  if (ms) await shell.page.clock.runFor(ms);
  await shell.page.mouse.move(px + dx, py);
  await shell.page.mouse.up({ button });
  await shell.settle();
}

test("start-up: a sheet that applies is ready once; the state's mode and founder are worn", async () => {
  const shell = await open({ mox_pet_state: { mode: "flying", edge: "left", idle: 1, founder: 3 } });
  assert.equal(shell.calls("mox_pet_ready").length, 1);
  await advance(shell, 1000);
  assert.equal(shell.calls("mox_pet_ready").length, 1);
  assert.equal(shell.calls("mox_pet_broken").length, 0);
  const v = await view(shell);
  assert.deepEqual([v.face, v.at, v.yellow, v.rootYellow], ["happy", ["20px", "20px"], "oklch(0.72 0.15 52.52)", "oklch(0.72 0.15 52.52)"]);
  assert.equal(await shell.text("title"), "MOX");
  assert.equal(await shell.page.getAttribute("#question", "placeholder"), "Ask MOX — Ctrl+V drops a screenshot in");
  assert.equal(await shell.text("#hint"), "↩ ask · esc close");
  await shell.close();
});

test("start-up: a sheet that arrives within 400 ms is ready once; none is broken once; no script emits oops", async () => {
  await h.page.route(/\/vendor\/mox\.css$/, (r) => r.abort());
  try {
    let shell = await open({ mox_pet_state: () => { throw refuse("off"); } });
    assert.equal(shell.calls("mox_pet_ready").length + shell.calls("mox_pet_broken").length, 0);
    await shell.page.addStyleTag({ url: "/vendor/mox.css?late" });
    await advance(shell, 1000);
    assert.equal(shell.calls("mox_pet_ready").length, 1);
    assert.equal(shell.calls("mox_pet_broken").length, 0);
    await shell.close();

    shell = await open();
    await advance(shell, 1000);
    assert.equal(shell.calls("mox_pet_ready").length, 0);
    assert.deepEqual(shell.calls("mox_pet_broken").map((c) => c.args), [{ reason: "MOX's stylesheet never applied" }]);
    await shell.close();
  } finally {
    await h.page.unroute(/\/vendor\/mox\.css$/);
  }
  await h.page.route(/\/vendor\/mox\.js$/, (r) => r.abort());
  try {
    const shell = await open();
    await advance(shell, 1000);
    const oops = shell.calls("plugin:event|emit").filter((c) => c.args.event === "pet://oops");
    assert.equal(oops.length, 1);
    assert.match(oops[0].args.payload, /mount/);
    assert.equal(shell.calls("mox_pet_ready").length + shell.calls("mox_pet_broken").length, 0);
    shell.errors = [];
    await shell.close();
  } finally {
    await h.page.unroute(/\/vendor\/mox\.js$/);
  }
});

test("the hand: 6 px and 400 ms is a tap, 7 px or 401 ms is not; grab and release always", async () => {
  const shell = await open();
  for (const [dx, ms, tap] of [[6, 400, true], [7, 0, false], [0, 401, false], [0, 0, true]]) {
    shell.clearCalls();
    await press(shell, { dx, ms });
    const label = `${dx} px, ${ms} ms`;
    assert.equal(shell.calls("mox_pet_grab").length, 1, label);
    assert.equal(shell.calls("mox_pet_release").length, 1, label);
    assert.equal(shell.calls("mox_pet_listen").length, tap ? 1 : 0, label);
    await advance(shell, 5000);
  }
  // Another button sends nothing; the right one asks for the palette and is no tap.
  shell.clearCalls();
  await press(shell, { button: "middle" });
  assert.deepEqual(shell.calls().map((c) => c.cmd).filter((c) => c !== "mox_pet_poke"), []);
  await press(shell, { button: "right" });
  assert.deepEqual(shell.calls().map((c) => c.cmd).filter((c) => c !== "mox_pet_poke"), ["mox_pet_activate"]);
  // A press inside the ask box sends nothing.
  await shell.emit("pet://ask");
  shell.clearCalls();
  const box = await shell.page.locator("#question").boundingBox();
  await press(shell, { x: box.x + 20, y: box.y + box.height / 2 });
  assert.deepEqual(shell.calls().map((c) => c.cmd).filter((c) => c !== "mox_pet_poke"), []);
  await shell.close();
});

test("a refused dictation grows the room, shows the refusal puzzled and shrinks at 4000 ms", async () => {
  const shell = await open();
  await press(shell);
  let v = await view(shell);
  assert.deepEqual([v.say, v.face, v.size, v.at], [NO_VOICE, "puzzled", [380, 260], ["284px", "164px"]]);
  assert.deepEqual(rooms(shell), ["380x260"]);
  await advance(shell, 3900);
  assert.deepEqual(rooms(shell), ["380x260"]);
  await advance(shell, 200);
  assert.deepEqual(rooms(shell), ["380x260", "116x116"]);
  v = await view(shell);
  assert.deepEqual([v.size, v.at], [[116, 116], ["20px", "20px"]]);
  await shell.close();
});

test("the room stays grown while the ask box opened meanwhile is open, or a call rings", async () => {
  let shell = await open();
  await press(shell);
  await advance(shell, 2000);
  await shell.emit("pet://ask");
  await advance(shell, 2500);
  assert.deepEqual(rooms(shell), ["380x260", "380x260"]);
  assert.equal((await view(shell)).asking, true);
  await shell.close();

  shell = await open();
  await press(shell);
  await shell.emit("pet://ring", "Ann");
  await advance(shell, 9500);
  assert.deepEqual(rooms(shell), ["380x260", "380x260"]);
  await shell.close();
});

test("dictation: blanks give 'I did not catch that.'; a heard text is asked, then said; a tap while busy hushes", async () => {
  const pending = deferred();
  let hear = "  ";
  const shell = await open({ mox_pet_listen: null, mox_pet_hear: () => hear, mox_pet_ask: () => pending });
  await press(shell);
  let v = await view(shell);
  assert.deepEqual([v.say, v.face, v.size], ["Listening…", "point", [380, 260]]);
  await press(shell);
  v = await view(shell);
  assert.deepEqual([v.say, v.face], ["I did not catch that.", "puzzled"]);
  assert.equal(shell.calls("mox_pet_ask").length, 0);

  await advance(shell, 9100);
  assert.deepEqual(rooms(shell), ["380x260", "116x116"]);
  shell.clearCalls();
  hear = " what is this? ";
  await press(shell);
  await press(shell);
  v = await view(shell);
  assert.deepEqual([v.say, v.face], ["what is this?", "think"]);
  assert.deepEqual(shell.calls("mox_pet_ask").map((c) => c.args), [{ question: "what is this?", shot: null }]);
  shell.clearCalls();
  await press(shell);
  assert.deepEqual(shell.calls().map((c) => c.cmd).filter((c) => !/grab|release|poke/.test(c)), ["mox_pet_hush"]);
  pending.resolve("It is a cube.");
  await shell.settle();
  v = await view(shell);
  assert.deepEqual([v.say, v.face], ["It is a cube.", "talk"]);
  assert.deepEqual(shell.calls("mox_pet_say").map((c) => c.args), [{ text: "It is a cube." }]);
  await advance(shell, 8900);
  assert.deepEqual(rooms(shell), []);
  await advance(shell, 200);
  assert.deepEqual(rooms(shell), ["116x116"]);
  await shell.close();
});

test("the ask box: focus on opening, Escape gives the keyboard back before the shrink, the idle close only when empty", async () => {
  const shell = await open();
  await shell.emit("pet://ask");
  let v = await view(shell);
  assert.deepEqual([v.asking, v.focused, v.size], [true, "question", [380, 260]]);
  assert.deepEqual(shell.calls().filter((c) => /room|focus/.test(c.cmd)).map((c) => c.cmd + JSON.stringify(c.args)),
    ['mox_pet_room{"width":380,"height":260}', 'mox_pet_focus{"on":true}']);
  shell.clearCalls();
  await shell.page.keyboard.press("Escape");
  await shell.settle();
  assert.deepEqual(shell.calls().filter((c) => /room|focus/.test(c.cmd)).map((c) => c.cmd + JSON.stringify(c.args)),
    ['mox_pet_focus{"on":false}', 'mox_pet_room{"width":116,"height":116}']);
  assert.equal((await view(shell)).asking, false);

  // Empty: closes 6 s after the last key; with text it stays.
  await shell.emit("pet://ask");
  await advance(shell, 3000);
  await shell.page.keyboard.press("Shift");
  await advance(shell, 5900);
  assert.equal((await view(shell)).asking, true);
  await advance(shell, 200);
  assert.equal((await view(shell)).asking, false);
  await shell.emit("pet://ask");
  await shell.page.keyboard.type("hi");
  await advance(shell, 7000);
  assert.equal((await view(shell)).asking, true);
  // Sending shows the question, asks it and keeps the room until the answer's shrink.
  shell.clearCalls();
  await shell.page.keyboard.press("Enter");
  await shell.settle();
  assert.deepEqual(shell.calls("mox_pet_ask").map((c) => c.args), [{ question: "hi", shot: null }]);
  v = await view(shell);
  assert.deepEqual([v.asking, v.say, v.face], [false, "an answer", "talk"]);
  assert.deepEqual(rooms(shell), []);
  await shell.close();
});

// Drops a file made in the page: an image (blank canvas of w × h, as PNG padded to `bytes`),
// raw bytes with a type, or text.
async function drop(shell, file) {
  await shell.page.evaluate(async (f) => {
    let parts;
    if (f.w) {
      const canvas = new OffscreenCanvas(f.w, f.h);
      canvas.getContext("2d").fillRect(0, 0, 1, 1);
      const png = await canvas.convertToBlob({ type: "image/png" });
      parts = [png, new Uint8Array(Math.max(0, (f.bytes ?? 0) - png.size))];
    } else if (f.base64) {
      parts = [Uint8Array.from(atob(f.base64), (c) => c.charCodeAt(0))];
    } else parts = [f.text ?? new Uint8Array(f.bytes)];
    const file = new File(parts, f.name, { type: f.type });
    const dt = new DataTransfer();
    dt.items.add(file);
    document.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, file);
  // The intake reads and decodes files off the page's clock.
  for (let i = 0; i < 100; i++) {
    await shell.settle();
    const done = await shell.page.evaluate(() =>
      document.getElementById("shot").classList.contains("there") ||
      document.querySelector(".mox-mascot").getAttribute("data-face") === "puzzled");
    if (done) break;
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The picture sent with an Enter: its type, its base64 length and its decoded size.
async function sent(shell) {
  shell.clearCalls();
  await shell.page.locator("#question").press("Enter");
  await shell.settle();
  const call = shell.calls("mox_pet_ask")[0];
  if (!call) return null;
  const { shot } = call.args;
  const size = await shell.page.evaluate(async (s) => {
    const bytes = Uint8Array.from(atob(s.data), (c) => c.charCodeAt(0));
    try {
      const b = await createImageBitmap(new Blob([bytes], { type: s.mime }));
      return [b.width, b.height, bytes.length];
    } catch {
      return [0, 0, bytes.length];
    }
  }, shot);
  return { question: call.args.question, mime: shot.mime, size };
}

// A 2 × 1 BMP.
const BMP = "Qk1GAAAAAAAAADYAAAAoAAAAAgAAAAEAAAABABgAAAAAABAAAAATCwAAEwsAAAAAAAAAAAAA/wAAAP8AAAA=";

test("pictures: the intake table, and Enter with a picture and no words", async () => {
  const shell = await open({
    mox_pet_ask: (a) => {
      if (a.shot && !["image/png", "image/jpeg", "image/webp", "image/gif"].includes(a.shot.mime)) {
        throw refuse(`MOX takes pictures, not «${a.shot.mime}» — png, jpeg, webp or gif`);
      }
      return "a screen";
    },
  });
  const cases = [
    [{ name: "a.png", type: "image/png", w: 4000, h: 3000, bytes: 512_000 }, { mime: "image/png", size: [4000, 3000, 512_000] }],
    [{ name: "b.png", type: "image/png", w: 4000, h: 3000, bytes: 512_001 }, { mime: "image/jpeg", size: [1600, 1200] }],
    [{ name: "c.png", type: "image/png", w: 3000, h: 4000, bytes: 600_000 }, { mime: "image/jpeg", size: [1200, 1600] }],
    [{ name: "d.txt", type: "text/plain", text: "hello" }, "MOX takes pictures — that was not one"],
    [{ name: "e.png", type: "image/png", bytes: 3_200_000 }, "that picture is too big to carry — crop it first"],
    [{ name: "f.bmp", type: "image/bmp", base64: BMP }, { mime: "image/bmp", refused: "MOX takes pictures, not «image/bmp» — png, jpeg, webp or gif" }],
  ];
  for (const [file, want] of cases) {
    await drop(shell, file);
    const v = await view(shell);
    assert.equal(v.asking, true, `${file.name} opened the box`);
    assert.equal(v.focused, "question", file.name);
    if (typeof want === "string") {
      assert.deepEqual([v.say, v.face, v.thumb], [want, "puzzled", false], file.name);
      await shell.page.keyboard.press("Escape");
      await advance(shell, 10_000);
      continue;
    }
    assert.equal(v.thumb, true, file.name);
    const got = await sent(shell);
    assert.equal(got.question, "", file.name);
    assert.equal(got.mime, want.mime, file.name);
    if (want.size?.length === 3) assert.deepEqual(got.size, want.size, file.name);
    else if (want.size) assert.deepEqual(got.size.slice(0, 2), want.size, file.name);
    const after = await view(shell);
    if (want.refused) assert.deepEqual([after.say, after.face], [want.refused, "puzzled"], file.name);
    else assert.equal(after.say, "a screen", file.name);
    await advance(shell, 10_000);
  }
  // The question shown while a picture goes without words.
  const held = deferred();
  shell.answer("mox_pet_ask", () => held);
  await drop(shell, { name: "g.png", type: "image/png", w: 20, h: 10, bytes: 0 });
  await shell.page.locator("#question").press("Enter");
  await shell.settle();
  assert.deepEqual([(await view(shell)).say, (await view(shell)).face], ["What is on this screen?", "think"]);
  held.resolve("ok");
  await shell.settle();
  await shell.close();
});

test("pasting: a picture goes in, text types as usual, a closed box is left alone", async () => {
  const shell = await open();
  const paste = (kind) =>
    shell.page.evaluate(async (k) => {
      const dt = new DataTransfer();
      if (k === "image") {
        const canvas = new OffscreenCanvas(8, 8);
        canvas.getContext("2d").fillRect(0, 0, 4, 4);
        dt.items.add(new File([await canvas.convertToBlob()], "p.png", { type: "image/png" }));
      }
      else dt.setData("text/plain", "typed");
      const e = new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true });
      document.getElementById("question").dispatchEvent(e);
      return e.defaultPrevented;
    }, kind);
  assert.equal(await paste("image"), false, "a paste into a closed box is left alone");
  await shell.emit("pet://ask");
  assert.equal(await paste("text"), false);
  assert.equal(await paste("image"), true);
  for (let i = 0; i < 50 && !(await view(shell)).thumb; i++) await new Promise((r) => setTimeout(r, 20));
  assert.equal((await view(shell)).thumb, true);
  await shell.page.keyboard.press("Escape");
  await shell.settle();
  assert.equal((await view(shell)).thumb, false, "Escape drops the waiting picture");
  await shell.close();
});

test("moods: held is talk, unknown is calm, a missing edge keeps the last; the layout by wall", async () => {
  const shell = await open();
  await shell.emit("pet://mood", { mode: "held", edge: "left", speed: 3 });
  assert.deepEqual([(await view(shell)).face, (await view(shell)).at], ["talk", ["20px", "20px"]]);
  await shell.emit("pet://mood", { mode: "banana", edge: "top", speed: 0 });
  assert.equal((await view(shell)).face, "calm");
  await shell.emit("pet://ask");
  assert.deepEqual((await view(shell)).at, ["284px", "164px"]);
  await shell.emit("pet://mood", { mode: "perched", edge: "left", speed: 0 });
  await shell.emit("pet://mood", { mode: "hidden", speed: null });
  const v = await view(shell);
  assert.deepEqual([v.face, v.at], ["sleep", ["20px", "164px"]]);
  await shell.close();
});

test("a call: the trimmed name is shown and grows the room; a tap only answers; an empty name ends it", async () => {
  const shell = await open();
  await shell.emit("pet://ring", "  Ann  ");
  let v = await view(shell);
  assert.deepEqual([v.say, v.face, v.ring, v.size], ["Ann is calling", "point", true, [380, 260]]);
  await shell.emit("pet://mood", { mode: "flying", edge: "right", speed: 9 });
  await advance(shell, 30_000);
  v = await view(shell);
  assert.deepEqual([v.say, v.face], ["Ann is calling", "point"]);
  shell.clearCalls();
  await press(shell);
  assert.deepEqual(shell.calls().map((c) => c.cmd).filter((c) => !/grab|release|poke/.test(c)), ["mox_pet_answer"]);
  await shell.emit("pet://ring", "");
  v = await view(shell);
  assert.deepEqual([v.say, v.ring, v.size], [null, false, [116, 116]]);
  await shell.close();
});

test("founder colours by number, and the yellow back for anything else", async () => {
  const shell = await open();
  const want = { 1: "oklch(0.72 0.15 137.51)", 3: "oklch(0.72 0.15 52.52)", 100: "oklch(0.72 0.15 70.8)" };
  for (const [n, colour] of Object.entries(want)) {
    await shell.emit("pet://founder", Number(n));
    const v = await view(shell);
    assert.deepEqual([v.yellow, v.rootYellow], [colour, colour], `founder ${n}`);
    assert.equal(await shell.page.evaluate(() =>
      getComputedStyle(document.querySelector(".mox-mascot")).getPropertyValue("--mox-yellow").trim()), colour);
    await shell.emit("pet://founder", 0);
  }
  for (const bad of [0, 101, 2.5, null]) {
    await shell.emit("pet://founder", 1);
    await shell.emit("pet://founder", bad);
    const v = await view(shell);
    assert.deepEqual([v.yellow, v.rootYellow], ["", ""], `founder ${bad}`);
    assert.equal(await shell.page.evaluate(() =>
      getComputedStyle(document.querySelector(".mox-mascot")).getPropertyValue("--mox-yellow").trim()), "oklch(0.82 0.16 86)");
  }
  // A mood's own skin shows over the founder colour while it lasts.
  await shell.emit("pet://founder", 1);
  await shell.page.evaluate(() => window.MOX.instance.setFace("loved"));
  assert.equal((await view(shell)).yellow, "#e8483f");
  await advance(shell, 2700);
  assert.equal((await view(shell)).yellow, "oklch(0.72 0.15 137.51)");
  await shell.close();
});

test("bubble times by length: 10 → 3050 ms, 475 → 23975 ms, 476 → 24000 ms", async () => {
  for (const [n, ms] of [[10, 3050], [475, 23_975], [476, 24_000]]) {
    const shell = await open({ mox_pet_listen: () => { throw refuse("x".repeat(n)); } });
    await press(shell);
    await advance(shell, ms - 50);
    assert.equal((await view(shell)).say, "x".repeat(n), `${n} shown`);
    await advance(shell, 100);
    assert.equal((await view(shell)).say, null, `${n} closed`);
    await shell.close();
  }
});

test("screenshots: the small cube, the grown room with the ask box and a thumbnail, a ringing call", async () => {
  mkdirSync(artefacts, { recursive: true });
  const shell = await open();
  await shell.page.screenshot({ path: join(artefacts, "mox-small.png"), omitBackground: true });
  await drop(shell, { name: "s.png", type: "image/png", w: 64, h: 40, bytes: 0 });
  await shell.page.keyboard.type("what is this error?");
  await shell.page.screenshot({ path: join(artefacts, "mox-ask.png"), omitBackground: true });
  await shell.page.keyboard.press("Escape");
  await shell.emit("pet://ring", "Ann");
  await shell.page.screenshot({ path: join(artefacts, "mox-ring.png"), omitBackground: true });
  const v = await view(shell);
  assert.deepEqual([v.say, v.size], ["Ann is calling", [380, 260]]);
  await shell.close();
});
