// MOX, the assistant character: a cube with a text face that blinks, looks at the pointer,
// swaps faces for moods, sleeps when left alone, blushes when stroked, rings and speaks in a
// bubble. Self-contained; publishes only `window.MOX`.
(function () {
  "use strict";

  var VERSION = "0.1.0";
  var EASE = "cubic-bezier(.22, .61, .36, 1)";
  var RING_PERIOD_MS = 2940;
  var TRILL_MS = 380;
  var TRILLS = [0, 560];
  var SLEEP_AFTER_MS = 240000;
  var STROKE_GAP_MS = 700;
  var STROKE_MS = 3500;
  var HEART_MS = 1250;

  function mood(open, shut, blinks, hold, extra) {
    var m = { open: open, shut: shut, blinks: blinks, hold: hold };
    for (var k in extra || {}) m[k] = extra[k];
    return m;
  }
  var MOODS = {
    calm: mood("^_^", "-_-", true, 0),
    talk: mood("^o^", "-o-", true, 0),
    think: mood("\u25d0_\u25d0", "-_-", true, 0),
    happy: mood("\\^o^/", "\\-o-/", true, 1500),
    puzzled: mood("o_O", "-_-", true, 1800),
    point: mood("o_o", "-_-", true, 0, { arm: true }),
    wink: mood("^_-", "^_-", false, 900),
    sleep: mood("-_-", "-_-", false, 0, { zzz: true }),
    money: mood("$_$", "-_-", true, 0),
    dizzy: mood("@_@", "-_-", true, 1600),
    loved: mood("\u2665_\u2665", "^_^", true, 2600, { skin: "#e8483f" }),
    squint: mood(">_<", ">_<", false, 1400, { skin: "#e64343" }),
    wow: mood("O_O", "-_-", true, 1600, { skin: "#0e9488" }),
    cool: mood("\u2310\u25a0_\u25a0", "\u2310-_-", true, 1800, { skin: "#8475f9" }),
    smitten: mood("\u2665\u203f\u2665", "^\u203f^", true, 2000, { skin: "#fe6c8f" }),
    angry: mood("\u00f2_\u00f3", ">_<", true, 2000, { skin: "#e64343" }),
  };
  var ALIASES = {
    idle: "calm", work: "think", cheer: "happy", hover: "talk", fan: "think", skill: "wink",
    onb: "talk", neutral: "calm", resting: "calm", talking: "talk", speaking: "talk",
    thinking: "think", working: "think", busy: "think", glad: "happy", done: "happy",
    success: "happy", confused: "puzzled", lost: "puzzled", error: "puzzled", pointing: "point",
    asleep: "sleep", away: "sleep", stunned: "dizzy", giddy: "dizzy", spun: "dizzy", mad: "angry",
    furious: "angry", cross: "angry",
  };
  var MATRIX = {
    calm: ["\u25a0_\u25a0", "-_-"],
    talk: ["\u25a0o\u25a0", "-o-"],
    think: ["\u25b0_\u25b0", "-_-"],
    happy: ["\\\u25a0o\u25a0/", "\\-o-/"],
    puzzled: ["\u25a0_\u25a1", "-_-"],
    point: ["\u25a0_\u25a0", "-_-"],
    wink: ["\u25a0_-", "\u25a0_-"],
    dizzy: ["@_@", "-_-"],
  };
  var MOUTH = ["o", "\u1d17", "_", "\u1d17"];
  var TOKENS = {
    yellow: "oklch(0.82 0.16 86)",
    ink: "oklch(0.3 0.07 70)",
    blush: "oklch(0.72 0.19 12)",
    yellowHex: "#f2bb25",
    inkHex: "#442600",
  };
  // open glyph: [shut glyph, blinks, skin]
  var AVATAR_FACES = {
    "^_^": ["-_-", true, null],
    "^o^": ["-o-", true, null],
    "^_-": ["^_-", false, null],
    "\u2310\u25a0_\u25a0": ["\u2310\u25a0_\u25a0", false, null],
    "O_O": ["-_-", true, null],
    "\u2665\u203f\u2665": ["-\u203f-", true, null],
    ">_<": [">_<", false, null],
    "-_-": ["-_-", false, null],
    "\u02c7\u0df4\u02c7": ["-\u0df4-", true, "oklch(0.72 0.15 145)"],
  };
  var AVATAR_COLORS = { yellow: null, teal: "#0E9488", coral: "#D96548", violet: "#8B72D8" };

  function pct(ms) {
    return ((ms / RING_PERIOD_MS) * 100).toFixed(2) + "%";
  }
  var REST = "transform: translate(0, 0) rotate(0deg) scale(1, 1);";
  function ringFrames() {
    var out = "@keyframes moxRing {\n  0% { " + REST + " }\n";
    TRILLS.forEach(function (o, i) {
      var r = i === 0 ? -1 : 1;
      out += "  " + pct(o) + " { " + REST + " }\n";
      out += "  " + pct(o + TRILL_MS * 0.3) + " { transform: translate(0, -3px) rotate(" + 7 * r + "deg) scale(1.13, 0.9); }\n";
      out += "  " + pct(o + TRILL_MS * 0.68) + " { transform: translate(0, 1.5px) rotate(" + -5 * r + "deg) scale(0.93, 1.08); }\n";
      out += "  " + pct(o + TRILL_MS) + " { " + REST + " }\n";
    });
    return out + "  100% { " + REST + " }\n}\n";
  }

  var M = ".mox-mascot";
  var MIX = "color-mix(in oklch, ";
  var SHEET =
    "\n" +
    M + " {\n" +
    "  --mox-yellow: " + TOKENS.yellow + ";\n" +
    "  --mox-ink: " + TOKENS.ink + ";\n" +
    "  --mox-skin: var(--mox-yellow);\n" +
    "  --mox-size: 40px;\n" +
    "  --mox-ease: " + EASE + ";\n" +
    "  --mox-face-x: 0px;\n" +
    "  --mox-face-y: 0px;\n" +
    "  --mox-arm: 0deg;\n" +
    "  position: relative;\n" +
    "  box-sizing: border-box;\n" +
    "  display: grid;\n" +
    "  place-items: center;\n" +
    "  flex: none;\n" +
    "  width: var(--mox-size);\n" +
    "  height: var(--mox-size);\n" +
    "  border-radius: 26%;\n" +
    "  background: var(--mox-skin);\n" +
    "  color: var(--mox-ink);\n" +
    "  font-family: var(--mox-font, 'JetBrains Mono', ui-monospace, SFMono-Regular, Menlo, monospace);\n" +
    "  font-weight: 700;\n" +
    "  font-size: calc(var(--mox-size) * 0.36);\n" +
    "  line-height: 1;\n" +
    "  letter-spacing: -0.06em;\n" +
    "  box-shadow: 0 10px 24px -10px " + MIX + "var(--mox-yellow), transparent 40%), inset 0 0 0 1px oklch(1 0 0 / 0.22);\n" +
    "  user-select: none;\n" +
    "  -webkit-user-select: none;\n" +
    "  rotate: var(--mox-tilt, 0deg);\n" +
    "  transition: rotate 320ms var(--mox-ease), background 260ms var(--mox-ease);\n" +
    "}\n" +
    M + "[data-face=\"think\"] { --mox-skin: " + MIX + "var(--mox-yellow), black 8%); }\n" +
    M + "[data-face=\"happy\"] { --mox-skin: " + MIX + "var(--mox-yellow), white 10%); }\n" +
    M + "[data-face=\"puzzled\"] { --mox-skin: " + MIX + "var(--mox-yellow), white 4%); }\n" +
    M + "[data-face=\"sleep\"] { --mox-skin: " + MIX + "var(--mox-yellow), oklch(0.58 0.03 86) 42%); }\n" +
    M + "[data-pet=\"1\"] { --mox-pet-blush: 14%; }\n" +
    M + "[data-pet=\"2\"] { --mox-pet-blush: 28%; }\n" +
    M + "[data-pet=\"3\"] { --mox-pet-blush: 46%; }\n" +
    M + "[data-pet] { --mox-skin: " + MIX + "var(--mox-yellow), " + TOKENS.blush + " var(--mox-pet-blush)); }\n" +
    M + "[data-look=\"matrix\"] {\n" +
    "  box-shadow: 0 10px 24px -10px " + MIX + "var(--mox-yellow), transparent 40%), inset 0 0 0 1px oklch(1 0 0 / 0.22),\n" +
    "    inset 0 -0.14em 0 0 " + MIX + "oklch(0.72 0.19 145), transparent 72%);\n" +
    "}\n" +
    M + " .mox-face {\n" +
    "  display: block;\n" +
    "  white-space: pre;\n" +
    "  translate: var(--mox-face-x) var(--mox-face-y);\n" +
    "  transition: translate 260ms var(--mox-ease);\n" +
    "}\n" +
    M + "[data-look=\"matrix\"] .mox-face {\n" +
    "  color: oklch(0.16 0.02 150);\n" +
    "  text-shadow: 0 0 0.14em " + MIX + "oklch(0.78 0.2 145), transparent 55%);\n" +
    "}\n" +
    M + "[data-look=\"matrix\"][data-face=\"sleep\"] .mox-face { text-shadow: none; }\n" +
    M + "[data-face=\"happy\"] .mox-face { font-size: 0.82em; letter-spacing: -0.1em; }\n" +
    M + "[data-face=\"sleep\"] .mox-face { opacity: 0.78; }\n" +
    M + "[data-face=\"money\"] .mox-face {\n" +
    "  font-family: var(--mox-money-font, system-ui, -apple-system, 'Geist', sans-serif);\n" +
    "  letter-spacing: -0.02em;\n" +
    "}\n" +
    M + " .mox-arm { display: none; }\n" +
    M + "[data-arm] .mox-arm {\n" +
    "  display: block;\n" +
    "  position: absolute;\n" +
    "  inset: 0;\n" +
    "  rotate: var(--mox-arm);\n" +
    "  transition: rotate 300ms var(--mox-ease);\n" +
    "  pointer-events: none;\n" +
    "}\n" +
    M + "[data-arm] .mox-arm::before {\n" +
    "  content: \"\";\n" +
    "  position: absolute;\n" +
    "  left: calc(100% + 3px);\n" +
    "  top: calc(50% - var(--mox-size) * 0.11);\n" +
    "  border-style: solid;\n" +
    "  border-width: calc(var(--mox-size) * 0.11) 0 calc(var(--mox-size) * 0.11) calc(var(--mox-size) * 0.17);\n" +
    "  border-color: transparent transparent transparent var(--mox-skin);\n" +
    "}\n" +
    M + " .mox-zzz {\n" +
    "  position: absolute;\n" +
    "  right: -14%;\n" +
    "  top: -30%;\n" +
    "  font-size: 0.6em;\n" +
    "  color: " + MIX + "var(--mox-yellow), black 18%);\n" +
    "  pointer-events: none;\n" +
    "  opacity: 0;\n" +
    "}\n" +
    M + "[data-face=\"sleep\"] .mox-zzz { opacity: 0.9; }\n" +
    M + " .mox-heart {\n" +
    "  position: absolute;\n" +
    "  left: var(--mox-heart-x, 50%);\n" +
    "  top: var(--mox-heart-y, 0px);\n" +
    "  translate: -50% -50%;\n" +
    "  z-index: 3;\n" +
    "  font-size: 0.56em;\n" +
    "  line-height: 1;\n" +
    "  color: " + TOKENS.blush + ";\n" +
    "  text-shadow: 0 1px 0 rgb(255 255 255 / 0.5);\n" +
    "  pointer-events: none;\n" +
    "  opacity: 0;\n" +
    "}\n" +
    M + " .mox-bubble {\n" +
    "  position: absolute;\n" +
    "  left: 50%;\n" +
    "  bottom: calc(100% + 11px);\n" +
    "  z-index: 2;\n" +
    "  box-sizing: border-box;\n" +
    "  width: max-content;\n" +
    "  max-width: min(var(--mox-bubble-w, 220px), calc(100vw - 24px));\n" +
    "  transform: translateX(calc(-50% + var(--mox-bubble-dx, 0px))) scale(0.94);\n" +
    "  transform-origin: 50% 100%;\n" +
    "  padding: 8px 11px;\n" +
    "  border-radius: 11px;\n" +
    "  border: 1px solid var(--mox-bubble-line, oklch(0.2 0.02 250 / 0.14));\n" +
    "  background: var(--mox-bubble-bg, oklch(1 0 0));\n" +
    "  color: var(--mox-bubble-ink, oklch(0.28 0.02 255));\n" +
    "  box-shadow: 0 14px 34px -14px oklch(0.2 0.02 255 / 0.34);\n" +
    "  font: 500 13px/1.45 var(--mox-bubble-font, 'Geist', system-ui, -apple-system, sans-serif);\n" +
    "  letter-spacing: normal;\n" +
    "  white-space: normal;\n" +
    "  text-wrap: pretty;\n" +
    "  text-align: left;\n" +
    "  opacity: 0;\n" +
    "  visibility: hidden;\n" +
    "  pointer-events: none;\n" +
    "  transition: opacity 200ms var(--mox-ease), transform 200ms var(--mox-ease), visibility 200ms var(--mox-ease);\n" +
    "}\n" +
    M + " .mox-bubble::after {\n" +
    "  content: \"\";\n" +
    "  position: absolute;\n" +
    "  left: calc(50% - var(--mox-bubble-dx, 0px));\n" +
    "  bottom: -5px;\n" +
    "  box-sizing: border-box;\n" +
    "  width: 8px;\n" +
    "  height: 8px;\n" +
    "  translate: -50% 0;\n" +
    "  rotate: 45deg;\n" +
    "  background: inherit;\n" +
    "  border-right: 1px solid var(--mox-bubble-line, oklch(0.2 0.02 250 / 0.14));\n" +
    "  border-bottom: 1px solid var(--mox-bubble-line, oklch(0.2 0.02 250 / 0.14));\n" +
    "}\n" +
    M + "[data-say] .mox-bubble {\n" +
    "  opacity: 1;\n" +
    "  visibility: visible;\n" +
    "  transform: translateX(calc(-50% + var(--mox-bubble-dx, 0px))) scale(1);\n" +
    "}\n" +
    M + "[data-below] .mox-bubble { top: calc(100% + 11px); bottom: auto; transform-origin: 50% 0; }\n" +
    M + "[data-below] .mox-bubble::after {\n" +
    "  top: -5px;\n" +
    "  bottom: auto;\n" +
    "  border: 0;\n" +
    "  border-left: 1px solid var(--mox-bubble-line, oklch(0.2 0.02 250 / 0.14));\n" +
    "  border-top: 1px solid var(--mox-bubble-line, oklch(0.2 0.02 250 / 0.14));\n" +
    "}\n" +
    M + "[data-placed] {\n" +
    "  position: fixed;\n" +
    "  left: var(--mox-x, 0px);\n" +
    "  top: var(--mox-y, 0px);\n" +
    "  z-index: var(--mox-z, 2147483000);\n" +
    "  transition: left 520ms var(--mox-ease), top 520ms var(--mox-ease), rotate 320ms var(--mox-ease), background 260ms var(--mox-ease);\n" +
    "}\n" +
    M + "[data-instant] { transition: none; }\n" +
    M + "[data-grab] { cursor: grab; touch-action: none; }\n" +
    M + "[data-grab]:active { cursor: grabbing; }\n" +
    M + "[data-ring] {\n" +
    "  box-shadow: 0 0 0 3px " + MIX + "var(--mox-yellow), transparent 55%), 0 10px 24px -10px " + MIX + "var(--mox-yellow), transparent 30%),\n" +
    "    inset 0 0 0 1px oklch(1 0 0 / 0.28);\n" +
    "}\n" +
    "@media (prefers-color-scheme: dark) {\n" +
    "  " + M + " .mox-bubble {\n" +
    "    background: var(--mox-bubble-bg, oklch(0.24 0.012 255));\n" +
    "    color: var(--mox-bubble-ink, oklch(0.93 0.008 255));\n" +
    "    border-color: var(--mox-bubble-line, oklch(1 0 0 / 0.14));\n" +
    "  }\n" +
    "}\n" +
    "@media (prefers-reduced-motion: no-preference) {\n" +
    "  " + M + " { animation: moxBreathe 4.6s cubic-bezier(0.37, 0, 0.63, 1) infinite; }\n" +
    "  " + M + "[data-face=\"sleep\"] { animation-duration: 7.2s; }\n" +
    "  " + M + ":hover { animation-duration: 3s; }\n" +
    "  " + M + "[data-pet] { animation: moxPurr 760ms var(--mox-ease) infinite; }\n" +
    "  " + M + "[data-pet=\"2\"] { animation-duration: 640ms; }\n" +
    "  " + M + "[data-pet=\"3\"] { animation-duration: 520ms; }\n" +
    "  " + M + ".is-wake { animation: moxBreathe 4.6s cubic-bezier(0.37, 0, 0.63, 1) infinite, moxShake 460ms var(--mox-ease) 1; }\n" +
    "  " + M + "[data-ring] { animation: moxRing " + (RING_PERIOD_MS / 1000).toFixed(2) + "s linear infinite; }\n" +
    "  " + M + "[data-face=\"sleep\"] .mox-zzz { animation: moxZzz 2.9s var(--mox-ease) infinite; }\n" +
    "  " + M + " .mox-face.is-pop { animation: moxPop 380ms var(--mox-ease) 1; }\n" +
    "  " + M + " .mox-heart { animation: moxHeart " + HEART_MS + "ms var(--mox-ease) var(--mox-heart-delay, 0ms) both; }\n" +
    "}\n" +
    "@media (prefers-reduced-motion: reduce) {\n" +
    "  " + M + ", " + M + " *, " + M + " *::before, " + M + " *::after { animation: none !important; transition: none !important; }\n" +
    "  " + M + " .mox-heart { display: none !important; }\n" +
    "  " + M + "[data-face=\"sleep\"] .mox-zzz { opacity: 0.85; }\n" +
    "}\n" +
    "@keyframes moxBreathe {\n" +
    "  0%, 100% { transform: translate(0, 0.5px) scale(1, 1); }\n" +
    "  50% { transform: translate(0, -1.4px) scale(1.028, 0.988); }\n" +
    "}\n" +
    "@keyframes moxZzz {\n" +
    "  0% { opacity: 0; transform: translate(0, 5px) scale(0.7); }\n" +
    "  28% { opacity: 0.95; }\n" +
    "  100% { opacity: 0; transform: translate(7px, -15px) scale(1.2); }\n" +
    "}\n" +
    "@keyframes moxPop {\n" +
    "  0% { scale: 1; }\n" +
    "  38% { scale: 1.16; }\n" +
    "  70% { scale: 0.95; }\n" +
    "  100% { scale: 1; }\n" +
    "}\n" +
    "@keyframes moxPurr {\n" +
    "  0%, 100% { transform: translate(0, -1px) scale(1.035, 1.01); }\n" +
    "  25% { transform: translate(0.7px, -2.2px) scale(1.06, 0.985); }\n" +
    "  50% { transform: translate(-0.6px, -0.9px) scale(1.025, 1.025); }\n" +
    "  75% { transform: translate(0.5px, -2.4px) scale(1.065, 0.98); }\n" +
    "}\n" +
    "@keyframes moxHeart {\n" +
    "  0% { opacity: 0; transform: scale(0.4); }\n" +
    "  16% { opacity: 1; transform: scale(1.15); }\n" +
    "  62% { opacity: 0.95; transform: scale(1); }\n" +
    "  100% { opacity: 0; transform: translate(var(--mox-heart-dx, 0px), -46px) scale(0.8); }\n" +
    "}\n" +
    "@keyframes moxShake {\n" +
    "  0% { rotate: 0deg; }\n" +
    "  20% { rotate: -9deg; }\n" +
    "  45% { rotate: 7deg; }\n" +
    "  70% { rotate: -4deg; }\n" +
    "  100% { rotate: 0deg; }\n" +
    "}\n" +
    ringFrames();

  var hasWindow = typeof window !== "undefined";

  function now() {
    return typeof performance !== "undefined" && performance && typeof performance.now === "function"
      ? performance.now()
      : Date.now();
  }

  function reducedMotion() {
    try {
      return !!(hasWindow && window.matchMedia && window.matchMedia("(prefers-reduced-motion: reduce)").matches);
    } catch (e) {
      return false;
    }
  }

  function toFace(name) {
    if (name === undefined || name === null || name === "") return "calm";
    var n = String(name).toLowerCase().trim();
    if (Object.prototype.hasOwnProperty.call(MOODS, n)) return n;
    if (Object.prototype.hasOwnProperty.call(ALIASES, n)) return ALIASES[n];
    return "calm";
  }

  function mulberry32(seed) {
    var a = seed >>> 0;
    return function () {
      a = (a + 1831565813) | 0;
      var t = Math.imul(a ^ (a >>> 15), 1 | a);
      t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
  }

  function makePlan(seed) {
    var draw = mulberry32(seed);
    var plan = [];
    var t = 0;
    while (plan.length < 400) {
      t += Math.round(1900 + 4500 * Math.pow(draw(), 1.7));
      plan.push({ at: t, ms: Math.round(110 + draw() * 40) });
      if (draw() < 0.22 && plan.length < 400) {
        t += Math.round(260 + draw() * 120);
        plan.push({ at: t, ms: 110 });
      }
    }
    return plan;
  }

  function planPeriod(plan) {
    var last = plan[plan.length - 1];
    return last ? last.at + last.ms : 0;
  }

  // Index of the last entry starting at or before n, or -1.
  function entryAt(plan, n) {
    var lo = 0;
    var hi = plan.length - 1;
    var found = -1;
    while (lo <= hi) {
      var mid = (lo + hi) >> 1;
      if (plan[mid].at <= n) {
        found = mid;
        lo = mid + 1;
      } else hi = mid - 1;
    }
    return found;
  }

  function eyesShut(plan, t) {
    if (!plan.length || t < 0) return false;
    var n = t % planPeriod(plan);
    var i = entryAt(plan, n);
    return i >= 0 && n < plan[i].at + plan[i].ms;
  }

  function nextEyeChange(plan, t) {
    if (!plan.length) return Infinity;
    var period = planPeriod(plan);
    var n = ((t % period) + period) % period;
    var i = entryAt(plan, n);
    if (i >= 0 && n < plan[i].at + plan[i].ms) return plan[i].at + plan[i].ms - n;
    if (i + 1 < plan.length) return plan[i + 1].at - n;
    return period - n;
  }

  // The shared loop, the pointer and the avatar are page-wide.
  var live = new Set();
  var loop = { raf: 0, timer: 0, interval: 0 };
  var pointer = { x: 0, y: 0, seen: false, followers: 0 };
  var mounted = null;
  var avatar = { face: null, color: null, subs: new Set(), wired: false };

  function tick() {
    loop.raf = 0;
    loop.timer = 0;
    if (!live.size) return stopLoop();
    var t = now();
    var soonest = Infinity;
    live.forEach(function (m) {
      m.frame(t);
    });
    live.forEach(function (m) {
      soonest = Math.min(soonest, m.sleepFor(t));
    });
    if (!live.size) return stopLoop();
    if (loop.interval) return;
    if (soonest <= 40) loop.raf = requestAnimationFrame(tick);
    else loop.timer = setTimeout(tick, Math.min(soonest, 1000));
  }

  function startLoop() {
    if (loop.raf || loop.timer || loop.interval) return;
    if (reducedMotion() || typeof requestAnimationFrame !== "function") loop.interval = setInterval(tick, 250);
    else loop.raf = requestAnimationFrame(tick);
  }

  function kick() {
    if (loop.interval || loop.raf || !live.size) return;
    if (loop.timer) clearTimeout(loop.timer);
    loop.timer = 0;
    loop.raf = requestAnimationFrame(tick);
  }

  function stopLoop() {
    if (loop.raf) cancelAnimationFrame(loop.raf);
    if (loop.timer) clearTimeout(loop.timer);
    if (loop.interval) clearInterval(loop.interval);
    loop.raf = loop.timer = loop.interval = 0;
  }

  function onPointer(e) {
    pointer.x = e.clientX;
    pointer.y = e.clientY;
    pointer.seen = true;
    kick();
  }

  function follow(on) {
    if (typeof document === "undefined") return;
    pointer.followers += on ? 1 : -1;
    if (on && pointer.followers === 1) document.addEventListener("pointermove", onPointer, { capture: true, passive: true });
    if (!on && pointer.followers === 0) document.removeEventListener("pointermove", onPointer, { capture: true });
  }

  function avatarFace(text) {
    if (typeof text !== "string") return null;
    text = text.trim();
    if (!text) return null;
    var row = Object.prototype.hasOwnProperty.call(AVATAR_FACES, text) ? AVATAR_FACES[text] : null;
    if (row) return { open: text, shut: row[0], blinks: row[1], skin: row[2] };
    if (text.length === 3) return { open: text, shut: "-" + text.charAt(1) + "-", blinks: true, skin: null };
    return { open: text, shut: text, blinks: false, skin: null };
  }

  function avatarColor(text) {
    if (typeof text !== "string") return null;
    text = text.trim();
    if (!text) return null;
    return Object.prototype.hasOwnProperty.call(AVATAR_COLORS, text) ? AVATAR_COLORS[text] : text;
  }

  function avatarChanged() {
    avatar.subs.forEach(function (fn) {
      fn();
    });
  }

  function setAvatarFace(f) {
    var was = avatar.face;
    if (!was && !f) return;
    if (was && f && was.open === f.open) return;
    avatar.face = f;
    avatarChanged();
  }

  function setAvatarColor(c) {
    if (c === avatar.color) return;
    avatar.color = c;
    avatarChanged();
  }

  function wireAvatar() {
    if (avatar.wired) return;
    avatar.wired = true;
    try {
      avatar.face = avatarFace(window.localStorage.getItem("fh.moxFace"));
      avatar.color = avatarColor(window.localStorage.getItem("fh.moxColor"));
    } catch (e) {
      avatar.face = avatar.color = null;
    }
    if (!hasWindow) return;
    window.addEventListener("fh:mox-face", function (e) {
      setAvatarFace(typeof e.detail === "string" ? avatarFace(e.detail) : null);
    });
    window.addEventListener("fh:mox-color", function (e) {
      setAvatarColor(typeof e.detail === "string" ? avatarColor(e.detail) : null);
    });
  }

  function injectSheet(root) {
    var doc = root.nodeType === 9 ? root : root.ownerDocument;
    var place = root.nodeType === 9 || root.nodeType === 11 ? root : doc;
    if (place.getElementById("mox-mascot-css")) return;
    var style = doc.createElement("style");
    style.id = "mox-mascot-css";
    style.textContent = SHEET;
    (place.nodeType === 9 ? doc.head || doc.documentElement : place).appendChild(style);
  }

  function listen(list, target, type, fn, opts) {
    target.addEventListener(type, fn, opts);
    list.push(function () {
      target.removeEventListener(type, fn, opts);
    });
  }

  function Mascot(o) {
    o = o || {};
    var root = o.root || (typeof document !== "undefined" ? document : null);
    var doc = root ? (root.nodeType === 9 ? root : root.ownerDocument) : null;
    if (!doc) throw new Error("mox-mascot: no document to render into");
    var self = this;
    var el = o.el || doc.createElement("div");
    this.el = el;
    this.owned = !o.el;
    el.classList.add("mox-mascot");
    String(o.className || "").split(/\s+/).forEach(function (c) {
      if (c) el.classList.add(c);
    });
    el.setAttribute("aria-hidden", "true");
    el.textContent = "";
    this.faceEl = doc.createElement("span");
    this.faceEl.className = "mox-face";
    this.armEl = doc.createElement("span");
    this.armEl.className = "mox-arm";
    this.zzzEl = doc.createElement("span");
    this.zzzEl.className = "mox-zzz";
    this.zzzEl.textContent = "z";
    this.bubbleEl = doc.createElement("span");
    this.bubbleEl.className = "mox-bubble";
    el.append(this.faceEl, this.armEl, this.zzzEl, this.bubbleEl);

    this.size = typeof o.size === "number" && o.size > 0 ? o.size : 40;
    el.style.setProperty("--mox-size", this.size + "px");
    if (o.zIndex !== undefined && o.zIndex !== null) el.style.setProperty("--mox-z", String(o.zIndex));
    this.t0 = now();
    var first = toFace(o.face);
    this.mood = { face: first, base: first, since: this.t0, active: this.t0 };
    var seed = typeof o.seed === "number" && isFinite(o.seed) ? o.seed : Math.floor(Math.random() * 2147483647);
    this.plan = makePlan(seed);
    this.still = reducedMotion();
    this.follow = o.followCursor !== false && !this.still;
    this.target = null;
    this.shut = false;
    this.speakFrom = this.speakUntil = 0;
    this.mouth = -1;
    this.drawn = null;
    this.skin = "";
    this.hostColor = "";
    this.gaze = { x: 0, y: 0 };
    this.rect = null;
    this.rectAt = 0;
    this.sayTimer = this.popTimer = this.shakeTimer = 0;
    this.sayBase = null;
    this.dead = false;
    this.kept = false;
    this.offWake = [];
    this.offAvatar = null;
    this.stroke = null;
    this.petShown = 0;
    this.tickled = false;
    this.heartSeed = 0;
    this.heartTimers = new Set();

    if (o.placed) {
      el.setAttribute("data-placed", "");
      var p = o.position || { x: 24, y: 24 };
      this.moveTo(p.x, p.y, { instant: true });
    }
    if (o.styles !== false) injectSheet(root);
    if (this.owned) (root.nodeType === 9 ? doc.body || doc.documentElement : root).appendChild(el);
    this.look = o.look === "matrix" ? "matrix" : "classic";
    el.setAttribute("data-look", this.look);
    this.wearsAvatar = o.avatar === true;
    if (this.wearsAvatar) {
      wireAvatar();
      var repaint = function () {
        self.paint(true);
      };
      avatar.subs.add(repaint);
      this.offAvatar = function () {
        avatar.subs.delete(repaint);
      };
    }
    var wake = function () {
      self.wake();
    };
    listen(this.offWake, el, "pointerenter", wake);
    listen(this.offWake, el, "pointerdown", wake);
    if (o.pet !== false) {
      listen(this.offWake, el, "pointermove", function (e) {
        self.strokeMove(e);
      }, { passive: true });
      var end = function () {
        self.endStroke();
      };
      listen(this.offWake, el, "pointerleave", end);
      listen(this.offWake, el, "pointercancel", end);
      listen(this.offWake, el, "pointerdown", end);
    }
    this.paint(false);
    if (this.follow) follow(true);
    live.add(this);
    startLoop();
  }

  Object.defineProperty(Mascot.prototype, "face", {
    get: function () {
      return this.mood.face;
    },
  });

  Mascot.prototype.apply = function (face, t) {
    var m = this.mood;
    if (MOODS[face].hold > 0) this.mood = { face: face, base: m.base === "sleep" ? "calm" : m.base, since: t, active: t };
    else this.mood = { face: face, base: face, since: t, active: t };
  };

  Mascot.prototype.tickMood = function (t) {
    var m = this.mood;
    var hold = MOODS[m.face].hold;
    if (hold > 0 && t - m.since >= hold) this.mood = { face: m.base, base: m.base, since: t, active: m.active };
    else if (m.face === "calm" && m.base === "calm" && t - m.active >= SLEEP_AFTER_MS)
      this.mood = { face: "sleep", base: "sleep", since: t, active: m.active };
  };

  // True when it woke a sleeper.
  Mascot.prototype.touch = function (t) {
    var m = this.mood;
    if (m.face === "sleep") {
      this.mood = { face: "calm", base: "calm", since: t, active: t };
      return true;
    }
    this.mood = { face: m.face, base: m.base, since: m.since, active: t };
    return false;
  };

  Mascot.prototype.glyph = function () {
    var face = this.mood.face;
    var md = MOODS[face];
    var own = (this.look === "matrix" && MATRIX[face]) || [md.open, md.shut];
    var ownText = this.shut && md.blinks ? own[1] : own[0];
    var chosen = ownText;
    var av = this.wearsAvatar && face === "calm" ? avatar.face : null;
    if (av) chosen = this.shut && av.blinks ? av.shut : av.open;
    if (this.mouth >= 0 && chosen.length >= 3) {
      var mid = Math.floor(ownText.length / 2);
      return ownText.slice(0, mid) + MOUTH[this.mouth % 4] + ownText.slice(mid + 1);
    }
    return chosen;
  };

  Mascot.prototype.paint = function (pop) {
    var el = this.el;
    var face = this.mood.face;
    var md = MOODS[face];
    var text = this.glyph();
    var skin =
      md.skin ||
      (this.wearsAvatar && avatar.face && avatar.face.skin) ||
      (this.wearsAvatar && avatar.color) ||
      this.hostColor ||
      "";
    if (skin !== this.skin) {
      this.skin = skin;
      if (skin) el.style.setProperty("--mox-yellow", skin);
      else el.style.removeProperty("--mox-yellow");
    }
    if (text !== this.drawn) {
      this.drawn = text;
      this.faceEl.textContent = text;
    }
    if (el.getAttribute("data-face") !== face) {
      el.setAttribute("data-face", face);
      if (md.arm) el.setAttribute("data-arm", "");
      else el.removeAttribute("data-arm");
      if (pop && !this.still) {
        var faceEl = this.faceEl;
        faceEl.classList.remove("is-pop");
        void faceEl.offsetWidth;
        faceEl.classList.add("is-pop");
        clearTimeout(this.popTimer);
        this.popTimer = setTimeout(function () {
          faceEl.classList.remove("is-pop");
        }, 400);
      }
    }
  };

  Mascot.prototype.frame = function (t) {
    if (this.dead) return;
    var before = this.mood.face;
    if (this.kept) this.touch(t);
    if (this.stroke && t - this.stroke.last > STROKE_GAP_MS) this.endStroke();
    this.tickMood(t);
    var moodChanged = this.mood.face !== before;
    if (this.still) {
      if (moodChanged) this.paint(false);
      return;
    }
    var shut = eyesShut(this.plan, t - this.t0) && MOODS[this.mood.face].blinks;
    var mouth = t < this.speakUntil ? Math.floor((t - this.speakFrom) / 130) : -1;
    if (moodChanged || shut !== this.shut || mouth !== this.mouth) {
      this.shut = shut;
      this.mouth = mouth;
      this.paint(moodChanged);
    }
    this.aim(t);
  };

  Mascot.prototype.sleepFor = function (t) {
    if (this.dead) return Infinity;
    if (t < this.speakUntil || this.stroke || (this.target && this.target.nodeType === 1)) return 0;
    if (this.still) return Infinity;
    var m = this.mood;
    var wait = nextEyeChange(this.plan, t - this.t0);
    var hold = MOODS[m.face].hold;
    if (hold > 0) wait = Math.min(wait, hold - (t - m.since));
    else if (m.base === "calm" && !this.kept) wait = Math.min(wait, SLEEP_AFTER_MS - (t - m.active));
    return Math.max(0, wait);
  };

  Mascot.prototype.centre = function (t) {
    if (!this.rect || t - this.rectAt >= 420) {
      var r = this.el.getBoundingClientRect();
      this.rect = { x: r.left + r.width / 2, y: r.top + r.height / 2 };
      this.rectAt = t;
    }
    return this.rect;
  };

  Mascot.prototype.aim = function (t) {
    var g = { x: 0, y: 0 };
    if (this.mood.face !== "sleep") {
      var p = null;
      var tg = this.target;
      if (tg && tg.nodeType === 1) {
        var r = tg.getBoundingClientRect();
        p = { x: r.left + r.width / 2, y: r.top + r.height / 2 };
      } else if (tg) p = tg;
      else if (this.follow && pointer.seen) p = pointer;
      if (p) {
        var c = this.centre(t);
        var dx = p.x - c.x;
        var dy = p.y - c.y;
        var d = Math.sqrt(dx * dx + dy * dy);
        if (d >= 1) {
          var s = Math.pow(Math.min(1, d / 260), 0.6);
          g = { x: (dx / d) * s, y: (dy / d) * s };
        }
      }
    }
    this.setGaze(g);
  };

  Mascot.prototype.setGaze = function (g) {
    if (Math.abs(g.x - this.gaze.x) < 0.01 && Math.abs(g.y - this.gaze.y) < 0.01) return;
    this.gaze = g;
    var s = this.el.style;
    s.setProperty("--mox-face-x", (g.x * this.size * 0.055).toFixed(2) + "px");
    s.setProperty("--mox-face-y", (g.y * this.size * 0.055).toFixed(2) + "px");
    s.setProperty("--mox-tilt", (g.x * 4).toFixed(2) + "deg");
    if (MOODS[this.mood.face].arm) {
      var a = g.x || g.y ? (Math.atan2(g.y, g.x) * 180) / Math.PI : 0;
      s.setProperty("--mox-arm", a.toFixed(1) + "deg");
    }
  };

  Mascot.prototype.setFace = function (name) {
    if (this.dead) return this;
    this.apply(toFace(name), now());
    this.paint(true);
    kick();
    return this;
  };

  Mascot.prototype.say = function (text, o) {
    if (this.dead) return this;
    var self = this;
    o = o || {};
    clearTimeout(this.sayTimer);
    this.sayTimer = 0;
    kick();
    if (text === null || text === undefined || text === "") {
      this.el.removeAttribute("data-say");
      this.bubbleEl.textContent = "";
      if (this.sayBase !== null) {
        var base = this.sayBase;
        this.sayBase = null;
        this.setFace(base);
      }
      return this;
    }
    text = String(text);
    if (this.sayBase === null) this.sayBase = this.mood.base;
    this.bubbleEl.textContent = text;
    this.el.setAttribute("data-say", "");
    this.fitBubble();
    this.setFace(o.face || "talk");
    var ms = typeof o.ms === "number" ? o.ms : Math.min(9000, 2200 + 45 * text.length);
    if (ms > 0 && isFinite(ms)) {
      this.sayTimer = setTimeout(function () {
        self.say(null);
      }, ms);
    }
    return this;
  };

  Mascot.prototype.fitBubble = function () {
    if (!hasWindow) return;
    var r = this.el.getBoundingClientRect();
    var w = this.bubbleEl.offsetWidth;
    var h = this.bubbleEl.offsetHeight;
    var W = window.innerWidth;
    var left = r.left + r.width / 2 - w / 2;
    var shift = 0;
    if (left + w > W - 8) shift = W - 8 - (left + w);
    if (left + shift < 8) shift = 8 - left;
    this.bubbleEl.style.setProperty("--mox-bubble-dx", Math.round(shift) + "px");
    if (r.top - 11 - h < 8) this.el.setAttribute("data-below", "");
    else this.el.removeAttribute("data-below");
  };

  Mascot.prototype.speak = function (ms) {
    if (this.dead || this.still) return this;
    var t = now();
    if (ms > 0) {
      this.speakFrom = t;
      this.speakUntil = t + ms;
    } else {
      this.speakUntil = 0;
      if (this.mouth !== -1) {
        this.mouth = -1;
        this.paint(false);
      }
    }
    kick();
    return this;
  };

  Mascot.prototype.ring = function (on) {
    if (this.dead) return this;
    if (on) {
      this.wake();
      this.el.setAttribute("data-ring", "");
    } else this.el.removeAttribute("data-ring");
    kick();
    return this;
  };

  Mascot.prototype.moveTo = function (x, y, o) {
    if (this.dead) return this;
    var p;
    if (x && typeof x === "object") {
      if (x.nodeType === 1) {
        var r = x.getBoundingClientRect();
        p = { x: r.left + r.width / 2 - this.size / 2, y: r.top + r.height / 2 - this.size / 2 };
      } else p = { x: x.x, y: x.y };
      if (y && typeof y === "object") o = y;
    } else p = { x: x, y: y === undefined || y === null ? 0 : y };
    o = o || {};
    var el = this.el;
    var self = this;
    var instant = !!o.instant || this.still;
    if (instant) el.setAttribute("data-instant", "");
    el.style.setProperty("--mox-x", Math.round(Number(p.x) || 0) + "px");
    el.style.setProperty("--mox-y", Math.round(Number(p.y) || 0) + "px");
    this.rect = null;
    if (el.hasAttribute("data-say")) this.fitBubble();
    if (instant && !this.still && typeof requestAnimationFrame === "function") {
      requestAnimationFrame(function () {
        if (!self.dead) el.removeAttribute("data-instant");
      });
    }
    kick();
    return this;
  };

  Mascot.prototype.lookAt = function (target) {
    if (this.dead) return this;
    this.target = target || null;
    kick();
    return this;
  };

  Mascot.prototype.wake = function () {
    if (this.dead) return this;
    kick();
    var before = this.mood.face;
    var woke = this.touch(now());
    if (this.mood.face !== before) {
      this.paint(true);
      if (woke && !this.still) {
        var el = this.el;
        el.classList.remove("is-wake");
        void el.offsetWidth;
        el.classList.add("is-wake");
        clearTimeout(this.shakeTimer);
        this.shakeTimer = setTimeout(function () {
          el.classList.remove("is-wake");
        }, 500);
      }
    }
    return this;
  };

  Mascot.prototype.keepAwake = function (on) {
    if (this.dead) return this;
    this.kept = !!on;
    if (on) this.wake();
    kick();
    return this;
  };

  Mascot.prototype.setSize = function (px) {
    if (this.dead || !(px > 0)) return this;
    this.size = px;
    this.el.style.setProperty("--mox-size", px + "px");
    this.rect = null;
    kick();
    return this;
  };

  // The colour the host page gives the cube: it takes the token's place whenever no mood or
  // avatar brings a colour of its own; an empty value gives the token back.
  Mascot.prototype.tint = function (color) {
    if (this.dead) return this;
    this.hostColor = typeof color === "string" ? color.trim() : "";
    this.paint(false);
    return this;
  };

  Mascot.prototype.showPet = function (level) {
    if (level === this.petShown) return;
    this.petShown = level;
    if (level) this.el.setAttribute("data-pet", String(level));
    else this.el.removeAttribute("data-pet");
  };

  Mascot.prototype.endStroke = function () {
    this.stroke = null;
    this.tickled = false;
    this.showPet(0);
  };

  Mascot.prototype.strokeMove = function (e) {
    if (this.dead) return;
    kick();
    if (e.buttons) return this.endStroke();
    var t = now();
    if (!this.stroke || t - this.stroke.last > STROKE_GAP_MS) this.stroke = { from: t, last: t };
    else this.stroke = { from: this.stroke.from, last: t };
    this.wake();
    var p = Math.min(1, Math.max(0, (t - this.stroke.from) / STROKE_MS));
    if (p < 1) {
      var level = p < 0.42 ? 0 : Math.min(3, 1 + Math.floor(((p - 0.42) / 0.58) * 3));
      this.showPet(level);
      if (level >= 1 && !this.tickled) {
        this.tickled = true;
        var m = this.mood;
        if (m.face === m.base && (m.base === "calm" || m.base === "sleep")) {
          this.apply("wink", t);
          this.paint(true);
        }
      }
      return;
    }
    this.love(e.clientX || 0, e.clientY || 0);
    this.stroke = { from: t, last: t };
    this.tickled = false;
    this.showPet(0);
  };

  Mascot.prototype.love = function (x, y) {
    var self = this;
    this.wake();
    this.apply("loved", now());
    this.paint(true);
    if (this.still) return;
    var r = this.el.getBoundingClientRect();
    var doc = this.el.ownerDocument;
    for (var k = 0; k < 5; k++) {
      var heart = doc.createElement("span");
      heart.className = "mox-heart";
      heart.textContent = "\u2665";
      heart.dataset.id = String(++this.heartSeed);
      var delay = 90 * k;
      heart.style.setProperty("--mox-heart-x", (x - r.left + (Math.random() - 0.5) * 18).toFixed(1) + "px");
      heart.style.setProperty("--mox-heart-y", (y - r.top + (Math.random() - 0.5) * 10).toFixed(1) + "px");
      heart.style.setProperty("--mox-heart-dx", ((Math.random() - 0.5) * 46).toFixed(1) + "px");
      heart.style.setProperty("--mox-heart-delay", delay + "ms");
      this.el.appendChild(heart);
      (function (h) {
        var timer = setTimeout(function () {
          self.heartTimers.delete(timer);
          h.remove();
        }, HEART_MS + delay + 120);
        self.heartTimers.add(timer);
      })(heart);
    }
  };

  Mascot.prototype.destroy = function () {
    if (this.dead) return;
    this.dead = true;
    live.delete(this);
    this.offWake.forEach(function (off) {
      off();
    });
    this.offWake = [];
    if (this.offAvatar) this.offAvatar();
    clearTimeout(this.sayTimer);
    clearTimeout(this.popTimer);
    clearTimeout(this.shakeTimer);
    this.heartTimers.forEach(function (t) {
      clearTimeout(t);
    });
    this.heartTimers.clear();
    if (this.follow) follow(false);
    var el = this.el;
    if (this.owned) el.remove();
    else {
      el.classList.remove("mox-mascot");
      ["data-face", "data-arm", "data-ring", "data-pet"].forEach(function (a) {
        el.removeAttribute(a);
      });
      el.textContent = "";
    }
    if (!live.size) stopLoop();
  };

  var CORNERS = { "bottom-right": 1, "bottom-left": 1, "top-right": 1, "top-left": 1 };

  function place(at, size, margin) {
    if (typeof at === "string" && CORNERS[at]) {
      var W = window.innerWidth;
      var H = window.innerHeight;
      return {
        x: at.indexOf("left") >= 0 ? margin : Math.max(margin, W - size - margin),
        y: at.indexOf("top") === 0 ? margin : Math.max(margin, H - size - margin),
      };
    }
    if (at && typeof at === "object" && isFinite(at.x) && isFinite(at.y)) return { x: at.x, y: at.y };
    return null;
  }

  function MascotHost(o) {
    o = o || {};
    if (typeof document === "undefined" || !document) throw new Error("MOX.mount: no document");
    var into = o.into || document.body;
    if (!into) throw new Error("MOX.mount: no document");
    var self = this;
    var host = document.createElement("div");
    host.id = "mox-mascot-host";
    host.style.cssText = "all: initial; position: static;";
    into.appendChild(host);
    this.host = host;
    this.shadow = o.shadow !== false ? host.attachShadow({ mode: "open" }) : null;
    this.detach = [];
    var size = typeof o.size === "number" && o.size > 0 ? o.size : 48;
    var margin = typeof o.margin === "number" ? o.margin : 24;
    var at = o.at === undefined || o.at === null ? "bottom-right" : o.at;
    var opts = {};
    for (var k in o) opts[k] = o[k];
    opts.root = this.shadow || host;
    opts.size = size;
    opts.placed = true;
    opts.position = place(at, size, margin) || { x: 24, y: 24 };
    opts.zIndex = o.zIndex === undefined || o.zIndex === null ? 2147483000 : o.zIndex;
    this.inner = new Mascot(opts);
    if (typeof at === "string" && CORNERS[at]) {
      listen(this.detach, window, "resize", function () {
        self.inner.moveTo(place(at, self.inner.size, margin), { instant: true });
      });
    }
    if (o.draggable) this.drag();
  }

  MascotHost.prototype.drag = function () {
    var cube = this.inner.el;
    var inner = this.inner;
    var from = null;
    cube.setAttribute("data-grab", "");
    listen(this.detach, cube, "pointerdown", function (e) {
      if (e.button !== 0) return;
      from = {
        px: e.clientX,
        py: e.clientY,
        x: parseFloat(cube.style.getPropertyValue("--mox-x")) || 0,
        y: parseFloat(cube.style.getPropertyValue("--mox-y")) || 0,
      };
      try {
        cube.setPointerCapture(e.pointerId);
      } catch (err) {
        // a synthetic pointer cannot be captured
      }
      e.preventDefault();
    });
    listen(this.detach, cube, "pointermove", function (e) {
      if (!from) return;
      inner.moveTo(from.x + e.clientX - from.px, from.y + e.clientY - from.py, { instant: true });
      inner.wake();
    });
    var end = function () {
      from = null;
    };
    listen(this.detach, cube, "pointerup", end);
    listen(this.detach, cube, "pointercancel", end);
  };

  Object.defineProperty(MascotHost.prototype, "el", {
    get: function () {
      return this.inner.el;
    },
  });
  Object.defineProperty(MascotHost.prototype, "face", {
    get: function () {
      return this.inner.face;
    },
  });
  ["setFace", "say", "speak", "ring", "moveTo", "lookAt", "wake", "keepAwake", "setSize", "tint"].forEach(function (name) {
    MascotHost.prototype[name] = function () {
      this.inner[name].apply(this.inner, arguments);
      return this;
    };
  });
  MascotHost.prototype.destroy = function () {
    if (!this.inner || this.inner.dead) return;
    this.inner.destroy();
    this.detach.forEach(function (off) {
      off();
    });
    this.detach = [];
    this.host.remove();
    if (mounted === this) mounted = null;
  };

  function createRinger(o) {
    o = o || {};
    var volume = typeof o.volume === "number" && isFinite(o.volume) ? Math.min(1, Math.max(0, o.volume)) : 0.14;
    var ctx = o.context || null;
    var ringing = false;
    var repeat = 0;
    function trill(s) {
      var gain = ctx.createGain();
      gain.gain.setValueAtTime(0, s);
      gain.gain.setValueAtTime(volume, s + 0.004);
      gain.gain.linearRampToValueAtTime(0, s + TRILL_MS / 1000);
      gain.connect(ctx.destination);
      var osc = ctx.createOscillator();
      osc.type = "sine";
      var steps = Math.round((TRILL_MS / 1000) * 20);
      for (var i = 0; i < steps; i++) osc.frequency.setValueAtTime(i % 2 ? 784 : 1046.5, s + (i * TRILL_MS) / steps / 1000);
      osc.connect(gain);
      osc.start(s);
      osc.stop(s + 0.4);
    }
    function burst() {
      try {
        var s = ctx.currentTime + 0.02;
        TRILLS.forEach(function (o) {
          trill(s + o / 1000);
        });
      } catch (e) {
        // a tone that cannot be scheduled is simply not heard
      }
    }
    return {
      get ringing() {
        return ringing;
      },
      start: function () {
        if (ringing) return;
        ringing = true;
        if (!ctx) {
          var C = hasWindow ? window.AudioContext || window.webkitAudioContext : null;
          if (!C) return;
          try {
            ctx = new C();
          } catch (e) {
            ctx = null;
            return;
          }
        }
        try {
          if (ctx.state === "suspended" && ctx.resume) {
            var p = ctx.resume();
            if (p && p.catch) p.catch(function () {});
          }
        } catch (e) {
          // a refused resume leaves the ringer silent
        }
        burst();
        repeat = setInterval(burst, RING_PERIOD_MS);
      },
      stop: function () {
        ringing = false;
        clearInterval(repeat);
        repeat = 0;
      },
    };
  }

  function ensure() {
    return mounted || api.mount();
  }

  var api = {
    version: VERSION,
    mount: function (o) {
      if (typeof document === "undefined" || !document) throw new Error("MOX.mount: no document");
      if (mounted) mounted.destroy();
      mounted = new MascotHost(o);
      return mounted;
    },
    say: function (text, o) {
      return ensure().say(text, o);
    },
    setFace: function (name) {
      return ensure().setFace(name);
    },
    moveTo: function (x, y, o) {
      return ensure().moveTo(x, y, o);
    },
    lookAt: function (target) {
      return ensure().lookAt(target);
    },
    ring: function (on) {
      return ensure().ring(on);
    },
    destroy: function () {
      if (mounted) mounted.destroy();
    },
    get instance() {
      return mounted;
    },
    createRinger: createRinger,
    RING_PERIOD_MS: RING_PERIOD_MS,
    create: function (o) {
      return new Mascot(o);
    },
    toFace: toFace,
    tokens: TOKENS,
  };

  if (hasWindow && (window.MOX === undefined || window.MOX === null)) window.MOX = api;

  var me = typeof document !== "undefined" && document ? document.currentScript : null;
  if (me && me.dataset && me.dataset.moxAuto !== undefined) {
    var auto = function () {
      var d = me.dataset;
      var o = {};
      if (d.moxAt) o.at = d.moxAt;
      if (d.moxSize && isFinite(Number(d.moxSize))) o.size = Number(d.moxSize);
      if (d.moxFace) o.face = d.moxFace;
      if (d.moxDraggable !== undefined) o.draggable = true;
      var host = api.mount(o);
      if (d.moxSay) host.say(d.moxSay);
    };
    if (document.body) auto();
    else document.addEventListener("DOMContentLoaded", auto, { once: true });
  }
})();
