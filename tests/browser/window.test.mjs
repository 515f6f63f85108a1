// The customer's window in Debian's Chromium, against a running agent and development portal
// (run.sh starts both in a private network namespace and passes their addresses in here).
// The cases follow one customer through the window, so they run in order and share one page:
// the terms, codes that fail, the right code typed as a person types it, and quitting.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, access } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';

const require = createRequire(import.meta.url);
const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; start this test through run.sh`);
  return value;
};

const windowURL = new URL(env('CORVANE_WINDOW_URL'));
const token = windowURL.searchParams.get('t') ?? '';
const origin = windowURL.origin;
const agentLog = env('CORVANE_AGENT_LOG');
const agentStatus = env('CORVANE_AGENT_STATUS');
const portalURL = env('CORVANE_PORTAL_URL');
const catalogue = JSON.parse(await readFile(new URL('../../web/i18n.json', import.meta.url), 'utf8'));
const en = (key) => {
  assert.ok(key in catalogue.en, `the catalogue has no English "${key}"`);
  return catalogue.en[key];
};

// A sentence no default of the agent or the portal contains, so seeing it on the page proves
// that the portal's own refusal reached the customer.
const REFUSAL = 'This code was used already for case C-1001. Ask your engineer for a new one.';
const REFUSAL_PAGE = 'This window can only be opened by KEST Corvane itself.';

let browser;
let context;
let page;
// Everything the browser complained about, by page: console errors, uncaught exceptions,
// content-policy violations and failed requests.
const problems = [];
const pageNames = new WeakMap();

// step(name, fn): one case of the walk. Each case starts where the one before left the window,
// so once one fails the rest are skipped instead of failing for the same reason.
let broken = '';
function step(name, fn) {
  test(name, async (t) => {
    if (broken) return t.skip(`"${broken}" failed`);
    try {
      await fn(t);
    } catch (err) {
      broken = name;
      throw err;
    }
  });
}

// until(what, fn): polls fn until it returns a truthy value (5 s at most).
async function until(what, fn, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function agentAPI(method, route, body) {
  const res = await fetch(`${origin}/api/${route}`, {
    method,
    headers: { 'X-Corvane-Token': token, ...(body ? { 'Content-Type': 'application/json' } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  return res.json();
}

async function portalDev(method, route, body) {
  const res = await fetch(`${portalURL}/_dev/${route}`, {
    method,
    headers: body ? { 'Content-Type': 'application/json' } : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  assert.equal(res.status, 200, `portal ${route}: ${res.status}`);
  return res.json();
}

async function logText() {
  return readFile(agentLog, 'utf8').catch(() => '');
}

function watch(p, name) {
  pageNames.set(p, name);
  p.on('console', (msg) => {
    if (msg.type() === 'error') problems.push({ page: name, kind: 'console', text: msg.text(), url: msg.location().url });
  });
  p.on('pageerror', (err) => problems.push({ page: name, kind: 'exception', text: String(err) }));
  p.on('requestfailed', (req) => problems.push({ page: name, kind: 'request', text: `${req.url()}: ${req.failure()?.errorText}` }));
}

// Visible view of the window: the one section the script has not hidden.
async function visibleView() {
  return page.evaluate(() => {
    const shown = [...document.querySelectorAll('main > section.view')].filter((s) => !s.hidden);
    return shown.map((s) => s.id).join(',');
  });
}

async function expectView(id) {
  await page.locator(`#${id}`).waitFor({ state: 'visible' });
  assert.equal(await visibleView(), id, 'exactly one view is shown');
}

// Runs axe-core in the page. The page's policy lets only its own files and its nonce'd line run
// scripts, so a script element added with axe's text would be refused; DevTools evaluation is
// not subject to the page's policy and needs no exception in it.
const axeSource = await readFile(require.resolve('axe-core/axe.min.js'), 'utf8');
async function seriousAxeViolations() {
  const injected = await page.evaluate(() => typeof window.axe === 'object');
  if (!injected) await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.help} at ${v.nodes.map((n) => n.target.join(' ')).join('; ')}`);
}

// Both colour schemes, since the dark set of colours is a contrast of its own.
async function expectAccessible(view) {
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    assert.deepEqual(await seriousAxeViolations(), [], `${view} view, ${colorScheme} scheme`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

before(async () => {
  await access(agentLog).catch(() => assert.fail(`no agent log at ${agentLog}`));
  browser = await chromium.launch({
    executablePath: process.env.CORVANE_CHROMIUM || '/usr/bin/chromium',
    // playwright-core launches with a fresh profile folder of its own (under TMPDIR) and removes
    // it on close, so no --user-data-dir is passed here.
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  context = await browser.newContext({ locale: 'en-GB', colorScheme: 'light' });
  // Violations of the page's content policy, as the page itself sees them.
  await context.exposeBinding('reportPolicyViolation', ({ page: p }, v) => {
    problems.push({ page: pageNames.get(p) ?? p.url(), kind: 'csp', text: `${v.directive} blocked ${v.blocked}` });
  });
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.reportPolicyViolation({ directive: e.violatedDirective, blocked: e.blockedURI || e.sample });
    });
  });
  // Explicit waits fail long before node's own limit, with the element they waited for.
  context.setDefaultTimeout(5000);
  page = await context.newPage();
  watch(page, 'window');
});

after(async () => {
  await browser?.close();
});

test('an address without this run\'s token gets the refusal page', async () => {
  const refused = await context.newPage();
  watch(refused, 'refused');
  const wrongToken = [...token].map((c) => (c === 'A' ? 'B' : 'A')).join('');
  const cases = [
    ['no query', '/'],
    ['empty token', '/?t='],
    ['token one short', `/?t=${token.slice(0, -1)}`],
    ['wrong token of the right length', `/?t=${wrongToken}`],
    ['the page by name without a token', '/index.html'],
  ];
  for (const [what, path] of cases) {
    const res = await refused.goto(origin + path);
    assert.equal(res.status(), 403, what);
    assert.match(await refused.locator('body').innerText(), new RegExp(REFUSAL_PAGE.replace(/\./g, '\\.')), what);
    assert.equal(await refused.evaluate(() => typeof window.CORVANE_TOKEN), 'undefined', `${what}: no token in the page`);
  }
  await refused.close();
});

step('the address with the token shows the terms, and accepting them leads to the code', async () => {
  const res = await page.goto(windowURL.href);
  assert.equal(res.status(), 200);
  await expectView('view-terms');
  assert.equal(await page.title(), en('app.title'));
  assert.equal(await page.locator('#terms-h').innerText(), en('terms.h1'));
  const cont = page.locator('#btn-continue');
  assert.equal(await cont.isDisabled(), true, 'continue waits for the tick');
  assert.equal(await cont.getAttribute('title'), en('terms.continueDisabled'));
  await expectAccessible('terms');

  await page.locator('#agree').check();
  assert.equal(await cont.isEnabled(), true);
  assert.equal(await cont.getAttribute('title'), en('terms.continueTitle'));
  await cont.click();
  await expectView('view-code');
  // The script moves the focus to the code field, so the customer can type at once.
  await until('the code field to have the focus', () => page.evaluate(() => document.activeElement?.id === 'code'));
  const state = await agentAPI('GET', 'state');
  assert.equal(state.acceptedTerms, true, 'the agent recorded the acceptance');
  assert.match(await logText(), /ui: terms accepted/);
  // The footer shows what the agent reports about itself.
  assert.equal(await page.locator('#device').innerText(), state.device);
  assert.equal(await page.locator('#portal').innerText(), new URL(portalURL).host);
  await expectAccessible('code');
});

// A failed join shows the error view: for a refusal the portal's own sentence (this is an
// English window), for the other reasons the catalogue's text about that reason; the
// agent's English sentence for those stays out of the page.
const failedJoins = [
  { what: 'an unknown code', knobs: { refuse_message: REFUSAL }, session: 'refused',
    heading: 'reason.refused.h', body: () => REFUSAL, tone: 'bad' },
  { what: 'a portal that answers 503', knobs: { status: 503 }, session: 'error',
    heading: 'reason.unreachable.h', body: () => en('reason.unreachable.p'), tone: 'warn' },
  { what: 'an answer signed by another key', knobs: { sign_with_other_key: true }, session: 'error',
    heading: 'reason.untrusted.h', body: () => en('reason.untrusted.p'), tone: 'bad' },
];

step('a failed join shows why, and the customer can try again', async () => {
  const code = page.locator('#code');
  for (const c of failedJoins) {
    await portalDev('POST', 'reset');
    await portalDev('POST', 'knobs', c.knobs);
    await code.pressSequentially('987654321', { delay: 10 });
    assert.equal(await code.inputValue(), '987 654 321', c.what);
    await page.locator('#btn-join').click();
    await expectView('view-error');
    assert.equal(await page.locator('#err-h').innerText(), en(c.heading), c.what);
    assert.equal(await page.locator('#err-p').innerText(), c.body(), c.what);
    assert.equal(await page.locator('#err-icon').getAttribute('class'), `big-icon big-icon-${c.tone}`, c.what);
    assert.equal((await agentAPI('GET', 'state')).session, c.session, c.what);

    await page.locator('#btn-retry').click();
    await expectView('view-code');
    assert.equal(await code.inputValue(), '', `${c.what}: the failed code is gone`);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'code', c.what);
  }
  await portalDev('POST', 'reset');
});

step('the code typed as a person types it, with a case number, joins the case', async () => {
  const code = page.locator('#code');
  const joinButton = page.locator('#btn-join');
  await code.pressSequentially('123 456-78', { delay: 10 });
  assert.equal(await code.inputValue(), '123 456 78');
  assert.equal(await joinButton.isDisabled(), true, 'eight digits cannot be sent');
  await code.pressSequentially('9', { delay: 10 });
  assert.equal(await code.inputValue(), '123 456 789');
  await code.pressSequentially('0', { delay: 10 });
  assert.equal(await code.inputValue(), '123 456 789', 'a tenth digit is dropped');

  await page.locator('#btn-case').click();
  assert.equal(await page.locator('#btn-case').getAttribute('aria-expanded'), 'true');
  await page.locator('#case').pressSequentially(' C-1001 ', { delay: 10 });
  await joinButton.click();

  await expectView('view-session');
  await until('the joined heading', async () => (await page.locator('#status-h').innerText()) === en('session.joining.h'));
  const told = `${await page.locator('#status-h').innerText()} ${await page.locator('#status-p').innerText()}`;
  assert.equal(told, `${en('session.joining.h')} ${en('session.joining.p')}`);
  assert.match(told, /engineer has been told.*Waiting for them to connect/s);

  const state = await agentAPI('GET', 'state');
  assert.equal(state.session, 'joining');
  assert.equal(state.message, 'Your engineer has been told. Waiting for them to connect.');
  assert.equal(state.capability, 'control');
  await until('the session line in the agent log', async () =>
    /main: session [0-9a-f]{32} registered for case C-1001 \(Acme\)/.test(await logText()));
  const sent = JSON.stringify(await portalDev('GET', 'requests'));
  assert.match(sent, /\\"case\\":\\"C-1001\\"/, 'the case number reached the portal trimmed');
  assert.match(sent, /\\"code\\":\\"123456789\\"/, 'the code reached the portal as nine digits');
  assert.equal((await logText()).includes(token), false, 'the window token stays out of the log');
});

step('quitting from the page ends the agent with exit code 0', async () => {
  await page.locator('#btn-stop').click();
  const dialog = page.locator('#confirm');
  await dialog.waitFor({ state: 'visible' });
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'btn-keep', 'the safe choice has the focus');
  await page.locator('#btn-confirm-stop').click();
  await expectView('view-stopped');
  assert.equal(await dialog.isVisible(), false);
  const status = await until('the agent to exit', () => readFile(agentStatus, 'utf8').catch(() => ''));
  assert.equal(status.trim(), '0');
  assert.match(await logText(), /ui: quit requested from the window/);
  // With the agent gone the page stays on its last word: it asks for no state any more, which
  // would also turn the view into "closed" after two failed polls. Absence takes one poll
  // interval (1.5 s) of watching to see.
  let polls = 0;
  page.on('request', (req) => { if (new URL(req.url()).pathname === '/api/state') polls++; });
  await page.waitForTimeout(1500 + 500);
  assert.equal(polls, 0, 'no state poll after the agent stopped');
  assert.equal(await visibleView(), 'view-stopped');
});

test('the browser saw no console errors, exceptions, failed requests or policy violations', () => {
  // The refusal page is itself a failed load (403) by design; nothing else may show up there.
  const unexpected = problems.filter((p) =>
    !(p.page === 'refused' && p.kind === 'console' && /status of 403/.test(p.text)));
  assert.deepEqual(unexpected, []);
});
