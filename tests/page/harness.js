// Drives the page in Debian's chromium through playwright-core: one browser
// per test file, a fresh server (and so a fresh origin and local storage) per
// page, the recording bridge, and the page clock under the test's control.
"use strict";
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const assert = require("node:assert/strict");
const { chromium } = require("playwright-core");
const { startServer } = require("./server");
const { installBridge } = require("./bridge");

const ROOT = path.resolve(__dirname, "..", "..");
const SHOTS = path.join(ROOT, "build", "page-shots");
const SITE_HOST = "talmor.games";
const REGISTER_URL = `https://${SITE_HOST}/account/create`;
const CHROMIUM = process.env.TALMOR_CHROMIUM || "/usr/bin/chromium";

let contextPromise = null;
let profileDir = null;

function browserContext() {
  if (!contextPromise) {
    profileDir = fs.mkdtempSync(path.join(os.tmpdir(), "talmor-page-"));
    contextPromise = chromium.launchPersistentContext(profileDir, {
      executablePath: CHROMIUM,
      headless: true,
      viewport: { width: 1100, height: 640 },
      args: [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    });
  }
  return contextPromise;
}

async function closeBrowser() {
  if (!contextPromise) return;
  const context = await contextPromise;
  contextPromise = null;
  await context.close();
  fs.rmSync(profileDir, { recursive: true, force: true });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The answers of a page that starts normally, before a test changes them.
function defaultScript() {
  return {
    launcher_version: { ok: "0.2.25" },
    check_launcher_update: { ok: null },
    register_url: { ok: REGISTER_URL },
  };
}

// Opens the page. options.script: outcomes by command (merged over the
// defaults); options.storage: local storage to set before the page loads;
// options.random: a fixed Math.random for the page; options.blockScript: the
// page without its script (the document's own first state);
// options.fakeClock (default true): the page clock stands still until the
// test moves it.
async function openPage(options = {}) {
  const context = await browserContext();
  const server = await startServer();
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(m.text());
  });
  const script = { ...defaultScript(), ...(options.script || {}) };
  await page.addInitScript(installBridge, { script, siteHost: SITE_HOST });
  if (options.random !== undefined) {
    await page.addInitScript((value) => {
      Math.random = () => value;
    }, options.random);
  }
  if (options.blockScript) {
    await page.route("**/main.js", (route) => route.fulfill({ status: 200, contentType: "text/javascript", body: "" }));
  }
  if (options.storage) {
    await page.addInitScript((entries) => {
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, options.storage);
  }
  if (options.fakeClock !== false) {
    await page.clock.install({ time: new Date("2026-11-04T12:00:00Z") });
    await page.clock.pauseAt(new Date("2026-11-04T12:00:01Z"));
  }
  await page.goto(`${server.origin}${options.path || "/index.html"}`);
  await page.evaluate(() => document.fonts.ready);

  const p = {
    page,
    server,
    errors,
    calls: (name) => page.evaluate((n) => __TEST__.calls.filter((c) => !n || c.name === n), name || null),
    names: () => page.evaluate(() => __TEST__.calls.map((c) => c.name)),
    emit: (name, payload) => page.evaluate(([n, v]) => __TEST__.emit(n, v), [name, payload]),
    answer: (name, value) => page.evaluate(([n, v]) => __TEST__.answer(n, v), [name, value === undefined ? null : value]),
    fail: (name, text) => page.evaluate(([n, v]) => __TEST__.fail(n, v), [name, text]),
    pendingNames: () => page.evaluate(() => __TEST__.pending.map((c) => c.name)),
    setScript: (name, outcomes) => page.evaluate(([n, o]) => (__TEST__.script[n] = o), [name, outcomes]),
    text: (id) => page.evaluate((i) => document.getElementById(i).textContent, id),
    hidden: (id) => page.evaluate((i) => document.getElementById(i).hidden, id),
    disabled: (id) => page.evaluate((i) => document.getElementById(i).disabled, id),
    shellClasses: () => page.evaluate(() => Array.from(document.querySelector(".shell").classList).sort()),
    tick: (ms) => page.clock.runFor(ms),
    // The page's own functions, for unit checks.
    call: (fn, ...args) => page.evaluate(async ([f, a]) => (await import("/main.js")).page[f](...a), [fn, args]),
    // Polls (in real time) until fn(page state) is true.
    until: async (fn, arg, what = "condition") => {
      const deadline = Date.now() + 15000;
      while (Date.now() < deadline) {
        if (await page.evaluate(fn, arg)) return;
        await sleep(10);
      }
      assert.fail(`timed out waiting for ${what}`);
    },
    waitCall: async (name, count = 1) => {
      await p.until(([n, c]) => __TEST__.calls.filter((x) => x.name === n).length >= c, [name, count], `${count} call(s) of ${name}`);
    },
    screen: async () => {
      return page.evaluate(() => ({
        status: document.getElementById("status").textContent,
        detail: document.getElementById("detail").textContent,
        pct: document.getElementById("pct").textContent,
        fill: document.getElementById("fill-total").style.width,
        pending: document.getElementById("bar-total").classList.contains("bar--pending"),
        state: Array.from(document.querySelector(".shell").classList).filter((c) => /^is-(working|ready|error)$/.test(c)).join(" "),
        toast: document.getElementById("toast").hidden ? null : document.getElementById("toast-msg").textContent,
        play: !document.getElementById("btn-play").disabled,
        repair: !document.getElementById("btn-repair").disabled,
        repairSettings: !document.getElementById("btn-repair-settings").disabled,
        spinning: document.getElementById("btn-repair").classList.contains("tile--busy"),
        focus: document.activeElement ? document.activeElement.id : "",
      }));
    },
    shot: async (name) => {
      fs.mkdirSync(SHOTS, { recursive: true });
      await page.screenshot({ path: path.join(SHOTS, `${name}.png`), animations: "disabled" });
    },
    close: async () => {
      const violations = await page.evaluate(() => __TEST__.violations).catch(() => []);
      await page.close();
      await server.close();
      assert.deepEqual(violations, [], "content-security policy violations");
      assert.deepEqual(errors, [], "page errors");
    },
  };
  return p;
}

module.exports = { openPage, closeBrowser, REGISTER_URL, SITE_HOST, sleep };
