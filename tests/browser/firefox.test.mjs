// The customer's window in Firefox ESR, the browser a fresh Debian desktop opens, driven by
// puppeteer-core over WebDriver BiDi against an agent and the development portal that run.sh
// starts in a private network namespace. The walk is the one Chromium takes too (walk.mjs).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import puppeteer from 'puppeteer-core';
import { stepper, walkSteps, puppeteerDriver, LARGE_TEXT } from './walk.mjs';

const walkURL = process.env.CORVANE_WALK_URL;
if (!walkURL) throw new Error('CORVANE_WALK_URL is not set; start this test through run.sh');

let browser;
let driver;
const problems = [];

// Firefox keeps a default text size for each group of scripts; the window's languages use these.
const SCRIPT_GROUPS = ['x-western', 'x-beng', 'x-gujr', 'x-devanagari', 'x-knda', 'x-mlym', 'x-orya',
  'x-guru', 'x-tamil', 'x-telu', 'ar', 'x-unicode'];

const launch = (prefs = {}) => puppeteer.launch({
  browser: 'firefox',
  protocol: 'webDriverBiDi',
  executablePath: process.env.CORVANE_FIREFOX || '/usr/bin/firefox-esr',
  headless: true,
  // A slow start on a loaded machine is no failure.
  timeout: 120000,
  protocolTimeout: 120000,
  extraPrefsFirefox: { 'intl.accept_languages': 'en-GB,en', ...prefs },
});

// A second Firefox whose profile has the text size of a customer who set it to "very large".
async function largeTextPage() {
  const large = await launch(Object.fromEntries(SCRIPT_GROUPS.map((g) => [`font.size.variable.${g}`, LARGE_TEXT])));
  const page = await large.newPage();
  await page.setViewport({ width: 1280, height: 800 });
  return { page, close: () => large.close() };
}

before(async () => {
  browser = await launch();
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 800 });
  driver = puppeteerDriver(page, problems, largeTextPage);
});

after(async () => {
  await browser?.close();
});

const step = stepper();
for (const [name, fn] of walkSteps(walkURL)) step(name, () => fn(driver));

test('Firefox saw no console errors, exceptions, failed requests or policy violations', () => {
  assert.deepEqual(problems, []);
});
