// The page's functions, evaluated in the page itself.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { openPage, closeBrowser, REGISTER_URL } = require("./harness");

let p;
before(async () => {
  // Stop the flow at its first command so the functions run on a quiet page.
  p = await openPage({ script: { check_launcher_update: { hold: true } } });
});
after(async () => {
  await p.close();
  await closeBrowser();
});

test("formatSpeed", async () => {
  const cases = [
    [0, ""],
    [undefined, ""],
    [300, "1 KB/s"],
    [524288, "512 KB/s"],
    [1048575, "1024 KB/s"],
    [1048576, "1.0 MB/s"],
    [2621440, "2.5 MB/s"],
  ];
  for (const [bytes, want] of cases) assert.equal(await p.call("formatSpeed", bytes), want, `formatSpeed(${bytes})`);
});

test("setTotal rounds the text and the value, never the fill", async () => {
  const read = () =>
    p.page.evaluate(() => ({
      pct: document.getElementById("pct").textContent,
      fill: document.getElementById("fill-total").style.width,
      now: document.getElementById("bar-total").getAttribute("aria-valuenow"),
      pending: document.getElementById("bar-total").classList.contains("bar--pending"),
    }));
  const cases = [
    [99.6, "100%", "99.6%", "100"],
    [42.5, "43%", "42.5%", "43"],
    [42.49, "42%", "42.49%", "42"],
    [-5, "0%", "0%", "0"],
    [140, "100%", "100%", "100"],
  ];
  for (const [value, pct, fill, now] of cases) {
    await p.page.evaluate(() => document.getElementById("bar-total").classList.add("bar--pending"));
    await p.call("setTotal", value);
    assert.deepEqual(await read(), { pct, fill, now, pending: false }, `setTotal(${value})`);
  }
});

test("shortDate", async () => {
  const cases = [
    ["04/11/2026", "04 nov"],
    ["31/01", "31 jan"],
    ["01/12/2025", "01 dez"],
    ["04/13/2026", "04 13"],
    ["04/00/2026", "04 00"],
    ["4/11/2026", "4/11/2026"],
    ["2026/11/04", "2026/11/04"],
    ["", ""],
    [null, ""],
  ];
  for (const [date, want] of cases) assert.equal(await p.call("shortDate", date), want, `shortDate(${date})`);
});

async function sideRows() {
  return p.page.evaluate(() =>
    Array.from(document.querySelectorAll("#news-list > .news__item")).map((row) => ({
      cls: row.className,
      date: row.querySelector(".note__date").textContent,
      text: row.querySelector(".note__text").textContent,
    }))
  );
}

// The full list as its panel shows it (it is made when the panel opens).
async function fullRows() {
  await p.call("showTab", "news");
  const rows = await p.page.evaluate(() =>
    Array.from(document.querySelectorAll("#news-list-full > .news__item")).map((row) => ({
      date: row.querySelector(".news__date")?.textContent ?? null,
      title: row.querySelector(".news__title").textContent,
      desc: row.querySelector(".news__desc")?.textContent ?? null,
    }))
  );
  await p.call("showTab", "home");
  return rows;
}

const ITEMS = [
  { date: "01/11/2026", title: "Patch notes 01/11", url: null, tag: "a", summary: "Primeiro resumo", image: null, featured: false },
  { date: "04/11/2026", title: "Patch notes 04/11", url: null, tag: "b", summary: "", image: null, featured: true },
  { date: "", title: "Sem data", url: null, tag: "c", summary: "<b>não é markup</b>", image: null, featured: false },
];

test("renderNews: featured first in the side list, order kept in the full list", async () => {
  await p.call("renderNews", ITEMS);
  assert.equal(await p.hidden("news-empty"), true);
  assert.deepEqual(await sideRows(), [
    { cls: "news__item note note--new", date: "04 nov", text: "Patch notes 04/11" },
    { cls: "news__item note", date: "01 nov", text: "Primeiro resumo" },
    { cls: "news__item note", date: "", text: "<b>não é markup</b>" },
  ]);
  assert.deepEqual(await fullRows(), [
    { date: "01/11/2026", title: "Patch notes 01/11", desc: "Primeiro resumo" },
    { date: "04/11/2026", title: "Patch notes 04/11", desc: null },
    { date: null, title: "Sem data", desc: "<b>não é markup</b>" },
  ]);
  // Server text never becomes markup.
  assert.equal(await p.page.evaluate(() => document.querySelectorAll("#news-list b, #news-list-full b").length), 0);

  // Without a featured item the first one is highlighted.
  await p.call("renderNews", ITEMS.map((i) => ({ ...i, featured: false })));
  const rows = await sideRows();
  assert.deepEqual(rows.map((r) => r.cls.includes("note--new")), [true, false, false]);
  assert.equal(rows[0].text, "Primeiro resumo");
});

test("renderNews: no news shows the empty message and empties both lists", async () => {
  for (const value of [[], null, "x", { 0: ITEMS[0] }]) {
    await p.call("renderNews", ITEMS);
    await p.call("renderNews", value);
    assert.equal(await p.hidden("news-empty"), false, JSON.stringify(value));
    assert.equal(await p.text("news-empty"), "Nenhum patch notes por enquanto.");
    assert.deepEqual(await sideRows(), []);
    assert.deepEqual(await fullRows(), []);
  }
});

test("fitNewsList trims whole rows from the end and keeps a lone oversized row", async () => {
  const many = Array.from({ length: 30 }, (_, i) => ({
    date: `${String((i % 28) + 1).padStart(2, "0")}/10/2026`,
    title: `Patch ${i}`,
    url: null,
    summary: `Resumo número ${i} com texto suficiente para duas linhas no quadro lateral do launcher.`,
    featured: false,
  }));
  await p.call("renderNews", many);
  const fit = await p.page.evaluate(() => {
    const list = document.getElementById("news-list");
    const box = list.getBoundingClientRect();
    const rows = Array.from(list.children).map((r) => r.getBoundingClientRect());
    return { count: rows.length, overflow: list.scrollHeight - list.clientHeight, lastBottom: rows.at(-1).bottom, listBottom: box.bottom };
  });
  assert.ok(fit.count > 1 && fit.count < 30, `kept ${fit.count} rows`);
  assert.ok(fit.overflow <= 1, `overflow ${fit.overflow}`);
  assert.ok(fit.lastBottom <= fit.listBottom + 1);
  assert.equal((await fullRows()).length, 30);

  // A box too small for even one row keeps the top row.
  await p.page.evaluate(() => {
    const list = document.getElementById("news-list");
    list.style.flex = "none";
    list.style.height = "20px";
  });
  await p.call("renderNews", many.slice(0, 3));
  assert.equal((await sideRows()).length, 1);
  await p.page.evaluate(() => document.getElementById("news-list").removeAttribute("style"));
});

test("5,000 news: the side list shows exactly the rows that fit, made a few at a time", async () => {
  const many = Array.from({ length: 5000 }, (_, i) => ({
    date: `${String((i % 28) + 1).padStart(2, "0")}/${String((i % 12) + 1).padStart(2, "0")}/2026`,
    title: `Patch ${i}`,
    url: null,
    // One to three lines of text, so the rows differ in height.
    summary: `Resumo ${i}. ${"Mais detalhes do patch. ".repeat(i % 7)}`.trim(),
    featured: i === 2,
  }));
  const got = await p.page.evaluate(async (items) => {
    const { page } = await import("/main.js");
    const list = document.getElementById("news-list");
    // The most rows the side list held at any moment, replayed from its changes.
    let held = list.children.length;
    let most = held;
    const count = (records) => {
      for (const r of records) {
        held += r.addedNodes.length - r.removedNodes.length;
        most = Math.max(most, held);
      }
    };
    const watch = new MutationObserver(count);
    watch.observe(list, { childList: true });
    page.renderNews(items);
    await document.fonts.ready;
    count(watch.takeRecords());
    watch.disconnect();
    const rows = Array.from(list.children);
    const texts = rows.map((r) => r.querySelector(".note__text").textContent);
    const room = list.getBoundingClientRect().top + list.clientHeight + 1;
    const lastBottom = rows.at(-1).getBoundingClientRect().bottom;
    // The row that would come next, put in for a moment: it would not fit.
    const next = rows[0].cloneNode(true);
    next.className = "news__item note";
    next.querySelector(".note__text").textContent = items[rows.length].summary;
    list.append(next);
    const nextBottom = next.getBoundingClientRect().bottom;
    next.remove();
    const before = document.getElementById("news-list-full").children.length;
    page.showTab("news");
    const full = document.getElementById("news-list-full").children.length;
    page.showTab("home");
    return { texts, most, room, lastBottom, nextBottom, full: [before, full] };
  }, many);
  const order = [many[2], ...many.filter((_, i) => i !== 2)].map((item) => item.summary);
  assert.ok(got.texts.length > 2 && got.texts.length < 30, `${got.texts.length} rows`);
  assert.deepEqual(got.texts, order.slice(0, got.texts.length));
  assert.ok(got.lastBottom <= got.room, `the last row ends at ${got.lastBottom}, the box at ${got.room}`);
  assert.ok(got.nextBottom > got.room, "the next row would have fitted");
  // Never thousands of rows in the side list on the way there.
  assert.ok(got.most <= 2 * got.texts.length + 16, `the side list held ${got.most} rows`);
  // The full list is made when its panel opens, whole.
  assert.deepEqual(got.full, [0, 5000]);
});

test("renderNotice: trimming, levels, title and label", async () => {
  const read = () =>
    p.page.evaluate(() => {
      const n = document.getElementById("notice");
      return {
        hidden: n.hidden,
        levels: Array.from(n.classList).filter((c) => c.startsWith("notice--")),
        title: document.getElementById("notice-title").textContent,
        titleHidden: document.getElementById("notice-title").hidden,
        text: document.getElementById("notice-text").textContent,
        label: n.getAttribute("aria-label"),
        display: getComputedStyle(n).display,
      };
    });
  await p.call("renderNotice", { level: "warning", title: "Manutenção", text: "  Servidor fora às 10h.  \n" });
  assert.deepEqual(await read(), {
    hidden: false,
    levels: ["notice--warning"],
    title: "Manutenção.",
    titleHidden: false,
    text: "Servidor fora às 10h.",
    label: "Manutenção: Servidor fora às 10h.",
    display: "flex",
  });
  await p.call("renderNotice", { level: "emergency", title: "", text: "<i>Texto</i>" });
  assert.deepEqual(await read(), {
    hidden: false,
    levels: ["notice--info"],
    title: "",
    titleHidden: true,
    text: "<i>Texto</i>",
    label: "Aviso: <i>Texto</i>",
    display: "flex",
  });
  await p.call("renderNotice", { level: "critical", text: "Queda" });
  assert.deepEqual((await read()).levels, ["notice--critical"]);
  for (const hides of [null, { level: "info", title: "T", text: "   " }, { text: 5 }, "texto"]) {
    await p.call("renderNotice", { level: "info", text: "visível" });
    await p.call("renderNotice", hides);
    const r = await read();
    assert.equal(r.hidden, true, JSON.stringify(hides));
    assert.equal(r.display, "none");
  }
});

test("openExternal: the register address without a URL, the refusal text outside the site", async () => {
  await p.call("openExternal", "https://talmor.games/news/1");
  await p.call("openExternal", null);
  await p.call("openExternal", "");
  const opened = await p.page.evaluate(() => __TEST__.opened);
  assert.deepEqual(opened, ["https://talmor.games/news/1", REGISTER_URL, REGISTER_URL]);
  assert.equal(await p.hidden("toast"), true);

  await p.call("openExternal", "https://evil.example/x");
  assert.equal(await p.text("toast-msg"), "Não consegui abrir o site: url not allowed on the configured scope: https://evil.example/x");
  assert.equal(await p.text("status"), "Não consegui atualizar");

  await p.setScript("register_url", { err: "sem endereço" });
  await p.call("openExternal");
  assert.equal(await p.text("toast-msg"), "Não consegui abrir o site: sem endereço");
  await p.setScript("register_url", { ok: REGISTER_URL });
});

test("pickScene never repeats and replaces a foreign stored value", async () => {
  const { SCENES, KEY } = await p.page.evaluate(async () => {
    const m = (await import("/main.js")).page;
    return { SCENES: m.SCENES, KEY: m.LAST_SCENE_KEY };
  });
  assert.deepEqual(SCENES, ["marmore", "caverna", "pedra"]);
  assert.equal(KEY, "talmor.lastScene");
  // The page picked one at load and stored it.
  const loaded = await p.page.evaluate(() => localStorage.getItem("talmor.lastScene"));
  assert.ok(SCENES.includes(loaded));
  assert.equal(await p.page.evaluate(() => document.getElementById("scene").getAttribute("src")), `assets/cenas/${loaded}.png`);

  let previous = loaded;
  for (let i = 0; i < 30; i++) {
    const pick = await p.call("pickScene");
    assert.notEqual(pick, previous);
    assert.equal(await p.page.evaluate(() => localStorage.getItem("talmor.lastScene")), pick);
    previous = pick;
  }

  // A stored text that names no scene leaves all three possible, and is replaced.
  const picks = await p.page.evaluate(async () => {
    const m = (await import("/main.js")).page;
    const random = Math.random;
    const out = [];
    for (const r of [0, 0.5, 0.999]) {
      localStorage.setItem("talmor.lastScene", "castelo");
      Math.random = () => r;
      out.push([m.pickScene(), localStorage.getItem("talmor.lastScene")]);
    }
    Math.random = random;
    return out;
  });
  assert.deepEqual(picks, [
    ["marmore", "marmore"],
    ["caverna", "caverna"],
    ["pedra", "pedra"],
  ]);
});

// The mask as the drawing rule gives it, computed here independently.
function expectedMask(mix) {
  const ramp = (v, a, b) => Math.min(1, Math.max(0, (v - a) / (b - a)));
  const bayer = [0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5];
  const edge = 1.75 * (1 - mix);
  const out = [];
  for (let y = 0; y < 160; y++) {
    for (let x = 0; x < 275; x++) {
      const px = x * 4;
      const py = y * 4;
      const rest = Math.max(ramp(px, 700, 762), ramp(py, 462, 524), 1 - ramp(py, 58, 98));
      const dist = Math.sqrt(((px - 330) / 420) ** 2 + ((py - 270) / 300) ** 2);
      const depth = Math.max(rest, ramp(dist, edge - 0.7, edge));
      out.push(depth > (bayer[(y % 4) * 4 + (x % 4)] + 0.5) / 16 ? 255 : 0);
    }
  }
  return out;
}

async function maskAlpha(mix) {
  return p.page.evaluate(async (m) => {
    (await import("/main.js")).page.paintMask(m);
    const c = document.getElementById("scene-mask");
    const data = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    const alpha = [];
    let colour = 0;
    for (let i = 0; i < data.length; i += 4) {
      alpha.push(data[i + 3]);
      colour += data[i] + data[i + 1] + data[i + 2];
    }
    return { alpha, colour, width: c.width, height: c.height };
  }, mix);
}

test("paintMask: the resting mask at mix 0, all black at mix 1", async () => {
  const rest = await maskAlpha(0);
  assert.equal(rest.width, 275);
  assert.equal(rest.height, 160);
  assert.equal(rest.colour, 0, "only alpha draws");
  assert.deepEqual(rest.alpha, expectedMask(0));
  for (let y = 0; y < 160; y++) {
    for (let x = 0; x < 275; x++) {
      const [px, py] = [x * 4, y * 4];
      const a = rest.alpha[y * 275 + x];
      if (px < 700 && py >= 98 && py < 462) assert.equal(a, 0, `clear at ${px},${py}`);
      if (py <= 58 || py >= 524 || px >= 762) assert.equal(a, 255, `black at ${px},${py}`);
    }
  }
  const dark = await maskAlpha(1);
  assert.ok(dark.alpha.every((a) => a === 255));
  const half = await maskAlpha(0.5);
  assert.deepEqual(half.alpha, expectedMask(0.5));
  await maskAlpha(0);
});

test("launch estimate", async () => {
  const cases = [
    [0, "0.0%"],
    [-500, "0.0%"],
    [1000, "14.4%"],
    [3000, "37.0%"],
    [6000, "59.4%"],
    [12000, "81.3%"],
    [18000, "89.3%"],
    [30000, "93.4%"],
    [46000, "94.0%"],
    [3600000, "94.0%"],
  ];
  for (const [ms, want] of cases) assert.equal(await p.call("launchWidth", ms), want, `launchWidth(${ms})`);
});
