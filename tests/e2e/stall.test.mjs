// A service that stalls (it sends the manifest's headers, then nothing): once the
// watchdog's toast asks for "Tentar de novo", the click acts while the stalled
// request is still on its way: the toast goes and a new run starts; when the
// service answers again, that run reaches the ready state, and what the stalled
// run answers later changes nothing on screen.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, describe, it } from "node:test";
import { has } from "./lib/pieces.mjs";
import { looks } from "./lib/screen.mjs";
import { Scenario, waitFor } from "./lib/scenario.mjs";

const LONG = { timeout: 420000 };

// Serves the scenario's manifest at /manifest.json on 127.0.0.1. While `stalled`,
// every request gets its headers and no body (the connection stays open).
function manifestServer(file) {
  const state = { stalled: true, held: new Set(), requests: 0 };
  const server = http.createServer((req, res) => {
    state.requests += 1;
    const body = fs.readFileSync(file);
    res.writeHead(200, { "Content-Type": "application/json", "Content-Length": body.length });
    if (state.stalled) {
      res.flushHeaders();
      state.held.add(res);
      res.on("close", () => state.held.delete(res));
      return;
    }
    res.end(body);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      state.url = `http://127.0.0.1:${server.address().port}/manifest.json`;
      state.close = () =>
        new Promise((done) => {
          for (const res of state.held) res.socket?.destroy();
          server.close(() => done());
          server.closeAllConnections?.();
        });
      resolve(state);
    });
  });
}

describe("stalled service", () => {
  const s = new Scenario("stall");
  let service = null;
  after(async () => {
    await service?.close();
    await s.cleanup();
  });

  it('"Tentar de novo" acts while the stalled request is on its way, and the new run reaches ready', LONG, async (t) => {
    if (!(await has(t, "check_updates", "apply_updates"))) return;
    await s.serve();
    service = await manifestServer(path.join(s.serviceDir, "manifests", "by-crc.json"));
    const launch = await s.launch({ env: { TALMOR_MANIFEST_URL: service.url } });

    // The watchdog's warning, while the launcher's requests still stall.
    await s.waitErrorLook(launch, { timeout: 150000, label: "stalled" });

    // The click acts at once, with the service still stalled.
    await (await s.screen()).click("btn-retry");
    await s.waitToastGone({ timeout: 20000 });
    const after = await looks(await (await s.screen()).capture());
    assert.ok(!after.toastShown && !after.playEnabled, "a new run is working");

    // The service answers again: the new run goes on to ready.
    service.stalled = false;
    await s.waitReadyLook(launch, { timeout: 240000, label: "after-retry" });
    assert.ok(s.compare().ok, `game folder: ${s.describe()}`);

    // Until every stalled request has ended, and after, the ready state stays.
    await waitFor("the stalled requests to end", () => service.held.size === 0, { timeout: 200000, interval: 500 });
    await s.waitReadyLook(launch, { timeout: 60000, label: "ready-after-stalls" });
  });
});
