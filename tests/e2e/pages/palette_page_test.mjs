// The palette page (/palette.html) under its policy against the fake shell: searches, rendering,
// shelves, keys, the inline MOX question, dictation on the fake clock and the shell's events.
import { deferred, refuse, startHarness, until } from "./harness.mjs";

const { test, after, before } = await import("node:test");
const assert = (await import("node:assert/strict")).default;

const T0 = Date.parse("2026-12-15T12:00:00Z");

let h;
before(async () => {
  h = await startHarness();
});
after(async () => {
  if (h) await h.close();
});

const item = (id, title, group, over = {}) => ({
  id, title, subtitle: "", glyph: "·", group, runnable: true, altLabel: "", positions: [], score: 0, ...over,
});
const status = (hits, shelves = [], hotkey = "Alt+Space") => ({ hotkey, hits, shelves, clipCount: 0, clipLimit: 50 });

const NOT_READY = { ready: false, muted: false, model: null, input: null, recording: false, models_dir: "" };
const READY = { ready: true, muted: false, model: "base", input: "Built-in", recording: false, models_dir: "/m" };

function open(answers = {}, opts = {}) {
  return h.open("/palette.html", {
    answers: { palette_search: status([]), voice_status: NOT_READY, ...answers },
    clock: T0,
    viewport: { width: 720, height: 540 },
    ...opts,
  });
}

const ui = (shell) => shell.page.evaluate(() => {
  const shown = (id) => {
    const e = document.getElementById(id);
    return e.hidden ? null : e.textContent;
  };
  return {
    query: document.getElementById("query").value,
    focused: document.activeElement?.id ?? null,
    face: document.getElementById("mark").getAttribute("data-face"),
    strip: document.getElementById("shelves").hidden ? null
      : [...document.querySelectorAll(".shelf")].map((t) => [...t.children].map((c) => c.textContent).join("|") + (t.classList.contains("sel") ? "*" : "")),
    list: document.getElementById("list").hidden ? null
      : [...document.getElementById("list").children].map((c) =>
        c.classList.contains("row") ? `${c.className}: ${c.querySelector(".title").textContent}` : c.textContent),
    answer: shown("answer"),
    hotkey: document.getElementById("hotkey").textContent,
    message: shown("message"),
    failed: document.getElementById("message").classList.contains("fail"),
    voice: shown("voice"),
    voiceOn: document.getElementById("voice").classList.contains("on"),
    keys: document.getElementById("keys").textContent,
  };
});

const searches = (shell) => shell.calls("palette_search").map((c) => c.args);

test("one search per change with the query as typed; headings, rows and the highlight", async () => {
  const hits = [
    item("mox:ask", "Ask MOX:  Ab", "MOX", { glyph: "^_^", altLabel: "Ask in Vemora" }),
    item("workspace:open/x", "a😀b c", "Projects", { positions: [1, 2, 40], subtitle: "~/code/x" }),
    item("app:quit", "Quit", "Vemora"),
  ];
  const shell = await open({ palette_search: (a) => status(a.query === "" ? [] : hits) });
  assert.deepEqual(searches(shell), [{ query: "", shelf: "" }]);
  assert.equal((await ui(shell)).focused, "query");
  await shell.page.keyboard.type(" Ab");
  await shell.settle();
  assert.deepEqual(searches(shell).map((a) => a.query), ["", " ", " A", " Ab"]);
  const view = await ui(shell);
  assert.deepEqual(view.list, [
    "MOX", "row mox sel: Ask MOX:  Ab",
    "PROJECTS", "row: a😀b c",
    "VEMORA", "row: Quit",
  ]);
  assert.equal(view.keys, "↵ run · Ctrl+Enter ask in vemora · esc to close");
  assert.equal(view.face, "think");
  // Matched code points form one marked run; a position past the end changes nothing.
  const title = await shell.page.evaluate(() =>
    [...document.querySelectorAll(".row")[1].querySelector(".title").childNodes].map((n) => [n.nodeName, n.textContent]));
  assert.deepEqual(title, [["#text", "a"], ["B", "😀b"], ["#text", " c"]]);
  assert.equal(await shell.page.evaluate(() => document.querySelectorAll(".row")[1].querySelector(".sub").textContent), "~/code/x");
  assert.deepEqual(await shell.violations(), []);
  await shell.close();
});

test("the two empty texts, the hotkey badge, and text set as text", async () => {
  const shell = await open({
    palette_search: (a) => status(a.query === "<b>" ? [item("app:x", "<img src=x>", "<i>G</i>", { glyph: "<s>" })] : [], [], a.query ? "" : "Alt+Space"),
  });
  let view = await ui(shell);
  assert.deepEqual(view.list, ["Type to search projects, the clipboard and Vemora itself."]);
  assert.equal(view.keys, "esc to close");
  assert.equal(view.hotkey, "Alt+Space");
  await shell.page.keyboard.type("zz");
  await shell.settle();
  view = await ui(shell);
  assert.deepEqual(view.list, ["Nothing in Vemora matches that yet."]);
  assert.equal(view.hotkey, "hotkey unavailable");
  await shell.page.fill("#query", "   ");
  await shell.settle();
  assert.deepEqual((await ui(shell)).list, ["Type to search projects, the clipboard and Vemora itself."]);
  await shell.page.fill("#query", "<b>");
  await shell.settle();
  assert.deepEqual((await ui(shell)).list, ["<I>G</I>", "row sel: <img src=x>"]);
  assert.equal(await shell.page.evaluate(() => document.querySelectorAll("#list img, #list i, #list s").length), 0);
  await shell.close();
});

test("a row that is not runnable: off, coming soon, no ↵ run, and Enter still sends it", async () => {
  const shell = await open({
    palette_search: status([item("soon:rooms", "Rooms", "Coming soon", { runnable: false })]),
    palette_run: { message: "Rooms are not here yet", close: false },
  });
  const view = await ui(shell);
  assert.deepEqual(view.list, ["COMING SOON", "row off sel: Rooms"]);
  assert.equal(await shell.text(".row .tag"), "coming soon");
  assert.equal(view.keys, "esc to close");
  await shell.page.keyboard.press("Enter");
  await shell.settle();
  assert.deepEqual(shell.calls("palette_run").map((c) => c.args), [{ id: "soon:rooms", query: "", alt: false }]);
  await shell.close();
});

test("shelves: hidden without any, All is the sum, Tab and Shift+Tab wrap, Ctrl+digit", async () => {
  const shelves = [{ name: "Projects", count: 3 }, { name: "Clipboard", count: 2 }, { name: "MOX", count: 1 }];
  const hits = [item("workspace:a", "a", "Projects"), item("clip:1", "b", "Clipboard")];
  let withShelves = false;
  const shell = await open({ palette_search: () => status(hits, withShelves ? shelves : []) });
  assert.equal((await ui(shell)).strip, null);
  await shell.page.keyboard.press("Tab");
  await shell.page.keyboard.press("Control+2");
  await shell.settle();
  assert.equal(searches(shell).length, 1, "Tab and Ctrl+2 do nothing without shelves");
  assert.equal((await ui(shell)).focused, "query");

  withShelves = true;
  await shell.page.keyboard.type("a");
  await shell.settle();
  assert.deepEqual((await ui(shell)).strip, ["All|6|Ctrl+1*", "Projects|3|Ctrl+2", "Clipboard|2|Ctrl+3", "MOX|1|Ctrl+4"]);
  assert.equal((await ui(shell)).keys, "↵ run · ⇥ shelf · esc to close");
  shell.clearCalls();
  for (let i = 0; i < 4; i++) {
    await shell.page.keyboard.press("Tab");
    await shell.settle();
  }
  for (let i = 0; i < 2; i++) {
    await shell.page.keyboard.press("Shift+Tab");
    await shell.settle();
  }
  assert.deepEqual(searches(shell).map((a) => a.shelf), ["Projects", "Clipboard", "MOX", "", "MOX", "Clipboard"]);
  assert.ok(searches(shell).every((a) => a.query === "a"));
  let view = await ui(shell);
  assert.equal(view.strip[2], "Clipboard|2|Ctrl+3*");
  assert.equal(view.keys, "↵ run · ⇥ shelf · esc leaves this shelf");
  shell.clearCalls();
  await shell.page.keyboard.press("Control+3");
  await shell.page.keyboard.press("Control+9");
  await shell.settle();
  assert.equal(searches(shell).length, 0, "the chosen shelf again, or a place past the strip, does nothing");
  await shell.page.keyboard.press("Control+1");
  await shell.settle();
  assert.deepEqual(searches(shell), [{ query: "a", shelf: "" }]);
  await shell.page.locator(".shelf", { hasText: "MOX" }).click();
  await shell.settle();
  assert.deepEqual(searches(shell).at(-1), { query: "a", shelf: "MOX" });
  await shell.close();
});

test("a shelf the query empties gives a second search with \"\", keeping the first hotkey", async () => {
  const shelves = [{ name: "Projects", count: 1 }, { name: "Clipboard", count: 1 }];
  const shell = await open({
    palette_search: (a) => {
      if (a.query === "ab" && a.shelf === "Clipboard") return status([], [shelves[0]], "Alt+Space");
      if (a.query === "ab") return status([item("workspace:ab", "ab", "Projects")], [shelves[0]], "Ctrl+Space");
      return status([item("workspace:a", "a", "Projects"), item("clip:1", "a", "Clipboard")], shelves);
    },
  });
  await shell.page.keyboard.type("a");
  await shell.settle();
  await shell.page.keyboard.press("Control+3");
  await shell.settle();
  shell.clearCalls();
  await shell.page.keyboard.type("b");
  await shell.settle();
  assert.deepEqual(searches(shell), [{ query: "ab", shelf: "Clipboard" }, { query: "ab", shelf: "" }]);
  const view = await ui(shell);
  assert.deepEqual(view.strip, ["All|1|Ctrl+1*", "Projects|1|Ctrl+2"]);
  assert.deepEqual(view.list, ["PROJECTS", "row sel: ab"]);
  assert.equal(view.hotkey, "Alt+Space");
  await shell.close();
});

test("nine or more shelves: only the first nine tabs carry a key", async () => {
  const shelves = Array.from({ length: 10 }, (_, i) => ({ name: `G${i}`, count: 1 }));
  const shell = await open({ palette_search: status([item("app:a", "a", "G0")], shelves) });
  const strip = (await ui(shell)).strip;
  assert.equal(strip.length, 11);
  assert.equal(strip[0], "All|10|Ctrl+1*");
  assert.equal(strip[8], "G7|1|Ctrl+9");
  assert.deepEqual(strip.slice(9), ["G8|1", "G9|1"]);
  await shell.page.keyboard.press("Control+9");
  await shell.settle();
  assert.equal(searches(shell).at(-1).shelf, "G7");
  await shell.close();
});

test("the Super key (Meta) picks no shelf and no alternative; no text names Super", async () => {
  const shelves = [{ name: "Projects", count: 1 }, { name: "Clipboard", count: 1 }];
  const hits = [item("app:one", "One", "Projects", { altLabel: "Ask in Vemora" }), item("clip:1", "b", "Clipboard")];
  const shell = await open({ palette_search: status(hits, shelves), palette_run: { message: "", close: true } });
  await shell.page.keyboard.type("o");
  await shell.settle();
  shell.clearCalls();
  await shell.page.keyboard.press("Meta+2");
  await shell.settle();
  assert.equal(searches(shell).length, 0, "Meta+2 chooses no shelf");
  const text = await shell.page.evaluate(() => document.body.innerText);
  assert.ok(!text.includes("Super"), text);
  assert.ok(text.includes("Ctrl+Enter ask in vemora"), text);
  await shell.page.keyboard.press("Meta+Enter");
  await shell.settle();
  assert.deepEqual(shell.calls("palette_run").map((c) => c.args), [{ id: "app:one", query: "o", alt: false }]);
  await shell.close();
});

test("Enter and Ctrl+Enter; a run that does not close fails and searches again; a refusal is shown", async () => {
  const hits = [item("app:one", "One", "Vemora", { altLabel: "Reveal In Finder" }), item("clip:two", "Two", "Clipboard")];
  const answersOf = { "app:one": { message: "Done", close: true }, "clip:two": { message: "Could not write to the clipboard", close: false } };
  const shell = await open({
    palette_search: status(hits),
    palette_run: (a) => {
      if (a.alt) throw refuse("invalid args `alt` for command `palette_run`");
      return answersOf[a.id];
    },
  });
  await shell.page.keyboard.type(" q");
  await shell.settle();
  assert.equal((await ui(shell)).keys, "↵ run · Ctrl+Enter reveal in finder · esc to close");
  shell.clearCalls();
  await shell.page.keyboard.press("Enter");
  await shell.settle();
  assert.deepEqual(shell.calls("palette_run").map((c) => c.args), [{ id: "app:one", query: " q", alt: false }]);
  let view = await ui(shell);
  assert.deepEqual([view.message, view.failed, view.face], ["Done", false, "think"]);
  assert.equal(searches(shell).length, 0, "a run that closes searches no more");

  await shell.page.keyboard.press("ArrowDown");
  await shell.page.keyboard.press("Enter");
  await shell.settle();
  view = await ui(shell);
  assert.deepEqual([view.message, view.failed, view.face], ["Could not write to the clipboard", true, "puzzled"]);
  assert.deepEqual(searches(shell), [{ query: " q", shelf: "" }]);

  await shell.page.keyboard.press("Control+Enter");
  await shell.settle();
  assert.deepEqual(shell.calls("palette_run").at(-1).args, { id: "app:one", query: " q", alt: true });
  view = await ui(shell);
  assert.deepEqual([view.message, view.failed], ["invalid args `alt` for command `palette_run`", true]);
  await shell.close();
});

test("mox:ask asks inline with the trimmed text, once at a time; Ctrl+Enter goes to palette_run", async () => {
  const reply = deferred();
  const shell = await open({
    palette_search: (a) => status(a.query.trim() ? [item("mox:ask", "Ask MOX: " + a.query.trim(), "MOX", { altLabel: "Ask in Vemora" })] : []),
    mox_pet_ask: () => reply,
    palette_run: { message: "MOX is opening with your question", close: true },
    palette_copy: () => {
      throw refuse("Could not write to the clipboard");
    },
  });
  await shell.page.keyboard.type("  why?  ");
  await shell.settle();
  await shell.page.keyboard.press("Enter");
  await shell.page.keyboard.press("Enter");
  await shell.settle();
  assert.deepEqual(shell.calls("mox_pet_ask").map((c) => c.args), [{ question: "why?" }]);
  let view = await ui(shell);
  assert.deepEqual([view.message, view.failed, view.face], ["MOX is thinking…", false, "think"]);
  reply.resolve("Because.\n  Indented.");
  await shell.settle();
  view = await ui(shell);
  assert.equal(view.answer, "Because.\n  Indented.");
  assert.equal(view.list, null);
  assert.equal(view.message, null);
  assert.equal(view.keys, "Ctrl+C copy · esc back");

  // Ctrl+C without a selection sends the whole answer; its failure shows as a failure.
  await shell.page.keyboard.press("Control+c");
  await shell.settle();
  assert.deepEqual(shell.calls("palette_copy").map((c) => c.args), [{ text: "Because.\n  Indented." }]);
  view = await ui(shell);
  assert.deepEqual([view.message, view.failed], ["Could not write to the clipboard", true]);
  // With part of the answer selected the key keeps its own copy.
  await shell.page.evaluate(() => {
    const r = document.createRange();
    r.setStart(document.getElementById("answer").firstChild, 0);
    r.setEnd(document.getElementById("answer").firstChild, 4);
    getSelection().removeAllRanges();
    getSelection().addRange(r);
  });
  await shell.page.keyboard.press("Control+c");
  await shell.settle();
  assert.equal(shell.calls("palette_copy").length, 1);
  await shell.page.evaluate(() => getSelection().removeAllRanges());
  await shell.page.focus("#query");

  // Escape leaves the answer without a search; the list keeps its selection.
  shell.clearCalls();
  await shell.page.keyboard.press("Escape");
  await shell.settle();
  view = await ui(shell);
  assert.equal(view.answer, null);
  assert.deepEqual(view.list, ["MOX", "row mox sel: Ask MOX: why?"]);
  assert.equal(searches(shell).length, 0);

  await shell.page.keyboard.press("Control+Enter");
  await shell.settle();
  assert.deepEqual(shell.calls("palette_run").map((c) => c.args), [{ id: "mox:ask", query: "  why?  ", alt: true }]);
  assert.equal(shell.calls("mox_pet_ask").length, 0);
  await shell.close();
});

test("a failed question shows its text as a failure", async () => {
  const shell = await open({
    palette_search: status([item("mox:ask", "Ask MOX: x", "MOX")]),
    mox_pet_ask: () => {
      throw refuse("MOX has no way in yet: put the service token in ~/.vemora/m2m.token");
    },
  });
  await shell.page.keyboard.press("Enter");
  await shell.settle();
  assert.equal(shell.calls("mox_pet_ask").length, 0, "an empty field asks nothing");
  await shell.page.keyboard.type("x");
  await shell.settle();
  await shell.page.keyboard.press("Enter");
  await shell.settle();
  const view = await ui(shell);
  assert.deepEqual([view.message, view.failed, view.answer], ["MOX has no way in yet: put the service token in ~/.vemora/m2m.token", true, null]);
  await shell.close();
});

test("the Escape ladder and the wrapping keys", async () => {
  const shelves = [{ name: "A", count: 2 }, { name: "B", count: 1 }];
  const hits = [item("a:1", "r1", "A"), item("a:2", "r2", "A"), item("b:3", "r3", "B")];
  const shell = await open({
    palette_search: status(hits, shelves),
    mox_pet_ask: "answer",
    palette_dismiss: null,
  });
  const selected = async () => (await ui(shell)).list.find((l) => l.includes(" sel:"));
  const keys = ["ArrowDown", "ArrowDown", "ArrowDown", "ArrowUp", "Control+n", "Control+p", "Control+p"];
  const seen = [];
  for (const k of keys) {
    await shell.page.keyboard.press(k);
    seen.push(await selected());
  }
  assert.deepEqual(seen.map((s) => s.split(": ")[1]), ["r2", "r3", "r1", "r3", "r1", "r3", "r2"]);

  await shell.page.keyboard.press("Tab");
  await shell.settle();
  assert.equal(searches(shell).at(-1).shelf, "A");
  shell.clearCalls();
  await shell.page.keyboard.press("Escape");
  await shell.settle();
  assert.deepEqual(searches(shell), [{ query: "", shelf: "" }]);
  assert.equal(shell.calls("palette_dismiss").length, 0);
  await shell.page.keyboard.press("Escape");
  await shell.settle();
  assert.equal(shell.calls("palette_dismiss").length, 1);
  await shell.close();

  const empty = await open({});
  await empty.page.keyboard.press("ArrowDown");
  await empty.page.keyboard.press("ArrowUp");
  await empty.page.keyboard.press("Enter");
  await empty.settle();
  assert.equal(empty.calls("palette_run").length, 0);
  await empty.close();
});

test("mouse: moving over a row selects it, a click runs it, with Ctrl its alternative", async () => {
  const shell = await open({
    palette_search: status([item("app:1", "One", "G"), item("app:2", "Two", "G")]),
    palette_run: { message: "", close: true },
  });
  await shell.page.locator(".row", { hasText: "Two" }).hover();
  assert.equal((await ui(shell)).list[2], "row sel: Two");
  await shell.page.locator(".row", { hasText: "One" }).click({ modifiers: ["Control"] });
  await shell.settle();
  assert.deepEqual(shell.calls("palette_run").map((c) => c.args), [{ id: "app:1", query: "", alt: true }]);
  await shell.close();
});

test("dictation: a short Alt does nothing; a held one shows the hint for 2.6 s; repeats start nothing", async () => {
  const shell = await open({});
  const voiceCalls = () => shell.calls().filter((c) => c.cmd.startsWith("voice_")).map((c) => c.cmd);
  assert.deepEqual(voiceCalls(), ["voice_status"]);
  await shell.page.keyboard.down("Alt");
  await shell.advance(340, 20);
  await shell.page.keyboard.up("Alt");
  await shell.advance(1000);
  assert.equal((await ui(shell)).voice, null);
  await shell.page.keyboard.down("Alt");
  await shell.advance(350, 50);
  assert.equal((await ui(shell)).voice, "голос: набери «диктовка» и поставь модель");
  await shell.page.keyboard.down("Alt");
  await shell.page.keyboard.down("Alt");
  await shell.advance(2500);
  assert.equal((await ui(shell)).voice, "голос: набери «диктовка» и поставь модель");
  await shell.advance(100);
  assert.equal((await ui(shell)).voice, null);
  await shell.advance(1000);
  await shell.page.keyboard.up("Alt");
  await shell.settle();
  assert.deepEqual(voiceCalls(), ["voice_status"], "the stored status is used; nothing starts");
  await shell.close();

  // A failed status counts as no microphone and is asked again at the next attempt.
  const failing = await open({ voice_status: () => { throw refuse("Command voice_status not found"); } });
  await failing.page.keyboard.down("Alt");
  await failing.advance(400, 50);
  await failing.page.keyboard.up("Alt");
  assert.equal((await ui(failing)).voice, "голос: нет микрофона");
  assert.equal(failing.calls("voice_status").length, 2);
  await failing.close();
});

test("dictation with a ready voice: records, transcribes and appends; a blur cancels once", async () => {
  let spoken = "hello there";
  const shell = await open({
    voice_status: READY,
    voice_start: null,
    voice_stop: () => spoken,
    voice_cancel: null,
    palette_search: (a) => status(a.query ? [item("app:x", a.query, "G")] : []),
  });
  let view = await ui(shell);
  assert.deepEqual([view.voice, view.voiceOn], ["Alt — сказать", false]);
  await shell.advance(3000);
  assert.equal((await ui(shell)).voice, null);

  await shell.page.keyboard.type("note");
  await shell.settle();
  await shell.page.keyboard.down("Alt");
  await shell.advance(350, 50);
  view = await ui(shell);
  assert.deepEqual([view.voice, view.voiceOn], ["● слушаю", true]);
  assert.equal(shell.calls("voice_start").length, 1);
  shell.clearCalls();
  await shell.page.keyboard.up("Alt");
  await shell.settle();
  assert.equal(shell.calls("voice_stop").length, 1);
  view = await ui(shell);
  assert.equal(view.query, "note hello there");
  assert.equal(view.voice, null);
  assert.deepEqual(searches(shell), [{ query: "note hello there", shelf: "" }]);

  // Leaving the window while recording drops the recording once.
  await shell.page.keyboard.down("Alt");
  await shell.advance(400, 50);
  assert.equal((await ui(shell)).voice, "● слушаю");
  await shell.page.evaluate(() => window.dispatchEvent(new Event("blur")));
  await shell.page.evaluate(() => window.dispatchEvent(new Event("blur")));
  await shell.settle();
  assert.equal(shell.calls("voice_cancel").length, 1);
  assert.equal((await ui(shell)).voice, null);
  await shell.page.keyboard.up("Alt");
  await shell.settle();
  assert.equal(shell.calls("voice_stop").length, 1, "the release after the blur finishes nothing");

  // A blur during the hold drops the pending start.
  await shell.page.keyboard.down("Alt");
  await shell.advance(200, 50);
  await shell.page.evaluate(() => window.dispatchEvent(new Event("blur")));
  await shell.advance(400, 50);
  assert.equal(shell.calls("voice_start").length, 1);
  await shell.page.keyboard.up("Alt");

  // Nothing heard adds nothing.
  spoken = "";
  await shell.page.keyboard.down("Alt");
  await shell.advance(400, 50);
  await shell.page.keyboard.up("Alt");
  await shell.settle();
  assert.equal((await ui(shell)).query, "note hello there");
  await shell.close();
});

test("palette://opened resets the page", async () => {
  const shelves = [{ name: "A", count: 1 }];
  const shell = await open({
    palette_search: (a) => status([item("mox:ask", "Ask MOX: " + a.query, "MOX"), item("a:1", "x", "A")], shelves),
    mox_pet_ask: "an answer",
  });
  await shell.page.keyboard.type("q");
  await shell.settle();
  await shell.page.keyboard.press("Tab");
  await shell.settle();
  await shell.page.keyboard.press("Enter");
  await shell.settle();
  assert.equal((await ui(shell)).answer, "an answer");
  await shell.page.evaluate(() => document.getElementById("query").blur());
  shell.clearCalls();
  await shell.emit("palette://opened");
  const view = await ui(shell);
  assert.deepEqual(searches(shell), [{ query: "", shelf: "" }]);
  assert.deepEqual(
    [view.query, view.answer, view.message, view.face, view.focused, view.strip[0]],
    ["", null, null, "calm", "query", "All|1|Ctrl+1*"],
  );
  await shell.close();
});

test("clip://result shows 4 s, as a failure when it starts with Not kept; voice events", async () => {
  const shell = await open({});
  await shell.emit("clip://result", "Kept in Vemora");
  let view = await ui(shell);
  assert.deepEqual([view.message, view.failed], ["Kept in Vemora", false]);
  await shell.advance(3900);
  assert.equal((await ui(shell)).message, "Kept in Vemora");
  await shell.advance(100);
  assert.equal((await ui(shell)).message, null);
  await shell.emit("clip://result", "Not kept: disk full");
  view = await ui(shell);
  assert.deepEqual([view.message, view.failed, view.face], ["Not kept: disk full", true, "puzzled"]);

  await shell.emit("voice://error", "voice is not built into this binary");
  assert.equal((await ui(shell)).voice, "voice is not built into this binary");
  await shell.advance(4000);
  assert.equal((await ui(shell)).voice, null);
  await shell.emit("voice://model-progress", 42);
  assert.equal((await ui(shell)).voice, "модель: 42%");
  await shell.advance(10000);
  assert.equal((await ui(shell)).voice, "модель: 42%");
  // Ready forgets the stored status, so the next hold asks again.
  shell.answer("voice_status", READY);
  shell.answer("voice_start", null);
  await shell.emit("voice://model-ready");
  view = await ui(shell);
  assert.deepEqual([view.voice, view.voiceOn], ["голос готов — держи Alt", true]);
  await shell.advance(3000);
  assert.equal((await ui(shell)).voice, null);
  await shell.page.keyboard.down("Alt");
  await shell.advance(400, 50);
  assert.equal(shell.calls("voice_status").length, 2);
  assert.equal(shell.calls("voice_start").length, 1);
  await shell.close();
});

test("a failed search leaves the list and shows its text", async () => {
  let fail = false;
  const shell = await open({
    palette_search: () => {
      if (fail) throw refuse("invalid args `shelf` for command `palette_search`");
      return status([item("app:1", "One", "G")]);
    },
  });
  fail = true;
  await shell.page.keyboard.type("o");
  await shell.settle();
  const view = await ui(shell);
  assert.deepEqual(view.list, ["G", "row sel: One"]);
  assert.deepEqual([view.message, view.failed], ["invalid args `shelf` for command `palette_search`", true]);
  await until(async () => (await ui(shell)).face === "puzzled", "the puzzled face");
  await shell.close();
});
