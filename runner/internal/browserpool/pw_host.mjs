// The runner's browser host: loads playwright-core from the driver folder the runner names and
// carries out its requests, one JSON object per line on standard input, answering each with a
// line that repeats its "id" (a request without one is answered by nothing). Navigations of a
// session's main frame are reported unasked as {"event": "nav", "session", "url"}.
//
// The browser's DevTools go only over the pipe Playwright launched it with: it listens on no
// port that another account of the machine could reach. The runner's own DevTools clients get
// links over that pipe: each link is a browser session of its own (a page link attaches to its
// page through one), its messages keep the client's ids, and the sessions a client attaches
// through its link are only that link's. Messages arrive as {"event": "cdp", "link", "message"}
// and a link's end as {"event": "cdpEnd", "link"}.
import { createInterface } from "node:readline";
import { createRequire } from "node:module";
import { join } from "node:path";

let chromium = null;
const sessions = new Map();
const links = new Map();

function send(obj) {
  process.stdout.write(JSON.stringify(obj) + "\n");
}

function page(name) {
  const s = sessions.get(name);
  if (!s) throw new Error("no such browser session");
  return s.page;
}

// The browser's protocol connection under Playwright's in-process client; null where this
// driver version keeps it elsewhere.
function connectionOf(ctx) {
  try {
    const conn = ctx._connection.toImpl(ctx.browser())._connection;
    return typeof conn?._rawSend === "function" && conn._sessions instanceof Map ? conn : null;
  } catch {
    return null;
  }
}

function linkEmit(l, message) {
  send({ event: "cdp", link: l.name, message: JSON.stringify(message) });
}

function linkRoute(l, sessionId) {
  const route = {
    link: l,
    _onMessage: (m) => linkDeliver(l, m),
    dispose: () => {
      if (sessionId === l.hidden || sessionId === l.root) linkEnd(l);
      else linkDisown(l, sessionId);
    },
  };
  l.conn._sessions.set(sessionId, route);
}

function linkOwn(l, sessionId) {
  l.owned.add(sessionId);
  linkRoute(l, sessionId);
}

function linkDisown(l, sessionId) {
  l.owned.delete(sessionId);
  if (l.conn._sessions.get(sessionId)?.link === l) l.conn._sessions.delete(sessionId);
}

function linkDeliver(l, m) {
  if (l.ended) return;
  const p = m.params;
  if (m.method === "Target.attachedToTarget" && p?.sessionId) linkOwn(l, p.sessionId);
  if (m.id !== undefined && l.waits.has(m.id)) {
    const wake = l.waits.get(m.id);
    l.waits.delete(m.id);
    wake(m);
    return;
  }
  if (m.method === "Target.detachedFromTarget" && p?.sessionId === l.root && l.root !== l.hidden) {
    return linkClose(l);
  }
  if (!l.owned.has(m.sessionId)) return;
  const out = { ...m };
  if (m.id !== undefined) {
    if (!l.ids.has(m.id)) return;
    out.id = l.ids.get(m.id);
    l.ids.delete(m.id);
  }
  if (out.sessionId === l.root) delete out.sessionId;
  linkEmit(l, out);
  if (m.method === "Target.detachedFromTarget" && p?.sessionId && p.sessionId !== l.root) {
    linkDisown(l, p.sessionId);
  }
}

function linkEnd(l) {
  if (l.ended) return;
  l.ended = true;
  links.delete(l.name);
  for (const id of [l.hidden, ...l.owned]) linkDisown(l, id);
  for (const wake of l.waits.values()) wake({ error: { message: "the browser session ended" } });
  l.waits.clear();
  send({ event: "cdpEnd", link: l.name });
}

function linkCall(l, method, params) {
  return new Promise((resolve) => l.waits.set(l.conn._rawSend(l.hidden, method, params), resolve));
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
    sessions.set(session, { ctx, page: p, conn: connectionOf(ctx) });
    return { url: p.url() };
  },
  async devtools({ session, link, target }) {
    const s = sessions.get(session);
    if (!s) throw new Error("no such browser session");
    if (!s.conn) throw new Error("this browser driver carries no DevTools connections");
    const { sessionId } = await s.conn.rootSession.send("Target.attachToBrowserTarget");
    const l = {
      name: link,
      conn: s.conn,
      session,
      hidden: sessionId,
      root: sessionId,
      owned: new Set(),
      ids: new Map(),
      waits: new Map(),
      ended: false,
    };
    linkRoute(l, sessionId);
    links.set(link, l);
    if (target) {
      const a = await linkCall(l, "Target.attachToTarget", { targetId: target, flatten: true });
      if (a.error) {
        linkClose(l);
        throw new Error(a.error.message);
      }
      l.root = a.result.sessionId;
    }
    l.owned.add(l.root);
    return {};
  },
  cdpSend({ link, message }) {
    const l = links.get(link);
    if (!l) return;
    let m;
    try {
      m = JSON.parse(message);
    } catch {
      return;
    }
    const sessionId = typeof m.sessionId === "string" ? m.sessionId : l.root;
    if (!l.owned.has(sessionId)) {
      const error = { code: -32001, message: "Session with given id not found." };
      return linkEmit(l, m.sessionId ? { id: m.id, error, sessionId } : { id: m.id, error });
    }
    try {
      l.ids.set(l.conn._rawSend(sessionId, m.method, m.params ?? {}), m.id);
    } catch (err) {
      linkEmit(l, { id: m.id, error: { code: -32000, message: String(err?.message ?? err) } });
    }
  },
  cdpClose({ link }) {
    const l = links.get(link);
    if (l) linkClose(l);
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

function linkClose(l) {
  l.conn.rootSession.send("Target.detachFromTarget", { sessionId: l.hidden }).catch(() => {});
  linkEnd(l);
}

const lines = createInterface({ input: process.stdin });
lines.on("line", (line) => {
  let req;
  try {
    req = JSON.parse(line);
  } catch {
    return;
  }
  const op = ops[req.op];
  const run = op
    ? Promise.resolve().then(() => op(req))
    : Promise.reject(new Error(`unknown request ${req.op}`));
  if (req.id === undefined) {
    run.catch(() => {});
    return;
  }
  run.then(
    (answer) => send({ id: req.id, ok: true, ...answer }),
    (err) => send({ id: req.id, ok: false, error: String(err?.message ?? err) }),
  );
});
lines.on("close", async () => {
  await Promise.allSettled([...sessions.values()].map((s) => s.ctx.close()));
  process.exit(0);
});
