// The service is down: the launcher says so, still lets the player play the installed
// game, and reaches the ready state by "Tentar de novo" once the service is back.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, describe, it } from "node:test";
import { has } from "./lib/pieces.mjs";
import { looks } from "./lib/screen.mjs";
import { Scenario, waitFor, within } from "./lib/scenario.mjs";

const LONG = { timeout: 300000 };
const NETWORK_FAILURE = /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC {2}v\S+ {2}manifest: nao consegui falar com o servidor: .+$/m;

describe("service down", () => {
  const s = new Scenario("offline");
  let first = null;

  after(() => s.cleanup());

  it("with a game installed: the error toast with JOGAR enabled, the failure in launcher.log", LONG, async (t) => {
    if (!(await has(t, "check_updates"))) return;
    s.installGame();
    await s.serve();
    await s.stopService(); // the address is known, nothing answers there
    first = await s.launch();
    const shot = await s.waitErrorLook(first, { label: "service-down" });
    assert.ok((await looks(shot)).playEnabled, "JOGAR is enabled: the installed version can be played");
    assert.match(s.launcherLog(), NETWORK_FAILURE, "the operator sees why in launcher.log");
    assert.deepEqual(s.launcherRequests(), [], "nothing reached the service");
  });

  it("with a game installed, JOGAR stays playable in the error state", LONG, async (t) => {
    if (!(await has(t, "check_updates", "play"))) return;
    if (!first || first.ended) return t.skip("needs the launcher showing the error");
    await (await s.screen()).click("btn-play");
    const rec = await waitFor("the game client's record", () => s.clientRecord(), {
      timeout: 30000,
      describe: async () => `launcher.log: ${s.launcherLog() || "(empty)"}; screenshot ${(await s.shot("jogar-failed"))?.file}`,
    });
    assert.equal(rec.launcher, "1");
    const ended = await within(first.exited, 60000);
    assert.deepEqual(ended, { code: 0, signal: null }, "the launcher exits with 0 once the client shows");
    const final = s.clientRecord();
    assert.ok(final.window_ns && first.endedNs > BigInt(final.window_ns), "the launcher exited after the client's window showed");
  });

  it('"Tentar de novo" after the service is back reaches ready', LONG, async (t) => {
    if (!(await has(t, "check_updates", "apply_updates"))) return;
    if (first && !first.ended) {
      await (await s.screen()).click("btn-close");
      await within(first.exited, 30000);
    }
    if (!fs.existsSync(s.game)) s.installGame();
    const launch = await s.launch();
    await s.waitErrorLook(launch, { label: "retry-before" });
    const from = s.accessLog().length;
    await s.serve();
    await (await s.screen()).click("btn-retry");
    await s.waitToastGone();
    await s.waitReadyLook(launch, { timeout: 120000, label: "retry-ready" });
    assert.ok(s.launcherRequests(from).some((e) => e.uri.startsWith("/manifests/")), "the manifest was fetched after the retry");
    assert.ok(s.compare().ok, `game folder: ${s.describe()}`);
  });
});
