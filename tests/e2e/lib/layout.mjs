// Where the page's controls are: measured from the page itself (page/) in Debian's
// chromium at the window's size, so that the tests click where a player would, and
// follow the page when its layout changes. The answer is kept in build/e2e/ until
// index.html or styles.css change.
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { E2E, ROOT } from "./paths.mjs";

const PAGE = path.join(ROOT, "page");
const WIDTH = 1100;
const HEIGHT = 640;
// The controls the tests use; hidden ones (the toast) are shown for the measure.
const IDS = ["btn-play", "btn-repair", "btn-close", "btn-retry", "bar-total", "toast"];
const TYPES = { ".html": "text/html", ".css": "text/css", ".png": "image/png", ".svg": "image/svg+xml", ".woff2": "font/woff2" };

function fingerprint() {
  const h = crypto.createHash("sha256");
  for (const f of ["index.html", "styles.css"]) h.update(fs.readFileSync(path.join(PAGE, f)));
  return h.digest("hex");
}

// Serves page/ without main.js: only the document's own layout is wanted, not the flow.
function servePage() {
  const server = http.createServer((req, res) => {
    let p = decodeURIComponent(req.url.split("?")[0]);
    if (p === "/") p = "/index.html";
    const file = path.join(PAGE, p);
    if (!file.startsWith(PAGE + path.sep) || p === "/main.js" || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream" });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

async function measure() {
  const { chromium } = await import("playwright-core");
  const server = await servePage();
  const browser = await chromium.launch({
    executablePath: process.env.TALMOR_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run"],
  });
  try {
    const page = await browser.newPage({ viewport: { width: WIDTH, height: HEIGHT } });
    await page.goto(`http://127.0.0.1:${server.address().port}/index.html`);
    await page.evaluate(() => document.fonts.ready);
    return await page.evaluate((ids) => {
      const out = {};
      for (const id of ids) {
        const el = document.getElementById(id);
        if (el) el.hidden = false;
      }
      const msg = document.getElementById("toast-msg");
      if (msg) msg.textContent = "nao consegui falar com o servidor";
      for (const id of ids) {
        const el = document.getElementById(id);
        if (!el) continue;
        const r = el.getBoundingClientRect();
        out[id] = { x: r.x, y: r.y, width: r.width, height: r.height };
      }
      return out;
    }, IDS);
  } finally {
    await browser.close();
    server.close();
  }
}

let cached = null;

// The rectangles (page coordinates) of the controls, by element id.
export async function layout() {
  if (cached) return cached;
  const file = path.join(E2E, "layout.json");
  const fp = fingerprint();
  try {
    const known = JSON.parse(fs.readFileSync(file, "utf8"));
    if (known.fingerprint === fp) return (cached = known.rects);
  } catch {
    // measured below
  }
  const rects = await measure();
  for (const id of IDS) {
    if (!rects[id] || rects[id].width === 0) throw new Error(`the page has no element #${id}: the tests cannot find that control`);
  }
  fs.mkdirSync(E2E, { recursive: true });
  const tmp = `${file}.${process.pid}.tmp`;
  fs.writeFileSync(tmp, JSON.stringify({ fingerprint: fp, rects }, null, 2));
  fs.renameSync(tmp, file);
  return (cached = rects);
}

export function centre(rect) {
  return { x: Math.round(rect.x + rect.width / 2), y: Math.round(rect.y + rect.height / 2) };
}
