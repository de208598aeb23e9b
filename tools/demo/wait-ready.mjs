#!/usr/bin/env node
// Waits until a launcher started against the demo service has brought its game
// folder in line with the manifest, judged from outside as an operator would:
// the launcher has fetched the manifest (nginx's access log), every file matches,
// no download is partial, the retired files are gone, and it stays so for a moment.
//   wait-ready.mjs --manifest FILE --game DIR --access LOG --log LAUNCHER_LOG
//                  --pid PID [--timeout SECONDS]
// Exits 0 when ready; 1 (with the reason on standard error) when the launcher ended,
// wrote a failure to its log, or the time ran out.
import fs from "node:fs";
import { compareFolder, describeDifference, Hasher, readManifestFile } from "./gamefolder.mjs";

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
for (const need of ["manifest", "game", "access", "log", "pid"]) {
  if (!args[need]) {
    console.error(`wait-ready: --${need} is required`);
    process.exit(2);
  }
}
const timeoutMs = Number(args.timeout ?? 300) * 1000;
const SETTLE_MS = 2000;
const manifest = readManifestFile(args.manifest);
const hasher = new Hasher();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const size = (f) => {
  try {
    return fs.statSync(f).size;
  } catch {
    return 0;
  }
};
const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};
const accessFrom = size(args.access);
const logFrom = size(args.log);
const fetchedManifest = () =>
  fs
    .readFileSync(args.access, "utf8")
    .slice(accessFrom)
    .split("\n")
    .some((l) => l.includes('"ua":"TalmorLauncher/') && l.includes("manifest"));
const newLogLines = () => (size(args.log) > logFrom ? fs.readFileSync(args.log, "utf8").slice(logFrom).trim() : "");

const deadline = Date.now() + timeoutMs;
let last = null;
while (Date.now() < deadline) {
  if (!alive(Number(args.pid))) fail("the launcher ended before it was ready");
  const logged = newLogLines();
  if (logged) fail(`the launcher logged a failure:\n${logged}`);
  last = compareFolder(manifest, args.game, hasher);
  if (last.ok && fetchedManifest()) {
    await sleep(SETTLE_MS);
    last = compareFolder(manifest, args.game, hasher);
    if (last.ok && alive(Number(args.pid)) && !newLogLines()) process.exit(0);
  }
  await sleep(300);
}
fail(`not ready after ${timeoutMs / 1000} s: ${last ? describeDifference(last) : "nothing checked"}`);

function fail(why) {
  console.error(`wait-ready: ${why}`);
  process.exit(1);
}
