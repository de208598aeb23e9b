// Screenshots of the main screens, kept in build/page-shots/ for review.
"use strict";
const { test: nodeTest, after } = require("node:test");
const assert = require("node:assert/strict");
const { openPage, closeBrowser } = require("./harness");
const { NEWS, NOTICE, checkResult } = require("./fixtures");

const test = (name, fn) => nodeTest(name, { timeout: 60000 }, fn);
after(closeBrowser);

const READY = () => document.getElementById("status").textContent === "Pronto para partir";
// With "pedra" stored, a random 0 picks "marmore" and 0.99 "caverna"; with
// "marmore" stored, 0.99 picks "pedra".
const MARMORE = { storage: { "talmor.lastScene": "pedra" }, random: 0 };
const CAVERNA = { storage: { "talmor.lastScene": "pedra" }, random: 0.99 };
const PEDRA = { storage: { "talmor.lastScene": "marmore" }, random: 0.99 };

async function shoot(options, name, steps) {
  const p = await openPage(options);
  try {
    await steps(p);
    await p.shot(name);
  } finally {
    await p.close();
  }
}

test("starting", async () => {
  await shoot({ ...PEDRA, blockScript: true }, "01-starting", async (p) => {
    assert.equal(await p.text("status"), "Iniciando…");
  });
});

test("checking", async () => {
  await shoot({ ...CAVERNA, script: { check_updates: { hold: true } } }, "02-checking", async (p) => {
    await p.waitCall("check_updates");
    await p.emit("check-progress", { current: 512, total: 1200 });
    assert.equal(await p.text("pct"), "43%");
  });
});

test("downloading", async () => {
  const script = { check_updates: { ok: checkResult({ news: NEWS, notice: NOTICE }) }, apply_updates: { hold: true } };
  await shoot({ ...PEDRA, script }, "03-downloading", async (p) => {
    await p.waitCall("apply_updates");
    await p.emit("update-progress", { current: 140, total: 412, file: "", bytes_per_sec: 3565158, bytes_done: 187695104, bytes_total: 301989888 });
    assert.equal(await p.text("detail"), "3.4 MB/s");
  });
});

test("ready, with news and a notice", async () => {
  const script = { check_updates: { ok: checkResult({ up_to_date: true, news: NEWS, notice: NOTICE }) } };
  await shoot({ ...MARMORE, script }, "04-ready", async (p) => {
    await p.until(READY, null, "ready");
  });
});

test("notice opened", async () => {
  const notice = { level: "critical", title: "Servidor instável", text: "Estamos investigando quedas no mundo Vorn. Seu personagem não perde nada se cair agora." };
  const script = { check_updates: { ok: checkResult({ up_to_date: true, news: NEWS, notice }) } };
  await shoot({ ...CAVERNA, script }, "05-notice-open", async (p) => {
    await p.until(READY, null, "ready");
    await p.page.hover("#notice");
    await new Promise((r) => setTimeout(r, 700));
  });
});

test("error with the toast", async () => {
  const script = {
    check_updates: { ok: checkResult({ news: NEWS }) },
    apply_updates: { err: "nao consegui baixar data/things/1530/Tibia.spr: o servidor respondeu 503 Service Unavailable (desisti depois de 4 tentativas sem avancar)" },
    game_installed: { ok: true },
  };
  await shoot({ ...PEDRA, script }, "06-error", async (p) => {
    await p.until(() => !document.getElementById("toast").hidden, null, "toast");
  });
});

test("news panel", async () => {
  const many = Array.from({ length: 9 }, (_, i) => ({ ...NEWS[i % 3], title: `${NEWS[i % 3].title} (${i + 1})` }));
  const script = { check_updates: { ok: checkResult({ up_to_date: true, news: many }) } };
  await shoot({ ...MARMORE, script }, "07-news-panel", async (p) => {
    await p.until(READY, null, "ready");
    await p.page.click("#btn-news-all");
  });
});

test("settings panel", async () => {
  const script = { check_updates: { ok: checkResult({ up_to_date: true, news: NEWS }) } };
  await shoot({ ...CAVERNA, script }, "08-settings-panel", async (p) => {
    await p.until(READY, null, "ready");
    await p.page.click("#btn-goto-settings");
    assert.equal(await p.text("ver-game-2"), "15.30");
  });
});

test("launching, dark", async () => {
  const script = { check_updates: { ok: checkResult({ up_to_date: true, news: NEWS }) }, play: { hold: true } };
  await shoot({ ...PEDRA, script }, "09-launching-dark", async (p) => {
    await p.until(READY, null, "ready");
    await p.page.click("#btn-play");
    await p.tick(2240 + 4000);
    assert.ok((await p.shellClasses()).includes("is-launch-dark"));
    await new Promise((r) => setTimeout(r, 700));
  });
});

test("launching, the iris half closed", async () => {
  const script = { check_updates: { ok: checkResult({ up_to_date: true }) }, play: { hold: true } };
  await shoot({ ...MARMORE, script }, "10-launching-iris", async (p) => {
    await p.until(READY, null, "ready");
    await p.page.click("#btn-play");
    await p.tick(14 * 80);
  });
});
