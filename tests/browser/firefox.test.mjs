// The customer's window in Firefox ESR, the browser a fresh Debian desktop opens, driven by
// puppeteer-core over WebDriver BiDi against an agent and the development portal that run.sh
// starts in a private network namespace. The walk is the one Chromium takes too (walk.mjs).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import puppeteer from 'puppeteer-core';
import { stepper, walkSteps, puppeteerDriver } from './walk.mjs';

const walkURL = process.env.CORVANE_WALK_URL;
if (!walkURL) throw new Error('CORVANE_WALK_URL is not set; start this test through run.sh');

let browser;
let driver;
const problems = [];

before(async () => {
  browser = await puppeteer.launch({
    browser: 'firefox',
    protocol: 'webDriverBiDi',
    executablePath: process.env.CORVANE_FIREFOX || '/usr/bin/firefox-esr',
    headless: true,
    // A slow start on a loaded machine is no failure.
    timeout: 120000,
    protocolTimeout: 120000,
    extraPrefsFirefox: { 'intl.accept_languages': 'en-GB,en' },
  });
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 800 });
  driver = puppeteerDriver(page, problems);
});

after(async () => {
  await browser?.close();
});

const step = stepper();
const walk = walkSteps(walkURL, { portalURL: process.env.CORVANE_PORTAL_URL, launchURL: process.env.CORVANE_WALK_LAUNCH });
for (const [name, fn] of walk) step(name, () => fn(driver));

test('Firefox saw no console errors, exceptions, failed requests or policy violations', () => {
  assert.deepEqual(problems, []);
});
