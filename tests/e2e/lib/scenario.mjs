// One end-to-end scenario: its own folder under build/e2e/work/, its own demo service
// (nginx), its own Xvfb and the launchers it starts, all stopped by cleanup().
import { execFile, execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { compareFolder, describeDifference, Hasher, readManifestFile } from "../../../tools/demo/gamefolder.mjs";
import { DEMO, DEMO_GAME, E2E, RELEASE } from "./paths.mjs";
import { looks, Screen, startXvfb } from "./screen.mjs";

const run = promisify(execFile);
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The promise's value, or null when it has not settled within ms (the timer does
// not keep the test process alive).
export function within(promise, ms) {
  let timer;
  const late = new Promise((r) => {
    timer = setTimeout(() => r(null), ms);
    timer.unref();
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Polls fn until it answers something truthy; throws with `what` (and the details
// that describe() gives) when the time is up.
export async function waitFor(what, fn, { timeout = 60000, interval = 200, describe } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) {
      const more = describe ? `: ${await describe()}` : "";
      throw new Error(`timed out after ${timeout / 1000} s waiting for ${what}${more}`);
    }
    await sleep(interval);
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

function killGroup(pid, signal = "SIGKILL") {
  for (const target of [-pid, pid]) {
    try {
      process.kill(target, signal);
    } catch {
      // already gone
    }
  }
}

export class Scenario {
  constructor(name) {
    this.name = name;
    this.dir = path.join(E2E, "work", name);
    // A service that an interrupted earlier run left behind goes first.
    try {
      execFileSync(path.join(DEMO, "serve"), ["stop", "--dir", path.join(this.dir, "service")], { stdio: "ignore" });
    } catch {
      // nothing was left
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
    fs.mkdirSync(this.dir, { recursive: true });
    this.bin = path.join(this.dir, "bin");
    this.game = path.join(this.dir, "game");
    this.serviceDir = path.join(this.dir, "service");
    this.www = null;
    this.shotCount = 0;
    this.launches = [];
    this.extraPids = new Set();
    this.hasher = new Hasher();
  }

  // Starts (or restarts, at the same address) this scenario's demo service.
  // manifest: the one /api/launcher/manifest answers (every one is at /manifests/).
  async serve({ limitRate, www, manifest } = {}) {
    if (www) this.www = www;
    if (manifest) this.defaultManifest = manifest;
    const args = ["start", "--dir", this.serviceDir];
    if (this.defaultManifest) args.push("--manifest", this.defaultManifest);
    if (this.www) args.push("--www", this.www);
    if (limitRate) args.push("--limit-rate", limitRate);
    const { stdout } = await run(path.join(DEMO, "serve"), args);
    this.base = stdout.trim();
    return this.base;
  }

  async stopService() {
    await run(path.join(DEMO, "serve"), ["stop", "--dir", this.serviceDir]);
  }

  manifestUrl(name = "by-crc") {
    return `${this.base}/manifests/${name}.json`;
  }

  manifest(name = "by-crc") {
    return readManifestFile(path.join(this.serviceDir, "manifests", `${name}.json`));
  }

  compare(name = "by-crc") {
    return compareFolder(this.manifest(name), this.game, this.hasher);
  }

  describe(name = "by-crc") {
    return describeDifference(this.compare(name));
  }

  // The game folder as the published version, as if installed earlier.
  installGame() {
    fs.cpSync(DEMO_GAME, this.game, { recursive: true });
  }

  async screen() {
    if (!this.x) {
      this.x = await startXvfb();
      this.screenView = new Screen(this.x.display);
    }
    return this.screenView;
  }

  // Starts a copy of the launcher from this scenario's bin/ folder, so that its
  // launcher.log lands there. Returns { pid, exited } where exited resolves with
  // { code, signal }.
  async launch({ manifest = "by-crc", env = {}, binary = path.join(RELEASE, "talmor-launcher") } = {}) {
    const screen = await this.screen();
    fs.mkdirSync(this.bin, { recursive: true });
    const exe = path.join(this.bin, "talmor-launcher");
    if (!fs.existsSync(exe)) fs.copyFileSync(binary, exe);
    fs.chmodSync(exe, 0o755);
    fs.mkdirSync(this.game, { recursive: true });
    for (const d of ["data", "cache", "config"]) fs.mkdirSync(path.join(this.dir, "xdg", d), { recursive: true });
    const clean = Object.fromEntries(Object.entries(process.env).filter(([k]) => !/^(https?_proxy|all_proxy|no_proxy|TALMOR_)/i.test(k)));
    const out = fs.openSync(path.join(this.dir, `launcher-${this.launches.length + 1}.out`), "w");
    const child = spawn(exe, [], {
      cwd: this.bin,
      detached: true, // a process group of its own: the launcher and its web processes
      stdio: ["ignore", out, out],
      env: {
        ...clean,
        DISPLAY: screen.display,
        TALMOR_MANIFEST_URL: this.manifestUrl(manifest),
        TALMOR_GAME_DIR: this.game,
        XDG_DATA_HOME: path.join(this.dir, "xdg", "data"),
        XDG_CACHE_HOME: path.join(this.dir, "xdg", "cache"),
        XDG_CONFIG_HOME: path.join(this.dir, "xdg", "config"),
        NO_PROXY: "127.0.0.1,localhost",
        TALMOR_FAKE_CLIENT_RECORD: this.recordFile,
        TALMOR_FAKE_CLIENT_WINDOW: "800",
        TALMOR_FAKE_CLIENT_LIFETIME_MS: "60000",
        ...env,
      },
    });
    fs.closeSync(out);
    const launch = { pid: child.pid, ended: null };
    launch.exited = new Promise((resolve) => {
      child.on("exit", (code, signal) => {
        // The monotonic clock, comparable with the stand-in client's window_ns.
        launch.endedNs = process.hrtime.bigint();
        launch.ended = { code, signal };
        resolve(launch.ended);
      });
    });
    this.launches.push(launch);
    return launch;
  }

  get exe() {
    return path.join(this.bin, "talmor-launcher");
  }

  get recordFile() {
    return path.join(this.dir, "client-record.txt");
  }

  // The stand-in client's record: { cwd, argc, args, launcher, launcher_count, pid, window }.
  clientRecord() {
    let text;
    try {
      text = fs.readFileSync(this.recordFile, "utf8");
    } catch {
      return null;
    }
    const rec = { args: [] };
    for (const line of text.split("\n").filter(Boolean)) {
      const i = line.indexOf("=");
      if (i < 0) rec[line] = true;
      else if (line.startsWith("arg=")) rec.args.push(line.slice(4));
      else rec[line.slice(0, i)] = line.slice(i + 1);
    }
    if (rec.pid) this.extraPids.add(Number(rec.pid));
    return rec;
  }

  // nginx's access log: one object per finished request.
  accessLog() {
    let text = "";
    try {
      text = fs.readFileSync(path.join(this.serviceDir, "access.log"), "utf8");
    } catch {
      return [];
    }
    return text.split("\n").filter(Boolean).map((l) => JSON.parse(l));
  }

  // The launcher's requests (by its user agent) after `from` entries of the log.
  launcherRequests(from = 0) {
    return this.accessLog().slice(from).filter((e) => e.ua.startsWith("TalmorLauncher/"));
  }

  launcherLog() {
    try {
      return fs.readFileSync(path.join(this.bin, "launcher.log"), "utf8");
    } catch {
      return "";
    }
  }

  // Saves a screenshot of the window as build/e2e/<scenario>-<n>-<label>.png.
  async shot(label) {
    const screen = await this.screen();
    const file = path.join(E2E, `${this.name}-${String(++this.shotCount).padStart(2, "0")}-${label}.png`);
    const shot = await screen.capture(file);
    return shot ? { ...shot, file } : null;
  }

  // Waits until the window shows the ready state (bar full, "JOGAR" enabled, no error toast) on two
  // captures in a row; fails at once when the launcher ends or shows an error.
  async waitReadyLook(launch, { timeout = 240000, label = "ready" } = {}) {
    const screen = await this.screen();
    let streak = 0;
    let last = null;
    const end = Date.now() + timeout;
    while (Date.now() < end) {
      if (launch.ended) throw new Error(`the launcher ended (${JSON.stringify(launch.ended)}) before it was ready`);
      const shot = await screen.capture().catch(() => null);
      if (shot) {
        last = await looks(shot);
        if (last.toastShown) {
          const s = await this.shot(`${label}-error`);
          throw new Error(`the launcher shows an error instead of being ready (screenshot ${s?.file}); launcher.log: ${this.launcherLog() || "(empty)"}`);
        }
        streak = last.barFull && last.playEnabled ? streak + 1 : 0;
        if (streak >= 2) return this.shot(label);
      }
      await sleep(500);
    }
    const s = await this.shot(`${label}-timeout`);
    throw new Error(`not ready after ${timeout / 1000} s (screenshot ${s?.file}; game folder: ${this.describe()})`);
  }

  // Waits until the window shows the error toast.
  async waitErrorLook(launch, { timeout = 90000, label = "error" } = {}) {
    const screen = await this.screen();
    return waitFor(
      "the error toast",
      async () => {
        if (launch.ended) throw new Error(`the launcher ended (${JSON.stringify(launch.ended)})`);
        const shot = await screen.capture().catch(() => null);
        return shot && (await looks(shot)).toastShown ? this.shot(label) : null;
      },
      { timeout, interval: 500 },
    );
  }

  // Waits until the error toast is gone (the page hides it as a retry starts).
  async waitToastGone({ timeout = 15000 } = {}) {
    const screen = await this.screen();
    return waitFor(
      "the error toast to go",
      async () => {
        const shot = await screen.capture().catch(() => null);
        return shot && !(await looks(shot)).toastShown;
      },
      { timeout, interval: 100 },
    );
  }

  // Processes (other than the ones this scenario started) running this scenario's
  // launcher executable: a launcher that the launcher itself started.
  relaunched() {
    const pids = [];
    for (const entry of fs.readdirSync("/proc")) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        if (fs.readlinkSync(`/proc/${entry}/exe`) === this.exe && !this.launches.some((l) => l.pid === Number(entry))) {
          pids.push(Number(entry));
        }
      } catch {
        // gone or not ours to read
      }
    }
    for (const p of pids) this.extraPids.add(p);
    return pids;
  }

  async cleanup({ keepGame = false } = {}) {
    for (const l of this.launches) if (!l.ended) killGroup(l.pid);
    this.relaunched();
    this.clientRecord();
    for (const pid of this.extraPids) killGroup(pid);
    if (this.x) {
      killGroup(this.x.pid, "SIGTERM");
      this.x = null;
    }
    await this.stopService().catch(() => {});
    if (!keepGame) fs.rmSync(this.game, { recursive: true, force: true });
    if (this.www && this.www.startsWith(this.dir + path.sep)) fs.rmSync(this.www, { recursive: true, force: true });
  }
}

export { alive };
