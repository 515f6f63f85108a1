// How soon the window's code view shows, beside the first paint of a page of one line, in the
// same browser and the same run: loads alternate between the two on fresh tabs, so a busy machine
// slows both alike. The window's moment is read from the page's own clock (performance.now() from
// navigation start) when the code view is shown with the focus in the code field; the one-line
// page's is its first contentful paint.
//
// As a module, measureStart serves the window test. Run as a program (startup.sh does, in a
// private network namespace with a fresh agent whose terms are accepted), it prints the figures:
//   CORVANE_WINDOW_URL=http://127.0.0.1:PORT/?t=TOKEN node startup.mjs [LOADS]
import http from 'node:http';
import { pathToFileURL } from 'node:url';

const ONE_LINE = '<!doctype html><meta charset="utf-8"><title>one line</title><p>KEST Corvane</p>\n';

function markCodeView() {
  new MutationObserver((_, obs) => {
    const view = document.getElementById('view-code');
    if (view && !view.hidden && document.activeElement?.id === 'code') {
      window.__usableAt = performance.now();
      obs.disconnect();
    }
  }).observe(document, { attributes: true, subtree: true, attributeFilter: ['hidden'] });
}

// The median of the loads after the first, which warms the browser's caches of fonts and code.
function summary(samples) {
  const warm = samples.slice(1).sort((a, b) => a - b);
  return {
    first_ms: Math.round(samples[0]),
    median_ms: Math.round(warm[Math.floor(warm.length / 2)]),
    max_ms: Math.round(warm.at(-1)),
    runs: warm.length,
  };
}

// Loads the window and the one-line page `loads` times each in the browser context ctx, and
// returns both summaries and their ratio (window median over one-line median).
export async function measureStart(ctx, windowURL, loads) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(ONE_LINE);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const oneLineURL = `http://127.0.0.1:${server.address().port}/`;
  await ctx.addInitScript(markCodeView);
  const shownAt = [];
  const paintedAt = [];
  try {
    for (let i = 0; i < loads; i++) {
      let p = await ctx.newPage();
      await p.goto(windowURL);
      shownAt.push(await p.waitForFunction(() => window.__usableAt, null, { timeout: 15000 }).then((h) => h.jsonValue()));
      await p.close();
      p = await ctx.newPage();
      await p.goto(oneLineURL);
      paintedAt.push(await p.waitForFunction(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime,
        null, { timeout: 15000 }).then((h) => h.jsonValue()));
      await p.close();
    }
  } finally {
    server.close();
  }
  const codeView = summary(shownAt);
  const onePaint = summary(paintedAt);
  return { code_view: codeView, one_line_paint: onePaint, ratio: Math.round((codeView.median_ms / onePaint.median_ms) * 100) / 100 };
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const { chromium } = await import('playwright-core');
  const url = process.env.CORVANE_WINDOW_URL;
  if (!url) throw new Error('CORVANE_WINDOW_URL is not set; start this through startup.sh');
  const browser = await chromium.launch({
    executablePath: process.env.CORVANE_CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    const ctx = await browser.newContext({ locale: 'en-GB' });
    console.log(JSON.stringify(await measureStart(ctx, url, Number(process.argv[2] || 11))));
  } finally {
    await browser.close();
  }
}
