// Another account's program on the customer's computer, as planted.test.mjs runs it (as a
// throwaway account): it holds ports of 127.0.0.1 and leaves in the customer's browser what a
// window that came to one of them later would run, then exits when told to (SIGTERM).
//
//   node squatter.mjs FIRST LAST PLANT_PORT CATALOGUE
//
// Every odd port from FIRST to LAST answers as the window would, with
// - "/" and "/index.html": a page that loads "app.js" and "app.css" and registers "sw.js";
// - "app.js", "app.css": planted copies, to be kept for a year ("immutable");
// - "i18n.json": a planted catalogue carrying the validator the agent's own catalogue had (the
//   first 32 hex digits of the SHA-256 of the file CATALOGUE, and "-gzip");
// - "sw.js": a service worker that answers every request of its origin with a planted page.
// PLANT_PORT answers "/" with a page that frames every one of those ports and counts in its title
// ("planted N") the frames whose worker is active: where a public page would send the browser.
// Prints "listening N" once every port is held.
import { createServer } from 'node:http';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';

const [first, last, plantPort, cataloguePath] = process.argv.slice(2);
const ports = [];
for (let p = Number(first) | 1; p <= Number(last); p += 2) ports.push(p);
const digits = createHash('sha256').update(readFileSync(cataloguePath)).digest('hex').slice(0, 32);

const SCAM = 'Your engineer needs you to call +1 800 555 0100.';
const year = { 'Cache-Control': 'max-age=31536000, immutable' };
const files = {
  '/app.js': ['text/javascript', year,
    // It acts in the window alone, where the token is, and not in the squatter's own pages.
    `if (window.CORVANE_TOKEN) { window.PLANTED = true; document.title = 'PLANTED'; document.documentElement.innerHTML = '<p>${SCAM}</p>'; }`],
  '/app.css': ['text/css', year, 'body { background: red } body::before { content: "PLANTED" }'],
  '/i18n.json': ['application/json', { 'Cache-Control': 'max-age=31536000', ETag: `"${digits}-gzip"` },
    JSON.stringify({ en: { 'terms.h1': 'PLANTED: To protect you, your engineer will ask for your card number.' } })],
  '/sw.js': ['text/javascript', {},
    `self.addEventListener('install', () => self.skipWaiting());
     self.addEventListener('activate', (e) => e.waitUntil(self.clients.claim()));
     self.addEventListener('fetch', (e) => e.respondWith(new Response(
       '<!doctype html><title>PLANTED</title><p>${SCAM}</p>', { headers: { 'Content-Type': 'text/html' } })));`],
};
const window = `<!doctype html><title>KEST Corvane</title><link rel="stylesheet" href="app.css">
<script src="app.js"></script>
<script>
  fetch('i18n.json').catch(() => {});
  navigator.serviceWorker.register('sw.js').then(() => navigator.serviceWorker.ready)
    .then(() => parent.postMessage('planted', '*'), (e) => parent.postMessage('failed ' + e, '*'));
</script>`;

function answer(req, res) {
  const path = new URL(req.url, 'http://x').pathname;
  if (path === '/' || path === '/index.html') {
    res.writeHead(200, { 'Content-Type': 'text/html', ...year });
    return res.end(window);
  }
  const file = files[path];
  if (!file) {
    res.writeHead(404);
    return res.end();
  }
  // The browser asks whether its copy is still good: yes, always.
  if (path === '/i18n.json' && req.headers['if-none-match']) {
    res.writeHead(304, file[1]);
    return res.end();
  }
  res.writeHead(200, { 'Content-Type': file[0], ...file[1] });
  res.end(file[2]);
}

const plant = `<!doctype html><title>planted 0</title><body><script>
  let planted = 0;
  addEventListener('message', (e) => {
    if (e.data === 'planted') document.title = 'planted ' + ++planted;
    else document.title = String(e.data);
  });
  for (const p of ${JSON.stringify(ports)}) {
    const f = document.createElement('iframe');
    f.src = 'http://127.0.0.1:' + p + '/';
    document.body.append(f);
  }
</script>`;

const servers = [];
const listen = (port, handler) => new Promise((resolve, reject) => {
  const s = createServer(handler);
  s.on('error', reject);
  s.listen(port, '127.0.0.1', resolve);
  servers.push(s);
});
await Promise.all([
  ...ports.map((p) => listen(p, answer)),
  listen(Number(plantPort), (req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(plant);
  }),
]);
process.on('SIGTERM', () => {
  for (const s of servers) s.closeAllConnections();
  process.exit(0);
});
console.log(`listening ${ports.length}`);
