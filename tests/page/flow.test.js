// The page's flow against the recording bridge: states, failures and the watchdog.
"use strict";
const { test: nodeTest, after } = require("node:test");

const test = (name, fn) => nodeTest(name, { timeout: 60000 }, fn);
const assert = require("node:assert/strict");
const { openPage, closeBrowser, REGISTER_URL } = require("./harness");
const { PODE_JOGAR, PELA_METADE, NEWS, NOTICE, checkResult } = require("./fixtures");

after(closeBrowser);

const READY = () => document.getElementById("status").textContent === "Pronto para partir";
const ERROR = () => !document.getElementById("toast").hidden;
const count = (calls, name) => calls.filter((c) => c.name === name).length;
const STALL = 90000;

async function withPage(options, fn) {
  const p = await openPage(options);
  try {
    await fn(p);
  } finally {
    await p.close();
  }
}

test("an up-to-date game goes straight to the ready state", async () => {
  await withPage({ script: { check_updates: { ok: checkResult({ up_to_date: true }) } } }, async (p) => {
    await p.until(READY, null, "ready");
    assert.deepEqual(await p.screen(), {
      status: "Pronto para partir",
      detail: "",
      pct: "100%",
      fill: "100%",
      pending: false,
      state: "is-ready",
      toast: null,
      play: true,
      repair: true,
      repairSettings: true,
      spinning: false,
      focus: "btn-play",
    });
    const names = await p.names();
    assert.ok(!names.includes("apply_updates"));
    assert.deepEqual(
      names.filter((n) => n !== "listen"),
      ["launcher_version", "check_launcher_update", "check_updates"]
    );
    assert.deepEqual(
      (await p.calls("listen")).map((c) => c.args),
      ["check-progress", "update-progress", "launcher-progress", "game-ready"]
    );
    assert.equal((await p.call("state")).instalacaoTocada, false);
    const versions = await p.page.evaluate(() => ["ver-game-2", "ver-launcher-2"].map((id) => [document.getElementById(id).textContent, document.getElementById(id).title]));
    assert.deepEqual(versions, [
      ["15.30", "build 2026.11.04-1"],
      ["0.2.25", "0.2.25"],
    ]);
    // The ready state stopped the watchdog.
    await p.tick(200000);
    assert.equal(count(await p.calls(), "game_installed"), 0);
    assert.equal(await p.hidden("toast"), true);
  });
});

test("a result without a version leaves the game version label alone; a failed launcher_version leaves its label", async () => {
  for (const version of [null, ""]) {
    const script = { launcher_version: { err: "sem versão" }, check_updates: { ok: checkResult({ up_to_date: true, version }) } };
    await withPage({ script }, async (p) => {
      await p.until(READY, null, "ready");
      assert.equal(await p.text("ver-game-2"), "—");
      assert.equal(await p.page.evaluate(() => document.getElementById("ver-game-2").title), "");
      assert.equal(await p.text("ver-launcher-2"), "—");
    });
  }
});

test("download with progress, then ready with the focus on JOGAR", async () => {
  const result = checkResult({ news: NEWS, notice: NOTICE });
  await withPage({ script: { check_updates: { ok: result }, apply_updates: { hold: true } } }, async (p) => {
    await p.waitCall("apply_updates");
    assert.deepEqual((await p.calls("apply_updates"))[0].args, { files: result.files });
    assert.equal((await p.call("state")).instalacaoTocada, true);
    let s = await p.screen();
    assert.equal(s.status, "Atualizando o jogo…");
    assert.equal(s.pct, "0%");
    assert.equal(s.state, "is-working");
    assert.deepEqual([s.play, s.repair, s.repairSettings], [false, false, false]);
    // News and notice are shown as soon as the check answers.
    assert.equal(await p.page.evaluate(() => document.querySelectorAll("#news-list .note").length), 3);
    assert.equal(await p.hidden("notice"), false);

    await p.emit("update-progress", { current: 0, total: 12, file: "", bytes_per_sec: 2621440, bytes_done: 100, bytes_total: 400 });
    s = await p.screen();
    assert.deepEqual([s.status, s.detail, s.pct, s.fill, s.state], ["Baixando atualização…", "2.5 MB/s", "25%", "25%", "is-working"]);

    // Without byte totals the bar counts finished files; the file name is never shown.
    await p.emit("update-progress", { current: 3, total: 12, file: "init.lua", bytes_per_sec: 0, bytes_done: 0, bytes_total: 0 });
    s = await p.screen();
    assert.deepEqual([s.detail, s.pct, s.fill], ["", "25%", "25%"]);
    assert.ok(!(await p.page.evaluate(() => document.body.innerText.includes("init.lua"))));
    // Nothing to count leaves the bar as it was.
    await p.emit("update-progress", { current: 0, total: 0, file: "", bytes_per_sec: 300, bytes_done: 0, bytes_total: 0 });
    s = await p.screen();
    assert.deepEqual([s.detail, s.pct], ["1 KB/s", "25%"]);

    await p.answer("apply_updates", null);
    await p.until(READY, null, "ready");
    s = await p.screen();
    assert.deepEqual([s.pct, s.state, s.play, s.repair, s.focus, s.toast], ["100%", "is-ready", true, true, "btn-play", null]);
    assert.equal((await p.call("state")).instalacaoTocada, false);
  });
});

test("check-progress moves the bar by files checked", async () => {
  await withPage({ script: { check_updates: { hold: true } } }, async (p) => {
    await p.waitCall("check_updates");
    let s = await p.screen();
    assert.deepEqual([s.status, s.pending, s.pct], ["Procurando atualizações…", true, ""]);
    await p.emit("check-progress", { current: 300, total: 1200 });
    s = await p.screen();
    assert.deepEqual([s.status, s.detail, s.pct, s.fill, s.pending, s.state], ["Verificando arquivos…", "", "25%", "25%", false, "is-working"]);
    // Out of order payloads are followed as they come.
    await p.emit("check-progress", { current: 200, total: 1200 });
    assert.equal((await p.screen()).pct, "17%");
  });
});

test("check_updates rejected: JOGAR offered only with an installed game", async () => {
  const E = "nao consegui falar com o servidor: error sending request for url (https://x/api)";
  const cases = [
    { installed: { ok: true }, toast: `${E}\n\n${PODE_JOGAR}`, play: true },
    { installed: { ok: false }, toast: E, play: false },
    { installed: { err: "falhou" }, toast: E, play: false },
  ];
  for (const c of cases) {
    await withPage({ script: { check_updates: { err: E }, game_installed: c.installed } }, async (p) => {
      await p.until(ERROR, null, "error");
      const s = await p.screen();
      assert.deepEqual(
        [s.toast, s.status, s.detail, s.pct, s.fill, s.state, s.play, s.repair, s.repairSettings],
        [c.toast, "Não consegui atualizar", "", "0%", "0%", "is-error", c.play, true, true],
        JSON.stringify(c.installed)
      );
      // Nothing from a failed check is rendered.
      assert.equal(await p.hidden("news-empty"), false);
      assert.equal(await p.hidden("notice"), true);
      assert.ok(!(await p.names()).includes("apply_updates"));
      // The error state stopped the watchdog.
      await p.tick(200000);
      assert.equal(count(await p.calls(), "game_installed"), 1);
    });
  }
});

test("a failed apply_updates keeps JOGAR locked through failed retries, repairs and the watchdog", async () => {
  const script = {
    check_updates: { ok: checkResult() },
    apply_updates: { err: "o servidor respondeu 503 Service Unavailable" },
    game_installed: { ok: true },
  };
  await withPage({ script }, async (p) => {
    await p.until(ERROR, null, "error");
    let s = await p.screen();
    assert.equal(s.toast, `o servidor respondeu 503 Service Unavailable\n\n${PELA_METADE}`);
    assert.deepEqual([s.play, s.repair, s.repairSettings, s.spinning, s.state], [false, true, true, false, "is-error"]);
    assert.equal((await p.call("state")).instalacaoTocada, true);

    // "Tentar de novo": the launcher step again, then a failed check.
    await p.setScript("check_updates", { err: "sem rede" });
    await p.page.click("#btn-retry");
    await p.waitCall("check_updates", 2);
    await p.until(ERROR, null, "error after retry");
    s = await p.screen();
    assert.deepEqual([s.toast, s.play, s.repair], ["sem rede", false, true]);
    assert.equal(count(await p.calls(), "check_launcher_update"), 2);

    // A failed repair.
    await p.setScript("repair_files", { err: "disco cheio" });
    await p.page.click("#btn-repair");
    await p.waitCall("repair_files");
    await p.until(ERROR, null, "error after repair");
    s = await p.screen();
    assert.deepEqual([s.toast, s.play, s.repair, s.spinning], ["disco cheio", false, true, false]);

    // A repair that hangs: the watchdog warns, still without JOGAR.
    await p.setScript("repair_files", { hold: true });
    await p.page.click("#btn-repair");
    await p.waitCall("repair_files", 2);
    s = await p.screen();
    assert.deepEqual([s.toast, s.status, s.spinning, s.play, s.repair], [null, "Verificando a instalação…", true, false, false]);
    await p.tick(90000);
    await p.until(ERROR, null, "watchdog");
    s = await p.screen();
    assert.deepEqual([s.toast, s.play, s.repair, s.spinning], [`A verificação do jogo parou de responder.\n\n${PELA_METADE}`, false, true, false]);

    // Only a completed download unlocks JOGAR again.
    await p.setScript("apply_updates", { ok: null });
    await p.answer("repair_files", checkResult());
    await p.until(READY, null, "ready");
    s = await p.screen();
    assert.deepEqual([s.toast, s.play, s.focus], [null, true, "btn-play"]);
    assert.equal((await p.call("state")).instalacaoTocada, false);
    assert.equal((await p.calls("apply_updates")).length, 2);
  });
});

test("the download watchdog counts only new progress marks", async () => {
  const script = { check_updates: { ok: checkResult() }, apply_updates: { hold: true }, game_installed: { ok: true } };
  await withPage({ script }, async (p) => {
    await p.waitCall("apply_updates");
    const beat = { current: 1, total: 3, file: "", bytes_per_sec: 0, bytes_done: 4096, bytes_total: 9000 };
    await p.emit("update-progress", beat);
    assert.equal((await p.call("state")).lastProgressMark, "1:4096");
    // 250 ms heartbeats with the same mark for almost 90 s.
    for (let i = 0; i < 359; i++) {
      await p.tick(250);
      await p.emit("update-progress", beat);
    }
    await p.tick(249);
    assert.equal(count(await p.calls(), "game_installed"), 0);
    assert.equal(await p.hidden("toast"), true);
    await p.tick(1);
    await p.until(ERROR, null, "watchdog");
    let s = await p.screen();
    assert.deepEqual([s.toast, s.play, s.repair, s.state], [`O download parou de responder.\n\n${PELA_METADE}`, false, true, "is-error"]);

    // New progress puts the working state back, with the warning left showing.
    await p.emit("update-progress", { ...beat, bytes_done: 5000 });
    s = await p.screen();
    assert.deepEqual([s.status, s.state, s.pct], ["Baixando atualização…", "is-working", "56%"]);
    assert.notEqual(s.toast, null);

    // Completion clears the warning and the watchdog.
    await p.answer("apply_updates", null);
    await p.until(READY, null, "ready");
    assert.equal((await p.screen()).toast, null);
    await p.tick(200000);
    assert.equal(count(await p.calls(), "game_installed"), 1);
  });
});

test("a stalled check with the game installed offers JOGAR until the check completes", async () => {
  const script = { check_updates: { hold: true }, game_installed: { ok: true } };
  await withPage({ script }, async (p) => {
    await p.waitCall("check_updates");
    // Each check-progress re-arms the 90 s watchdog.
    await p.tick(60000);
    await p.emit("check-progress", { current: 100, total: 400 });
    await p.tick(89999);
    assert.equal(count(await p.calls(), "game_installed"), 0);
    await p.tick(1);
    await p.until(ERROR, null, "watchdog");
    let s = await p.screen();
    assert.deepEqual([s.toast, s.play, s.repair, s.status], [`A verificação do jogo parou de responder.\n\n${PODE_JOGAR}`, true, true, "Não consegui atualizar"]);

    await p.emit("check-progress", { current: 200, total: 400 });
    s = await p.screen();
    assert.deepEqual([s.status, s.pct, s.play], ["Verificando arquivos…", "50%", true]);
    assert.notEqual(s.toast, null);

    await p.answer("check_updates", checkResult({ up_to_date: true }));
    await p.until(READY, null, "ready");
    assert.equal((await p.screen()).toast, null);
  });
});

test("a watchdog answer that arrives after the ready state does not bring the warning back", async () => {
  const script = { check_updates: { hold: true }, game_installed: { hold: true } };
  await withPage({ script }, async (p) => {
    await p.waitCall("check_updates");
    await p.tick(90000);
    await p.waitCall("game_installed");
    await p.answer("check_updates", checkResult({ up_to_date: true }));
    await p.until(READY, null, "ready");
    await p.answer("game_installed", true);
    await p.tick(10);
    await p.calls();
    const s = await p.screen();
    assert.deepEqual([s.status, s.toast, s.state], ["Pronto para partir", null, "is-ready"]);
  });
});

test("a newer launcher: progress, reopening, and the start watchdog", async () => {
  const script = { check_launcher_update: { ok: { version: "0.2.26" } }, apply_launcher_update: { hold: true }, game_installed: { ok: false } };
  await withPage({ script }, async (p) => {
    await p.waitCall("apply_launcher_update");
    let s = await p.screen();
    assert.deepEqual([s.status, s.detail, s.pct, s.pending, s.state, s.play, s.repair], [
      "Atualizando o launcher…",
      "versão 0.2.26 — o Talmor vai reabrir sozinho",
      "0%",
      false,
      "is-working",
      false,
      false,
    ]);
    await p.emit("launcher-progress", 40);
    assert.deepEqual([(await p.screen()).pct, (await p.screen()).fill], ["40%", "40%"]);
    await p.answer("apply_launcher_update", null);
    await p.until(() => document.getElementById("status").textContent === "Reabrindo o Talmor…", null, "reopening");
    s = await p.screen();
    assert.deepEqual([s.detail, s.pending, s.pct], ["versão 0.2.26 — o Talmor vai reabrir sozinho", true, ""]);
    assert.ok(!(await p.names()).includes("check_updates"));
    // Still running 90 s after the last sign of life: the first watchdog fires.
    await p.tick(90000);
    await p.until(ERROR, null, "watchdog");
    s = await p.screen();
    assert.deepEqual([s.toast, s.status], ["O servidor não respondeu.", "Não consegui atualizar"]);
  });
});

test("a failed launcher step goes on with the game check", async () => {
  for (const script of [
    { check_launcher_update: { err: "sem rede" }, check_updates: { hold: true } },
    { check_launcher_update: { ok: { version: "0.2.26" } }, apply_launcher_update: { err: "atualizei, mas nao consegui reabrir: x" }, check_updates: { hold: true } },
  ]) {
    await withPage({ script }, async (p) => {
      await p.waitCall("check_updates");
      const s = await p.screen();
      assert.deepEqual([s.status, s.toast, s.state, s.pending], ["Procurando atualizações…", null, "is-working", true]);
    });
  }
});

test("Reparar in the settings panel shows home first, then repairs", async () => {
  const script = { check_updates: { ok: checkResult({ up_to_date: true }) }, repair_files: { hold: true }, apply_updates: { hold: true } };
  await withPage({ script }, async (p) => {
    await p.until(READY, null, "ready");
    await p.page.click("#btn-goto-settings");
    const panels = () => p.page.evaluate(() => Array.from(document.querySelectorAll(".panel")).map((e) => [e.dataset.panel, e.hidden]));
    assert.deepEqual(await panels(), [
      ["home", true],
      ["news", true],
      ["settings", false],
    ]);
    await p.page.click("#btn-repair-settings");
    assert.deepEqual(await panels(), [
      ["home", false],
      ["news", true],
      ["settings", true],
    ]);
    await p.waitCall("repair_files");
    let s = await p.screen();
    assert.deepEqual([s.status, s.pending, s.spinning, s.play, s.repair, s.repairSettings, s.state], ["Verificando a instalação…", true, true, false, false, false, "is-working"]);
    await p.answer("repair_files", checkResult({ news: NEWS }));
    await p.waitCall("apply_updates");
    s = await p.screen();
    assert.deepEqual([s.status, s.spinning], ["Reparando o jogo…", true]);
    await p.answer("apply_updates", null);
    await p.until(READY, null, "ready");
    assert.equal((await p.screen()).spinning, false);
  });
});

test("JOGAR: play rejected undoes the launch animation from where it stood", async () => {
  const script = { check_updates: { ok: checkResult({ up_to_date: true }) }, play: { hold: true } };
  await withPage({ script }, async (p) => {
    await p.until(READY, null, "ready");
    const maskAlpha = () =>
      p.page.evaluate(() => {
        const c = document.getElementById("scene-mask");
        const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
        let black = 0;
        for (let i = 3; i < d.length; i += 4) black += d[i] === 255 ? 1 : 0;
        return black;
      });
    const rest = await maskAlpha();
    await p.page.click("#btn-play");
    await p.waitCall("play");
    let s = await p.screen();
    assert.deepEqual([s.status, s.detail, s.pending, s.play, s.repair], ["Abrindo o jogo…", "Isso pode levar alguns segundos no primeiro boot.", true, false, false]);
    assert.deepEqual(await p.shellClasses(), ["is-launching", "shell", "is-working"].sort());
    assert.equal(await p.page.evaluate(() => document.getElementById("launch-fill").style.width), "0%");

    await p.tick(960); // 12 of the 28 closing steps
    const mix = (await p.call("state")).maskMix;
    assert.ok(Math.abs(mix - 12 / 28) < 1e-9, `mix ${mix}`);
    assert.ok((await maskAlpha()) > rest);

    await p.fail("play", "Nao consegui abrir o jogo: arquivo ausente");
    await p.until(ERROR, null, "error");
    s = await p.screen();
    assert.deepEqual([s.toast, s.play, s.repair, s.state], ["Nao consegui abrir o jogo: arquivo ausente", true, true, "is-error"]);
    assert.deepEqual(await p.shellClasses(), ["is-error", "shell"]);
    assert.equal(await p.page.evaluate(() => document.getElementById("launch-fill").style.width), "0%");

    // The mask goes back to rest in 6 steps of 80 ms, and the overlay never shows.
    await p.tick(400);
    assert.ok((await p.call("state")).maskMix > 0);
    await p.tick(80);
    assert.equal((await p.call("state")).maskMix, 0);
    assert.equal(await maskAlpha(), rest);
    await p.tick(3000);
    assert.deepEqual(await p.shellClasses(), ["is-error", "shell"]);
    assert.equal(await p.page.evaluate(() => document.getElementById("launch-fill").style.width), "0%");
  });
});

test("JOGAR: the iris closes, the overlay shows, the estimate creeps and game-ready fills the bar", async () => {
  const script = { check_updates: { ok: checkResult({ up_to_date: true }) }, play: { hold: true } };
  await withPage({ script }, async (p) => {
    await p.until(READY, null, "ready");
    // The style reads back normalised (37 as "37%").
    const fill = () => p.page.evaluate(() => parseFloat(document.getElementById("launch-fill").style.width));
    await p.page.click("#btn-play");
    await p.waitCall("play");
    await p.tick(2239);
    assert.ok(!(await p.shellClasses()).includes("is-launch-dark"));
    assert.equal(await fill(), 0);
    await p.tick(1);
    assert.ok((await p.shellClasses()).includes("is-launch-dark"));
    assert.equal((await p.call("state")).maskMix, 1);
    // The tick runs every 200 ms from the click, so the bar's clock reads 960 ms
    // at 3.2 s after the click, then 2960 ms.
    const estimate = (ms) => Number((94 * (1 - Math.exp(-ms / 6000))).toFixed(1));
    await p.tick(960);
    assert.equal(await fill(), estimate(960));
    assert.equal(await fill(), 13.9);
    await p.tick(2000);
    assert.equal(await fill(), estimate(2960));
    await p.tick(60000);
    assert.equal(await fill(), 94);
    await p.emit("game-ready", null);
    assert.equal(await fill(), 100);
    await p.tick(1000);
    assert.equal(await fill(), 100);
    // JOGAR neither arms nor stops the watchdog: nothing fires while the game opens.
    assert.equal(await p.hidden("toast"), true);
  });
});

test("game-ready before the iris has closed leaves a full bar for the overlay", async () => {
  const script = { check_updates: { ok: checkResult({ up_to_date: true }) }, play: { hold: true } };
  await withPage({ script }, async (p) => {
    await p.until(READY, null, "ready");
    await p.page.click("#btn-play");
    await p.tick(500);
    await p.emit("game-ready", null);
    await p.tick(2000);
    assert.ok((await p.shellClasses()).includes("is-launch-dark"));
    assert.equal(await p.page.evaluate(() => document.getElementById("launch-fill").style.width), "100%");
  });
});

test("window and site buttons", async () => {
  const script = { check_updates: { ok: checkResult({ up_to_date: true, news: NEWS }) } };
  await withPage({ script }, async (p) => {
    await p.until(READY, null, "ready");
    await p.page.click("#btn-min");
    await p.page.click("#btn-close");
    await p.page.click("#btn-register");
    await p.page.click("#btn-site-tile");
    await p.page.click("#btn-goto-settings");
    await p.page.click("#btn-site-settings");
    await p.page.click("[data-panel=settings] [data-goto]");
    // Side rows: the featured one first; a row without a URL opens the register address.
    await p.page.click("#news-list .note:nth-child(1)");
    await p.page.click("#news-list .note:nth-child(3)");
    await p.page.click("#btn-news-all");
    await p.page.click("#news-list-full .news__item:nth-child(1)");
    await p.until(() => __TEST__.opened.length === 6, null, "six opened addresses");
    const names = await p.names();
    assert.ok(names.includes("window.minimize") && names.includes("window.close"));
    assert.deepEqual(await p.page.evaluate(() => __TEST__.opened), [
      REGISTER_URL,
      REGISTER_URL,
      REGISTER_URL,
      "https://talmor.games/news/04-11",
      REGISTER_URL,
      "https://talmor.games/news/28-10",
    ]);
    assert.equal(await p.hidden("toast"), true);
  });
});

test("a failed check keeps the news and notice shown before", async () => {
  const script = {
    check_updates: [{ ok: checkResult({ up_to_date: true, news: NEWS, notice: NOTICE }) }, { err: "sem rede" }],
    play: { err: "Nao consegui abrir o jogo: x" },
    game_installed: { ok: true },
  };
  await withPage({ script }, async (p) => {
    await p.until(READY, null, "ready");
    await p.page.click("#btn-play");
    await p.until(ERROR, null, "play error");
    await p.page.click("#btn-retry");
    await p.waitCall("check_updates", 2);
    await p.until(() => document.getElementById("toast-msg").textContent.startsWith("sem rede"), null, "check error");
    assert.equal(await p.page.evaluate(() => document.querySelectorAll("#news-list .note").length), 3);
    assert.equal(await p.hidden("notice"), false);
    assert.equal(await p.text("toast-msg"), `sem rede\n\n${PODE_JOGAR}`);
  });
});

test("news that arrive before the fonts are fitted in the fonts", async () => {
  const many = Array.from({ length: 9 }, (_, i) => ({ ...NEWS[i % 3], title: `${NEWS[i % 3].title} (${i + 1})` }));
  await withPage({ script: { check_updates: { ok: checkResult({ up_to_date: true, news: many }) } } }, async (p) => {
    await p.until(READY, null, "ready");
    await p.page.evaluate(() => document.fonts.ready);
    const kept = await p.page.evaluate(() => document.getElementById("news-list").children.length);
    // The same news rendered now, with every font in place, keep as many rows.
    await p.call("renderNews", many);
    const again = await p.page.evaluate(() => document.getElementById("news-list").children.length);
    assert.equal(kept, again);
    assert.ok(kept > 1 && kept < 9, `${kept} rows`);
  });
});

test("a link that fails mid-download keeps the download's watchdog, and a retry beside the running flow supersedes it", async () => {
  const news = [{ ...NEWS[1], url: "https://evil.example/promo" }];
  const script = { check_updates: { ok: checkResult({ news }) }, apply_updates: { hold: true }, game_installed: { ok: true } };
  await withPage({ script }, async (p) => {
    await p.waitCall("apply_updates");
    const beat = { current: 1, total: 3, file: "", bytes_per_sec: 0, bytes_done: 4096, bytes_total: 9000 };
    await p.emit("update-progress", beat);

    // A refused news link: its message shows, the download's watchdog stays armed.
    await p.tick(10000);
    await p.page.click("#news-list .note");
    await p.until(ERROR, null, "link error");
    let s = await p.screen();
    assert.deepEqual(
      [s.toast, s.status, s.state],
      ["Não consegui abrir o site: url not allowed on the configured scope: https://evil.example/promo", "Não consegui atualizar", "is-error"]
    );
    assert.equal((await p.call("state")).stallArmed, true);

    // Heartbeats without progress: 90 s after the last new mark (10,000 ms are
    // gone already) the stall is reported.
    for (let i = 0; i < 319; i++) {
      await p.tick(250);
      await p.emit("update-progress", beat);
    }
    await p.tick(249);
    assert.equal(count(await p.calls(), "game_installed"), 0);
    await p.tick(1);
    await p.until(() => document.getElementById("toast-msg").textContent.startsWith("O download"), null, "stall");
    s = await p.screen();
    assert.deepEqual([s.toast, s.play, s.repair, s.state], [`O download parou de responder.\n\n${PELA_METADE}`, false, true, "is-error"]);

    // "Tentar de novo", which the toast asks for, acts at once while the stalled
    // apply_updates is still on its way: a new run from the launcher step.
    await p.setScript("check_updates", { hold: true });
    await p.page.click("#btn-retry");
    await p.waitCall("check_updates", 2);
    s = await p.screen();
    assert.deepEqual([s.toast, s.status, s.state, s.play, s.repair], [null, "Procurando atualizações…", "is-working", false, false]);
    assert.equal(count(await p.calls(), "check_launcher_update"), 2);

    // The old download's late failure is dropped: the new run's check goes on.
    await p.fail("apply_updates", "o servidor respondeu 503 Service Unavailable");
    await p.tick(10);
    s = await p.screen();
    assert.deepEqual([s.toast, s.status, s.state], [null, "Procurando atualizações…", "is-working"]);
    await p.answer("check_updates", checkResult({ up_to_date: true }));
    await p.until(READY, null, "ready");
    // The flag of the half-written folder stays until a download completes.
    assert.equal((await p.call("state")).instalacaoTocada, true);
  });
});

test('"Tentar de novo" after a stalled download: the old run\'s answers and events are ignored, the new run proceeds', async () => {
  const script = {
    check_updates: { ok: checkResult({ version: "old" }) },
    apply_updates: { hold: true },
    game_installed: { ok: false },
  };
  await withPage({ script }, async (p) => {
    await p.waitCall("apply_updates");
    await p.tick(STALL);
    await p.until(ERROR, null, "stall");
    assert.equal((await p.screen()).toast, `O download parou de responder.\n\n${PELA_METADE}`);

    await p.setScript("check_updates", { hold: true });
    await p.page.click("#btn-retry");
    await p.waitCall("check_updates", 2);
    // Events of the stalled download while the new run checks move nothing.
    await p.emit("update-progress", { current: 2, total: 3, file: "", bytes_per_sec: 1048576, bytes_done: 8000, bytes_total: 9000 });
    let s = await p.screen();
    assert.deepEqual([s.status, s.detail, s.pending, s.toast], ["Procurando atualizações…", "", true, null]);
    await p.emit("check-progress", { current: 1, total: 4 });
    assert.equal((await p.screen()).pct, "25%");

    await p.answer("check_updates", checkResult({ version: "new" }));
    await p.waitCall("apply_updates", 2);
    // The old apply_updates resolves late: no ready state from it.
    await p.answer("apply_updates", null);
    await p.tick(10);
    s = await p.screen();
    assert.deepEqual([s.status, s.state, s.play], ["Atualizando o jogo…", "is-working", false]);
    // The new download's progress shows and its end is the ready state.
    await p.emit("update-progress", { current: 0, total: 3, file: "", bytes_per_sec: 0, bytes_done: 4500, bytes_total: 9000 });
    assert.equal((await p.screen()).pct, "50%");
    await p.answer("apply_updates", null);
    await p.until(READY, null, "ready");
    s = await p.screen();
    assert.deepEqual([s.toast, s.play, s.focus], [null, true, "btn-play"]);
    assert.equal(await p.page.evaluate(() => document.getElementById("ver-game-2").title), "build new");
    assert.equal((await p.call("state")).instalacaoTocada, false);
  });
});

test("a check that never answers: Tentar de novo and Reparar each supersede the flow before", async () => {
  const script = { check_updates: { hold: true }, repair_files: { hold: true }, game_installed: { ok: true } };
  await withPage({ script }, async (p) => {
    await p.waitCall("check_updates");
    await p.tick(STALL);
    await p.until(ERROR, null, "stall");
    let s = await p.screen();
    assert.deepEqual([s.toast, s.play, s.repair], [`A verificação do jogo parou de responder.\n\n${PODE_JOGAR}`, true, true]);

    // Retry: a second check while the first still hangs.
    await p.page.click("#btn-retry");
    await p.waitCall("check_updates", 2);
    assert.equal((await p.screen()).toast, null);
    await p.tick(STALL);
    await p.until(ERROR, null, "second stall");

    // Reparar: supersedes the second run as well.
    await p.page.click("#btn-repair");
    await p.waitCall("repair_files");
    s = await p.screen();
    assert.deepEqual([s.status, s.toast, s.spinning, s.play], ["Verificando a instalação…", null, true, false]);

    // Both checks answer late, one with a result to download, one with an
    // error: neither reaches the screen nor starts a download.
    await p.answer("check_updates", checkResult());
    await p.fail("check_updates", "a verificacao nao terminou: cancelada");
    await p.tick(10);
    s = await p.screen();
    assert.deepEqual([s.status, s.toast, s.spinning], ["Verificando a instalação…", null, true]);
    assert.equal(count(await p.calls(), "apply_updates"), 0);
    assert.equal(count(await p.calls(), "game_installed"), 2);

    // The repair's own answer goes on to its download.
    await p.setScript("apply_updates", { ok: null });
    await p.answer("repair_files", checkResult());
    await p.until(READY, null, "ready");
    assert.equal(count(await p.calls(), "apply_updates"), 1);
    assert.equal((await p.screen()).spinning, false);
  });
});

test("one large file whose bytes rise every 60 s never shows the download stall", async () => {
  const script = { check_updates: { ok: checkResult() }, apply_updates: { hold: true }, game_installed: { ok: true } };
  await withPage({ script }, async (p) => {
    await p.waitCall("apply_updates");
    const total = 4 * 1024 * 1024 * 1024;
    // Ten minutes of heartbeats (one every 10 s stands for the 250 ms ones):
    // the file count never moves, the bytes rise once a minute.
    const beat = (minute) => ({ current: 0, total: 1, file: "", bytes_per_sec: 0, bytes_done: (minute + 1) * 65536, bytes_total: total });
    for (let minute = 0; minute < 10; minute++) {
      for (let i = 0; i < 6; i++) {
        await p.emit("update-progress", beat(minute));
        await p.tick(10000);
      }
    }
    assert.equal(count(await p.calls(), "game_installed"), 0);
    const s = await p.screen();
    assert.deepEqual([s.toast, s.status, s.state], [null, "Baixando atualização…", "is-working"]);
    // Once the bytes stop, the stall is reported 90 s after their last rise.
    await p.emit("update-progress", beat(10));
    await p.tick(STALL);
    await p.until(ERROR, null, "stall");
    assert.equal((await p.screen()).toast, `O download parou de responder.\n\n${PELA_METADE}`);
  });
});

test("a link that fails in the ready state shows its message and arms nothing", async () => {
  const news = [{ ...NEWS[1], url: "https://evil.example/promo" }];
  await withPage({ script: { check_updates: { ok: checkResult({ up_to_date: true, news }) } } }, async (p) => {
    await p.until(READY, null, "ready");
    await p.page.click("#news-list .note");
    await p.until(ERROR, null, "link error");
    const s = await p.screen();
    assert.deepEqual([s.status, s.state, s.play], ["Não consegui atualizar", "is-error", true]);
    assert.equal((await p.call("state")).stallArmed, false);
    await p.tick(200000);
    assert.equal(count(await p.calls(), "game_installed"), 0);
    // With no flow on its way, the retry runs one.
    await p.page.click("#btn-retry");
    await p.waitCall("check_updates", 2);
  });
});
