// The first frames a player sees: from the moment the window maps until the page
// shows, the window is black (the page's own background), never the toolkit's
// light grey or a white web view.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { promisify } from "node:util";
import { after, describe, it } from "node:test";
import { has } from "./lib/pieces.mjs";
import { E2E, RELEASE } from "./lib/paths.mjs";
import { Scenario, within } from "./lib/scenario.mjs";

const run = promisify(execFile);
const LONG = { timeout: 120000 };

// Starts build/release/first_frames on the display; resolves once it listens, with
// the promise of its report { frames: [{ ms, black, light, colours }], content }.
async function watchFirstFrames(display, outDir) {
  const child = spawn(path.join(RELEASE, "first_frames"), ["1000", "600", "30", outDir], {
    env: { ...process.env, DISPLAY: display },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const report = { frames: [], content: null, timeout: false };
  const lines = readline.createInterface({ input: child.stdout });
  let listening;
  const ready = new Promise((r) => (listening = r));
  lines.on("line", (line) => {
    const [word, ...v] = line.split(" ");
    if (word === "ready") listening();
    if (word === "frame") report.frames.push({ ms: Number(v[0]), black: Number(v[1]), light: Number(v[2]), colours: Number(v[3]) });
    if (word === "content") report.content = Number(v[0]);
    if (word === "timeout") report.timeout = true;
  });
  const done = new Promise((resolve) => child.on("exit", () => resolve(report)));
  await Promise.race([ready, done]);
  return { child, done };
}

describe("first frame", () => {
  const s = new Scenario("first-frame");
  after(() => s.cleanup());

  it("from the map until the page shows, the window is black", LONG, async (t) => {
    if (!(await has(t))) return;
    if (!fs.existsSync(path.join(RELEASE, "first_frames"))) return t.skip("build/release/first_frames is not built");
    await s.serve();
    const screen = await s.screen();
    const watch = await watchFirstFrames(screen.display, s.dir);
    const launch = await s.launch();
    const report = await within(watch.done, 60000);
    if (!report) watch.child.kill("SIGKILL");
    // Kept as artefacts: the capture right after the map, and the first one with the page.
    for (const name of ["first", "content"]) {
      const ppm = path.join(s.dir, `${name}.ppm`);
      if (fs.existsSync(ppm)) await run("convert", [ppm, path.join(E2E, `first-frame-${name}.png`)]).catch(() => {});
    }
    assert.ok(report, "the helper ended");
    assert.equal(launch.ended, null, "the launcher is still running");
    assert.ok(report.frames.length > 0, "the window mapped");
    assert.ok(report.content !== null, `the page showed within 30 s (${JSON.stringify(report.frames)})`);
    const before = report.frames.filter((f) => f.ms < report.content);
    assert.ok(before.length > 0, "at least one capture came before the page");
    for (const f of before) assert.ok(f.black >= 0.999, `a frame ${f.ms} ms after the map is not black: ${JSON.stringify(f)}`);
    // The first frame with content is the page on its black, not a light surface.
    const page = report.frames[report.frames.length - 1];
    assert.ok(page.light < 0.2, `the first content frame is light: ${JSON.stringify(page)}`);
  });
});
