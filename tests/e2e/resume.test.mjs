// The launcher is killed (kill -9) in the middle of a large download; the next start
// resumes it with a range request. Plain layout, transfers throttled by nginx.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, describe, it } from "node:test";
import { has } from "./lib/pieces.mjs";
import { Scenario, sleep, waitFor, within } from "./lib/scenario.mjs";

const LARGE = "data/sprites/sprites-1.spr";

describe("resume", () => {
  const s = new Scenario("resume");
  after(() => s.cleanup());

  it("kill -9 during a large download, then a new start: resumed with Range, no target ever partial or wrong, ready at the end", { timeout: 600000 }, async (t) => {
    if (!(await has(t, "check_updates", "apply_updates"))) return;
    await s.serve({ limitRate: "8m" });
    const manifest = s.manifest("plain");
    const size = manifest.files.get(LARGE).size;
    const part = path.join(s.game, `${LARGE}.part`);

    // Watch every target while the launchers run: a file at its final name must
    // always be the complete, published file.
    const violations = new Set();
    let watching = true;
    const watcher = (async () => {
      while (watching) {
        for (const [p, want] of manifest.files) {
          const file = path.join(s.game, p);
          let st;
          try {
            st = fs.statSync(file);
          } catch {
            continue;
          }
          if (st.size !== want.size || s.hasher.sha256(file, st) !== want.sha256) violations.add(`${p} (${st.size} bytes)`);
        }
        await sleep(100);
      }
    })();

    try {
      const first = await s.launch({ manifest: "plain" });
      await waitFor("a quarter of the large file downloaded", () => (fs.existsSync(part) && fs.statSync(part).size >= size / 4) || first.ended, {
        timeout: 180000,
        interval: 50,
        describe: () => `game folder: ${s.describe("plain")}`,
      });
      assert.equal(first.ended, null, "the launcher is still downloading");
      await s.shot("downloading");
      process.kill(-first.pid, "SIGKILL");
      const ended = await first.exited;
      assert.equal(ended.signal, "SIGKILL");
      const offset = fs.statSync(part).size;
      assert.ok(offset > 0 && offset < size, `a partial download is left (${offset} of ${size} bytes)`);
      assert.ok(!fs.existsSync(path.join(s.game, LARGE)), "the large file is not at its final name yet");

      // nginx logs the cut transfer once it notices the closed connection.
      const cut = await waitFor("nginx to log the cut transfer", () => s.launcherRequests().find((e) => e.uri === `/plain/${LARGE}`), {
        timeout: 30000,
      });
      assert.ok(cut.bytes < size && cut.range === "", "the first transfer was cut short");

      const from = s.accessLog().length;
      const second = await s.launch({ manifest: "plain" });
      await s.waitReadyLook(second, { timeout: 400000, label: "resumed-ready" });
      assert.ok(s.compare("plain").ok, `game folder: ${s.describe("plain")}`);

      const resumed = s.launcherRequests(from).filter((e) => e.uri === `/plain/${LARGE}`);
      assert.deepEqual(
        resumed.map((e) => [e.range, e.status, e.bytes]),
        [[`bytes=${offset}-`, 206, size - offset]],
        "one range request from the end of the partial file, answered with the rest",
      );
    } finally {
      watching = false;
      await watcher;
    }
    assert.deepEqual([...violations], [], "no target file was ever partial or wrong");
  });
});
