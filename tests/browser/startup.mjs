// How soon the window's code view shows, beside the first paint of a page of one line, in the
// same browser and the same run: loads alternate between the two on fresh tabs, so a busy machine
// slows both alike. Times are read from each page's own clock (performance.now() from navigation
// start):
// - code_view: the first paint with the code view in it. When the view is in the page as served,
//   that is the page's first contentful paint; when a script shows it later, the end of the first
//   frame after it was shown.
// - code_usable: the code view shown with the focus in the code field (the script has taken over).
// - one_line_paint: the one-line page's first contentful paint.
//
// As a module, measureStart serves the window test. Run as a program (startup.sh does, in a
// private network namespace with a fresh agent whose terms are accepted), it prints the figures
// for Chromium (playwright-core) and Firefox ESR (puppeteer-core over WebDriver BiDi):
//   CORVANE_WINDOW_URL=http://ADDRESS:PORT/?t=TOKEN node startup.mjs [LOADS] [BROWSER...]
import http from 'node:http';
import { pathToFileURL } from 'node:url';

export const ONE_LINE = '<!doctype html><meta charset="utf-8"><title>one line</title><p>KEST Corvane</p>\n';

function markCodeView() {
  const check = () => {
    const view = document.getElementById('view-code');
    if (!view || view.hidden) return;
    if (!window.__shownAt) {
      window.__shownAt = performance.now();
      // A frame's callbacks run before its paint; a task queued from there runs after it.
      requestAnimationFrame(() => setTimeout(() => { window.__paintedAfterShown = performance.now(); }, 0));
    }
    if (!window.__usableAt && document.activeElement?.id === 'code') window.__usableAt = performance.now();
  };
  new MutationObserver(check).observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ['hidden'] });
  document.addEventListener('focusin', check, true);
}

// Run in the window once it is usable: when the code view was there before the first paint, that
// paint showed it.
function codeViewPaintedAt() {
  const fcp = performance.getEntriesByName('first-contentful-paint')[0]?.startTime;
  if (fcp === undefined || window.__paintedAfterShown === undefined) return undefined;
  return window.__shownAt <= fcp ? fcp : window.__paintedAfterShown;
}

// The median of the loads after the first, which warms the browser's caches of fonts and code.
export function summary(samples) {
  const warm = samples.slice(1).sort((a, b) => a - b);
  return {
    first_ms: Math.round(samples[0]),
    median_ms: Math.round(warm[Math.floor(warm.length / 2)]),
    max_ms: Math.round(warm.at(-1)),
    runs: warm.length,
  };
}

// Fresh tabs of a Playwright browser context (Chromium).
export function playwrightTabs(ctx) {
  return {
    prepare: () => ctx.addInitScript(markCodeView),
    open: async (url) => {
      const p = await ctx.newPage();
      await p.goto(url);
      return {
        value: (fn) => p.waitForFunction(fn, null, { timeout: 15000 }).then((h) => h.jsonValue()),
        close: () => p.close(),
      };
    },
  };
}

// Fresh tabs of a Puppeteer browser (Firefox over WebDriver BiDi).
export function puppeteerTabs(browser) {
  return {
    prepare: async () => {},
    open: async (url, marked) => {
      const p = await browser.newPage();
      if (marked) await p.evaluateOnNewDocument(markCodeView);
      await p.goto(url);
      return {
        value: (fn) => p.waitForFunction(fn, { timeout: 15000 }).then((h) => h.jsonValue()),
        close: () => p.close(),
      };
    },
  };
}

// Loads the window and the one-line page `loads` times each in fresh tabs, and returns the
// summaries and the ratio of the code view's median to the one-line page's.
export async function measureStart(tabs, windowURL, loads) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(ONE_LINE);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const oneLineURL = `http://127.0.0.1:${server.address().port}/`;
  await tabs.prepare();
  const shownAt = [];
  const usableAt = [];
  const paintedAt = [];
  try {
    for (let i = 0; i < loads; i++) {
      let t = await tabs.open(windowURL, true);
      usableAt.push(await t.value(() => window.__usableAt));
      shownAt.push(await t.value(codeViewPaintedAt));
      await t.close();
      t = await tabs.open(oneLineURL, false);
      paintedAt.push(await t.value(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime));
      await t.close();
    }
  } finally {
    server.close();
  }
  const codeView = summary(shownAt);
  const onePaint = summary(paintedAt);
  return {
    code_view: codeView,
    code_usable: summary(usableAt),
    one_line_paint: onePaint,
    ratio: Math.round((codeView.median_ms / onePaint.median_ms) * 100) / 100,
  };
}

// The two browsers as every start measure launches them (the page_parts benchmark too); the
// Firefox walks launch it the same way, with preferences of their own on top.
export async function launchChromium() {
  const { chromium } = await import('playwright-core');
  return chromium.launch({
    executablePath: process.env.CORVANE_CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

export async function launchFirefox(prefs = {}) {
  const { default: puppeteer } = await import('puppeteer-core');
  return puppeteer.launch({
    browser: 'firefox',
    protocol: 'webDriverBiDi',
    executablePath: process.env.CORVANE_FIREFOX || '/usr/bin/firefox-esr',
    headless: true,
    // A slow start on a loaded machine is no failure.
    timeout: 120000,
    protocolTimeout: 120000,
    extraPrefsFirefox: { 'intl.accept_languages': 'en-GB,en', ...prefs },
  });
}

async function inChromium(url, loads) {
  const browser = await launchChromium();
  try {
    const ctx = await browser.newContext({ locale: 'en-GB' });
    return await measureStart(playwrightTabs(ctx), url, loads);
  } finally {
    await browser.close();
  }
}

async function inFirefox(url, loads) {
  const browser = await launchFirefox();
  try {
    return await measureStart(puppeteerTabs(browser), url, loads);
  } finally {
    await browser.close();
  }
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const url = process.env.CORVANE_WINDOW_URL;
  if (!url) throw new Error('CORVANE_WINDOW_URL is not set; start this through startup.sh');
  const loads = Number(process.argv[2] || 11);
  const browsers = process.argv.slice(3).length ? process.argv.slice(3) : ['chromium', 'firefox'];
  const figures = {};
  for (const name of browsers) {
    if (name === 'chromium') figures.chromium = await inChromium(url, loads);
    else if (name === 'firefox') figures.firefox = await inFirefox(url, loads);
    else throw new Error(`unknown browser ${name}: chromium or firefox`);
  }
  console.log(JSON.stringify(figures));
}
