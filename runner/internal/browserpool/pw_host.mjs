// The runner's browser host: loads playwright-core from the driver folder the runner names and
// carries out its requests, one JSON object per line on standard input, answering each with a
// line that repeats its "id". Navigations of a session's main frame are reported unasked as
// {"event": "nav", "session", "url"}.
import { createInterface } from "node:readline";
import { createRequire } from "node:module";
import { join } from "node:path";

let chromium = null;
const sessions = new Map();

function send(obj) {
  process.stdout.write(JSON.stringify(obj) + "\n");
}

function page(name) {
  const s = sessions.get(name);
  if (!s) throw new Error("no such browser session");
  return s.page;
}

const ops = {
  async start({ driver }) {
    const require = createRequire(join(driver, "package.json"));
    chromium = require(driver).chromium;
    return {};
  },
  async launch({ session, profile, width, height, executablePath }) {
    const ctx = await chromium.launchPersistentContext(profile, {
      headless: true,
      viewport: { width, height },
      args: ["--remote-debugging-port=0"],
      executablePath,
    });
    let p = ctx.pages()[0];
    if (!p) {
      try {
        p = await ctx.newPage();
      } catch (err) {
        await ctx.close().catch(() => {});
        throw err;
      }
    }
    p.on("framenavigated", (frame) => {
      if (frame === p.mainFrame()) send({ event: "nav", session, url: frame.url() });
    });
    sessions.set(session, { ctx, page: p });
    return { url: p.url() };
  },
  async close({ session }) {
    const s = sessions.get(session);
    if (!s) throw new Error("no such browser session");
    sessions.delete(session);
    await s.ctx.close();
    return {};
  },
  async goto({ session, url }) {
    await page(session).goto(url, { waitUntil: "domcontentloaded" });
    return {};
  },
  async fill({ session, selector, text }) {
    await page(session).fill(selector, text);
    return {};
  },
  async click({ session, selector }) {
    await page(session).click(selector);
    return {};
  },
  async mouse({ session, x, y }) {
    await page(session).mouse.click(x, y);
    return {};
  },
  async press({ session, key }) {
    await page(session).keyboard.press(key);
    return {};
  },
  async evaluate({ session, expression }) {
    const value = await page(session).evaluate(expression);
    return typeof value === "string" ? { text: value } : {};
  },
  async wait({ session, ms }) {
    await page(session).waitForTimeout(ms);
    return {};
  },
  async html({ session }) {
    return { text: await page(session).content() };
  },
  async innerText({ session, selector }) {
    return { text: await page(session).innerText(selector) };
  },
  async shot({ session }) {
    const p = page(session);
    const data = await p.screenshot({ type: "jpeg", quality: 40 });
    const size = p.viewportSize() ?? { width: 0, height: 0 };
    return { data: data.toString("base64"), width: size.width, height: size.height };
  },
  async box({ session, selector }) {
    const el = await page(session).$(selector);
    const box = el ? await el.boundingBox() : null;
    return box ? { box } : {};
  },
  async url({ session }) {
    return { url: page(session).url() };
  },
};

const lines = createInterface({ input: process.stdin });
lines.on("line", (line) => {
  let req;
  try {
    req = JSON.parse(line);
  } catch {
    return;
  }
  const op = ops[req.op];
  const run = op ? op(req) : Promise.reject(new Error(`unknown request ${req.op}`));
  run.then(
    (answer) => send({ id: req.id, ok: true, ...answer }),
    (err) => send({ id: req.id, ok: false, error: String(err?.message ?? err) }),
  );
});
lines.on("close", async () => {
  await Promise.allSettled([...sessions.values()].map((s) => s.ctx.close()));
  process.exit(0);
});
