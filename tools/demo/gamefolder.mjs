// What the demo service published and what a game folder holds: reads a signed
// manifest's file list (without verifying it: the launcher does that) and compares
// a game folder with it, the way an operator would check an installation.
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";

// Reads the manifest JSON text: the client files, retired paths and the launcher block.
export function readManifest(text) {
  const wire = JSON.parse(text);
  const client = JSON.parse(wire.signed.payload);
  const files = new Map();
  for (const [p, [crc, sha256, size]] of Object.entries(client.files)) {
    files.set(p, { crc, sha256: sha256.toLowerCase(), size });
  }
  return {
    url: wire.url,
    layout: wire.layout ?? null,
    gz: wire.gz ?? {},
    files,
    delete: wire.delete ?? [],
    version: client.version,
    launcher: wire.launcherSigned ? JSON.parse(wire.launcherSigned.payload) : null,
  };
}

export function readManifestFile(file) {
  return readManifest(fs.readFileSync(file, "utf8"));
}

const PLAYER_EXTENSIONS = new Set(["otml", "otmm", "log", "png", "jpg", "dmp"]);

// Player files (settings, minimap, logs, screenshots, dumps) are never deleted.
export function isPlayerFile(p) {
  const name = p.split(/[\\/]/).pop().toLowerCase();
  const dot = name.lastIndexOf(".");
  return dot > 0 && PLAYER_EXTENSIONS.has(name.slice(dot + 1));
}

// SHA-256 of a file, remembered by path, size and modification time so that
// polling a folder does not read the large files again and again.
export class Hasher {
  constructor() {
    this.memo = new Map();
  }
  sha256(file, stat) {
    const key = `${file}\0${stat.size}\0${stat.mtimeNs ?? stat.mtimeMs}`;
    const known = this.memo.get(key);
    if (known) return known;
    const hash = crypto.createHash("sha256");
    const fd = fs.openSync(file, "r");
    try {
      const buf = Buffer.allocUnsafe(1 << 20);
      for (;;) {
        const n = fs.readSync(fd, buf, 0, buf.length, null);
        if (n === 0) break;
        hash.update(buf.subarray(0, n));
      }
    } finally {
      fs.closeSync(fd);
    }
    const hex = hash.digest("hex");
    this.memo.set(key, hex);
    return hex;
  }
}

function walk(dir, base = dir, out = []) {
  let entries;
  try {
    entries = fs.readdirSync(dir, { withFileTypes: true });
  } catch {
    return out;
  }
  for (const e of entries) {
    const full = path.join(dir, e.name);
    if (e.isDirectory()) walk(full, base, out);
    else out.push(path.relative(base, full).split(path.sep).join("/"));
  }
  return out;
}

// Compares the folder with the manifest. Returns the lists
//   missing: listed files that are absent;
//   wrong: listed files whose size or SHA-256 differs (a partial or damaged file);
//   partials: ".part" / ".gz.part" files (downloads in progress or interrupted);
//   retired: retired, deletable files that are still there;
// and ok when all four are empty.
export function compareFolder(manifest, dir, hasher = new Hasher()) {
  const missing = [];
  const wrong = [];
  for (const [p, want] of manifest.files) {
    const file = path.join(dir, ...p.split("/"));
    let stat;
    try {
      stat = fs.statSync(file, { bigint: false });
    } catch {
      missing.push(p);
      continue;
    }
    if (!stat.isFile() || stat.size !== want.size || hasher.sha256(file, stat) !== want.sha256) {
      wrong.push(p);
    }
  }
  const partials = walk(dir).filter((p) => p.endsWith(".part"));
  const retired = manifest.delete.filter((p) => {
    if (isPlayerFile(p) || p.split(/[\\/]/).includes("..")) return false;
    try {
      return fs.statSync(path.join(dir, ...p.split("/"))).isFile();
    } catch {
      return false;
    }
  });
  const ok = missing.length === 0 && wrong.length === 0 && partials.length === 0 && retired.length === 0;
  return { ok, missing, wrong, partials, retired };
}

export function describeDifference(d) {
  const parts = [];
  const list = (name, l) => l.length && parts.push(`${name}: ${l.slice(0, 5).join(", ")}${l.length > 5 ? ` (+${l.length - 5})` : ""}`);
  list("missing", d.missing);
  list("wrong", d.wrong);
  list("partial downloads", d.partials);
  list("retired but present", d.retired);
  return parts.join("; ") || "matches the manifest";
}
