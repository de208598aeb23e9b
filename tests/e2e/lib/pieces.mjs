// Which pieces of the launcher this build has. A scenario whose pieces are missing
// is skipped with the reason, never failed and never passed.
import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { DEMO, DEMO_WWW, E2E, RELEASE } from "./paths.mjs";

const run = promisify(execFile);
let probed = null;

async function probe() {
  const missing = new Map(); // piece -> reason
  const need = (file, reason) => {
    if (!fs.existsSync(path.join(RELEASE, file))) missing.set(file, reason);
  };
  need("talmor-launcher", "build/release/talmor-launcher is not built (the product binary has not landed)");
  need("otclient", "build/release/otclient (the stand-in game client) is not built");
  need("talmor-publish", "build/release/talmor-publish (the publishing tool) is not built");
  need("invoke", "build/release/invoke (used to see which commands exist) is not built");
  if (missing.size === 0) {
    if (!fs.existsSync(path.join(DEMO_WWW, ".stamp"))) await run(path.join(DEMO, "prepare"), { maxBuffer: 1 << 20 });
    const dir = path.join(E2E, "work", `probe-${process.pid}`);
    fs.mkdirSync(dir, { recursive: true });
    try {
      const { stdout: base } = await run(path.join(DEMO, "serve"), ["start", "--dir", dir]);
      const { stdout } = await run(path.join(DEMO, "missing-commands"), [`${base.trim()}/manifests/plain.json`]);
      for (const name of stdout.split("\n").filter(Boolean)) {
        missing.set(name, `the command ${name} answers "${name} ainda nao existe nesta versao"`);
      }
    } finally {
      await run(path.join(DEMO, "serve"), ["stop", "--dir", dir]).catch(() => {});
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
  return missing;
}

export const BINARIES = ["talmor-launcher", "otclient", "talmor-publish", "invoke"];

// True when every piece is there; otherwise marks the test skipped with the reasons.
export async function has(t, ...pieces) {
  probed ??= probe();
  const missing = await probed;
  const wanted = [...new Set([...BINARIES, ...pieces])];
  // Without a binary the commands cannot be asked, so the binaries' reasons come first.
  const reasons = wanted.filter((p) => missing.has(p)).map((p) => missing.get(p));
  if (reasons.length === 0) return true;
  t.skip(`not in this build yet: ${reasons.join("; ")}`);
  return false;
}
