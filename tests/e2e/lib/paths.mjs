// Where the end-to-end tests find the build and keep their artefacts.
import path from "node:path";
import { fileURLToPath } from "node:url";

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "..");
export const RELEASE = path.join(ROOT, "build", "release");
export const DEMO = path.join(ROOT, "tools", "demo");
export const DEMO_WWW = path.join(ROOT, "build", "demo", "www");
export const DEMO_GAME = path.join(ROOT, "build", "demo", "game");
// Screenshots, logs and working folders of the scenarios (kept as CI artefacts).
export const E2E = path.join(ROOT, "build", "e2e");
