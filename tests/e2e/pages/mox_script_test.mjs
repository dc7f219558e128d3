// The MOX character script (/vendor/mox.js) on a bare test page of page_server's origin, on the
// fake clock: names, the blink plan, moods and sleep, the bubble and its fit, the mouth, the
// avatar, stroking, the ringer, mounting and the injected sheet.
import { startHarness } from "./harness.mjs";

const { test, after, before } = await import("node:test");
const assert = (await import("node:assert/strict")).default;

const T0 = Date.parse("2026-12-15T12:00:00Z");

let h;
before(async () => {
  h = await startHarness();
  // A page of the server's origin that holds nothing but the script (and what the test adds).
  await h.page.route(/\/__mox\//, (route) => {
    const url = new URL(route.request().url());
    const attrs = url.searchParams.get("attrs") ?? "";
    route.fulfill({
      contentType: "text/html",
      body: `<!doctype html><html><head><meta charset="utf-8"></head><body><script src="/vendor/mox.js" ${attrs}></script></body></html>`,
    });
  });
});
after(async () => {
  if (h) await h.close();
});

async function open({ reduced = false, viewport = { width: 800, height: 600 }, storage = {}, attrs = "" } = {}) {
  await h.page.emulateMedia({ reducedMotion: reduced ? "reduce" : "no-preference" });
  const shell = await h.open(`/__mox/t.html?attrs=${encodeURIComponent(attrs)}`, { clock: T0, viewport, storage });
  return shell;
}

const run = (ms) => h.page.clock.runFor(ms);
const js = (fn, arg) => h.page.evaluate(fn, arg);

// Creates a free character kept in window.cubes[name].
const make = (name, opts = {}) =>
  js(([n, o]) => {
    window.cubes = window.cubes || {};
    window.cubes[n] = MOX.create(o);
  }, [name, opts]);
const look = (name) =>
  js((n) => {
    const c = window.cubes[n];
    return {
      face: c.el.getAttribute("data-face"),
      text: c.el.querySelector(".mox-face").textContent,
      say: c.el.hasAttribute("data-say") ? c.el.querySelector(".mox-bubble").textContent : null,
      pop: c.el.querySelector(".mox-face").classList.contains("is-pop"),
      pet: c.el.getAttribute("data-pet"),
      hearts: c.el.querySelectorAll(".mox-heart").length,
      skin: c.el.style.getPropertyValue("--mox-yellow"),
    };
  }, name);

test("toFace: blanks, case and spaces, aliases and unknown names", async () => {
  const shell = await open();
  const table = {
    calm: [undefined, null, "", "   ", "banana", "idle", "neutral", "resting"],
    happy: [" Happy ", "cheer", "glad", "done", "success"],
    think: ["BUSY", "Working ", "work", "fan", "thinking", "working"],
    talk: ["hover", "onb", "talking", "speaking"],
    puzzled: ["confused", "lost", "ERROR"],
    point: ["pointing"],
    wink: ["skill"],
    sleep: ["asleep", "away"],
    dizzy: ["stunned", "giddy", "spun"],
    angry: ["mad", "furious", "cross"],
    loved: ["loved"],
    cool: ["cool"],
  };
  for (const [face, names] of Object.entries(table)) {
    for (const name of names) {
      assert.equal(await js((n) => MOX.toFace(n), name), face, `toFace(${JSON.stringify(name)})`);
    }
  }
  assert.equal(await js(() => MOX.toFace()), "calm");
  assert.equal(await js(() => MOX.version), "0.1.0");
  assert.equal(await js(() => MOX.RING_PERIOD_MS), 2940);
  await shell.close();
});

test("one seed gives one blink plan of 400 entries, the first at 1900 ms or later", async () => {
  const shell = await open();
  await make("a", { seed: 12345 });
  await make("b", { seed: 12345 });
  await make("c", { seed: 7 });
  const [a, b, c] = await js(() => ["a", "b", "c"].map((n) => window.cubes[n].plan));
  assert.equal(a.length, 400);
  assert.deepEqual(a, b);
  assert.notDeepEqual(a, c);
  assert.deepEqual(a.slice(0, 10), [
    { at: 6246, ms: 122 }, { at: 11344, ms: 130 }, { at: 13298, ms: 141 }, { at: 18443, ms: 128 },
    { at: 24039, ms: 149 }, { at: 26362, ms: 129 }, { at: 31163, ms: 145 }, { at: 36014, ms: 141 },
    { at: 39085, ms: 113 }, { at: 41291, ms: 140 },
  ]);
  for (const plan of [a, c]) {
    assert.ok(plan[0].at >= 1900);
    for (let i = 1; i < plan.length; i++) {
      const gap = plan[i].at - plan[i - 1].at;
      assert.ok(plan[i].ms === 110 ? gap >= 260 : gap >= 1900, `gap ${gap} before entry ${i}`);
      assert.ok(plan[i].ms >= 110 && plan[i].ms <= 150);
    }
  }
  // The eyes shut at the plan's first entry and open again after it.
  await make("d", { seed: 12345, face: "calm" });
  await run(6246 + 5);
  assert.equal((await look("d")).text, "-_-");
  await run(122);
  assert.equal((await look("d")).text, "^_^");
  await shell.close();
});

test("moods: a transient face over a sleeper gives way to calm; the same face restarts its hold without a pop", async () => {
  const shell = await open();
  await make("s", { seed: 1, face: "sleep" });
  assert.equal((await look("s")).text, "-_-");
  await js(() => window.cubes.s.setFace("happy"));
  assert.deepEqual([(await look("s")).face, (await look("s")).text], ["happy", "\\^o^/"]);
  await run(1490);
  assert.equal((await look("s")).face, "happy");
  await run(30);
  assert.deepEqual([(await look("s")).face, (await look("s")).text], ["calm", "^_^"]);

  await make("p", { seed: 1 });
  await js(() => window.cubes.p.setFace("happy"));
  assert.equal((await look("p")).pop, true);
  await run(1000);
  assert.equal((await look("p")).pop, false);
  await js(() => window.cubes.p.setFace("happy"));
  assert.equal((await look("p")).pop, false, "the same face does not pop");
  await run(1000);
  assert.equal((await look("p")).face, "happy", "the hold started again");
  await run(520);
  assert.equal((await look("p")).face, "calm");
  await shell.close();
});

test("a calm cube falls asleep 240 s after its last activity; think, talk, point and money stay awake", async () => {
  const shell = await open();
  for (const face of ["calm", "think", "talk", "point", "money"]) await make(face, { seed: 3, face });
  await run(60_000);
  await js(() => window.cubes.calm.setFace("calm"));
  await run(239_000);
  assert.equal((await look("calm")).face, "calm");
  await run(1_100);
  const asleep = await js(() => {
    const c = window.cubes.calm;
    return [c.el.getAttribute("data-face"), c.el.querySelector(".mox-face").textContent,
      getComputedStyle(c.el.querySelector(".mox-zzz")).animationName];
  });
  assert.deepEqual(asleep, ["sleep", "-_-", "moxZzz"]);
  for (const face of ["think", "talk", "point", "money"]) assert.equal((await look(face)).face, face);
  // A touch wakes him to calm with a shake.
  await js(() => window.cubes.calm.wake());
  assert.equal((await look("calm")).face, "calm");
  assert.equal(await js(() => window.cubes.calm.el.classList.contains("is-wake")), true);
  await run(500);
  assert.equal(await js(() => window.cubes.calm.el.classList.contains("is-wake")), false);
  // Kept awake, a sleep face turns to calm at the next frame.
  await js(() => window.cubes.calm.keepAwake(true).setFace("sleep"));
  await run(1_000);
  assert.equal((await look("calm")).face, "calm");
  await shell.close();
});

test("the bubble: times by length, ms 0 until closed, the base mood from before the first saying", async () => {
  const shell = await open();
  await make("b", { seed: 5, face: "think" });
  await js(() => window.cubes.b.say("hello"));
  assert.deepEqual([(await look("b")).say, (await look("b")).face], ["hello", "talk"]);
  await run(2424);
  assert.equal((await look("b")).say, "hello");
  await run(2);
  assert.deepEqual([(await look("b")).say, (await look("b")).face], [null, "think"]);

  for (const n of [152, 400]) {
    await js((len) => window.cubes.b.say("x".repeat(len)), n);
    await run(8999);
    assert.ok((await look("b")).say, `${n} units still shown`);
    await run(2);
    assert.equal((await look("b")).say, null);
  }
  // A chain of sayings returns to the mood before the first one.
  await js(() => window.cubes.b.say("one", { ms: 0, face: "point" }).say("two <b>plain</b>", { ms: 0 }));
  await run(60_000);
  assert.deepEqual([(await look("b")).say, (await look("b")).face], ["two <b>plain</b>", "talk"]);
  assert.equal(await js(() => window.cubes.b.el.querySelector(".mox-bubble b")), null, "plain text");
  await js(() => window.cubes.b.say(""));
  assert.deepEqual([(await look("b")).say, (await look("b")).face], [null, "think"]);
  await shell.close();
});

test("the bubble keeps 8 px inside the right edge with its tail over the cube, and flips below near the top", async () => {
  const shell = await open({ reduced: true, viewport: { width: 400, height: 300 } });
  await make("r", { seed: 5, placed: true, position: { x: 350, y: 200 } });
  const text = "a rather long sentence that needs the whole width of the bubble";
  const fit = async () =>
    js(() => {
      const c = window.cubes.r;
      const b = c.el.querySelector(".mox-bubble").getBoundingClientRect();
      const cube = c.el.getBoundingClientRect();
      const tail = getComputedStyle(c.el.querySelector(".mox-bubble"), "::after");
      return {
        right: b.right, left: b.left, top: b.top, bottom: b.bottom, cubeTop: cube.top, cubeBottom: cube.bottom,
        cubeMid: cube.left + cube.width / 2, tailLeft: b.left + parseFloat(tail.left),
        below: c.el.hasAttribute("data-below"),
      };
    });
  await js((t) => window.cubes.r.say(t, { ms: 0 }), text);
  let f = await fit();
  assert.ok(Math.abs(f.right - (400 - 8)) <= 1, `right edge at ${f.right}`);
  assert.ok(Math.abs(f.tailLeft - f.cubeMid) <= 1.5, `tail at ${f.tailLeft}, cube at ${f.cubeMid}`);
  assert.equal(f.below, false);
  assert.ok(Math.abs(f.bottom - (f.cubeTop - 11)) <= 1);
  // Moved near the top and the left edge: under the cube, 8 px from the left.
  await js(() => window.cubes.r.moveTo(0, 20, { instant: true }));
  f = await fit();
  assert.equal(f.below, true);
  assert.ok(Math.abs(f.top - (f.cubeBottom + 11)) <= 1);
  assert.ok(Math.abs(f.left - 8) <= 1, `left edge at ${f.left}`);
  await shell.close();
});

test("the mouth replaces the middle unit; the matrix look; a three-unit avatar face blinks", async () => {
  const shell = await open({ storage: { "fh.moxFace": " q.p ", "fh.moxColor": "teal" } });
  await make("m", { seed: 12345 });
  await js(() => window.cubes.m.speak(1000));
  await run(20);
  assert.equal((await look("m")).text, "^o^");
  await run(130);
  assert.equal((await look("m")).text, "^\u1d17^");
  await js(() => window.cubes.m.setFace("cool"));
  await run(20);
  assert.match((await look("m")).text, /^\u2310\u25a0.\u25a0$/);
  assert.notEqual((await look("m")).text[2], "_");
  await js(() => window.cubes.m.speak(0));
  assert.equal((await look("m")).text, "\u2310\u25a0_\u25a0");

  await make("x", { seed: 12345, look: "matrix" });
  const glyphs = [];
  for (const face of ["calm", "money", "loved", "happy", "sleep"]) {
    await js((f) => window.cubes.x.setFace(f), face);
    glyphs.push((await look("x")).text);
  }
  assert.deepEqual(glyphs, ["\u25a0_\u25a0", "$_$", "\u2665_\u2665", "\\\u25a0o\u25a0/", "-_-"]);

  await make("v", { seed: 12345, avatar: true });
  let v = await look("v");
  assert.deepEqual([v.text, v.skin], ["q.p", "#0E9488"]);
  await run(6246 + 5);
  assert.equal((await look("v")).text, "-.-", "blinks with hyphens");
  await run(200);
  assert.equal((await look("v")).text, "q.p");
  // A four-unit face never blinks; the green face tints every mood without a skin of its own.
  await js(() => window.dispatchEvent(new CustomEvent("fh:mox-face", { detail: "abcd" })));
  await run(11344 - 6246 - 200 + 10);
  assert.equal((await look("v")).text, "abcd");
  await js(() => window.dispatchEvent(new CustomEvent("fh:mox-face", { detail: "\u02c7\u0df4\u02c7" })));
  await js(() => window.cubes.v.setFace("think"));
  assert.equal((await look("v")).skin, "oklch(0.72 0.15 145)");
  await js(() => window.cubes.v.setFace("loved"));
  assert.equal((await look("v")).skin, "#e8483f");
  await shell.close();
});

async function strokeFor(ms, stepMs = 100) {
  const box = await js(() => {
    const r = window.cubes.pet.el.getBoundingClientRect();
    return { x: r.left, y: r.top, w: r.width, h: r.height };
  });
  const seen = [];
  for (let t = 0; t <= ms; t += stepMs) {
    const k = t / stepMs;
    await h.page.mouse.move(box.x + box.w / 2 + (k % 2 ? 10 : -10), box.y + box.h / 2);
    seen.push({ t, ...(await look("pet")) });
    if (t < ms) await run(stepMs);
  }
  return seen;
}

test("3500 ms of stroking warms, winks, then gives loved and five hearts", async () => {
  const shell = await open();
  await make("pet", { seed: 9, size: 100, placed: true, position: { x: 200, y: 200 }, followCursor: false });
  const seen = await strokeFor(3500);
  const at = (t) => seen.find((s) => s.t === t);
  assert.equal(at(1400).pet, null);
  assert.equal(at(1500).pet, "1");
  assert.equal(at(1500).face, "wink");
  assert.equal(at(2200).pet, "2");
  assert.equal(at(2900).pet, "3");
  assert.deepEqual([at(3500).face, at(3500).hearts, at(3500).pet], ["loved", 5, null]);
  await run(1250 + 4 * 90 + 130);
  assert.equal((await look("pet")).hearts, 0, "hearts are gone after their flight");
  // Moving with a button held does not pet.
  await h.page.mouse.down();
  await run(2000);
  await h.page.mouse.move(250, 260);
  await h.page.mouse.move(260, 250);
  assert.equal((await look("pet")).pet, null);
  await h.page.mouse.up();
  await h.page.mouse.move(0, 0);
  await shell.close();
});

test("with reduced motion stroking still loves, without hearts", async () => {
  const shell = await open({ reduced: true });
  await make("pet", { seed: 9, size: 100, placed: true, position: { x: 200, y: 200 } });
  const seen = await strokeFor(3500, 250);
  assert.deepEqual([seen.at(-1).face, seen.at(-1).hearts], ["loved", 0]);
  await h.page.mouse.move(0, 0);
  await shell.close();
});

test("the gaze: centred under 1 px, full strength from 260 px", async () => {
  const shell = await open();
  await make("g", { seed: 9, size: 100, placed: true, position: { x: 300, y: 200 }, pet: false });
  const face = () => js(() => ["--mox-face-x", "--mox-face-y"].map((p) => window.cubes.g.el.style.getPropertyValue(p)));
  await js(() => window.cubes.g.lookAt({ x: 350.5, y: 250.5 }));
  await run(50);
  assert.deepEqual(await face(), ["", ""]);
  await js(() => window.cubes.g.lookAt({ x: 350 + 300, y: 250 }));
  await run(50);
  const [x, y] = await face();
  assert.equal(x, "5.50px");
  assert.ok(Math.abs(parseFloat(y)) <= 0.02, y);
  await shell.close();
});

test("a ringer schedules its trills on a given audio context; without audio it rings silently", async () => {
  const shell = await open();
  const log = await js(async () => {
    const log = [];
    const param = (name) => ({
      setValueAtTime: (v, t) => log.push([name, "set", v, +t.toFixed(4)]),
      linearRampToValueAtTime: (v, t) => log.push([name, "ramp", v, +t.toFixed(4)]),
    });
    const ctx = {
      currentTime: 1, state: "suspended", destination: {},
      resume() { log.push(["resume"]); return Promise.reject(new Error("no")); },
      createGain: () => ({ gain: param("gain"), connect: () => {} }),
      createOscillator: () => ({
        frequency: param("freq"), connect: () => {},
        start: (t) => log.push(["start", +t.toFixed(4)]), stop: (t) => log.push(["stop", +t.toFixed(4)]),
      }),
    };
    window.ringer = MOX.createRinger({ context: ctx });
    window.ringer.start();
    window.ringer.start();
    window.ringLog = log;
    return log;
  });
  assert.deepEqual(log[0], ["resume"]);
  const trill = (s) => [
    ["gain", "set", 0, s], ["gain", "set", 0.14, +(s + 0.004).toFixed(4)], ["gain", "ramp", 0, +(s + 0.38).toFixed(4)],
    ...Array.from({ length: 8 }, (_, i) => ["freq", "set", i % 2 ? 784 : 1046.5, +(s + i * 0.0475).toFixed(4)]),
    ["start", s], ["stop", +(s + 0.4).toFixed(4)],
  ];
  assert.deepEqual(log.slice(1), [...trill(1.02), ...trill(1.58)]);
  await run(2940);
  assert.equal(await js(() => window.ringLog.length), 1 + 4 * 13);
  await js(() => window.ringer.stop());
  await run(6000);
  assert.equal(await js(() => [window.ringLog.length, window.ringer.ringing].join()), `${1 + 4 * 13},false`);

  const silent = await js(() => {
    delete window.AudioContext;
    delete window.webkitAudioContext;
    const r = MOX.createRinger();
    r.start();
    return r.ringing;
  });
  assert.equal(silent, true);
  await run(3000);
  await shell.close();
});

test("mount: one host at a time, placed in its corner; the shortcuts; the injected sheet is mox.css", async () => {
  const shell = await open({ viewport: { width: 500, height: 400 } });
  const got = await js(async () => {
    const first = MOX.mount({ size: 50, shadow: false });
    const second = MOX.mount({ at: "top-left", size: 60, shadow: false });
    MOX.say("hi", { ms: 0 });
    const css = await (await fetch("/vendor/mox.css")).text();
    const sheet = document.getElementById("mox-mascot-css");
    return {
      hosts: document.querySelectorAll("#mox-mascot-host").length,
      firstGone: !first.host.isConnected,
      instance: MOX.instance === second,
      at: [second.el.style.getPropertyValue("--mox-x"), second.el.style.getPropertyValue("--mox-y")],
      say: second.el.querySelector(".mox-bubble").textContent,
      style: (() => {
        const d = document.createElement("div");
        d.style.cssText = "all: initial; position: static;";
        return second.host.style.cssText === d.style.cssText;
      })(),
      sheets: document.querySelectorAll("style#mox-mascot-css").length,
      same: sheet.textContent === "\n" + css,
      yellow: getComputedStyle(second.el).getPropertyValue("--mox-yellow").trim(),
    };
  });
  assert.deepEqual(got, {
    hosts: 1, firstGone: true, instance: true, at: ["24px", "24px"], say: "hi",
    style: true, sheets: 1, same: true, yellow: "oklch(0.82 0.16 86)",
  });
  // A bottom-right host keeps its corner on resize; a shadow host holds its own sheet.
  const corner = await js(() => {
    const host = MOX.mount({ size: 48 });
    const before = [host.el.style.getPropertyValue("--mox-x"), host.el.style.getPropertyValue("--mox-y")];
    return { before, shadowSheet: !!host.shadow.getElementById("mox-mascot-css") };
  });
  assert.deepEqual(corner, { before: ["428px", "328px"], shadowSheet: true });
  // The page hears of the new size with a later frame, not when the call returns: wait for it.
  await js(() => {
    window.resized = new Promise((heard) => addEventListener("resize", heard, { once: true }));
  });
  await h.page.setViewportSize({ width: 600, height: 500 });
  await js(() => window.resized.then(() => true));
  assert.deepEqual(await js(() => ["--mox-x", "--mox-y"].map((p) => MOX.instance.el.style.getPropertyValue(p))), ["528px", "428px"]);
  await js(() => MOX.destroy());
  assert.equal(await js(() => [MOX.instance, document.querySelectorAll("#mox-mascot-host").length].join()), ",0");
  await shell.close();
});

test("a second copy of the script keeps window.MOX; the script element can mount a cube by itself", async () => {
  const shell = await open({ attrs: 'data-mox-auto data-mox-at="top-left" data-mox-size="60" data-mox-face="think" data-mox-say="hello there"' });
  const auto = await js(() => ({
    size: MOX.instance.el.style.getPropertyValue("--mox-size"),
    at: MOX.instance.el.style.getPropertyValue("--mox-x"),
    say: MOX.instance.el.querySelector(".mox-bubble").textContent,
    face: MOX.instance.face,
  }));
  assert.deepEqual(auto, { size: "60px", at: "24px", say: "hello there", face: "talk" });
  await run(2200 + 45 * 11 + 10);
  assert.equal(await js(() => MOX.instance.face), "think");
  const kept = await js(async () => {
    window.MOX.marker = 1;
    const s = document.createElement("script");
    s.src = "/vendor/mox.js?again";
    await new Promise((resolve, reject) => {
      s.onload = resolve;
      s.onerror = reject;
      document.head.append(s);
    });
    return window.MOX.marker;
  });
  assert.equal(kept, 1);
  await shell.close();
});

test("destroy gives a handed-in element back bare, and a dead character ignores calls", async () => {
  const shell = await open();
  const got = await js(() => {
    const el = document.createElement("b");
    el.className = "mine";
    document.body.append(el);
    const c = MOX.create({ el, face: "point" });
    c.ring(true);
    c.destroy();
    c.destroy();
    c.setFace("happy").say("x").ring(true).moveTo(1, 2);
    return [el.isConnected, el.className, el.childNodes.length,
      ["data-face", "data-arm", "data-ring", "data-pet"].filter((a) => el.hasAttribute(a))];
  });
  assert.deepEqual(got, [true, "mine", 0, []]);
  await shell.close();
});
