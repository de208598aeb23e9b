// The recording stand-in for the shell's page object, injected before the
// page's own script. Each command answers from a per-test script of outcomes:
//   { ok: value }   resolve with value
//   { err: text }   reject with text
//   { hold: true }  stay pending until the test answers it
// A list of outcomes is consumed in order; its last entry repeats. A command
// without a script stays pending.
"use strict";

function installBridge({ script, siteHost }) {
  const T = {
    calls: [],
    pending: [],
    listeners: {},
    opened: [],
    violations: [],
    script: script || {},
  };
  window.__TEST__ = T;
  document.addEventListener("securitypolicyviolation", (e) => {
    T.violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });

  const copy = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
  const next = (name) => {
    const list = T.script[name];
    if (list === undefined) return { hold: true };
    if (!Array.isArray(list)) return list;
    return list.length > 1 ? list.shift() : list[0];
  };

  const scope = new RegExp(`^https://(www\\.)?${siteHost.replace(/\./g, "\\.")}(/.*)?$`);

  const record = (name, args) => {
    T.calls.push({ name, args: copy(args) });
  };

  window.__SHELL__ = {
    commands: {
      invoke(name, args) {
        record(name, args);
        return new Promise((resolve, reject) => {
          const outcome = next(name);
          if (outcome.hold) T.pending.push({ name, resolve, reject });
          else if ("err" in outcome) reject(outcome.err);
          else resolve(copy(outcome.ok));
        });
      },
    },
    events: {
      listen(name, handler) {
        record("listen", name);
        (T.listeners[name] = T.listeners[name] || []).push(handler);
        return Promise.resolve(() => {});
      },
    },
    windows: {
      current() {
        const op = (name) => () => {
          record(`window.${name}`);
          return Promise.resolve();
        };
        return {
          minimize: op("minimize"),
          close: op("close"),
          startDragging: op("startDragging"),
          toggleMaximize: op("toggleMaximize"),
        };
      },
    },
    opener: {
      openUrl(url) {
        record("opener.openUrl", url);
        if (scope.test(url)) {
          T.opened.push(url);
          return Promise.resolve();
        }
        return Promise.reject(`url not allowed on the configured scope: ${url}`);
      },
    },
  };

  T.emit = (name, payload) => {
    for (const handler of T.listeners[name] || []) handler({ event: name, id: 0, payload: copy(payload) });
  };
  const settle = (name, fn) => {
    const i = T.pending.findIndex((p) => p.name === name);
    if (i < 0) throw new Error(`no pending call of ${name}`);
    const [call] = T.pending.splice(i, 1);
    fn(call);
  };
  T.answer = (name, value) => settle(name, (c) => c.resolve(copy(value)));
  T.fail = (name, text) => settle(name, (c) => c.reject(text));
}

module.exports = { installBridge };
