// What another account on the customer's computer can leave in the customer's browser for the
// window, and what a hostile page can learn of it, tried in a real browser (Chromium through
// playwright-core, Firefox ESR through puppeteer-core) with a proxy configured that would break
// every page it carried. planted.sh runs this as root in a private network namespace whose
// ephemeral ports are FIRST to LAST, and passes the build folder, the browser and a scratch
// folder.
//
// The other account (a throwaway uid running squatter.mjs) holds every odd port of that range on
// 127.0.0.1, where a listener bound to port 0 lands; the customer's browser is sent to its page,
// which plants on each of them a script and style sheet kept for a year, a catalogue carrying
// the agent's own validator and a service worker; then it exits. A fresh agent takes one of those
// port numbers, and its window must run and show nothing of the plant.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createServer } from 'node:http';
import { mkdir, readFile, writeFile, chmod } from 'node:fs/promises';
import { join } from 'node:path';
import { launchFirefox } from './startup.mjs';
import { catalogue, until, stepper } from './walk.mjs';

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; start this test through planted.sh`);
  return value;
};
const bin = env('CORVANE_BIN');
const which = env('CORVANE_BROWSER');
const work = env('CORVANE_WORK');
const FIRST = Number(env('CORVANE_FIRST_PORT'));
const LAST = Number(env('CORVANE_LAST_PORT'));
const PLANT_PORT = 8001;
const PROBE_PORT = 8002;
// Nothing listens there: a page the browser sent through the proxy would fail.
const PROXY = '127.0.0.1:9';
const STRANGER = 4242;
const SCAM = 'Your engineer needs you to call +1 800 555 0100.';
const squatterPorts = Math.floor((LAST - (FIRST | 1)) / 2) + 1;

let browser;
let page;
let squatter;
let agent;
let probeServer;
let forward = '';  // the forwarding file the agent gave its browser opener
let origin = '';   // the window's origin, as the forwarding file leads to it
const step = stepper();

// The two libraries, reduced to what the steps ask of a page.
async function launch() {
  if (which === 'chromium') {
    const { chromium } = await import('playwright-core');
    const b = await chromium.launch({
      executablePath: process.env.CORVANE_CHROMIUM || '/usr/bin/chromium',
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', `--proxy-server=http://${PROXY}`],
    });
    const p = await (await b.newContext()).newPage();
    p.setDefaultTimeout(20000);
    return { b, p };
  }
  const [host, port] = PROXY.split(':');
  const b = await launchFirefox({
    'network.proxy.type': 1,
    'network.proxy.http': host,
    'network.proxy.http_port': Number(port),
    'network.proxy.share_proxy_settings': true,
    'dom.serviceWorkers.enabled': true,
  });
  const p = await b.newPage();
  p.setDefaultTimeout(20000);
  return { b, p };
}

const goto = (url) => page.goto(url).catch((e) => { throw new Error(`${url}: ${e.message}`); });
// Evaluates in the page, or gives `fallback` while the page is between documents.
const look = (fn, arg, fallback = null) => page.evaluate(fn, arg).catch(() => fallback);
const title = () => look(() => document.title, undefined, '');

function spawnLogged(name, cmd, args, options) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  child.name = name;
  return child;
}

before(async () => {
  squatter = spawnLogged('squatter', 'setpriv',
    [`--reuid=${STRANGER}`, `--regid=${STRANGER}`, '--clear-groups', process.execPath,
      new URL('./squatter.mjs', import.meta.url).pathname, String(FIRST), String(LAST), String(PLANT_PORT),
      new URL('../../web/i18n.json', import.meta.url).pathname]);
  await until('the squatter to hold its ports', () => squatter.output.includes(`listening ${squatterPorts}`) ||
    squatter.exitCode !== null, 60000);
  assert.equal(squatter.exitCode, null, `the squatter stopped: ${squatter.output}`);
  ({ b: browser, p: page } = await launch());
});

after(async () => {
  await browser?.close();
  for (const child of [squatter, agent]) if (child && child.exitCode === null) child.kill('SIGTERM');
  probeServer?.close();
});

step('the other account plants files and a service worker on every port it holds', async () => {
  await goto(`http://127.0.0.1:${PLANT_PORT}/`);
  await until(`all ${squatterPorts} ports planted (${await title()})`,
    async () => (await title()) === `planted ${squatterPorts}`, 120000);
});

step('the plant outlives the other account\'s program', async () => {
  squatter.kill('SIGTERM');
  await until('the squatter to exit', () => squatter.exitCode !== null);
  await goto(`http://127.0.0.1:${FIRST | 1}/`);
  await until('the planted worker to answer', async () => (await title()) === 'PLANTED');
});

step('a fresh agent takes one of those port numbers, on an address of its own', async () => {
  const home = join(work, 'home');
  const fakebin = join(work, 'fakebin');
  await mkdir(fakebin, { recursive: true });
  await mkdir(home, { recursive: true });
  await writeFile(join(fakebin, 'xdg-open'), `#!/bin/sh\nprintf '%s' "$1" >"${work}/opened.tmp" && mv "${work}/opened.tmp" "${work}/opened"\n`);
  await chmod(join(fakebin, 'xdg-open'), 0o755);
  agent = spawnLogged('agent', join(bin, 'kest-corvane'), [], {
    env: { ...process.env, HOME: home, PATH: `${fakebin}:${process.env.PATH}`, KEST_PORTAL_URL: 'http://127.0.0.1:9' },
  });
  forward = await until('the agent to open its browser', () => readFile(join(work, 'opened'), 'utf8').catch(() => ''));
  assert.equal(forward, join(home, '.config/kest-corvane/open.html'));
  const launchURL = (await readFile(forward, 'utf8')).match(/content="0;url=([^"]+)"/)?.[1] ?? '';
  const url = new URL(launchURL);
  origin = url.origin;
  assert.match(url.hostname, /^127\.\d+\.\d+\.\d+$/);
  assert.notEqual(url.hostname, '127.0.0.1');
  const port = Number(url.port);
  assert.ok(port % 2 === 1 && port >= FIRST && port <= LAST,
    `the agent listens on ${port}, a port the other account held: on 127.0.0.1 it would have landed on the plant`);
  // That port number on 127.0.0.1 is the plant's.
  await goto(`http://127.0.0.1:${port}/`);
  await until('the planted worker on the agent\'s port number', async () => (await title()) === 'PLANTED');
});

step('the browser opens the forwarding file and lands in the window, and nothing planted runs there', async () => {
  await goto(`file://${forward}`);
  await until('the window', () => look((o) => location.origin === o && typeof window.CORVANE_TOKEN === 'string' &&
    document.readyState === 'complete', origin, false));
  const seen = await page.evaluate(() => ({
    planted: typeof window.PLANTED,
    title: document.title,
    text: document.body.innerText,
    secure: window.isSecureContext,
    worker: navigator.serviceWorker ? navigator.serviceWorker.controller : null,
    background: getComputedStyle(document.body).backgroundColor,
    heading: document.getElementById('terms-h')?.textContent,
    views: [...document.querySelectorAll('main > section.view')].filter((s) => !s.hidden).map((s) => s.id),
  }));
  assert.equal(seen.planted, 'undefined');
  assert.equal(seen.title, catalogue.en['app.title']);
  assert.ok(!seen.text.includes(SCAM) && !seen.text.includes('PLANTED'), seen.text);
  assert.equal(seen.secure, true, 'the window is a secure context');
  assert.equal(seen.worker, null, 'no service worker controls the window');
  assert.notEqual(seen.background, 'rgb(255, 0, 0)');
  assert.deepEqual(seen.views, ['view-terms']);
  assert.equal(seen.heading, catalogue.en['terms.h1']);
  // The script's own catalogue, never the planted one: the picker's thirteen languages and the
  // heading are still the catalogue's after the script applied it.
  await until('the script to take over', () => look(() => document.getElementById('lang').options.length === 13, undefined, false));
  assert.equal(await look(() => document.getElementById('terms-h').textContent), catalogue.en['terms.h1']);
});

step('the address bar holds no token, and a reload still opens the window', async () => {
  assert.equal(await look(() => location.href), `${origin}/`);
  await page.reload();
  await until('the window after the reload', () => look(() => typeof window.CORVANE_TOKEN === 'string' &&
    document.readyState === 'complete' && !document.getElementById('view-terms').hidden, undefined, false));
  assert.equal(await look(() => location.href), `${origin}/`);
});

// Loads the window's files as a style sheet, a script and an image, the agent's port and a port
// where nothing listens alike, and reports which fired "load"; a file of the probe's own origin
// shows that loads are seen at all.
async function probe(own) {
  return page.evaluate(async ([target, free, ownFile]) => {
    const load = (tag, url) => new Promise((resolve) => {
      const el = document.createElement(tag);
      el.onload = () => resolve('load');
      el.onerror = () => resolve('error');
      if (tag === 'link') { el.rel = 'stylesheet'; el.href = url; } else el.src = url;
      document.head.append(el);
      setTimeout(() => resolve('nothing'), 15000);
    });
    const out = { own: await load('link', ownFile) };
    for (const base of [target, free]) {
      for (const [tag, file] of [['link', 'app.css'], ['script', 'app.js'], ['img', 'favicon.ico'], ['script', 'i18n.json']]) {
        out[`${base === target ? 'window' : 'free'} ${tag} ${file}`] = await load(tag, `${base}/${file}`);
      }
    }
    return out;
  }, [origin, origin.replace(/:\d+$/, `:${PLANT_PORT - 1}`), own]);
}

step('no page finds the window by loading its files, from another origin or from a file', async () => {
  probeServer = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': req.url === '/own.css' ? 'text/css' : 'text/html' });
    res.end(req.url === '/own.css' ? 'p {}' : '<!doctype html><title>probe</title>');
  });
  await new Promise((resolve) => probeServer.listen(PROBE_PORT, '127.0.0.1', resolve));
  await goto(`http://127.0.0.1:${PROBE_PORT}/`);
  const fromPage = await probe(`http://127.0.0.1:${PROBE_PORT}/own.css`);
  const probeFile = join(work, 'probe.html');
  await writeFile(probeFile, '<!doctype html><title>probe</title>');
  await goto(`file://${probeFile}`);
  const fromFile = await probe('data:text/css,p{}');
  for (const [where, seen] of [['a page', fromPage], ['a file', fromFile]]) {
    assert.equal(seen.own, 'load', `${where}: the probe sees loads`);
    for (const [what, result] of Object.entries(seen)) {
      if (what !== 'own') assert.equal(result, 'error', `${where}: ${what}`);
    }
  }
  // The window itself still works.
  const state = await fetch(`${origin}/api/state`).then((r) => r.status);
  assert.equal(state, 403, 'the API still wants its token');
});

step('the planted page accepted nothing and the agent runs on', async () => {
  assert.equal(agent.exitCode, null, agent.output);
  const log = await readFile(join(work, 'home/.config/kest-corvane/corvane.log'), 'utf8');
  assert.doesNotMatch(log, /ui: terms accepted/);
  assert.doesNotMatch(log, /used a second time/);
});
