// A newer launcher is offered: the launcher downloads it, swaps its own executable,
// starts the new one and exits; the new one deletes the ".old" file and reaches ready.
// The offered build is a copy whose compiled-in version reads 0.2.26
// (tools/demo/newer-launcher), so that it finds nothing newer and does not update
// itself again. The relaunched launcher is told apart by its process (another pid
// running the swapped executable) and by its requests after the old one exited.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { after, describe, it } from "node:test";
import { DEMO, DEMO_GAME, RELEASE } from "./lib/paths.mjs";
import { has } from "./lib/pieces.mjs";
import { alive, Scenario, sleep, waitFor, within } from "./lib/scenario.mjs";

const NEW_VERSION = "0.2.26";
const sha256 = (file) => crypto.createHash("sha256").update(fs.readFileSync(file)).digest("hex");

describe("self-update", () => {
  const s = new Scenario("selfupdate");
  after(() => s.cleanup());

  it("a newer launcher is downloaded, swapped in and started; it deletes the .old file and reaches ready", { timeout: 400000 }, async (t) => {
    if (!(await has(t, "check_launcher_update", "apply_launcher_update", "check_updates", "apply_updates"))) return;
    const offered = path.join(s.dir, "offer", "talmor-launcher");
    fs.mkdirSync(path.dirname(offered), { recursive: true });
    execFileSync(path.join(DEMO, "newer-launcher"), [path.join(RELEASE, "talmor-launcher"), offered, NEW_VERSION]);
    const www = path.join(s.dir, "www");
    execFileSync(path.join(DEMO, "publish"), [
      "--game", DEMO_GAME, "--www", www, "--name", "plain", "--layout", "plain",
      "--launcher", offered, "--launcher-version", NEW_VERSION,
    ]);
    s.installGame();
    await s.serve({ www, manifest: "plain" });

    // The swapped-out executable: "<name>.old", with "exe" as the extension of a name without one.
    const olds = [`${s.exe}.old`, `${s.exe}.exe.old`];
    const news = [`${s.exe}.new`, `${s.exe}.exe.new`];
    let oldSeen = false;
    let watching = true;
    const watcher = (async () => {
      while (watching) {
        if (olds.some((f) => fs.existsSync(f))) oldSeen = true;
        await sleep(20);
      }
    })();

    try {
      const first = await s.launch({ manifest: "plain" });
      const ended = await within(first.exited, 180000);
      const exitedAt = Date.now() / 1000;
      assert.deepEqual(ended, { code: 0, signal: null }, "the old launcher exits with 0 after starting the new one");
      assert.equal(sha256(s.exe), sha256(offered), "the executable is now the offered build");

      const [pid] = await waitFor("the relaunched launcher", () => {
        const p = s.relaunched();
        return p.length ? p : null;
      }, { timeout: 30000 });
      const relaunched = {
        pid,
        get ended() {
          return alive(pid) ? null : { code: null, signal: "unknown (not our child)" };
        },
      };
      await s.waitReadyLook(relaunched, { timeout: 180000, label: "relaunched-ready" });
      await waitFor("the .old file deleted", () => !olds.some((f) => fs.existsSync(f)), { timeout: 30000 });
      assert.ok(oldSeen, "the swap left the previous executable as .old until the new launcher started");
      assert.ok(!news.some((f) => fs.existsSync(f)), "no .new file is left");

      const log = s.launcherRequests();
      const downloads = log.filter((e) => e.uri === "/plain/talmor-launcher");
      assert.deepEqual(
        downloads.map((e) => [e.status, e.ua]),
        [[200, "TalmorLauncher/0.2.25"]],
        "the new launcher is downloaded once, by the old one",
      );
      assert.ok(
        log.some((e) => e.uri.startsWith("/manifests/") && e.msec > exitedAt - 0.05),
        "the relaunched launcher fetched the manifest after the old one exited",
      );
      assert.ok(s.compare("plain").ok, `game folder: ${s.describe("plain")}`);

      await (await s.screen()).click("btn-close");
      await waitFor("the relaunched launcher to close", () => !alive(pid), { timeout: 30000 });
    } finally {
      watching = false;
      await watcher;
    }
  });
});
