// A small static server for the page: serves page/ on 127.0.0.1 (port 0) the
// way the shell does: a path without a file falls back to "/index.html", and
// HTML goes out with the content-security policy completed with the hash of
// main.js.
"use strict";
const http = require("node:http");
const fs = require("node:fs");
const path = require("node:path");
const crypto = require("node:crypto");

const PAGE = path.resolve(__dirname, "..", "..", "page");
const POLICY = "default-src 'self'; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; script-src 'self'";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
};

function scriptHash() {
  const text = fs.readFileSync(path.join(PAGE, "main.js"), "utf8").replace(/\r\n/g, "\n");
  return `'sha256-${crypto.createHash("sha256").update(text).digest("base64")}'`;
}

function policy() {
  return POLICY.replace("script-src 'self'", `script-src 'self' ${scriptHash()}`);
}

function resolve(urlPath) {
  let p = decodeURIComponent(urlPath.split("?")[0]);
  if (p.endsWith("/")) p = p.slice(0, -1);
  p = p === "" ? "index.html" : p.replace(/^\//, "");
  for (const candidate of [p, `${p}.html`, `${p}/index.html`, "index.html"]) {
    const file = path.join(PAGE, ...candidate.split("/"));
    if (!file.startsWith(PAGE + path.sep)) continue;
    try {
      if (fs.statSync(file).isFile()) return file;
    } catch {
      // next candidate
    }
  }
  return null;
}

// Starts the server; resolves with { origin, requests, close }.
function startServer() {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    const file = resolve(req.url);
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    const ext = path.extname(file);
    const headers = { "Content-Type": TYPES[ext] || "application/octet-stream", "Cache-Control": "no-store" };
    if (ext === ".html") headers["Content-Security-Policy"] = policy();
    res.writeHead(200, headers);
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolvePromise) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolvePromise({
        origin: `http://127.0.0.1:${port}`,
        requests,
        close: () =>
          new Promise((done) => {
            server.close(done);
            server.closeAllConnections();
          }),
      });
    });
  });
}

module.exports = { startServer, POLICY };
