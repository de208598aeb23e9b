// The launcher's page: screen state only. Every network, checksum and disk
// operation is a native command reached through the shell's page object.

// ---------------------------------------------------------------- constants

const STALL_MS = 90000;
const VERSAO_DO_JOGO = "15.30";

const MONTHS = ["jan", "fev", "mar", "abr", "mai", "jun", "jul", "ago", "set", "out", "nov", "dez"];
const NOTICE_LEVELS = ["info", "warning", "critical"];

const SCENES = ["marmore", "caverna", "pedra"];
const LAST_SCENE_KEY = "talmor.lastScene";

const MASK_CELL = 4;
const MASK_COLS = 275;
const MASK_ROWS = 160;
const BAYER = [0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5];
const IRIS_START = 1.75;
const IRIS_BAND = 0.7;
const MASK_STEP_MS = 80;
const MASK_CLOSE_STEPS = 28;
const MASK_OPEN_STEPS = 6;
const MASK_CLOSE_MS = MASK_CLOSE_STEPS * MASK_STEP_MS;

const LAUNCH_EASE_MS = 6000;
const LAUNCH_MAX = 0.94;
const LAUNCH_TICK_MS = 200;

const PODE_JOGAR = "Você pode jogar com a versão que já está instalada.";
const PELA_METADE = 'A atualização ficou pela metade. Clique em "Tentar de novo" antes de jogar.';
const SEGUINDO = "Seguindo com a versão atual do launcher.";
const STALL_SERVER = "O servidor não respondeu.";
const STALL_CHECK = "A verificação do jogo parou de responder.";
const STALL_DOWNLOAD = "O download parou de responder.";

// ---------------------------------------------------------------- state

let instalacaoTocada = false;
let stallTimer = null;
let stallGeneration = 0;
let lastProgressMark = "";
// The side list's news in order (the top one first); its rows are made only
// as far as the box can show them.
let sideRows = [];
// The news of the full list not made yet (it is made when its panel shows).
let fullRowsPending = [];
// The number of the current flow (run, repair, JOGAR). A click that starts a
// flow always acts: it supersedes the one before, whose commands may still be
// on their way natively; their late answers are dropped, and the native side
// serialises the writers of the game folder.
let flowGeneration = 0;
// Which native operation of the current flow the page takes events from:
// "launcher", "check", "download", or "" between operations. Progress of an
// operation that the flow is not waiting for (a superseded one) is ignored.
let flowPhase = "";
let maskMix = 0;
let maskTimer = null;
let launchTimer = null;
let launchStarted = 0;

// ---------------------------------------------------------------- shell and elements

const shell = window.__SHELL__;

function invoke(name, args) {
  return shell.commands.invoke(name, args);
}

function listen(name, handler) {
  Promise.resolve(shell.events.listen(name, handler)).catch(() => {});
}

function currentWindow() {
  return shell.windows.current();
}

function openUrl(url) {
  return shell.opener.openUrl(url);
}

const byId = (id) => document.getElementById(id);

const shellEl = document.querySelector(".shell");
const el = {
  status: byId("status"),
  detail: byId("detail"),
  pct: byId("pct"),
  barTotal: byId("bar-total"),
  fillTotal: byId("fill-total"),
  btnPlay: byId("btn-play"),
  btnRepair: byId("btn-repair"),
  btnRepairSettings: byId("btn-repair-settings"),
  verGame: byId("ver-game-2"),
  verLauncher: byId("ver-launcher-2"),
  toast: byId("toast"),
  toastMsg: byId("toast-msg"),
  btnRetry: byId("btn-retry"),
  btnMin: byId("btn-min"),
  btnClose: byId("btn-close"),
  btnRegister: byId("btn-register"),
  btnSiteTile: byId("btn-site-tile"),
  btnSiteSettings: byId("btn-site-settings"),
  btnNewsAll: byId("btn-news-all"),
  btnGotoSettings: byId("btn-goto-settings"),
  newsList: byId("news-list"),
  newsListFull: byId("news-list-full"),
  newsEmpty: byId("news-empty"),
  notice: byId("notice"),
  noticeTitle: byId("notice-title"),
  noticeText: byId("notice-text"),
  noticeSentence: document.querySelector(".notice__sentence"),
  dock: byId("dock"),
  scene: byId("scene"),
  sceneMask: byId("scene-mask"),
  launchFill: byId("launch-fill"),
  panels: Array.from(document.querySelectorAll(".panel")),
  gotoButtons: Array.from(document.querySelectorAll("[data-goto]")),
};
const maskCtx = el.sceneMask.getContext("2d");

function errorText(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  return String(e);
}

// ---------------------------------------------------------------- screen

function setPending(on) {
  el.barTotal.classList.toggle("bar--pending", on);
  if (on) el.pct.textContent = "";
}

function setTotal(percent) {
  // Leaving the pending state, the fill jumps to its value: its width
  // transition runs between values, never from the pending state's forced width.
  const leaving = el.barTotal.classList.contains("bar--pending");
  if (leaving) el.fillTotal.style.transition = "none";
  setPending(false);
  const p = Math.min(100, Math.max(0, Number(percent) || 0));
  el.fillTotal.style.width = `${p}%`;
  if (leaving) {
    void el.fillTotal.offsetWidth;
    el.fillTotal.style.transition = "";
  }
  const rounded = Math.floor(p + 0.5);
  el.barTotal.setAttribute("aria-valuenow", String(rounded));
  el.pct.textContent = `${rounded}%`;
}

function setState(kind) {
  shellEl.classList.remove("is-working", "is-ready", "is-error");
  shellEl.classList.add(`is-${kind}`);
}

function setBusy(busy) {
  el.btnPlay.disabled = busy;
  el.btnRepair.disabled = busy;
  el.btnRepairSettings.disabled = busy;
}

function enableRepair() {
  el.btnRepair.disabled = false;
  el.btnRepairSettings.disabled = false;
}

function setRepairSpinning(on) {
  el.btnRepair.classList.toggle("tile--busy", on);
}

function setStatus(status, detail) {
  el.status.textContent = status;
  if (detail !== undefined) el.detail.textContent = detail;
}

function setVersions({ game, launcher } = {}) {
  if (game) {
    el.verGame.textContent = VERSAO_DO_JOGO;
    el.verGame.title = `build ${game}`;
  }
  if (launcher) {
    el.verLauncher.textContent = String(launcher);
    el.verLauncher.title = String(launcher);
  }
}

function formatSpeed(bytesPerSec) {
  const bytes = Number(bytesPerSec) || 0;
  if (bytes <= 0) return "";
  const mb = bytes / 1048576;
  if (mb >= 1) return `${mb.toFixed(1)} MB/s`;
  return `${Math.max(1, Math.round(bytes / 1024))} KB/s`;
}

function showError(message) {
  stopStall();
  showErrorLook(message);
}

// The error state's look without touching the watchdog: a failure beside a
// running flow (a link that did not open) must not silence that flow's stall.
function showErrorLook(message) {
  el.toastMsg.textContent = message;
  el.toast.hidden = false;
  setTotal(0);
  setStatus("Não consegui atualizar", "");
  setState("error");
}

function clearError() {
  el.toast.hidden = true;
}

// ---------------------------------------------------------------- watchdog

function watchStall(message) {
  stopStall();
  stallTimer = setTimeout(() => onStall(message), STALL_MS);
}

function stopStall() {
  stallGeneration += 1;
  if (stallTimer !== null) clearTimeout(stallTimer);
  stallTimer = null;
}

async function onStall(message) {
  stallTimer = null;
  const generation = stallGeneration;
  const installed = await gameInstalled();
  // A sign of life, the ready state or another error while the answer was on its
  // way makes this warning stale: the screen already shows something newer.
  if (generation !== stallGeneration) return;
  const podeJogar = installed && !instalacaoTocada;
  let text = message;
  if (podeJogar) text = `${message}\n\n${PODE_JOGAR}`;
  else if (instalacaoTocada) text = `${message}\n\n${PELA_METADE}`;
  showError(text);
  if (podeJogar) el.btnPlay.disabled = false;
  enableRepair();
  setRepairSpinning(false);
}

async function gameInstalled() {
  try {
    return (await invoke("game_installed")) === true;
  } catch {
    return false;
  }
}

// ---------------------------------------------------------------- flow

// Starts a new flow: its number, which every later answer is checked against.
function beginFlow() {
  flowGeneration += 1;
  flowPhase = "";
  return flowGeneration;
}

// A command of flow `gen`: its answer, or its error thrown. When a newer flow
// has started meanwhile, the answer is dropped and the old flow stays
// suspended here for good, so nothing of it reaches the screen.
async function ask(gen, name, args) {
  let outcome;
  try {
    outcome = { ok: true, value: await invoke(name, args) };
  } catch (e) {
    outcome = { ok: false, error: e };
  }
  if (gen !== flowGeneration) return new Promise(() => {});
  if (!outcome.ok) throw outcome.error;
  return outcome.value;
}

async function gameInstalledFor(gen) {
  try {
    return (await ask(gen, "game_installed")) === true;
  } catch {
    return false;
  }
}

// "Tentar de novo": always a new run, from the launcher step.
function retry() {
  run();
}

function run() {
  return runFlow(beginFlow());
}

async function runFlow(gen) {
  clearError();
  setBusy(true);
  setStatus("Procurando atualizações…", "");
  setState("working");
  setPending(true);
  watchStall(STALL_SERVER);

  if (await updateLauncherFirst(gen)) {
    setStatus("Reabrindo o Talmor…");
    setPending(true);
    return;
  }

  clearError();
  setStatus("Procurando atualizações…");
  setState("working");
  setPending(true);
  watchStall(STALL_CHECK);

  let result;
  flowPhase = "check";
  try {
    result = await ask(gen, "check_updates");
  } catch (e) {
    flowPhase = "";
    const text = errorText(e);
    const installed = await gameInstalledFor(gen);
    if (installed && !instalacaoTocada) {
      showError(`${text}\n\n${PODE_JOGAR}`);
      el.btnPlay.disabled = false;
    } else {
      showError(text);
    }
    enableRepair();
    return;
  }
  flowPhase = "";
  renderNews(result?.news);
  renderNotice(result?.notice);
  await download(gen, result, "Atualizando");
}

async function updateLauncherFirst(gen) {
  let offer;
  flowPhase = "launcher";
  try {
    offer = await ask(gen, "check_launcher_update");
  } catch {
    flowPhase = "";
    return false;
  }
  if (!offer) {
    flowPhase = "";
    return false;
  }

  setStatus("Atualizando o launcher…", `versão ${offer.version} — o Talmor vai reabrir sozinho`);
  setState("working");
  setTotal(0);
  try {
    await ask(gen, "apply_launcher_update");
    return true;
  } catch (e) {
    flowPhase = "";
    showError(`${errorText(e)}\n\n${SEGUINDO}`);
    return false;
  }
}

async function download(gen, result, label) {
  if (result?.up_to_date === true) {
    readyToPlay(result.version);
    return;
  }
  setStatus(`${label} o jogo…`);
  setState("working");
  setTotal(0);
  watchStall(STALL_DOWNLOAD);

  instalacaoTocada = true;
  flowPhase = "download";
  try {
    await ask(gen, "apply_updates", { files: result?.files });
  } catch (e) {
    flowPhase = "";
    showError(`${errorText(e)}\n\n${PELA_METADE}`);
    enableRepair();
    setRepairSpinning(false);
    return;
  }
  flowPhase = "";
  instalacaoTocada = false;
  readyToPlay(result?.version);
}

function readyToPlay(version) {
  flowPhase = "";
  stopStall();
  clearError();
  setTotal(100);
  setStatus("Pronto para partir", "");
  setState("ready");
  if (typeof version === "string" && version !== "") setVersions({ game: version });
  setBusy(false);
  el.btnPlay.focus();
}

function repair() {
  return repairFlow(beginFlow());
}

async function repairFlow(gen) {
  clearError();
  setBusy(true);
  setRepairSpinning(true);
  setStatus("Verificando a instalação…", "");
  setState("working");
  setPending(true);
  watchStall(STALL_CHECK);

  let result;
  flowPhase = "check";
  try {
    result = await ask(gen, "repair_files");
  } catch (e) {
    flowPhase = "";
    showError(errorText(e));
    enableRepair();
    if (!instalacaoTocada) el.btnPlay.disabled = false;
    setRepairSpinning(false);
    return;
  }
  flowPhase = "";
  renderNews(result?.news);
  renderNotice(result?.notice);
  await download(gen, result, "Reparando");
  setRepairSpinning(false);
}

function jogar() {
  return jogarFlow(beginFlow());
}

async function jogarFlow(gen) {
  setBusy(true);
  startLaunch();
  clearError();
  setStatus("Abrindo o jogo…", "Isso pode levar alguns segundos no primeiro boot.");
  setState("working");
  setPending(true);
  try {
    await ask(gen, "play");
  } catch (e) {
    stopLaunch();
    showError(errorText(e));
    setBusy(false);
  }
}

// ---------------------------------------------------------------- events

function onCheckProgress({ payload } = {}) {
  if (flowPhase !== "check") return;
  const current = Number(payload?.current) || 0;
  const total = Number(payload?.total) || 0;
  if (total > 0) setTotal((current / total) * 100);
  setStatus("Verificando arquivos…", "");
  setState("working");
  watchStall(STALL_CHECK);
}

function onUpdateProgress({ payload } = {}) {
  if (flowPhase !== "download") return;
  const p = payload || {};
  const current = Number(p.current) || 0;
  const total = Number(p.total) || 0;
  const bytesDone = Number(p.bytes_done) || 0;
  const bytesTotal = Number(p.bytes_total) || 0;

  const mark = `${p.current}:${p.bytes_done}`;
  if (mark !== lastProgressMark) {
    lastProgressMark = mark;
    watchStall(STALL_DOWNLOAD);
  }
  // With nothing to count (an empty download list) there is no percentage to show.
  if (bytesTotal > 0) setTotal((bytesDone / bytesTotal) * 100);
  else if (total > 0) setTotal((current / total) * 100);
  setStatus("Baixando atualização…", formatSpeed(p.bytes_per_sec));
  setState("working");
}

function onLauncherProgress({ payload } = {}) {
  if (flowPhase !== "launcher") return;
  setTotal(Number(payload) || 0);
  // Each piece of the new launcher is a sign of life for the launcher step.
  watchStall(STALL_SERVER);
}

function onGameReady() {
  stopLaunchTick();
  el.launchFill.style.width = "100%";
}

// ---------------------------------------------------------------- news, notice, links

function shortDate(date) {
  const text = typeof date === "string" ? date : "";
  const m = /^(\d\d)\/(\d\d)/.exec(text);
  if (!m) return text;
  const month = Number(m[2]);
  const name = month >= 1 && month <= 12 ? MONTHS[month - 1] : m[2];
  return `${m[1]} ${name}`;
}

function textOf(value) {
  return typeof value === "string" ? value : "";
}

function noteRow(item, isNewest) {
  const row = document.createElement("button");
  row.type = "button";
  row.className = isNewest ? "news__item note note--new" : "news__item note";
  const date = document.createElement("span");
  date.className = "note__date";
  date.textContent = shortDate(item?.date);
  const text = document.createElement("span");
  text.className = "note__text";
  text.textContent = textOf(item?.summary) || textOf(item?.title);
  row.append(date, text);
  row.addEventListener("click", () => openExternal(item?.url));
  return row;
}

function newsRow(item, withSummary) {
  const row = document.createElement("button");
  row.type = "button";
  row.className = "news__item";
  const body = document.createElement("div");
  body.className = "news__body";
  const date = textOf(item?.date);
  if (date) {
    const span = document.createElement("span");
    span.className = "news__date";
    span.textContent = date;
    body.append(span);
  }
  const title = document.createElement("h3");
  title.className = "news__title";
  title.textContent = textOf(item?.title);
  body.append(title);
  const summary = textOf(item?.summary);
  if (withSummary && summary) {
    const desc = document.createElement("p");
    desc.className = "news__desc";
    desc.textContent = summary;
    body.append(desc);
  }
  row.append(body);
  row.addEventListener("click", () => openExternal(item?.url));
  return row;
}

function renderNews(items) {
  const list = Array.isArray(items) ? items : [];
  el.newsList.replaceChildren();
  el.newsListFull.replaceChildren();
  sideRows = [];
  fullRowsPending = [];
  if (list.length === 0) {
    el.newsEmpty.hidden = false;
    return;
  }
  el.newsEmpty.hidden = true;
  let top = list.findIndex((item) => item?.featured === true);
  if (top < 0) top = 0;
  sideRows = [list[top], ...list.filter((_, i) => i !== top)];
  fullRowsPending = list;
  if (!el.newsListFull.closest(".panel").hidden) fillFullList();
  fitAfterFonts();
}

// The full list is made when its panel shows: a long list costs nothing
// until the player asks for it.
function fillFullList() {
  if (fullRowsPending.length === 0) return;
  const full = document.createDocumentFragment();
  for (const item of fullRowsPending) full.append(newsRow(item, true));
  fullRowsPending = [];
  el.newsListFull.append(full);
}

// Rows measured in a fallback font would be trimmed by the wrong heights, so
// the fit waits for the fonts that the first layout asked for.
function fitAfterFonts() {
  const items = sideRows;
  el.newsList.replaceChildren(noteRow(items[0], true));
  void el.newsList.offsetHeight;
  if (document.fonts.status === "loaded") fitNewsList();
  else document.fonts.ready.then(() => items === sideRows && fitNewsList());
}

// Fills the side list to the bottom of its box: at least its top row, then
// every following row that ends inside the box (a 1-pixel tolerance), never a
// row cut in half. Rows are added in growing batches and measured once per
// batch, so a list of thousands costs about what a short one does.
function fitNewsList() {
  const list = el.newsList;
  const items = sideRows;
  if (items.length === 0) return;
  if (list.children.length === 0) list.append(noteRow(items[0], true));
  // Whatever an earlier fit left beyond the top row is made again.
  while (list.children.length > 1) list.lastElementChild.remove();
  const room = list.clientHeight + 1;
  const top = list.getBoundingClientRect().top;
  let made = 1;
  let batch = 8;
  for (;;) {
    const rows = list.children;
    // One layout for the batch: the first row whose bottom passes the room
    // and everything after it go.
    let keep = rows.length;
    for (let i = 1; i < rows.length; i++) {
      if (rows[i].getBoundingClientRect().bottom - top > room) {
        keep = i;
        break;
      }
    }
    if (keep < rows.length) {
      while (rows.length > keep) list.lastElementChild.remove();
      return;
    }
    if (made >= items.length) return;
    const more = document.createDocumentFragment();
    const end = Math.min(items.length, made + batch);
    for (; made < end; made++) more.append(noteRow(items[made], false));
    list.append(more);
    batch *= 2;
  }
}

function renderNotice(notice) {
  const isObject = notice !== null && typeof notice === "object";
  const text = isObject && typeof notice.text === "string" ? notice.text.trim() : "";
  if (text === "") {
    el.notice.hidden = true;
    return;
  }
  const level = NOTICE_LEVELS.includes(notice.level) ? notice.level : "info";
  for (const l of NOTICE_LEVELS) el.notice.classList.toggle(`notice--${l}`, l === level);
  const title = typeof notice.title === "string" ? notice.title : "";
  if (title !== "") {
    el.noticeTitle.textContent = `${title}.`;
    el.noticeTitle.hidden = false;
  } else {
    el.noticeTitle.textContent = "";
    el.noticeTitle.hidden = true;
  }
  el.noticeText.textContent = text;
  el.notice.setAttribute("aria-label", `${title || "Aviso"}: ${text}`);
  el.notice.hidden = false;
  fitNoticeField();
}

// An element's distance from the top of the page as laid out, unmoved by
// transforms (the plate's rise).
function layoutTop(element) {
  let top = 0;
  for (let e = element; e !== null; e = e.offsetParent) top += e.offsetTop;
  return top;
}

// The height the notice's field opens to: that of its sentence (never less
// than the 26 px block), at most the room between the plate's top and the
// dock; a longer sentence scrolls inside the field. Measured again whenever
// the sentence changes size (new text, fonts in, the panel shown again); a
// sentence not on screen is skipped.
function fitNoticeField() {
  const height = el.noticeSentence.getBoundingClientRect().height;
  if (height <= 0) return;
  const room = layoutTop(el.dock) - layoutTop(el.notice);
  const open = Math.max(26, Math.min(height, room));
  el.notice.style.setProperty("--notice-open", `${open}px`);
  el.notice.classList.toggle("notice--scrolls", height > open);
}

async function openExternal(url) {
  try {
    const target = typeof url === "string" && url !== "" ? url : await invoke("register_url");
    await openUrl(target);
  } catch (e) {
    showErrorLook(`Não consegui abrir o site: ${errorText(e)}`);
  }
}

function showTab(name) {
  if (name === "news") fillFullList();
  for (const panel of el.panels) panel.hidden = panel.dataset.panel !== name;
}

// ---------------------------------------------------------------- scene, mask, launch

function pickScene() {
  let last = null;
  try {
    last = window.localStorage.getItem(LAST_SCENE_KEY);
  } catch {
    // Storage out of reach: any scene will do.
  }
  const candidates = SCENES.filter((name) => name !== last);
  const pick = candidates[Math.min(candidates.length - 1, Math.floor(Math.random() * candidates.length))];
  try {
    window.localStorage.setItem(LAST_SCENE_KEY, pick);
  } catch {
    // Not remembered: the next start may repeat this scene.
  }
  return pick;
}

function ramp(v, from, to) {
  return Math.min(1, Math.max(0, (v - from) / (to - from)));
}

function restDepth(px, py) {
  return Math.max(ramp(px, 700, 762), ramp(py, 462, 524), 1 - ramp(py, 58, 98));
}

function irisDistance(px, py) {
  return Math.hypot((px - 330) / 420, (py - 270) / 300);
}

function buildMask(depthAt) {
  const table = new Float64Array(MASK_COLS * MASK_ROWS);
  for (let y = 0; y < MASK_ROWS; y++) {
    for (let x = 0; x < MASK_COLS; x++) table[y * MASK_COLS + x] = depthAt(x * MASK_CELL, y * MASK_CELL);
  }
  return table;
}

const MASK_REST = buildMask(restDepth);
const IRIS_DISTANCE = buildMask(irisDistance);

function paintMask(mix) {
  const edge = IRIS_START * (1 - mix);
  const image = maskCtx.createImageData(MASK_COLS, MASK_ROWS);
  const data = image.data;
  for (let y = 0; y < MASK_ROWS; y++) {
    for (let x = 0; x < MASK_COLS; x++) {
      const i = y * MASK_COLS + x;
      const depth = Math.max(MASK_REST[i], ramp(IRIS_DISTANCE[i], edge - IRIS_BAND, edge));
      const threshold = (BAYER[(y % 4) * 4 + (x % 4)] + 0.5) / 16;
      if (depth > threshold) data[i * 4 + 3] = 255;
    }
  }
  maskCtx.putImageData(image, 0, 0);
}

function animateMask(target, steps, onDone) {
  if (maskTimer !== null) clearInterval(maskTimer);
  maskTimer = null;
  const step = (target - maskMix) / steps;
  let left = steps;
  maskTimer = setInterval(() => {
    left -= 1;
    maskMix = left === 0 ? target : maskMix + step;
    paintMask(maskMix);
    if (left === 0) {
      clearInterval(maskTimer);
      maskTimer = null;
      if (onDone) onDone();
    }
  }, MASK_STEP_MS);
}

function launchWidth(elapsedMs) {
  const p = LAUNCH_MAX * (1 - Math.exp(-Math.max(0, elapsedMs) / LAUNCH_EASE_MS));
  return `${(p * 100).toFixed(1)}%`;
}

function launchTick() {
  el.launchFill.style.width = launchWidth(performance.now() - launchStarted);
}

function stopLaunchTick() {
  if (launchTimer !== null) clearInterval(launchTimer);
  launchTimer = null;
}

function startLaunch() {
  launchStarted = performance.now() + MASK_CLOSE_MS;
  shellEl.classList.add("is-launching");
  animateMask(1, MASK_CLOSE_STEPS, () => shellEl.classList.add("is-launch-dark"));
  stopLaunchTick();
  launchTick();
  launchTimer = setInterval(launchTick, LAUNCH_TICK_MS);
}

function stopLaunch() {
  stopLaunchTick();
  shellEl.classList.remove("is-launching", "is-launch-dark");
  animateMask(0, MASK_OPEN_STEPS);
  el.launchFill.style.width = "0%";
}

// ---------------------------------------------------------------- start-up

function ignore(promise) {
  Promise.resolve(promise).catch(() => {});
}

el.btnMin.addEventListener("click", () => ignore(currentWindow().minimize()));
el.btnClose.addEventListener("click", () => ignore(currentWindow().close()));

new ResizeObserver(fitNoticeField).observe(el.noticeSentence);

el.scene.src = `assets/cenas/${pickScene()}.png`;
paintMask(0);

for (const button of el.gotoButtons) button.addEventListener("click", () => showTab(button.dataset.goto));

listen("check-progress", onCheckProgress);
listen("update-progress", onUpdateProgress);
listen("launcher-progress", onLauncherProgress);
listen("game-ready", onGameReady);

el.btnPlay.addEventListener("click", () => jogar());
el.btnRepair.addEventListener("click", () => repair());
el.btnRepairSettings.addEventListener("click", () => {
  showTab("home");
  repair();
});
for (const button of [el.btnRegister, el.btnSiteTile, el.btnSiteSettings]) {
  button.addEventListener("click", () => openExternal());
}
el.btnNewsAll.addEventListener("click", () => showTab("news"));
el.btnGotoSettings.addEventListener("click", () => showTab("settings"));
el.btnRetry.addEventListener("click", () => retry());

ignore(invoke("launcher_version").then((version) => setVersions({ launcher: typeof version === "string" ? version : "" })));

run();

// Read-only view of the page's functions and state for the page tests; nothing
// in the page imports it.
export const page = {
  formatSpeed,
  setTotal,
  shortDate,
  renderNews,
  fitNewsList,
  renderNotice,
  openExternal,
  showTab,
  pickScene,
  paintMask,
  animateMask,
  launchWidth,
  showError,
  SCENES,
  LAST_SCENE_KEY,
  STALL_MS,
  MASK_COLS,
  MASK_ROWS,
  state: () => ({ instalacaoTocada, lastProgressMark, maskMix, stallArmed: stallTimer !== null, flowGeneration, flowPhase }),
};
