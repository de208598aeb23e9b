// The two global page scripts: the shell's page interface (window.__SHELL__
// with commands, events and windows) and the link-opener's module. Both run at
// document start in the top-level document only, before the page's own script.
#include "lib/context.h"

namespace talmor {
namespace {

// Every call goes to the native side through one message handler with the
// run's invoke key; the key lives only in this closure. The handler's
// postMessage and every built-in a call goes through are taken once, when this
// script runs before any page script, and never looked up again, so a page
// that patches a prototype later sees neither the key nor the answers. The
// answer comes back as the reply channel's error message, one text that starts
// with the key: then "v" and the value's JSON, or "e" and the error text as a
// JSON string (whole, NUL bytes included). Events arrive through
// __SHELL_EVENT__, which only delivers to the listeners registered at that
// moment.
constexpr std::string_view kShellInterface = R"JS((function () {
  "use strict";
  if (window.__SHELL__ || window !== window.top) return;
  const KEY = "__TALMOR_INVOKE_KEY__";
  const ORIGIN = window.location.origin;
  const channel = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.talmor;
  const post = channel ? channel.postMessage : null;
  const NativePromise = Promise;
  const then = Promise.prototype.then;
  const apply = Reflect.apply;
  const stringify = JSON.stringify;
  const toText = String;
  const NativeError = Error;
  const errorText = (e) => (e instanceof NativeError ? e.message : toText(e));
  const rejected = (why) => new NativePromise((_, reject) => reject(why));
  const slice = String.prototype.slice;
  const parse = JSON.parse;
  const ownProperty = Object.getOwnPropertyDescriptor;
  const NO_OUTCOME = "the shell's answer has no outcome";

  // Settles a call from the reply channel's rejection. The message is read as
  // the error's own property, never through a prototype or instanceof.
  function settle(e, resolve, reject) {
    const own = e !== null && typeof e === "object" ? apply(ownProperty, Object, [e, "message"]) : undefined;
    const text = own && typeof own.value === "string" ? own.value : e;
    if (typeof text !== "string") return reject(toText(text));
    if (apply(slice, text, [0, KEY.length]) !== KEY) return reject(text);
    const tag = apply(slice, text, [KEY.length, KEY.length + 1]);
    let body;
    try {
      body = apply(parse, JSON, [apply(slice, text, [KEY.length + 1])]);
    } catch (_) {
      return reject(tag === "v" ? "the command's answer is not valid JSON" : NO_OUTCOME);
    }
    if (tag === "v") resolve(body);
    else if (tag === "e" && typeof body === "string") reject(body);
    else reject(NO_OUTCOME);
  }

  function call(kind, name, args) {
    let text;
    let sent;
    try {
      text = apply(stringify, JSON, [args === undefined ? {} : args]);
    } catch (e) {
      return rejected(errorText(e));
    }
    if (typeof post !== "function") return rejected("the shell's message channel is missing");
    try {
      sent = apply(post, channel, [{ key: KEY, kind: kind, name: toText(name), args: text, origin: ORIGIN }]);
    } catch (e) {
      return rejected(errorText(e));
    }
    return new NativePromise((resolve, reject) => {
      apply(then, sent, [() => reject(NO_OUTCOME), (e) => settle(e, resolve, reject)]);
    });
  }
  const op = (name, args) => call("op", name, args);
  const none = () => undefined;

  const listeners = new Map();
  let nextId = 1;
  Object.defineProperty(window, "__SHELL_EVENT__", {
    value: function (name, payloadJson) {
      const table = listeners.get(name);
      if (!table) return;
      let payload = null;
      try { payload = JSON.parse(payloadJson); } catch (e) { return; }
      for (const handler of Array.from(table.values())) {
        try { handler({ event: name, payload: payload }); } catch (e) { console.error(e); }
      }
    },
  });

  function listen(name, handler) {
    if (typeof handler !== "function") return Promise.reject("the handler is not a function");
    return op("event:listen", { event: String(name) }).then(() => {
      const id = nextId++;
      let table = listeners.get(name);
      if (!table) listeners.set(name, (table = new Map()));
      table.set(id, handler);
      return function unlisten() {
        const t = listeners.get(name);
        if (t) t.delete(id);
      };
    });
  }

  const win = Object.freeze({
    label: "main",
    minimize: () => op("window:minimize").then(none),
    close: () => op("window:close").then(none),
    startDragging: () => op("window:start_dragging").then(none),
    toggleMaximize: () => op("window:toggle_maximize").then(none),
    title: () => op("window:title"),
    scaleFactor: () => op("window:scale_factor"),
    innerSize: () => op("window:inner_size"),
    outerSize: () => op("window:outer_size"),
    innerPosition: () => op("window:inner_position"),
    outerPosition: () => op("window:outer_position"),
    isFullscreen: () => op("window:is_fullscreen"),
    isMinimized: () => op("window:is_minimized"),
    isMaximized: () => op("window:is_maximized"),
    isFocused: () => op("window:is_focused"),
    isDecorated: () => op("window:is_decorated"),
    isResizable: () => op("window:is_resizable"),
    isMaximizable: () => op("window:is_maximizable"),
    isMinimizable: () => op("window:is_minimizable"),
    isClosable: () => op("window:is_closable"),
    isVisible: () => op("window:is_visible"),
    setTitle: (title) => op("window:set_title", { title: String(title) }).then(none),
    setSize: (size) => op("window:set_size", { size: size }).then(none),
    setPosition: (position) => op("window:set_position", { position: position }).then(none),
    maximize: () => op("window:maximize").then(none),
    unmaximize: () => op("window:unmaximize").then(none),
    show: () => op("window:show").then(none),
    hide: () => op("window:hide").then(none),
    setFocus: () => op("window:set_focus").then(none),
    setResizable: (value) => op("window:set_resizable", { value: !!value }).then(none),
    setDecorations: (value) => op("window:set_decorations", { value: !!value }).then(none),
    setAlwaysOnTop: (value) => op("window:set_always_on_top", { value: !!value }).then(none),
    setFullscreen: (value) => op("window:set_fullscreen", { value: !!value }).then(none),
    center: () => op("window:center").then(none),
  });

  // Drag regions: a primary press directly on an element that carries
  // data-drag-region moves the window; a double click asks for the maximise toggle.
  window.addEventListener("mousedown", (e) => {
    const t = e.target;
    if (e.button !== 0 || !(t instanceof Element) || !t.hasAttribute("data-drag-region")) return;
    const request = e.detail === 2 ? win.toggleMaximize() : win.startDragging();
    request.catch(() => {});
  });

  // Not frozen: the link-opener's script adds its module to it.
  const shell = {};
  const fixed = (obj, name, value) =>
    Object.defineProperty(obj, name, { value: value, enumerable: true });
  fixed(shell, "commands", Object.freeze({ invoke: (name, args) => call("command", name, args) }));
  fixed(shell, "events", Object.freeze({ listen: listen }));
  fixed(shell, "windows", Object.freeze({ current: () => win }));
  Object.defineProperty(shell, "__op", { value: op });
  Object.defineProperty(window, "__SHELL__", { value: shell, enumerable: true });
})();
)JS";

// The link-opener's module, and its handling of link clicks: a plain primary
// click on a link that opens in a new browsing context (or with Ctrl or Shift)
// opens the address in the system browser instead.
constexpr std::string_view kOpenerInterface = R"JS((function () {
  "use strict";
  const shell = window.__SHELL__;
  if (!shell || shell.opener) return;
  const op = shell.__op;
  const opener = Object.freeze({
    openUrl: (url) => op("opener:open_url", { url: String(url) }).then(() => undefined),
    openPath: (path) => op("opener:open_path", { path: String(path) }).then(() => undefined),
    revealItemInDir: (path) => op("opener:reveal_item_in_dir", { path: String(path) })
      .then(() => undefined),
  });
  Object.defineProperty(shell, "opener", { value: opener, enumerable: true });
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.composedPath().find((el) => el instanceof HTMLAnchorElement);
    if (!a || !a.href) return;
    if (!(a.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(a.href); } catch (_) { return; }
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    e.preventDefault();
    opener.openUrl(url.href).catch((err) => console.error(err));
  });
})();
)JS";

}  // namespace

PageScripts launcher_page_scripts() {
    return PageScripts{kShellInterface, kOpenerInterface};
}

}  // namespace talmor
