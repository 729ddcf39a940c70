'use strict';
// A small static server for the front end on 127.0.0.1, sending HTML with the page policy the
// window shell sends: scripts only from the page's origin or matching one hash of a shipped script.
// The files do not change during a run, so the browser may keep them (and the scripts' compiled code) for the run;
// a miss is never kept, so every missing file is asked for, and seen, again.
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');

const FRONTEND = path.resolve(__dirname, '..', '..', '..', 'frontend');
// The files the build writes into the page, which run.sh writes here the same way.
const GENERATED = process.env.NORVI_GENERATED_FRONTEND ? path.resolve(process.env.NORVI_GENERATED_FRONTEND) : null;
const GENERATED_FILES = ['/norvi-capability-catalog.js'];

// Where a page path's file is: the front-end folder, or for a file the build writes, the generated folder.
function pagePath(p) {
  const rel = p.startsWith('/') ? p : '/' + p;
  if (GENERATED && GENERATED_FILES.includes(rel)) return path.join(GENERATED, rel);
  return path.join(FRONTEND, rel);
}
const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.json': 'application/json', '.svg': 'image/svg+xml', '.png': 'image/png',
  '.ico': 'image/x-icon', '.ttf': 'font/ttf', '.woff2': 'font/woff2', '.webmanifest': 'application/manifest+json'
};

function listFiles(dir, base = dir) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...listFiles(full, base));
    else out.push('/' + path.relative(base, full).split(path.sep).join('/'));
  }
  return out.sort();
}

function scriptHashes() {
  return listFiles(FRONTEND).filter((p) => /\.(m?js)$/.test(p)).map((p) => {
    const digest = crypto.createHash('sha256').update(fs.readFileSync(path.join(FRONTEND, p))).digest('base64');
    return `'sha256-${digest}'`;
  });
}

function policy() {
  return [
    "default-src 'self'",
    "script-src 'self' " + scriptHashes().join(' '),
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data:",
    "font-src 'self'",
    'connect-src ipc: http://ipc.localhost',
    "media-src 'self' blob:"
  ].join('; ');
}

// Starts the server; resolves {url, misses, close}. `misses` collects paths that were not found.
// The harness keeps an empty page of the origin open in each browser context it reuses (see harness.js).
const BLANK = '/__harness/blank';

function start() {
  const csp = policy();
  const misses = [];
  const server = http.createServer((req, res) => {
    let p;
    try { p = decodeURIComponent(new URL(req.url, 'http://x').pathname); } catch (e) { p = '/'; }
    if (p === BLANK) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end('<!doctype html><title>blank</title>');
      return;
    }
    if (p === '/') p = '/index.html';
    const full = pagePath(p);
    const inside = full.startsWith(FRONTEND + path.sep) || (GENERATED && full.startsWith(GENERATED + path.sep));
    if (!inside || !fs.existsSync(full) || !fs.statSync(full).isFile()) {
      misses.push(p);
      res.writeHead(404, { 'Content-Type': 'text/plain', 'Cache-Control': 'no-store' });
      res.end('not found');
      return;
    }
    const headers = { 'Content-Type': TYPES[path.extname(p)] || 'application/octet-stream', 'X-Content-Type-Options': 'nosniff', 'Cache-Control': 'max-age=86400' };
    if (p.endsWith('.html')) headers['Content-Security-Policy'] = csp;
    res.writeHead(200, headers);
    res.end(fs.readFileSync(full));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ url: `http://127.0.0.1:${port}`, misses, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

module.exports = { start, listFiles, FRONTEND, pagePath, policy, BLANK };
