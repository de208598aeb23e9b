// The page with many news: renderNews for 10 and for 10,000 items in headless
// chromium (the page tests' harness), taking turns, RUNS times each (default
// 5). Each time covers the render, the side list's fit and the layout that
// follows. Prints every run and the medians as "median10 MS" and
// "median10000 MS".
"use strict";
const path = require("node:path");
const { openPage, closeBrowser } = require(path.join(__dirname, "..", "tests", "page", "harness"));

const RUNS = Number(process.env.NEWS_RUNS || 5);

function items(count) {
  return Array.from({ length: count }, (_, i) => ({
    date: `${String((i % 28) + 1).padStart(2, "0")}/${String((i % 12) + 1).padStart(2, "0")}/2026`,
    title: `Patch notes ${i}`,
    url: `https://talmor.games/news/${i}`,
    tag: "patch",
    summary: `Resumo ${i}: ${"ajustes de respawn e correções no mercado. ".repeat(1 + (i % 4))}`,
    image: null,
    featured: i === 1,
  }));
}

const median = (values) => {
  const v = [...values].sort((a, b) => a - b);
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};

async function main() {
  // The check stays on its way: nothing but the bench renders news.
  const p = await openPage({ fakeClock: false, script: { check_launcher_update: { ok: null }, check_updates: { hold: true } } });
  const times = { 10: [], 10000: [] };
  try {
    for (let run = 1; run <= RUNS; run++) {
      for (const count of [10, 10000]) {
        const ms = await p.page.evaluate(async (list) => {
          const { page } = await import("/main.js");
          page.renderNews([]);
          void document.body.offsetHeight;
          const start = performance.now();
          page.renderNews(list);
          void document.getElementById("news-list").offsetHeight;
          return performance.now() - start;
        }, items(count));
        times[count].push(ms);
        console.log(`run ${run}  ${String(count).padStart(5)} news  ${ms.toFixed(1)} ms`);
      }
    }
    const rows = await p.page.evaluate(() => document.getElementById("news-list").children.length);
    console.log(`side list rows shown: ${rows}`);
  } finally {
    await p.close();
    await closeBrowser();
  }
  console.log(`median10 ${median(times[10]).toFixed(1)}`);
  console.log(`median10000 ${median(times[10000]).toFixed(1)}`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
