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

  // A player's click on the control with that element id. The toast grows upwards
  // with its text, so a control in it is found from where the toast shows.
  async click(id) {
    const w = await this.window();
    if (!w) throw new Error(`no launcher window to click #${id} on`);
    const rects = await layout();
    const p = centre(rects[id]);
    if (id === "btn-retry") {
      const shot = await this.capture();
      const box = shot && toastRows(shot, rects.toast);
      if (!box) throw new Error("no error toast to click #btn-retry in");
      p.y = Math.round((box.top + box.bottom) / 2);
    }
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
const red = ([r, g, b]) => r > 170 && g < 70 && b < 90;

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
  const toastShown = toastRows(shot, rects.toast) !== null;
  return { painted, barFull, playEnabled, toastShown };
}

// The rows that the toast's red rim spans at its left edge, or null.
function toastRows(shot, toast) {
  let best = null;
  for (let x = Math.round(toast.x) - 3; x <= toast.x + 6; x++) {
    let top = -1;
    for (let y = 0; y <= shot.height; y++) {
      const isRed = y < shot.height && red(pixel(shot, x, y));
      if (isRed && top < 0) top = y;
      if (!isRed && top >= 0) {
        if (!best || y - 1 - top > best.bottom - best.top) best = { top, bottom: y - 1 };
        top = -1;
      }
    }
  }
  return best && best.bottom - best.top >= 20 ? best : null;
}

