// What the window's first paint costs, part by part: copies of the page the agent served (its
// code view shown) are cut down and loaded from a plain loopback server, each on a fresh tab, in
// turn with the one-line page that startup.mjs measures the window against, so that a busy
// machine slows all of them alike. Prints, for each page, the median first contentful paint of
// the loads after the first and its ratio to the one-line page's. page_parts.sh fetches the page
// and starts this:
//
//   node page_parts.mjs PAGE_DIR LOADS chromium|firefox
//
// PAGE_DIR holds index.html (as served), app.css, app.js and i18n.json.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import {
  ONE_LINE, launchChromium, launchFirefox, playwrightTabs, puppeteerTabs, summary,
} from '../tests/browser/startup.mjs';

const [dir, loadsArg, browserName] = process.argv.slice(2);
if (!dir || !['chromium', 'firefox'].includes(browserName)) {
  throw new Error('usage: page_parts.mjs PAGE_DIR LOADS chromium|firefox');
}
const loads = Number(loadsArg);
const read = (name) => fs.readFileSync(path.join(dir, name), 'utf8');
const served = read('index.html');

const HEAD = '<!doctype html><html lang="en"><meta charset="utf-8"><title>KEST Corvane</title>';
const codeView = served.match(/<section id="view-code"[\s\S]*?<\/section>/);
if (!codeView) throw new Error('the served page has no code view');
const cut = (pattern) => {
  const page = served.replace(pattern, '');
  if (page === served) throw new Error(`nothing in the served page matches ${pattern}`);
  return page;
};

const pages = {
  'one-line page': ONE_LINE,
  'one-line page and a text field': `${ONE_LINE}<input>`,
  'one-line page and a button': `${ONE_LINE}<button>Connect</button>`,
  "code view's card, no style sheet": `${HEAD}<main>${codeView[0]}</main>`,
  "code view's card, style sheet": `${HEAD}<link rel="stylesheet" href="app.css"><main class="card">${codeView[0]}</main>`,
  'page as served, no scripts': cut(/<script[^>]*>[^<]*<\/script>/g),
  'page as served': served,
};
const names = Object.keys(pages);
const files = { '/app.css': 'text/css', '/app.js': 'text/javascript', '/i18n.json': 'application/json' };

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const headers = { 'Cache-Control': 'no-store' };
  if (files[url.pathname]) {
    res.writeHead(200, { ...headers, 'Content-Type': files[url.pathname] });
    res.end(read(url.pathname.slice(1)));
  } else if (url.pathname === '/' && pages[url.searchParams.get('p')] !== undefined) {
    res.writeHead(200, { ...headers, 'Content-Type': 'text/html; charset=utf-8' });
    res.end(pages[url.searchParams.get('p')]);
  } else {
    res.writeHead(404, headers);
    res.end();
  }
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const base = `http://127.0.0.1:${server.address().port}/?p=`;

const firstPaint = () => performance.getEntriesByName('first-contentful-paint')[0]?.startTime;
const browser = browserName === 'chromium' ? await launchChromium() : await launchFirefox();
const tabs = browserName === 'chromium'
  ? playwrightTabs(await browser.newContext({ locale: 'en-GB' }))
  : puppeteerTabs(browser);

const samples = Object.fromEntries(names.map((name) => [name, []]));
try {
  for (let i = 0; i < loads; i++) {
    for (const name of names) {
      const tab = await tabs.open(base + encodeURIComponent(name), false);
      samples[name].push(await tab.value(firstPaint));
      await tab.close();
    }
  }
} finally {
  await browser.close();
  server.close();
}

// The median of the loads after the first, which warms the browser's caches.
const oneLine = summary(samples['one-line page']).median_ms;
for (const name of names) {
  const ms = summary(samples[name]).median_ms;
  console.log(`${name.padEnd(36)} ${String(ms).padStart(5)} ms  ${(ms / oneLine).toFixed(2)}`);
}
