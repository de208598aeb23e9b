// The screen a player looks at: a private Xvfb, the launcher's window on it,
// screenshots, clicks at the controls' positions, and what the window shows
// (ready, error) judged from its pixels.
import { execFile, spawn } from "node:child_process";
import fs from "node:fs";
import { promisify } from "node:util";
import { centre, layout } from "./layout.mjs";

const run = promisify(execFile);

export async function startXvfb() {
  const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const display = await new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error("Xvfb did not start within 10 s")), 10000);
    child.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) {
        clearTimeout(timer);
        resolve(`:${text.trim()}`);
      }
    });
    child.on("exit", (code) => reject(new Error(`Xvfb ended at start (code ${code})`)));
  });
  return { display, pid: child.pid, child };
}

export class Screen {
  constructor(display) {
    this.display = display;
    this.env = { ...process.env, DISPLAY: display };
  }

  async xdotool(...args) {
    const { stdout } = await run("xdotool", args, { env: this.env });
    return stdout;
  }

  // The launcher's window (1100 × 640, titled "Talmor") on screen, or null.
  async window() {
    let ids;
    try {
      ids = (await this.xdotool("search", "--onlyvisible", "--name", "^Talmor$")).split(/\s+/).filter(Boolean);
    } catch {
      return null; // xdotool answers 1 when nothing matches
    }
    for (const id of ids.reverse()) {
      try {
        const g = await this.xdotool("getwindowgeometry", "--shell", id);
        const v = Object.fromEntries(g.trim().split("\n").map((l) => l.split("=")));
        if (Number(v.WIDTH) >= 1000) return { id, x: Number(v.X), y: Number(v.Y), width: Number(v.WIDTH), height: Number(v.HEIGHT) };
      } catch {
        // the window went away meanwhile
      }
    }
    return null;
  }

  // The window's pixels (RGB rows) and, when file is given, a PNG of them.
  async capture(file) {
    const w = await this.window();
    if (!w) return null;
    const crop = `${w.width}x${w.height}+${w.x}+${w.y}`;
    const { stdout } = await run("import", ["-display", this.display, "-window", "root", "-crop", crop, "+repage", "-depth", "8", "rgb:-"], {
      encoding: "buffer",
      maxBuffer: 64 << 20,
    });
    if (file) {
      await new Promise((resolve, reject) => {
        const c = spawn("convert", ["-size", `${w.width}x${w.height}`, "-depth", "8", "rgb:-", file], { stdio: ["pipe", "ignore", "ignore"] });
        c.on("exit", (code) => (code === 0 ? resolve() : reject(new Error(`convert failed (${code})`))));
        c.stdin.end(stdout);
      });
    }
    return { width: w.width, height: w.height, rgb: stdout };
  }

  // A player's click on the control with that element id.
  async click(id) {
    const w = await this.window();
    if (!w) throw new Error(`no launcher window to click #${id} on`);
    const p = centre((await layout())[id]);
    await this.xdotool("mousemove", "--sync", String(w.x + p.x), String(w.y + p.y), "click", "1");
    // Move away so that hover effects do not colour later screenshots.
    await this.xdotool("mousemove", "--sync", String(w.x + 2), String(w.y + 300));
  }
}

function pixel(shot, x, y) {
  const i = (Math.round(y) * shot.width + Math.round(x)) * 3;
  return [shot.rgb[i], shot.rgb[i + 1], shot.rgb[i + 2]];
}

// The filled bar (a grey-to-white gradient) and the enabled "JOGAR" plate are light;
// the empty track and the disabled plate are near black.
const light = ([r, g, b]) => r + g + b > 300;
// The toast's rim is the error red (#d82a3f).
const red = ([r, g, b]) => r > 150 && g < 100 && b < 110;

// What the window shows, from its pixels: the progress bar full (the ready state
// sets it to 100 %), whether "JOGAR" is enabled, and whether the error toast is up.
export async function looks(shot) {
  const rects = await layout();
  const bar = rects["bar-total"];
  const y = bar.y + bar.height / 2;
  // The page is painted: the dock under the bar is dark (a window whose page has not
  // painted yet is light all over).
  const painted = [0.03, 0.5, 0.97].every((f) => !light(pixel(shot, bar.x + bar.width * f, bar.y + bar.height + 8)));
  const barFull = painted && [0.03, 0.5, 0.97].every((f) => light(pixel(shot, bar.x + bar.width * f, y)));
  const play = rects["btn-play"];
  const playEnabled = [
    [12, 12],
    [play.width - 12, play.height - 12],
  ].every(([dx, dy]) => painted && light(pixel(shot, play.x + dx, play.y + dy)));
  const toast = rects.toast;
  let toastShown = false;
  for (let dy = -12; dy <= 12 && !toastShown; dy += 4) {
    for (let dx = -3; dx <= 6 && !toastShown; dx++) {
      toastShown = red(pixel(shot, toast.x + dx, toast.y + toast.height / 2 + dy));
    }
  }
  return { painted, barFull, playEnabled, toastShown };
}

export function sameRegion(a, b, rect) {
  for (let y = Math.floor(rect.y); y < rect.y + rect.height; y++) {
    for (let x = Math.floor(rect.x); x < rect.x + rect.width; x++) {
      const p = pixel(a, x, y);
      const q = pixel(b, x, y);
      if (p[0] !== q[0] || p[1] !== q[1] || p[2] !== q[2]) return false;
    }
  }
  return true;
}
