// The customer's window in Firefox ESR, the browser a fresh Debian desktop opens, driven by
// puppeteer-core over WebDriver BiDi against an agent and the development portal that run.sh
// starts in a private network namespace. The walk is the one Chromium takes too (walk.mjs); after
// it, the customer closes the tab and starts the program again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { launchFirefox } from './startup.mjs';
import { stepper, walkSteps, puppeteerDriver, text, LARGE_TEXT } from './walk.mjs';

const walkURL = process.env.CORVANE_WALK_URL;
if (!walkURL) throw new Error('CORVANE_WALK_URL is not set; start this test through run.sh');

let browser;
let page;
let driver;
const problems = [];

// Firefox keeps a default text size for each group of scripts; the window's languages use these.
const SCRIPT_GROUPS = ['x-western', 'x-beng', 'x-gujr', 'x-devanagari', 'x-knda', 'x-mlym', 'x-orya',
  'x-guru', 'x-tamil', 'x-telu', 'ar', 'x-unicode'];

const launch = launchFirefox;

// A second Firefox whose profile has the text size of a customer who set it to "very large".
async function largeTextPage() {
  const large = await launch(Object.fromEntries(SCRIPT_GROUPS.map((g) => [`font.size.variable.${g}`, LARGE_TEXT])));
  const page = await large.newPage();
  await page.setViewport({ width: 1280, height: 800 });
  return { page, close: () => large.close() };
}

before(async () => {
  browser = await launch();
  page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 800 });
  driver = puppeteerDriver(page, problems, largeTextPage);
});

after(async () => {
  await browser?.close();
});

const step = stepper();
const walk = walkSteps(walkURL, { portalURL: process.env.CORVANE_PORTAL_URL });
for (const [name, fn] of walk) step(name, () => fn(driver));

// With a session under way, the customer closes the window's tab and starts the program again,
// as the product tells them to: the start ends by itself, and Firefox is back on the running
// agent's session view with its Stop button.
step('closing the tab and starting the program again brings back the session view with its Stop button', async () => {
  const url = new URL(walkURL);
  const joined = await fetch(`${url.origin}/api/join`, {
    method: 'POST',
    headers: { 'X-Corvane-Token': url.searchParams.get('t'), 'Content-Type': 'application/json' },
    body: JSON.stringify({ code: '123456789' }),
  }).then((r) => r.json());
  assert.equal(joined.ok, true, JSON.stringify(joined));
  await page.close();
  const out = await new Promise((resolve, reject) => {
    execFile(process.env.CORVANE_START_AGAIN, { timeout: 60000 }, (err, stdout) => (err ? reject(err) : resolve(stdout)));
  });
  const [status, lines, opened] = out.trim().split(' ');
  assert.equal(status, '0', 'the second start ended with 0');
  assert.equal(lines, '1', 'the second start wrote one line');
  assert.ok(opened.startsWith(`${url.origin}/open/`), `the second start opened ${opened}`);

  page = await browser.newPage();
  const reopened = puppeteerDriver(page, problems);
  await reopened.goto(opened);
  await page.waitForSelector('#view-session', { visible: true });
  assert.deepEqual(await page.$$eval('main > section.view', (els) => els.filter((e) => !e.hidden).map((e) => e.id)), ['view-session']);
  await page.waitForSelector('#btn-stop', { visible: true });
  const lang = await page.evaluate(() => document.documentElement.lang);
  assert.equal(await page.$eval('#btn-stop', (el) => el.textContent.trim()), text(lang, 'session.stop'));
});

test('Firefox saw no console errors, exceptions, failed requests or policy violations', () => {
  assert.deepEqual(problems, []);
});
