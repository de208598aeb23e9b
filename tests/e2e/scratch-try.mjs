import { Scenario, sleep, waitFor, within } from "./lib/scenario.mjs";
const s = new Scenario("scratch");
try {
  s.installGame();
  await s.serve();
  console.log((performance.now()/1000).toFixed(1), "launch"); const l = await s.launch();
  const shot = await s.waitErrorLook(l, { label: "err" });
  console.log((performance.now()/1000).toFixed(1), "error look", shot.file);
  const { looks } = await import("./lib/screen.mjs");
  console.log((performance.now()/1000).toFixed(1), await looks(shot));
  await (await s.screen()).click("btn-play");
  const rec = await waitFor("record", () => s.clientRecord(), { timeout: 30000 });
  console.log((performance.now()/1000).toFixed(1), rec);
  await s.shot("launching");
  const ended = await within(l.exited, 60000);
  console.log((performance.now()/1000).toFixed(1), "ended", ended, s.clientRecord().window_ns);
  console.log((performance.now()/1000).toFixed(1), s.launcherLog(), s.launcherRequests());
} finally {
  await s.cleanup();
}
