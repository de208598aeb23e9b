// The document and its look: initial state, hidden components, fixed layout,
// the toast's wrapping, drag regions, the disabled JOGAR and the policy.
"use strict";
const { test: nodeTest, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { openPage, closeBrowser } = require("./harness");
const { POLICY } = require("./server");
const { NEWS } = require("./fixtures");

const test = (name, fn) => nodeTest(name, { timeout: 60000 }, fn);

// Brings every transition and finite animation of the document to its end
// (endless ones keep running): a look is read in its settled state without
// waiting on the clock.
const settle = () =>
  p.page.evaluate(() => {
    for (const a of document.getAnimations()) {
      if (Number.isFinite(a.effect.getComputedTiming().endTime)) a.finish();
    }
  });

let p;
before(async () => {
  p = await openPage({ script: { check_launcher_update: { hold: true } } });
});
after(async () => {
  await p.close();
  await closeBrowser();
});

test("the document's own state before the script runs", async () => {
  const doc = await p.page.evaluate(async () => {
    const html = await (await fetch("/index.html")).text();
    const d = new DOMParser().parseFromString(html, "text/html");
    const byId = (id) => d.getElementById(id);
    const inlineHandlers = Array.from(d.querySelectorAll("*")).flatMap((e) => e.getAttributeNames().filter((n) => n.startsWith("on")));
    return {
      lang: d.documentElement.lang,
      title: d.title,
      charset: d.characterSet,
      scripts: Array.from(d.scripts).map((s) => [s.type, s.getAttribute("src"), s.textContent.trim(), s.parentElement.tagName, s === d.body.lastElementChild]),
      inlineHandlers,
      status: byId("status").textContent,
      detail: byId("detail").textContent,
      pct: byId("pct").textContent,
      bar: ["role", "aria-label", "aria-valuemin", "aria-valuemax", "aria-valuenow"].map((a) => byId("bar-total").getAttribute(a)),
      playDisabled: byId("btn-play").hasAttribute("disabled"),
      hidden: ["toast", "notice", "notice-title"].map((id) => byId(id).hasAttribute("hidden")),
      panels: Array.from(d.querySelectorAll(".panel")).map((e) => [e.dataset.panel, e.hasAttribute("hidden")]),
      empty: byId("news-empty").textContent,
      emptyHidden: byId("news-empty").hasAttribute("hidden"),
      versions: [byId("ver-game-2").textContent, byId("ver-launcher-2").textContent],
      canvas: [byId("scene-mask").width, byId("scene-mask").height],
      drag: Array.from(d.querySelectorAll("[data-drag-region]")).map((e) => e.className),
      tiles: ["btn-repair", "btn-goto-settings", "btn-site-tile"].map((id) => [byId(id).title, byId(id).getAttribute("aria-label")]),
      retry: byId("btn-retry").textContent,
      play: byId("btn-play").textContent.trim(),
      register: [byId("btn-register").textContent.trim(), byId("btn-register").title],
      winbtns: ["btn-min", "btn-close"].map((id) => [byId(id).title, byId(id).getAttribute("aria-label")]),
      launch: [byId("launch").getAttribute("role"), byId("launch").getAttribute("aria-live"), d.querySelector(".launch__title").textContent, d.querySelector(".launch__hint").textContent],
    };
  });
  assert.deepEqual(doc, {
    lang: "pt-BR",
    title: "Talmor",
    charset: "UTF-8",
    scripts: [["module", "/main.js", "", "BODY", true]],
    inlineHandlers: [],
    status: "Iniciando…",
    detail: "",
    pct: "",
    bar: ["progressbar", "Progresso total", "0", "100", "0"],
    playDisabled: true,
    hidden: [true, true, true],
    panels: [
      ["home", false],
      ["news", true],
      ["settings", true],
    ],
    empty: "Nenhum patch notes por enquanto.",
    emptyHidden: false,
    versions: ["—", "—"],
    canvas: [275, 160],
    drag: ["topbar", "topbar__brand", "topbar__logo"],
    tiles: [
      ["Reparar instalação", "Reparar instalação"],
      ["Configurações", "Configurações"],
      ["Site do Talmor", "Site do Talmor"],
    ],
    retry: "Tentar de novo",
    play: "JOGAR",
    register: ["Criar conta", "Criar uma conta no Talmor"],
    winbtns: [
      ["Minimizar", "Minimizar"],
      ["Fechar", "Fechar"],
    ],
    launch: ["status", "polite", "Abrindo o jogo", "Isso pode levar alguns segundos no primeiro boot."],
  });
});

test("the page goes out with its content-security policy and its fonts load", async () => {
  const response = await p.page.request.get(`${p.server.origin}/index.html`);
  const header = response.headers()["content-security-policy"];
  assert.ok(header.startsWith(POLICY), header);
  assert.match(header, /script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='$/);
  // Any path without a file is answered with the page.
  const fallback = await p.page.request.get(`${p.server.origin}/assets/cenas/nada.png`);
  assert.equal(await fallback.text(), await response.text());
  const fonts = await p.page.evaluate(async () => {
    await document.fonts.ready;
    return ['600 16px "Teko"', '400 14px "Fjalla One"', '400 13px "Inter"', '800 13px "Inter"'].map((f) => document.fonts.check(f));
  });
  assert.deepEqual(fonts, [true, true, true, true]);
  const loaded = await p.page.evaluate(() => Array.from(document.fonts).filter((f) => f.status === "loaded").map((f) => f.family.replace(/"/g, "")).sort());
  assert.deepEqual([...new Set(loaded)], ["Fjalla One", "Inter", "Teko"]);
});

test("components with their own display stay invisible while hidden", async () => {
  const displays = await p.page.evaluate(() => ["toast", "notice", "notice-title", "news-empty"].map((id) => {
    const e = document.getElementById(id);
    e.hidden = true;
    return getComputedStyle(e).display;
  }));
  assert.deepEqual(displays, ["none", "none", "none", "none"]);
  await p.page.evaluate(() => (document.getElementById("news-empty").hidden = false));
});

const rect = (selector) =>
  p.page.evaluate((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return [r.x, r.y, r.width, r.height];
  }, selector);

test("switching panels and long news lists never move the columns or the dock", async () => {
  const before = { side: await rect(".col-side"), main: await rect(".col-main"), dock: await rect(".dock"), shell: await rect(".shell") };
  assert.deepEqual(before.shell, [0, 0, 1100, 640]);
  for (const panel of ["news", "settings", "home"]) {
    await p.call("showTab", panel);
    assert.deepEqual(await rect(".col-side"), before.side, panel);
    assert.deepEqual(await rect(".col-main"), before.main, panel);
    assert.deepEqual(await rect(".dock"), before.dock, panel);
  }
  const many = Array.from({ length: 60 }, (_, i) => ({ ...NEWS[i % 3], title: `Notícia ${i}`, featured: false }));
  await p.call("renderNews", many);
  await p.call("showTab", "news");
  assert.deepEqual(await rect(".col-side"), before.side);
  assert.deepEqual(await rect(".dock"), before.dock);
  // The full list scrolls inside its box.
  const full = await p.page.evaluate(() => {
    const l = document.getElementById("news-list-full");
    return { scrolls: l.scrollHeight > l.clientHeight, overflowY: getComputedStyle(l).overflowY };
  });
  assert.deepEqual(full, { scrolls: true, overflowY: "auto" });
  await p.call("showTab", "home");
  assert.deepEqual(await p.page.evaluate(() => document.scrollingElement.scrollHeight), 640);
});

test("a long error text wraps inside the toast over the left column", async () => {
  const long = `nao consegui baixar https://files.talmor.games/${"a".repeat(400)}/Tibia.spr: error sending request\n\nsegunda parte`;
  await p.call("showError", long);
  await settle(); // the toast's rise
  const box = await p.page.evaluate(() => {
    const t = document.getElementById("toast").getBoundingClientRect();
    const m = document.getElementById("toast-msg");
    return { left: t.left, right: t.right, bottom: t.bottom, fits: m.scrollWidth <= m.clientWidth, lines: Math.round(m.getBoundingClientRect().height / 16.8), text: m.textContent };
  });
  assert.equal(box.left, 22);
  assert.equal(box.right, 1100 - 362);
  assert.equal(box.bottom, 640 - 104);
  assert.ok(box.fits);
  assert.ok(box.lines >= 4, `${box.lines} lines`);
  assert.equal(box.text, long);
  // The toast stays above the dock's tiles.
  const dock = await rect(".dock__tools");
  assert.ok(box.bottom <= dock[1]);
  await p.page.evaluate(() => (document.getElementById("toast").hidden = true));
});

test("only the top bar, the brand and the logo are drag regions", async () => {
  const hits = await p.page.evaluate(() => {
    const at = (x, y) => {
      const e = document.elementFromPoint(x, y);
      return [e.id || e.className, e.hasAttribute("data-drag-region")];
    };
    const logo = document.querySelector(".topbar__logo").getBoundingClientRect();
    const right = document.querySelector(".topbar__right").getBoundingClientRect();
    const reg = document.getElementById("btn-register").getBoundingClientRect();
    return {
      bar: at(500, 29),
      logo: at(logo.x + logo.width / 2, logo.y + logo.height / 2),
      brandEdge: at(8, 29),
      register: at(reg.x + 5, reg.y + reg.height / 2),
      min: at(1100 - 46 - 23, 29),
      close: at(1100 - 23, 29),
      rightStart: right.x > 600,
    };
  });
  assert.deepEqual(hits, {
    bar: ["topbar", true],
    logo: ["topbar__brand", true],
    brandEdge: ["topbar", true],
    register: ["btn-register", false],
    min: ["btn-min", false],
    close: ["btn-close", false],
    rightStart: true,
  });
});

test("a disabled JOGAR neither lifts nor glints; enabled it does", async () => {
  const hoverState = async () => {
    await p.page.mouse.move(0, 300);
    await p.page.hover("#btn-play", { force: true });
    await settle();
    return p.page.evaluate(() => {
      const b = document.getElementById("btn-play");
      return { transform: getComputedStyle(b).transform, band: getComputedStyle(b, "::after").animationName, label: getComputedStyle(b).color };
    });
  };
  await p.page.evaluate(() => (document.getElementById("btn-play").disabled = true));
  assert.deepEqual(await hoverState(), { transform: "none", band: "sweep", label: "rgb(127, 140, 160)" });
  await p.page.evaluate(() => (document.getElementById("btn-play").disabled = false));
  assert.deepEqual(await hoverState(), { transform: "matrix(1, 0, 0, 1, 0, -2)", band: "glint", label: "rgb(21, 23, 27)" });
  await p.page.mouse.move(0, 300);
  await p.page.evaluate(() => (document.getElementById("btn-play").disabled = true));
});

test("plates are cut in pixel steps and pixel art is never smoothed", async () => {
  const look = await p.page.evaluate(() => {
    const clip = (s) => getComputedStyle(document.querySelector(s)).clipPath;
    return {
      clips: [".play", ".tile", ".toast", ".btn", ".toast__retry", ".setting__ico"].map((s) => clip(s).startsWith("polygon(6px 0px")),
      field: getComputedStyle(document.querySelector(".tile"), "::before").inset,
      rendering: [".bg__art", ".bg__mask", ".tile__ico", ".toast__img", ".linkbtn__ico"].map((s) => getComputedStyle(document.querySelector(s)).imageRendering),
      mask: [document.querySelector(".bg__mask").getBoundingClientRect().width, document.querySelector(".bg__mask").getBoundingClientRect().height],
      art: [document.getElementById("scene").getBoundingClientRect().width, document.getElementById("scene").getBoundingClientRect().height],
      selectable: getComputedStyle(document.body).userSelect,
    };
  });
  assert.deepEqual(look, {
    clips: [true, true, true, true, true, true],
    field: "2px",
    rendering: ["pixelated", "pixelated", "pixelated", "pixelated", "pixelated"],
    mask: [1100, 640],
    art: [1152, 704],
    selectable: "none",
  });
});

// The animations below are seeked through the Web Animations API and read back
// as computed positions and sizes.

test("JOGAR's triangle nudges between 0 and 5 px, 640 ms in each place", async () => {
  await p.page.evaluate(() => (document.getElementById("btn-play").disabled = false));
  await p.page.mouse.move(0, 300);
  await p.page.hover("#btn-play", { force: true });
  const places = await p.page.evaluate(() => {
    const ico = document.querySelector(".play__ico");
    const button = document.getElementById("btn-play");
    const nudge = ico.getAnimations().find((a) => a.animationName === "nudge");
    nudge.pause();
    const out = [];
    for (let t = 0; t < 2560; t += 20) {
      nudge.currentTime = t;
      const dx = ico.getBoundingClientRect().left - button.getBoundingClientRect().left;
      out.push([t, dx]);
    }
    nudge.play();
    return out;
  });
  await p.page.mouse.move(0, 300);
  await p.page.evaluate(() => (document.getElementById("btn-play").disabled = true));
  const rest = places[0][1];
  const offsets = places.map(([, dx]) => Math.round((dx - rest) * 100) / 100);
  assert.deepEqual([...new Set(offsets)].sort((a, b) => a - b), [0, 5]);
  // Two cycles: 0 px from 0 to 640 ms, 5 px from 640 to 1280 ms, and again.
  places.forEach(([t], i) => assert.equal(offsets[i], Math.floor(t / 640) % 2 === 0 ? 0 : 5, `at ${t} ms`));
});

test("the pending bar's block runs from 54 px before the track to 54 px past its end in 40 stops", async () => {
  const road = await p.page.evaluate(() => {
    const bar = document.getElementById("bar-total");
    bar.classList.add("bar--pending");
    const train = document.getAnimations().find((a) => a.animationName === "train");
    train.pause();
    const stops = [];
    for (let t = 0; t < 1600; t += 5) {
      train.currentTime = t;
      const left = parseFloat(getComputedStyle(bar, "::before").left);
      const width = parseFloat(getComputedStyle(bar, "::before").width);
      if (stops.length === 0 || stops[stops.length - 1].left !== left) stops.push({ t, left, width });
    }
    train.play();
    return { track: bar.getBoundingClientRect().width, stops };
  });
  const { track, stops } = road;
  assert.equal(stops.length, 40);
  assert.equal(stops[0].left, -54);
  assert.equal(stops[0].width, 54);
  // The last stop lies wholly past the end: no stub is left on the track.
  // (Positions are laid out in 1/64 px.)
  assert.ok(Math.abs(stops[39].left - track) < 0.02, `last stop at ${stops[39].left} px, track ${track} px`);
  // Equal stops, each held 40 ms, no wider than the block: every pixel of the track is crossed.
  const step = (track + 54) / 39;
  stops.forEach((s, i) => {
    assert.ok(Math.abs(s.left - (-54 + i * step)) < 0.02, `stop ${i} at ${s.left} px`);
    assert.ok(Math.abs(s.t - i * 40) <= 5, `stop ${i} at ${s.t} ms`);
  });
  assert.ok(step <= 54);
});

test("leaving the pending state, the bar jumps to its value; later values are eased between", async () => {
  for (const value of [0, 7, 60]) {
    const got = await p.page.evaluate(async (v) => {
      const { page } = await import("/main.js");
      const bar = document.getElementById("bar-total");
      const fill = document.getElementById("fill-total");
      bar.classList.add("bar--pending");
      void fill.offsetWidth;
      page.setTotal(v);
      const widthTransitions = fill.getAnimations().filter((a) => a.transitionProperty === "width").length;
      const track = bar.getBoundingClientRect().width;
      return { share: fill.getBoundingClientRect().width / track, widthTransitions };
    }, value);
    assert.ok(Math.abs(got.share - value / 100) < 0.005, `${value}%: the fill shows ${got.share * 100}%`);
    assert.equal(got.widthTransitions, 0, `${value}%`);
  }
  // From value to value the width is eased (140 ms, linear).
  const eased = await p.page.evaluate(async () => {
    const { page } = await import("/main.js");
    const fill = document.getElementById("fill-total");
    page.setTotal(20);
    const t = fill.getAnimations().find((a) => a.transitionProperty === "width");
    const [from, to] = t.effect.getKeyframes().map((k) => k.width);
    return { from, to, duration: t.effect.getTiming().duration, easing: t.effect.getTiming().easing };
  });
  assert.deepEqual(eased, { from: "60%", to: "20%", duration: 140, easing: "linear" });
});

test("a long notice opens to the height of its whole sentence and closes from there", async () => {
  const text = Array.from({ length: 28 }, (_, i) => `Frase ${i + 1} do aviso longo, com detalhes da manutenção.`).join(" ");
  assert.ok(text.length >= 1400, `${text.length} characters`);
  // The document's clock stands still: each transition is read as it starts,
  // however long the machine takes between the hover and the read.
  const cdp = await p.page.context().newCDPSession(p.page);
  await cdp.send("Animation.enable");
  await cdp.send("Animation.setPlaybackRate", { playbackRate: 0 });
  await p.call("renderNotice", { level: "critical", title: "Manutenção", text });
  await p.page.mouse.move(900, 600);
  const sizes = () =>
    p.page.evaluate(() => {
      const field = document.querySelector(".notice__field").getBoundingClientRect();
      const sentence = document.querySelector(".notice__sentence").getBoundingClientRect();
      const words = document.getElementById("notice-text").getBoundingClientRect();
      return { field: field.height, fieldBottom: field.bottom, sentence: sentence.height, textBottom: words.bottom };
    });
  await settle(); // the plate's rise
  const closed = await sizes();
  assert.equal(closed.field, 26);
  assert.ok(closed.sentence > 240, `the sentence is ${closed.sentence} px tall`);

  await p.page.hover("#notice");
  const opening = await p.page.evaluate(() => {
    const t = document.querySelector(".notice__field").getAnimations().find((a) => a.transitionProperty === "height");
    const keys = t.effect.getKeyframes().map((k) => parseFloat(k.height));
    t.finish();
    return keys;
  });
  await p.page.evaluate(() => document.querySelector(".notice__field").getAnimations().forEach((a) => a.finish()));
  const open = await sizes();
  assert.ok(Math.abs(open.field - open.sentence) < 0.5, `field ${open.field} px, sentence ${open.sentence} px`);
  assert.ok(open.textBottom <= open.fieldBottom + 0.5, "the last line shows");
  assert.deepEqual([opening[0], Math.round(opening[1])], [26, Math.round(open.sentence)]);

  await p.page.mouse.move(900, 600);
  const closing = await p.page.evaluate(() => {
    const t = document.querySelector(".notice__field").getAnimations().find((a) => a.transitionProperty === "height");
    const keys = t.effect.getKeyframes().map((k) => parseFloat(k.height));
    t.finish();
    return { keys, duration: t.effect.getTiming().duration };
  });
  assert.deepEqual([Math.round(closing.keys[0]), closing.keys[1], closing.duration], [Math.round(open.sentence), 26, 200]);
  await cdp.send("Animation.setPlaybackRate", { playbackRate: 1 });
  await cdp.detach();
  await p.call("renderNotice", null);
});

test("an 11,200-character notice opens up to the dock and scrolls inside its field", async () => {
  const sentence = "Manutenção prolongada nos servidores de Vorn com migração de dados das contas. ";
  const text = `${sentence.repeat(Math.ceil(11200 / sentence.length)).slice(0, 11199)}.`;
  assert.equal(text.trim().length, 11200);
  await p.call("renderNotice", { level: "warning", title: "Aviso longo", text });
  await p.page.mouse.move(900, 600);
  await p.page.hover("#notice");
  await settle();
  const open = await p.page.evaluate(() => {
    const field = document.querySelector(".notice__field");
    const box = field.getBoundingClientRect();
    const before = field.scrollTop;
    field.scrollTop = 1e6;
    const scrolled = field.scrollTop;
    const bottomText = document.getElementById("notice-text").getBoundingClientRect().bottom;
    const fieldBottom = field.getBoundingClientRect().bottom;
    field.scrollTop = 0;
    return {
      top: box.top,
      bottom: box.bottom,
      sentence: document.querySelector(".notice__sentence").getBoundingClientRect().height,
      dockTop: document.getElementById("dock").getBoundingClientRect().top,
      before,
      scrolled,
      lastLineShows: bottomText <= fieldBottom + 0.5,
      page: document.scrollingElement.scrollHeight,
    };
  });
  assert.ok(open.sentence > 2000, `the sentence is ${open.sentence} px tall`);
  // Open as far as the room above the dock, and no further.
  assert.ok(open.bottom <= open.dockTop, `the field ends at ${open.bottom} px, the dock begins at ${open.dockTop} px`);
  assert.ok(open.bottom >= open.dockTop - 1, `the field stops ${open.dockTop - open.bottom} px short of the dock`);
  // The rest of the sentence scrolls inside the field, to its last line.
  assert.deepEqual([open.before, open.scrolled > 0, open.lastLineShows, open.page], [0, true, true, 640]);

  // A short notice afterwards opens to its own height again, without a scroll.
  await p.call("renderNotice", { level: "info", title: "", text: "Servidor reinicia às 06h." });
  await settle();
  const short = await p.page.evaluate(() => {
    const field = document.querySelector(".notice__field");
    return { field: field.getBoundingClientRect().height, sentence: document.querySelector(".notice__sentence").getBoundingClientRect().height, overflowY: getComputedStyle(field).overflowY };
  });
  assert.ok(Math.abs(short.field - short.sentence) < 0.5, JSON.stringify(short));
  assert.equal(short.overflowY, "hidden");
  await p.page.mouse.move(900, 600);
  await p.call("renderNotice", null);
});

test("no animation runs on anything that is not shown", async () => {
  // Running animations whose element (or an ancestor) is hidden, transparent
  // or invisible.
  const unseen = () =>
    p.page.evaluate(() =>
      document
        .getAnimations()
        .filter((a) => a.playState === "running")
        .filter((a) => !a.effect.target.checkVisibility({ opacityProperty: true, visibilityProperty: true }))
        .map((a) => `${a.animationName || a.transitionProperty} on ${a.effect.target.id || a.effect.target.className}${a.effect.pseudoElement || ""}`)
    );
  await settle();
  assert.deepEqual(await unseen(), []);
  // Ready (the overlay hidden, nothing pending).
  await p.page.evaluate(() => document.querySelector(".shell").classList.add("is-ready"));
  await settle();
  assert.deepEqual(await unseen(), []);
  // Launching: the page faded out, the overlay not yet shown.
  await p.page.evaluate(() => {
    const shell = document.querySelector(".shell");
    shell.classList.remove("is-ready");
    shell.classList.add("is-working", "is-launching");
    document.getElementById("bar-total").classList.add("bar--pending");
  });
  await settle();
  assert.deepEqual(await unseen(), []);
  // Dark: the overlay shows and its logo breathes.
  await p.page.evaluate(() => document.querySelector(".shell").classList.add("is-launch-dark"));
  await settle();
  assert.deepEqual(await unseen(), []);
  const breathing = await p.page.evaluate(() => document.querySelector(".launch__logo").getAnimations().map((a) => [a.animationName, a.playState]));
  assert.deepEqual(breathing, [["breathe", "running"]]);
  await p.page.evaluate(() => {
    document.querySelector(".shell").classList.remove("is-launching", "is-launch-dark", "is-working");
    document.getElementById("bar-total").classList.remove("bar--pending");
  });
  await settle();
});
