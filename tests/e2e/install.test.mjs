// A player's first install, the start after it, "JOGAR" and "Reparar", against the
// real launcher in a real window (Xvfb) and the demo service (nginx, "by-crc" layout
// with gzip forms).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { Hasher } from "../../tools/demo/gamefolder.mjs";
import { has } from "./lib/pieces.mjs";
import { Scenario, waitFor, within } from "./lib/scenario.mjs";

const LONG = { timeout: 420000 };

// Closes a launcher that is still open, as a player does (its close button).
async function closeIfOpen(s, launch) {
  if (!launch || launch.ended) return;
  await (await s.screen()).click("btn-close");
  await within(launch.exited, 30000);
}
const PLAYER_CONFIG = "game\n{\n  volume: 40\n}\n";

describe("install", () => {
  const s = new Scenario("install");
  let installed = false; // the fresh install ended ready: later steps build on it
  let ready = null; // the first launcher, ready and still open

  before(async () => {
    fs.mkdirSync(path.join(s.game, "modules", "old_chat"), { recursive: true });
    fs.mkdirSync(path.join(s.game, "data", "legacy"), { recursive: true });
    fs.writeFileSync(path.join(s.game, "config.otml"), PLAYER_CONFIG);
    fs.writeFileSync(path.join(s.game, "modules", "old_chat", "chat.lua"), "-- retired\n");
    fs.writeFileSync(path.join(s.game, "modules", "old_chat", "chat.otui"), "Retired < UIWidget\n");
    fs.writeFileSync(path.join(s.game, "data", "legacy", "sprites-old.spr"), Buffer.alloc(70000, 7));
    // "../fora-da-pasta.txt" is retired too: a path outside the game folder.
    fs.writeFileSync(path.join(s.dir, "fora-da-pasta.txt"), "not the launcher's\n");
  });
  after(() => s.cleanup());

  it("fresh install: ready by itself, every file as published, retired files gone, player files kept", LONG, async (t) => {
    if (!(await has(t, "check_updates", "apply_updates"))) return;
    await s.serve();
    const launch = await s.launch();
    await s.waitReadyLook(launch, { timeout: 300000, label: "fresh-ready" });

    const diff = s.compare();
    assert.ok(diff.ok, `game folder: ${s.describe()}`);
    assert.equal(fs.readFileSync(path.join(s.game, "config.otml"), "utf8"), PLAYER_CONFIG, "player file kept unchanged");
    assert.ok(fs.existsSync(path.join(s.dir, "fora-da-pasta.txt")), "a file outside the game folder is never deleted");
    assert.ok(!fs.existsSync(path.join(s.game, "modules", "old_chat")), "the folder emptied by the deletions is removed");
    assert.ok(!fs.existsSync(path.join(s.game, "data", "legacy")), "the folder emptied by the deletions is removed");
    assert.ok(fs.existsSync(path.join(s.game, "launcher-check.json")), "the check cache is written");

    // What the operator sees: every file fetched once, in its compressed form, all complete.
    const manifest = s.manifest();
    const fetched = s.launcherRequests().filter((e) => e.uri.startsWith("/by-crc/f/"));
    assert.equal(fetched.length, manifest.files.size, "one request per file");
    for (const e of fetched) {
      assert.equal(e.status, 200, `${e.uri} answered in full`);
      assert.ok(e.uri.endsWith(".gz"), `${e.uri}: the gzip form is used when the manifest offers it`);
      assert.equal(e.range, "", `${e.uri}: no range on a fresh download`);
    }
    assert.equal(s.launcherLog(), "", "no failure logged");
    installed = true;
    ready = launch;
  });

  it("JOGAR starts the client in the game folder with TALMOR_LAUNCHER=1; the launcher exits with 0 after its window shows", LONG, async (t) => {
    if (!(await has(t, "check_updates", "apply_updates", "play"))) return;
    if (!ready) return t.skip("needs the ready launcher of the fresh install");
    const screen = await s.screen();
    await screen.click("btn-play");
    const rec = await waitFor("the game client's record", () => s.clientRecord(), {
      timeout: 30000,
      describe: async () => `launcher.log: ${s.launcherLog() || "(empty)"}; screenshot ${(await s.shot("jogar-failed"))?.file}`,
    });
    await s.shot("jogar-launching");
    const ended = await within(ready.exited, 60000);
    assert.ok(ended, "the launcher exits after the client's window shows");
    assert.deepEqual(ended, { code: 0, signal: null });
    const final = s.clientRecord();
    assert.ok(final.window_ns, "the client's window was shown");
    assert.ok(ready.endedNs > BigInt(final.window_ns), "the launcher exited after the client's window showed");
    assert.equal(fs.realpathSync(rec.cwd), fs.realpathSync(s.game), "started in the game folder");
    assert.equal(rec.launcher, "1", "TALMOR_LAUNCHER=1");
    assert.equal(rec.launcher_count, "1", "TALMOR_LAUNCHER set once");
    assert.equal(rec.argc, "1", "started without arguments");
  });

  it("second start: only the manifest is fetched, ready at once", LONG, async (t) => {
    if (!(await has(t, "check_updates", "apply_updates"))) return;
    if (!installed) return t.skip("needs the fresh install");
    await closeIfOpen(s, ready);
    const from = s.accessLog().length;
    const launch = await s.launch();
    await s.waitReadyLook(launch, { timeout: 120000, label: "second-start-ready" });
    const requests = s.launcherRequests(from);
    assert.ok(requests.length >= 1, "the manifest is fetched");
    assert.deepEqual(
      requests.filter((e) => !e.uri.startsWith("/manifests/")).map((e) => e.uri),
      [],
      "nothing but the manifest is downloaded",
    );
    assert.ok(s.compare().ok, `game folder: ${s.describe()}`);
    await (await s.screen()).click("btn-close");
    const ended = await within(launch.exited, 30000);
    assert.deepEqual(ended, { code: 0, signal: null }, "the close button ends the launcher");
  });

  it("Reparar after damaging a file: every file is fetched again, only the damaged one changes back", LONG, async (t) => {
    if (!(await has(t, "check_updates", "apply_updates", "repair_files"))) return;
    if (!installed) return t.skip("needs the fresh install");
    // Damage a file in place, keeping its size and modification time, so that only a
    // repair (which hashes nothing and fetches everything) can notice.
    const victim = path.join(s.game, "data", "maps", "sul.otbm");
    const stamp = path.join(s.dir, "stamp");
    execFileSync("cp", ["--preserve=timestamps", victim, stamp]);
    const fd = fs.openSync(victim, "r+");
    fs.writeSync(fd, Buffer.from("damaged by the test"), 0, 19, 4096);
    fs.closeSync(fd);
    execFileSync("touch", ["-r", stamp, victim]);
    s.hasher = new Hasher(); // forget the hashes remembered by size and time
    const before = new Map();
    for (const p of s.manifest().files.keys()) {
      before.set(p, s.hasher.sha256(path.join(s.game, p), fs.statSync(path.join(s.game, p))));
    }
    assert.ok(!s.compare().ok, "the damage is there");

    const launch = await s.launch();
    await s.waitReadyLook(launch, { timeout: 120000, label: "repair-before" });
    const from = s.accessLog().length;
    await (await s.screen()).click("btn-repair");
    const manifest = s.manifest();
    await waitFor(
      "every file fetched again",
      () => new Set(s.launcherRequests(from).filter((e) => e.uri.startsWith("/by-crc/f/")).map((e) => e.uri)).size >= manifest.files.size,
      { timeout: 300000, interval: 500, describe: () => `${s.launcherRequests(from).length} requests so far` },
    );
    await s.waitReadyLook(launch, { timeout: 120000, label: "repair-ready" });
    assert.ok(s.compare().ok, `game folder: ${s.describe()}`);
    const changed = [];
    for (const [p, sha] of before) {
      if (s.hasher.sha256(path.join(s.game, p), fs.statSync(path.join(s.game, p))) !== sha) changed.push(p);
    }
    assert.deepEqual(changed, ["data/maps/sul.otbm"], "only the damaged file's content changed");
    assert.equal(fs.readFileSync(path.join(s.game, "config.otml"), "utf8"), PLAYER_CONFIG, "player file kept");
    await (await s.screen()).click("btn-close");
    await within(launch.exited, 30000);
  });
});
