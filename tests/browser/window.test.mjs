// The customer's window in Debian's Chromium, against running agents and a development portal
// (run.sh starts them in a private network namespace and passes their addresses in here).
//
// Five groups, run in this order:
// - the walk: one customer through the first agent's window, sharing one page: the terms, the
//   language picker, codes that fail, the right code typed as a person types it, copying the
//   device code, a lost and found agent, the tab closed and the program started again;
// - the keyboard: the second agent's window (it remembers Hindi) used by keyboard alone, and then
//   the agent killed under it;
// - the looks: every view in English, Hindi and Urdu, light and dark, with the agent's answers
//   played by the test, checked by axe-core and photographed;
// - quitting the first agent from its window, after the rest, since the agent is gone afterwards;
// - the walk that Firefox takes too (walk.mjs), against a third agent of its own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, writeFile, access } from 'node:fs/promises';
import { execFile } from 'node:child_process';
import { dirname, join } from 'node:path';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';
import { measureStart, playwrightTabs } from './startup.mjs';
import { catalogue, text, until, stepper, walkSteps, playwrightDriver, reloadRefusal, reloadRefusalAborted } from './walk.mjs';

const require = createRequire(import.meta.url);
const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; start this test through run.sh`);
  return value;
};

const windowURL = new URL(env('CORVANE_WINDOW_URL'));
const token = windowURL.searchParams.get('t') ?? '';
const origin = windowURL.origin;
const spareURL = new URL(env('CORVANE_SPARE_URL'));
const sparePid = Number(env('CORVANE_SPARE_PID'));
const agentLog = env('CORVANE_AGENT_LOG');
const agentStatus = env('CORVANE_AGENT_STATUS');
const portalURL = env('CORVANE_PORTAL_URL');
const artefacts = env('CORVANE_ARTEFACTS');
const en = (key) => text('en', key);
const hi = (key) => text('hi', key);

// The picker offers the catalogue's languages, in the order of their codes.
const PICKER = Object.keys(catalogue).sort();

// A sentence no default of the agent or the portal contains, so seeing it on the page proves
// that the portal's own refusal reached the customer.
const REFUSAL = 'This code was used already for case C-1001. Ask your engineer for a new one.';
const REFUSAL_PAGE = 'This window can only be opened by KEST Corvane itself.';
const BROWSER_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

let browser;
let context;
let page;
// Everything the browser complained about, by page: console errors, uncaught exceptions,
// content-policy violations and failed requests.
const problems = [];
const pageNames = new WeakMap();

const step = stepper();

async function agentAPI(method, route, body, base = origin, tok = token) {
  const res = await fetch(`${base}/api/${route}`, {
    method,
    headers: { 'X-Corvane-Token': tok, ...(body ? { 'Content-Type': 'application/json' } : {}) },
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

// Runs a program of run.sh's, 60 s at most, and gives its standard output.
function run(program) {
  return new Promise((resolve, reject) => {
    execFile(program, { timeout: 60000 }, (err, stdout) => (err ? reject(err) : resolve(stdout)));
  });
}

async function logText() {
  return readFile(agentLog, 'utf8').catch(() => '');
}

function watch(p, name) {
  pageNames.set(p, name);
  p.on('console', (msg) => {
    if (msg.type() === 'error' && !reloadRefusal(msg.text(), msg.location().url)) {
      problems.push({ page: name, kind: 'console', text: msg.text(), url: msg.location().url });
    }
  });
  p.on('pageerror', (err) => problems.push({ page: name, kind: 'exception', text: String(err) }));
  p.on('requestfailed', (req) => {
    if (!reloadRefusalAborted(req)) problems.push({ page: name, kind: 'request', text: `${req.url()}: ${req.failure()?.errorText}` });
  });
}

async function newContext(options = {}) {
  const ctx = await browser.newContext({ locale: 'en-GB', colorScheme: 'light', ...options });
  // Violations of the page's content policy, as the page itself sees them.
  await ctx.exposeBinding('reportPolicyViolation', ({ page: p }, v) => {
    problems.push({ page: pageNames.get(p) ?? p.url(), kind: 'csp', text: `${v.directive} blocked ${v.blocked}` });
  });
  await ctx.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.reportPolicyViolation({ directive: e.violatedDirective, blocked: e.blockedURI || e.sample });
    });
  });
  // Explicit waits fail long before node's own limit, with the element they waited for, and
  // well after anything a busy machine delays.
  ctx.setDefaultTimeout(20000);
  return ctx;
}

// A reload asks for the window without its token, which the page took out of the address; the
// agent's refusal sends the tab on with the token from its session storage. Waits for the
// window's own page.
async function reloadWindow(p) {
  await p.reload();
  await p.waitForFunction(() => typeof window.CORVANE_TOKEN === 'string' && document.readyState !== 'loading');
}

// Visible view of the window: the one section the script has not hidden.
async function visibleView(p = page) {
  return p.evaluate(() => {
    const shown = [...document.querySelectorAll('main > section.view')].filter((s) => !s.hidden);
    return shown.map((s) => s.id).join(',');
  });
}

async function expectView(id, p = page) {
  await p.locator(`#${id}`).waitFor({ state: 'visible' });
  assert.equal(await visibleView(p), id, 'exactly one view is shown');
}

// The picker's width in a page whose script has not run; every later look keeps it.
let pickerWidthBeforeScript = 0;
const pickerWidth = (p) => p.locator('#lang').evaluate((el) => el.getBoundingClientRect().width);

const focused = (p = page) => p.evaluate(() => document.activeElement?.id ?? '');

// The keys of one page, as a person uses them. tabTo(id) presses Tab (or Shift+Tab) until the
// element has the focus, at most 30 times.
function keyboard(p) {
  const press = (key) => p.keyboard.press(key);
  const tabTo = async (id, back = false) => {
    for (let i = 0; i < 30; i++) {
      if ((await focused(p)) === id) return;
      await press(back ? 'Shift+Tab' : 'Tab');
    }
    assert.fail(`${id} cannot be reached with the Tab key`);
  };
  return { press, tabTo, type: (keys) => p.keyboard.type(keys) };
}

// Run in the page before its own script: records what a screen reader would be told, the text
// of each live region or alert that changed (once for the changes of one moment, its white space
// as a reader reads it) when it is not empty, and every view as it is shown.
function recordAnnouncements() {
  window.__said = [];
  window.__shown = [];
  new MutationObserver((records) => {
    const regions = new Set();
    for (const r of records) {
      if (r.type === 'attributes') {
        if (r.target.matches('main > section.view') && !r.target.hidden) window.__shown.push(r.target.id);
        continue;
      }
      const el = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;
      const region = el?.closest('[aria-live], [role=alert], [role=status]');
      if (region) regions.add(region);
    }
    for (const region of regions) {
      const said = region.textContent.replace(/\s+/g, ' ').trim();
      if (said !== '') window.__said.push([region.id, said]);
    }
  }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['hidden'] });
}
const recordMark = (p) => p.evaluate(() => [window.__said.length, window.__shown.length]);
const recordSince = (p, mark) => p.evaluate(([a, b]) => ({ said: window.__said.slice(a), shown: window.__shown.slice(b) }), mark);

// Runs axe-core in the page with the WCAG 2.2 A and AA rules. The page's policy lets only its
// own files and its nonce'd line run scripts, so a script element added with axe's text would be
// refused; DevTools evaluation is not subject to the page's policy and needs no exception in it.
const axeSource = await readFile(require.resolve('axe-core/axe.min.js'), 'utf8');
const AXE_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'];
// The colour scheme changes colours only, so in the second scheme only the rules about colour
// need to run again.
const COLOUR_RULES = ['color-contrast', 'link-in-text-block'];
async function axeViolations(p, coloursOnly = false) {
  const injected = await p.evaluate(() => typeof window.axe === 'object');
  if (!injected) await p.evaluate(axeSource);
  const runOnly = coloursOnly ? { type: 'rule', values: COLOUR_RULES } : { type: 'tag', values: AXE_TAGS };
  const result = await p.evaluate((only) => window.axe.run(document, {
    resultTypes: ['violations'], runOnly: only,
  }), runOnly);
  return result.violations.map((v) => `${v.id} (${v.impact}): ${v.help} at ${v.nodes.map((n) => n.target.join(' ')).join('; ')}`);
}

// Both colour schemes, since the dark set of colours is a contrast of its own. Animations are
// stilled for the check, so a ring caught half faded is not measured as a colour.
async function expectAccessible(what, p = page) {
  await p.emulateMedia({ reducedMotion: 'reduce' });
  for (const colorScheme of ['light', 'dark']) {
    await p.emulateMedia({ colorScheme });
    assert.deepEqual(await axeViolations(p, colorScheme === 'dark'), [], `${what}, ${colorScheme} scheme`);
  }
  await p.emulateMedia({ colorScheme: 'light', reducedMotion: 'no-preference' });
}

async function choose(p, lang) {
  await p.locator('#lang').selectOption(lang);
  await until(`the page in ${lang}`, () => p.evaluate((l) => document.documentElement.lang === l, lang));
}

async function typeCode(p, code) {
  await p.locator('#code').fill('');
  await p.locator('#code').pressSequentially(code, { delay: 5 });
}

before(async () => {
  await access(agentLog).catch(() => assert.fail(`no agent log at ${agentLog}`));
  browser = await chromium.launch({
    executablePath: process.env.CORVANE_CHROMIUM || '/usr/bin/chromium',
    // playwright-core launches with a fresh profile folder of its own (under TMPDIR) and removes
    // it on close, so no --user-data-dir is passed here.
    args: BROWSER_ARGS,
  });
  context = await newContext({ permissions: ['clipboard-read', 'clipboard-write'] });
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

// The second agent remembers Hindi from an earlier run; this browser asks for English. A tab left
// from an earlier run (an old token) and a launch address used already are both answered in the
// saved language, with its lang and dir, in the customer's colour scheme.
test('the pages for an outdated address and a used launch address are in the saved language, light and dark', async () => {
  for (const colorScheme of ['light', 'dark']) {
    const ctx = await newContext({ colorScheme });
    const p = await ctx.newPage();
    watch(p, 'small-pages');
    for (const [path, key] of [['/?t=an-old-token', 'address.outdated'], ['/open/used-or-unknown', 'launch.used']]) {
      const what = `${path}, ${colorScheme}`;
      const res = await p.goto(spareURL.origin + path);
      assert.equal(res.status(), 403, what);
      const seen = await p.evaluate(() => {
        const [r, g, b] = getComputedStyle(document.body).color.match(/\d+/g).map(Number);
        return { lang: document.documentElement.lang, dir: document.documentElement.dir,
          text: document.body.innerText.trim(), ink: (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255 };
      });
      assert.deepEqual({ ...seen, ink: undefined }, { lang: 'hi', dir: 'ltr', text: hi(key), ink: undefined }, what);
      // Dark ink on the light scheme's ground, light ink on the dark one's.
      assert.ok(colorScheme === 'light' ? seen.ink < 0.2 : seen.ink > 0.8, `${what}: the text's lightness is ${seen.ink.toFixed(2)}`);
      assert.deepEqual(await axeViolations(p), [], what);
    }
    await ctx.close();
  }
});

test('before its script runs the page shows the agent\'s view in the customer\'s language, and it loads nothing from another origin', async () => {
  const ctx = await browser.newContext({ javaScriptEnabled: false });
  const p = await ctx.newPage();
  await p.goto(windowURL.href);
  const seen = await p.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const addresses = [...document.querySelectorAll('[src],[href]')].map((el) => el.getAttribute('src') ?? el.getAttribute('href'));
    const state = { device: $('device').textContent, version: $('version').textContent, portal: $('portal').hidden ? '' : $('portal').getAttribute('href') };
    return {
      views: [...document.querySelectorAll('main > section.view')].filter((s) => !s.hidden).map((s) => s.id),
      lang: document.documentElement.lang,
      title: document.title,
      heading: $('terms-h').textContent,
      continueTitle: $('btn-continue').title,
      sections: [...document.querySelectorAll('main > section')].map((s) => s.id),
      continueDisabled: $('btn-continue').disabled,
      joinDisabled: $('btn-join').disabled,
      state,
      codeMax: $('code').maxLength,
      caseMax: $('case').maxLength,
      codeDir: $('code').dir,
      newTabs: ['terms-link', 'portal'].map((id) => `${$(id).target} ${$(id).rel}`),
      icons: [...document.querySelectorAll('svg.sprite symbol')].map((s) => s.id),
      favicon: document.querySelector('link[rel=icon]').href.slice(0, 19),
      picker: [...$('lang').options].map((o) => [o.value, o.textContent]),
      pickerWidth: $('lang').getBoundingClientRect().width,
      // Links that leave the page load nothing; every other address is the page's own.
      addresses: addresses.filter((a, i) => !document.querySelectorAll('[src],[href]')[i].matches('a[target=_blank]')),
    };
  });
  // The picker is whole before the script runs, so it neither waits for anything nor grows.
  assert.deepEqual(seen.picker, PICKER.map((code) => [code, catalogue[code]['lang.native']]));
  pickerWidthBeforeScript = seen.pickerWidth;
  // The agent has not seen the terms accepted yet: the terms, filled in English, as the script
  // would write them, with the agent's own facts in the footer.
  assert.deepEqual(seen.views, ['view-terms']);
  assert.equal(seen.lang, 'en');
  assert.equal(seen.title, en('app.title'));
  assert.equal(seen.heading, en('terms.h1'));
  assert.equal(seen.continueTitle, en('terms.continueDisabled'));
  const agent = await agentAPI('GET', 'state');
  assert.deepEqual(seen.state, { device: agent.device, version: agent.version, portal: agent.portal });
  assert.deepEqual(seen.sections, ['loading', 'terms', 'code', 'session', 'error', 'closed', 'stopped'].map((v) => `view-${v}`));
  assert.equal(seen.continueDisabled, true);
  assert.equal(seen.joinDisabled, true);
  assert.equal(seen.codeMax, 11);
  assert.equal(seen.caseMax, 40);
  assert.equal(seen.codeDir, 'ltr');
  assert.deepEqual(seen.newTabs, ['_blank noopener noreferrer', '_blank noopener noreferrer']);
  assert.deepEqual(seen.icons, ['i-monitor', 'i-globe', 'i-chevron', 'i-eye', 'i-briefcase', 'i-phone', 'i-alert',
    'i-shield', 'i-video', 'i-link', 'i-check', 'i-pointer', 'i-circle-alert', 'i-clock', 'i-wifi-off',
    'i-power', 'i-copy', 'i-external']);
  assert.equal(seen.favicon, 'data:image/svg+xml,');
  for (const a of seen.addresses) {
    assert.ok(a.startsWith('#') || a.startsWith('data:') || /^[a-z0-9.]+$/.test(a), `"${a}" is not the page's own`);
  }
  await ctx.close();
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
  await expectAccessible('terms view');

  await page.locator('#agree').check();
  assert.equal(await cont.isEnabled(), true);
  assert.equal(await cont.getAttribute('title'), en('terms.continueTitle'));
  await cont.click();
  await expectView('view-code');
  // The script moves the focus to the code field, so the customer can type at once.
  await until('the code field to have the focus', async () => (await focused()) === 'code');
  const state = await agentAPI('GET', 'state');
  assert.equal(state.acceptedTerms, true, 'the agent recorded the acceptance');
  assert.match(await logText(), /ui: terms accepted/);
  // The footer shows what the agent reports about itself.
  assert.equal(await page.locator('#device').innerText(), state.device);
  assert.equal(await page.locator('#version').innerText(), state.version);
  assert.equal(await page.locator('#portal').innerText(), new URL(portalURL).host);
  await expectAccessible('code view');
});

step('the picker offers every language of the catalogue; a choice is kept over a reload and told to the agent', async () => {
  const options = await page.locator('#lang option').evaluateAll((els) => els.map((o) => [o.value, o.textContent]));
  assert.deepEqual(options, PICKER.map((code) => [code, catalogue[code]['lang.native']]));
  assert.equal(await page.locator('#lang').inputValue(), 'en');

  await choose(page, 'hi');
  assert.equal(await page.locator('#code-h').innerText(), hi('code.h1'));
  assert.equal(await page.title(), hi('app.title'));
  assert.equal(await page.locator('#code').getAttribute('placeholder'), '000 000 000');
  assert.equal(await page.locator('#btn-join').getAttribute('title'), hi('code.submitDisabled'));
  await until('the agent to store hi', async () => (await agentAPI('GET', 'state')).lang === 'hi');
  assert.equal(await readFile(join(dirname(agentLog), 'lang'), 'utf8'), 'hi\n');

  await reloadWindow(page);
  await expectView('view-code');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'hi');
  assert.equal(await page.locator('#lang').inputValue(), 'hi');
  assert.equal(await page.locator('#code-h').innerText(), hi('code.h1'));
  await expectAccessible('code view in Hindi');
});

step('a refusal in a Hindi window shows the catalogue\'s sentence, never the portal\'s English', async () => {
  await portalDev('POST', 'reset');
  await portalDev('POST', 'knobs', { refuse_message: REFUSAL });
  await typeCode(page, '987654321');
  await page.locator('#btn-join').click();
  await expectView('view-error');
  assert.equal(await page.locator('#err-h').innerText(), hi('reason.refused.h'));
  assert.equal(await page.locator('#err-p').innerText(), hi('error.refused.p'));
  assert.equal((await agentAPI('GET', 'state')).message, REFUSAL, 'the agent did pass the sentence on');
  await expectAccessible('error view in Hindi');
  await page.locator('#btn-retry').click();
  await expectView('view-code');
  await portalDev('POST', 'reset');
});

step('each language lays the page out in its own direction: Urdu right to left, the others left to right', async () => {
  for (const lang of PICKER) {
    await choose(page, lang);
    assert.equal(await page.evaluate(() => document.documentElement.dir), text(lang, 'lang.dir'), lang);
    assert.equal(await page.locator('#code-h').innerText(), text(lang, 'code.h1'), lang);
    if (text(lang, 'lang.dir') !== 'rtl') continue;
    // The picker's globe stands at its inline start: on the right in Urdu.
    const [globe, select] = await Promise.all([page.locator('.picker-globe'), page.locator('#lang')].map((l) => l.boundingBox()));
    assert.ok(globe.x > select.x + select.width / 2, 'the globe is on the right');
    // The code is digits, read left to right in every language.
    assert.equal(await page.locator('#code').evaluate((el) => getComputedStyle(el).direction), 'ltr');
    await expectAccessible('code view in Urdu');
  }
  await choose(page, 'en');
});

// A failed join shows the error view: for a refusal the portal's own sentence (this is an
// English window), for the other reasons the catalogue's text about that reason; the agent's
// English sentence for those stays out of the page.
const failedJoins = [
  { what: 'an unknown code', knobs: { refuse_message: REFUSAL }, session: 'refused',
    heading: 'reason.refused.h', body: () => REFUSAL, icon: 'i-circle-alert', tone: 'bad' },
  { what: 'a portal that answers 503', knobs: { status: 503 }, session: 'error',
    heading: 'reason.unreachable.h', body: () => en('reason.unreachable.p'), icon: 'i-wifi-off', tone: 'warn' },
  { what: 'an answer signed by another key', knobs: { sign_with_other_key: true }, session: 'error',
    heading: 'reason.untrusted.h', body: () => en('reason.untrusted.p'), icon: 'i-circle-alert', tone: 'bad' },
];

step('a failed join shows why, and the customer can try again', async () => {
  const code = page.locator('#code');
  for (const c of failedJoins) {
    await portalDev('POST', 'reset');
    await portalDev('POST', 'knobs', c.knobs);
    await typeCode(page, '987654321');
    assert.equal(await code.inputValue(), '987 654 321', c.what);
    await page.locator('#btn-join').click();
    await expectView('view-error');
    assert.equal(await page.locator('#err-h').innerText(), en(c.heading), c.what);
    assert.equal(await page.locator('#err-p').innerText(), c.body(), c.what);
    assert.equal(await page.locator('#err-icon').getAttribute('class'), `big-icon big-icon-${c.tone}`, c.what);
    assert.equal(await page.locator('#err-use').getAttribute('href'), `#${c.icon}`, c.what);
    assert.equal((await agentAPI('GET', 'state')).session, c.session, c.what);

    await page.locator('#btn-retry').click();
    await expectView('view-code');
    assert.equal(await code.inputValue(), '', `${c.what}: the failed code is gone`);
    assert.equal(await focused(), 'code', c.what);
  }
  await portalDev('POST', 'reset');
});

step('a code sent while another is still being checked is answered "busy"', async () => {
  // The portal takes its time over a join sent from outside the page, and the page's polls are
  // held back meanwhile: the first poll would show that other join's progress instead.
  await portalDev('POST', 'knobs', { delay_ms: 2500 });
  const other = agentAPI('POST', 'join', { caseNumber: '', code: '111111111' });
  await until('the other join to reach the portal', async () => (await agentAPI('GET', 'state')).session === 'joining');
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/api/state', async (route) => { await held; await route.continue().catch(() => {}); });
  await typeCode(page, '222333444');
  await page.locator('#btn-join').click();
  await expectView('view-error');
  assert.equal(await page.locator('#err-h').innerText(), en('reason.busy.h'));
  assert.equal(await page.locator('#err-p').innerText(), en('reason.busy.p'));
  assert.equal(await page.locator('#err-use').getAttribute('href'), '#i-clock');
  assert.equal(await page.locator('#err-icon').getAttribute('class'), 'big-icon big-icon-warn');
  release();
  await page.unroute('**/api/state');
  assert.equal((await other).reason, 'refused');
  await portalDev('POST', 'reset');
  await page.locator('#btn-retry').click();
  await expectView('view-code');
});

step('the code typed as a person types it, with a case number, joins the case and shows it at once', async () => {
  const code = page.locator('#code');
  const joinButton = page.locator('#btn-join');
  await code.pressSequentially('12a3 456-78', { delay: 10 });
  assert.equal(await code.inputValue(), '123 456 78', 'letters and dashes are dropped');
  assert.equal(await joinButton.isDisabled(), true, 'eight digits cannot be sent');
  assert.equal(await joinButton.getAttribute('title'), en('code.submitDisabled'));
  await code.pressSequentially('9', { delay: 10 });
  assert.equal(await code.inputValue(), '123 456 789');
  assert.equal(await joinButton.getAttribute('title'), en('code.submitTitle'));
  await code.pressSequentially('0', { delay: 10 });
  assert.equal(await code.inputValue(), '123 456 789', 'a tenth digit is dropped');
  // A digit typed in the middle keeps the caret after it, though the groups move.
  await code.evaluate((el) => el.setSelectionRange(2, 2));
  await page.keyboard.press('Backspace');
  assert.equal(await code.inputValue(), '134 567 89');
  assert.equal(await code.evaluate((el) => el.selectionStart), 1);
  await page.keyboard.type('2');
  assert.equal(await code.inputValue(), '123 456 789');
  assert.equal(await code.evaluate((el) => el.selectionStart), 2);

  await page.locator('#btn-case').click();
  assert.equal(await page.locator('#btn-case').getAttribute('aria-expanded'), 'true');
  assert.equal(await page.locator('#btn-case-label').innerText(), en('code.caseHide'));
  assert.equal(await focused(), 'case');
  await page.locator('#case').pressSequentially(' C-1001 ', { delay: 10 });

  // The agent's state lags the join's answer; polls that still say "idle" must not take the
  // session view away for six seconds.
  await page.route('**/api/state', async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    await route.fulfill({ response: res, json: { ...body, session: 'idle', message: '' } });
  });
  const joinedAt = Date.now();
  await joinButton.click();
  await expectView('view-session');
  assert.equal(await page.locator('#status-h').innerText(), en('session.joining.h'));
  assert.equal(await page.locator('#status-p').innerText(), en('session.joining.p'));
  assert.equal(await page.locator('#status').getAttribute('class'), 'status is-joining');
  assert.equal(await page.locator('#status-use').getAttribute('href'), '#i-link');
  assert.equal(await page.locator('#btn-stop').isVisible(), true);
  assert.equal(await focused(), 'btn-stop', 'the focus moves on with the view');
  await page.waitForTimeout(2000);
  assert.equal(await visibleView(), 'view-session', 'still the session view after a poll said "idle"');
  await expectView('view-code');
  const shown = Date.now() - joinedAt;
  assert.ok(shown >= 5500 && shown < 9500, `the session view held for ${shown} ms`);
  await page.unroute('**/api/state');
  await expectView('view-session');

  const state = await agentAPI('GET', 'state');
  assert.equal(state.session, 'joining');
  assert.equal(state.message, 'Your engineer has been told. Waiting for them to connect.');
  assert.equal(state.capability, 'control');
  assert.deepEqual([state.checking, state.company, state.case], [false, 'Acme', 'C-1001']);
  // The window names who was let in and what they may do, from the portal's signed answer.
  await until('the company and the case', async () => (await page.locator('#who-company').innerText()) === 'Acme');
  assert.equal(await page.locator('#who-case').innerText(), 'C-1001');
  assert.equal(await page.locator('#cap-text').innerText(), en('session.cap.control'));
  assert.equal(await page.locator('#cap-p').innerText(), en('session.control.p'));
  await until('the session line in the agent log', async () =>
    /main: session [0-9a-f]{32} registered for case C-1001 \(Acme\)/.test(await logText()));
  const sent = JSON.stringify(await portalDev('GET', 'requests'));
  assert.match(sent, /\\"case\\":\\"C-1001\\"/, 'the case number reached the portal trimmed');
  assert.match(sent, /\\"code\\":\\"123456789\\"/, 'the code reached the portal as nine digits');
  assert.equal((await logText()).includes(token), false, 'the window token stays out of the log');
  await expectAccessible('session view');
});

step('the device code is copied with the copy button', async () => {
  const device = await page.locator('#device').innerText();
  assert.match(device, /^KEST-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}$/);
  await page.evaluate(() => navigator.clipboard.writeText('something else'));
  // Empty, the confirmation's live region is still part of the page, or its first words would
  // not be heard.
  const copied = page.locator('#copied');
  assert.equal(await copied.innerText(), '');
  assert.notEqual(await copied.evaluate((el) => getComputedStyle(el).display), 'none');
  await page.locator('#btn-copy').click();
  await until('the copied mark', async () => (await page.locator('#copied').innerText()) === en('footer.copied'));
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), device);
  assert.equal(await page.locator('#copy-use').getAttribute('href'), '#i-check');
  assert.match(await page.locator('#btn-copy').getAttribute('class'), /\bis-done\b/);
  await until('the mark to go', async () => (await page.locator('#copied').innerText()) === '', 3000);
  assert.equal(await page.locator('#copy-use').getAttribute('href'), '#i-copy');
});

step('lost contact shows the closed view after two failed polls, and the window comes back', async () => {
  let failed = 0;
  const times = [];
  await page.route('**/api/state', (route) => { failed++; times.push(Date.now()); return route.abort(); });
  await expectView('view-closed');
  assert.equal(failed, 2, 'the closed view came with the second failure');
  assert.equal(await page.locator('#closed-h').innerText(), en('closed.h'));
  await until('a third poll', () => failed >= 3);
  const gap = times[2] - times[1];
  assert.ok(gap >= 2800, `polling slowed down to ${gap} ms`);
  await page.unroute('**/api/state');
  await expectView('view-session');
  // The failed polls above are this test's own doing.
  for (let i = problems.length - 1; i >= 0; i--) {
    if (problems[i].page === 'window' && /api\/state/.test(problems[i].text)) problems.splice(i, 1);
  }
});

// The customer closes the window's tab by mistake and does what the product says: start the
// program again. That start ends by itself with 0 and one log line, and its browser opener was
// given a fresh one-time address of the running agent, which leads this browser back to the
// session view with its Stop button. The rest of the walk goes on in that tab.
step('closing the tab and starting the program again brings back the session view with its Stop button', async () => {
  // Whatever the closed tab had in flight is this test's own doing.
  page.removeAllListeners('requestfailed');
  await page.close();
  const [status, lines, opened] = (await run(env('CORVANE_START_AGAIN'))).trim().split(' ');
  assert.equal(status, '0', 'the second start ended with 0');
  assert.equal(lines, '1', 'the second start wrote one line');
  assert.ok(opened.startsWith(`${origin}/open/`), `the second start opened ${opened}, not an address of the running window`);
  assert.match(await logText(), /main: KEST Corvane Remote already runs for this account; its window was opened again in the browser/);

  page = await context.newPage();
  watch(page, 'reopened window');
  const res = await page.goto(opened);
  assert.equal(res.status(), 200);
  assert.equal(res.url(), windowURL.href, 'the fresh address leads to the running window');
  await expectView('view-session');
  assert.equal(await page.locator('#status-h').innerText(), en('session.joining.h'));
  assert.equal(await page.locator('#btn-stop').isVisible(), true);
  assert.equal(await page.title(), en('app.title'));

  // The address the agent handed out before leads nowhere now, and says what a new start does,
  // under a title of its own, so that it can be told from the window. (The fresh address is not
  // asked twice: a second use of a live launch address is an alarm that changes the token.)
  const used = await context.newPage();
  watch(used, 'used launch address');
  const again = await used.goto(env('CORVANE_FIRST_LAUNCH'));
  assert.equal(again.status(), 403);
  assert.equal(await used.locator('p').innerText(), en('launch.used'));
  assert.notEqual(await used.title(), await page.title());
  await used.close();
  // That page is a failed load (403) by design.
  for (let i = problems.length - 1; i >= 0; i--) {
    if (problems[i].page === 'used launch address' && /status of 403/.test(problems[i].text)) problems.splice(i, 1);
  }
  await expectAccessible('reopened session view');
});

// Measured from the browser's navigation start to the moment the code view is shown with the
// focus in the code field, on a fresh page each time, beside a one-line page's first paint in the
// same browser (startup.mjs). The figures go to bench/README.md; they are no pass mark here,
// since a machine shared with compilers can take ten times as long.
step('the code view becomes usable on a fresh page, and how soon is measured', async () => {
  const ctx = await newContext();
  // The agent has a session by now; the code view is what the page shows after "Type another
  // code", so measure against a state that says "idle".
  await ctx.route('**/api/state', async (route) => {
    const res = await route.fetch();
    await route.fulfill({ response: res, json: { ...(await res.json()), session: 'idle', message: '' } });
  });
  const figures = await measureStart(playwrightTabs(ctx), windowURL.href, 5);
  await ctx.close();
  await writeFile(join(artefacts, 'startup.json'), `${JSON.stringify(figures)}\n`);
  console.log(`# code view usable: ${JSON.stringify(figures)}`);
});

// The second agent remembers Hindi from an earlier run, and this browser has no choice of its own
// stored, so the window comes up in Hindi. Everything here is done with the keyboard alone.
test('the second agent\'s window is in its stored language and usable by keyboard alone, until the agent is killed', async () => {
  const ctx = await newContext({ permissions: ['clipboard-read', 'clipboard-write'] });
  const p = await ctx.newPage();
  watch(p, 'keyboard');
  const { press, tabTo } = keyboard(p);

  await p.goto(spareURL.href);
  await expectView('view-terms', p);
  await until('the stored language', () => p.evaluate(() => document.documentElement.lang === 'hi'));
  assert.equal(await p.locator('#terms-h').innerText(), hi('terms.h1'));
  assert.equal(await p.evaluate(() => localStorage.getItem('corvane.lang')), null, 'the agent\'s language is not stored here');

  await tabTo('agree');
  await press('Space');
  await tabTo('btn-continue');
  await press('Enter');
  await expectView('view-code', p);
  await until('the code field to have the focus', async () => (await focused(p)) === 'code');
  await p.keyboard.type('987 654 321');
  assert.equal(await p.locator('#code').inputValue(), '987 654 321');
  await tabTo('btn-case');
  await press('Enter');
  assert.equal(await focused(p), 'case');
  await p.keyboard.type('C-77');
  await tabTo('btn-join');
  await press('Enter');
  await expectView('view-error', p);
  assert.equal(await p.locator('#err-p').innerText(), hi('error.refused.p'));
  assert.equal(await focused(p), 'btn-retry');
  await press('Enter');
  await expectView('view-code', p);
  assert.equal(await focused(p), 'code');

  // The picker: ArrowDown shows the next language in the list, Enter takes it. Opened (Space),
  // the list is browsed with the arrow keys as well, and Enter takes the language shown.
  const pickerNow = () => p.evaluate(() => [document.documentElement.lang, document.getElementById('lang').value,
    localStorage.getItem('corvane.lang')]);
  await tabTo('lang', true);
  await press('ArrowDown');
  assert.deepEqual(await pickerNow(), ['hi', 'kn', null], 'browsing the closed picker changes nothing');
  await press('Enter');
  await until('the next language', async () => (await pickerNow())[0] === 'kn');
  assert.deepEqual(await pickerNow(), ['kn', 'kn', 'kn']);
  await press('Space');
  await press('ArrowUp');
  await press('ArrowUp');
  assert.equal((await pickerNow())[0], 'kn', 'browsing the open list changes nothing');
  await press('Enter');
  await until('the language two above', async () => (await pickerNow())[0] === 'gu');
  await press('ArrowDown');
  await press('Enter');
  await until('Hindi again', async () => (await pickerNow())[0] === 'hi');

  const spareState = await agentAPI('GET', 'state', undefined, spareURL.origin, spareURL.searchParams.get('t'));
  const device = spareState.device;
  await tabTo('btn-copy');
  await press('Enter');
  await until('the copied mark', async () => (await p.locator('#copied').innerText()) === hi('footer.copied'));
  assert.equal(await p.evaluate(() => navigator.clipboard.readText()), device);

  // The links that leave the page are reachable too.
  await tabTo('portal');

  process.kill(sparePid, 'SIGKILL');
  await expectView('view-closed', p);
  assert.equal(await p.locator('#closed-h').innerText(), hi('closed.h'));
  assert.equal(await p.locator('#closed-p').innerText(), hi('closed.p'));
  // Whom to call stays on the page when the agent is gone.
  assert.ok(spareState.support, 'the agent names a support contact');
  assert.equal(await p.locator('#closed-support-text').innerText(), spareState.support);
  await until('the focus on the closed view\'s heading', async () => (await focused(p)) === 'closed-h');
  await expectAccessible('closed view in Hindi', p);
  await ctx.close();
  for (let i = problems.length - 1; i >= 0; i--) {
    if (problems[i].page === 'keyboard' && /api\/state/.test(problems[i].text)) problems.splice(i, 1);
  }
});

// A stand-in for the agent's API, so that the looks can be checked for every view and every
// session word, including those that this agent never sets ("connected", "ended", "expired").
// The page and its files still come from the real agent.
function fakeAgent(p) {
  const fake = {
    state: {
      version: '1.1.0', device: 'KEST-1A2B-3C4D-5E6F', session: 'idle', message: '', reason: '',
      portal: 'https://support.example:8443/', lang: 'en', acceptedTerms: true, termsUrl: 'https://support.example/terms', capability: 'view',
    },
    down: false,
    hold: false,
    joinAnswer: { ok: true, session: 'joining' },
    // What the agent's state becomes when it answers a join (nothing when null).
    afterJoin: null,
    // The answer to the terms; null: accepted, and the state says so from then on.
    termsAnswer: null,
    lang: [],
    polls: 0,
  };
  const held = [];
  fake.release = () => { fake.hold = false; held.splice(0).forEach((resolve) => resolve()); };
  p.route('**/api/**', async (route) => {
    const path = new URL(route.request().url()).pathname;
    // A held request may belong to a page that has been reloaded meanwhile; answering it then
    // fails, and nobody is waiting for the answer.
    try {
      if (path === '/api/state') {
        if (fake.hold) await new Promise((resolve) => { held.push(resolve); });
        fake.polls++;
        if (fake.down) return await route.abort();
        return await route.fulfill({ json: fake.state });
      }
      if (path === '/api/lang') fake.lang.push(route.request().postDataJSON().lang);
      if (path === '/api/join') {
        if (fake.afterJoin) Object.assign(fake.state, fake.afterJoin);
        return await route.fulfill({ json: fake.joinAnswer });
      }
      if (path === '/api/terms') {
        if (fake.termsAnswer) return await route.fulfill({ status: 500, json: fake.termsAnswer });
        fake.state.acceptedTerms = true;
      }
      return await route.fulfill({ json: { ok: true } });
    } catch {
      return undefined;
    }
  });
  return fake;
}

// Each look: how to bring the page there, and the view it shows.
const LOOKS = [
  // The agent serves every page with the view of its state; only a page it could not fill (its
  // catalogue unreadable) comes with the loading view, which stays until the first state is in.
  ['loading', async (p, fake) => {
    fake.hold = true;
    await p.route((u) => u.pathname === '/', async (route) => {
      const res = await route.fetch();
      const body = (await res.text()).replace(/<section id="view-(\w+)"([^>]*)>/g, (_, v, rest) =>
        `<section id="view-${v}"${rest.replace(/ hidden/g, '')}${v === 'loading' ? '' : ' hidden'}>`);
      await route.fulfill({ response: res, body });
    });
    await reloadWindow(p);
  }],
  ['terms', async (p, fake) => {
    await p.unroute((u) => u.pathname === '/');
    fake.release();
    fake.state.acceptedTerms = false;
    await reloadWindow(p);
  }],
  ['code', async (p, fake) => { fake.state.acceptedTerms = true; await reloadWindow(p); }],
  ['session', async (p, fake) => {
    Object.assign(fake.state, { session: 'connected', capability: 'control', company: 'Acme Field Service', case: 'C-2042' });
    await reloadWindow(p);
  }],
  ['error', async (p, fake) => {
    Object.assign(fake.state, { session: 'expired', reason: '', support: 'Call the support desk on 0800 123 456.' });
    await reloadWindow(p);
  }],
  ['closed', async (p, fake) => { fake.down = true; await reloadWindow(p); }],
  ['stopped', async (p, fake) => {
    fake.down = false;
    Object.assign(fake.state, { session: 'joining' });
    await reloadWindow(p);
    await p.locator('#btn-stop').click();
    await p.locator('#btn-confirm-stop').click();
  }],
];

// Each view is brought about once and then shown in every language through the picker, which
// lays the whole page out again as a fresh load in that language would: a reload per language
// and view would make this the longest test by far. Two pages share the languages, so that the
// browser can check on both cores.
async function looksIn(langs, name) {
  const ctx = await newContext();
  const p = await ctx.newPage();
  watch(p, name);
  const fake = fakeAgent(p);
  await p.goto(windowURL.href);
  for (const [view, bring] of LOOKS) {
    await bring(p, fake);
    await expectView(`view-${view}`, p);
    if (view === 'loading') {
      const options = await p.locator('#lang option').evaluateAll((els) => els.map((o) => o.value));
      assert.deepEqual(options, PICKER, 'the picker is whole before the first state arrives');
    }
    for (const lang of langs) {
      await choose(p, lang);
      assert.equal(await visibleView(p), `view-${view}`, `${view} view in ${lang}`);
      assert.equal(await pickerWidth(p), pickerWidthBeforeScript, `${view} view in ${lang}: the picker keeps its width`);
      await expectAccessible(`${view} view in ${lang}`, p);
      if (!['en', 'hi', 'ur'].includes(lang)) continue;
      for (const colorScheme of ['light', 'dark']) {
        await p.emulateMedia({ colorScheme, reducedMotion: 'reduce' });
        await p.screenshot({ path: join(artefacts, `${lang}-${view}-${colorScheme}.png`), fullPage: true });
      }
      await p.emulateMedia({ colorScheme: 'light', reducedMotion: 'no-preference' });
    }
  }
  await ctx.close();
  for (let i = problems.length - 1; i >= 0; i--) {
    if (problems[i].page === name && problems[i].kind === 'request') problems.splice(i, 1);
  }
}

test('every view passes axe in every language, light and dark; English, Hindi and Urdu are photographed', async () => {
  assert.ok(pickerWidthBeforeScript > 0, 'the page without its script was measured first');
  const half = Math.ceil(PICKER.length / 2);
  await Promise.all([looksIn(PICKER.slice(0, half), 'looks-1'), looksIn(PICKER.slice(half), 'looks-2')]);
});

// The session view's other looks and the error view's fall-backs, with the agent played.
// The company and the case are the portal's words: shown as text, and cut to one line.
const MARKUP_COMPANY = '<img src=x onerror="window.__owned=1"><b>Acme</b> Field Service';
const LONG_COMPANY = `Acme ${'Field Service '.repeat(40)}Ltd`;
const SESSION_LOOKS = [
  { what: 'an accepted code, with its company, case and control',
    state: { session: 'joining', capability: 'control', company: MARKUP_COMPANY, case: 'C-2042' },
    h: 'session.joining.h', p: 'session.joining.p', capP: 'session.control.p', who: [MARKUP_COMPANY, 'C-2042'],
    icon: 'i-link', pill: 'session.cap.control', pillIcon: 'i-pointer', buttons: ['btn-stop'] },
  { what: 'an accepted code of a company with a very long name, view only',
    state: { session: 'joining', capability: 'view', company: LONG_COMPANY, case: '' },
    h: 'session.joining.h', p: 'session.joining.p', capP: 'session.view.p', who: [LONG_COMPANY, ''],
    icon: 'i-link', pill: 'session.cap.view', pillIcon: 'i-eye', buttons: ['btn-stop'] },
  { what: 'connected with control', state: { session: 'connected', capability: 'control', company: '', case: '' },
    h: 'session.connected.h', capP: 'session.control.p', icon: 'i-check', pill: 'session.cap.control', pillIcon: 'i-pointer',
    buttons: ['btn-stop'] },
  { what: 'connected, view only', state: { session: 'connected', capability: 'view' }, h: 'session.connected.h',
    capP: 'session.view.p', icon: 'i-check', pill: 'session.cap.view', pillIcon: 'i-eye', buttons: ['btn-stop'] },
  { what: 'ended', state: { session: 'ended' }, h: 'session.ended.h', p: 'session.ended.p', icon: 'i-check',
    pill: '', buttons: ['btn-again', 'btn-close'] },
];
const ERROR_LOOKS = [
  { what: 'a reason without texts of its own', state: { session: 'error', reason: 'local', message: 'Could not register.' },
    h: 'error.error.h', p: 'error.error.p', icon: 'i-circle-alert', tone: 'bad' },
  { what: 'expired', state: { session: 'expired', reason: '' }, h: 'error.expired.h', p: 'error.expired.p', icon: 'i-clock', tone: 'warn' },
  { what: 'refused with an empty sentence', state: { session: 'refused', reason: 'refused', message: '' },
    h: 'reason.refused.h', p: 'error.refused.p', icon: 'i-circle-alert', tone: 'bad' },
  { what: 'refused, no reason', state: { session: 'refused', reason: '', message: 'Nope.' },
    h: 'error.refused.h', body: 'Nope.', icon: 'i-circle-alert', tone: 'bad' },
];

test('the session and error views follow the agent\'s word', async () => {
  const ctx = await newContext();
  const p = await ctx.newPage();
  watch(p, 'words');
  const fake = fakeAgent(p);
  await p.goto(windowURL.href);
  await expectView('view-code', p);
  const $text = (id) => p.locator(`#${id}`).innerText();
  const shownText = async (id) => ((await p.locator(`#${id}`).isVisible()) ? $text(id) : '');
  for (const c of SESSION_LOOKS) {
    Object.assign(fake.state, c.state);
    await until(c.what, async () => (await visibleView(p)) === 'view-session' &&
      (await $text('status-h')) === en(c.h) && (await shownText('status-p')) === (c.p ? en(c.p) : '') &&
      (await shownText('cap-p')) === (c.capP ? en(c.capP) : ''));
    const [company, caseNumber] = c.who ?? ['', ''];
    assert.equal(await p.locator('#who-company').textContent(), company, c.what);
    assert.equal(await p.locator('#who-case').textContent(), caseNumber, c.what);
    assert.equal(await p.locator('#who').isVisible(), !!c.who, c.what);
    assert.equal(await p.locator('#who-case-row').isVisible(), caseNumber !== '', c.what);
    assert.equal(await p.evaluate(() => document.querySelectorAll('#who img, #who b').length + (window.__owned ?? 0)), 0,
      `${c.what}: the company is text, never markup`);
    if (c.who) {
      // One line, within the card, however long the name.
      const [dd, card] = await Promise.all([p.locator('#who-company').boundingBox(), p.locator('#main').boundingBox()]);
      assert.ok(dd.width <= card.width && dd.height < 40, `${c.what}: the company takes ${dd.width}x${dd.height}`);
    }
    assert.equal(await p.locator('#status').getAttribute('class'), `status is-${c.state.session}`, c.what);
    assert.equal(await p.locator('#status-use').getAttribute('href'), `#${c.icon}`, c.what);
    assert.equal(await p.locator('#cap-pill').isVisible(), c.pill !== '', c.what);
    if (c.pill) {
      assert.equal(await $text('cap-text'), en(c.pill), c.what);
      assert.equal(await p.locator('#cap-use').getAttribute('href'), `#${c.pillIcon}`, c.what);
    }
    const shown = await p.locator('#view-session button').evaluateAll((els) => els.filter((b) => !b.hidden).map((b) => b.id));
    assert.deepEqual(shown, c.buttons, c.what);
  }
  await p.locator('#btn-again').click();
  await expectView('view-code', p);

  for (const c of ERROR_LOOKS) {
    Object.assign(fake.state, c.state);
    await reloadWindow(p);
    await expectView('view-error', p);
    assert.equal(await $text('err-h'), en(c.h), c.what);
    assert.equal(await $text('err-p'), c.body ?? en(c.p), c.what);
    assert.equal(await p.locator('#err-use').getAttribute('href'), `#${c.icon}`, c.what);
    assert.equal(await p.locator('#err-icon').getAttribute('class'), `big-icon big-icon-${c.tone}`, c.what);
    // The alert is read as a whole: its heading with its paragraph.
    assert.deepEqual(await p.evaluate(() => [...document.querySelectorAll('#view-error [role=alert]')]
      .map((a) => [a.contains(document.getElementById('err-h')), a.contains(document.getElementById('err-p'))])), [[true, true]], c.what);
  }

  // Whom to call, as the agent's configuration says it, as text: on every error and once the
  // agent is gone; nothing at all when the agent names nobody.
  const SUPPORT = 'Call the desk on 0800 123 456 <b>or</b> write to help@support.example.';
  for (const support of [SUPPORT, '']) {
    Object.assign(fake.state, { session: 'error', reason: 'unreachable', support });
    await p.reload();
    await expectView('view-error', p);
    assert.equal(await p.locator('#err-support').isVisible(), support !== '', support);
    assert.equal(await p.locator('#err-support-text').textContent(), support);
    fake.down = true;
    await expectView('view-closed', p);
    assert.equal(await p.locator('#closed-support').isVisible(), support !== '', support);
    assert.equal(await p.locator('#closed-support-text').textContent(), support);
    assert.equal(await p.locator('#closed-support-text b').count(), 0);
    if (support) assert.equal(await p.locator('#closed-support .support-label').innerText(), en('support.label'));
    fake.down = false;
  }
  fake.state.support = '';

  // The pulse: still and faint when the customer asks for less motion; the spinner slows.
  Object.assign(fake.state, { session: 'joining', reason: '' });
  await reloadWindow(p);
  await expectView('view-session', p);
  const motion = () => p.evaluate(() => ({
    ring: getComputedStyle(document.querySelector('.ring')).animationName,
    spinner: getComputedStyle(document.querySelector('.spinner')).animationDuration,
  }));
  assert.deepEqual(await motion(), { ring: 'ring', spinner: '0.8s' });
  await p.emulateMedia({ reducedMotion: 'reduce' });
  assert.deepEqual(await motion(), { ring: 'none', spinner: '2s' });

  // The dark set follows the system unless the page is pinned to light.
  const bg = () => p.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--bg').trim());
  await p.emulateMedia({ colorScheme: 'dark' });
  assert.equal(await bg(), '#0b1220');
  await p.evaluate(() => { document.documentElement.dataset.theme = 'light'; });
  assert.equal(await bg(), '#f1f5f9');
  await p.emulateMedia({ colorScheme: 'light' });
  await p.evaluate(() => { document.documentElement.dataset.theme = 'dark'; });
  assert.equal(await bg(), '#0b1220');
  await ctx.close();
  // The failed polls of the closed views above are this test's own doing.
  for (let i = problems.length - 1; i >= 0; i--) {
    if (problems[i].page === 'words' && /api\/state/.test(problems[i].text)) problems.splice(i, 1);
  }
});

// The agent's answer to a terms record it could not write, word for word.
const FAILED_SAVE = {
  ok: false,
  message: 'Your answer could not be saved on this computer. Close KEST Corvane and start it again, then try once more.',
};

// The window by keyboard alone, with the agent played. Each step: what the customer (or the
// agent) does, the view that follows, where the focus lands, and what a screen reader is told:
// each text (region, catalogue key or keys read one after the other) written once. A check is
// told as it starts, and its end by the session (with what the engineer may do) or the alert. With `repoll` a further poll of the same state
// is watched too, which must tell nothing again.
const KEYBOARD_WALK = [
  { what: 'a failed save of the answer to the terms', view: 'terms', focus: 'btn-continue',
    said: [['terms-error', 'terms.saveError']],
    act: async ({ fake, k }) => {
      fake.termsAnswer = FAILED_SAVE;
      await k.tabTo('agree');
      await k.press('Space');
      await k.tabTo('btn-continue');
      await k.press('Enter');
    } },
  { what: 'the answer saved at the second try', view: 'code', focus: 'code', said: [],
    act: async ({ fake, k }) => { fake.termsAnswer = null; await k.press('Enter'); } },
  { what: 'eight digits and Enter', view: 'code', focus: 'code', said: [['code-error', 'code.invalid']],
    act: async ({ k }) => { await k.type('12345678'); await k.press('Enter'); } },
  { what: 'a code accepted whose session cannot be registered here', view: 'error', focus: 'btn-retry',
    said: [['news', 'code.checking'], ['err-alert', ['error.error.h', 'error.error.p']]], repoll: 'always',
    act: async ({ fake, k }) => {
      fake.joinAnswer = { ok: true, session: 'error' };
      fake.afterJoin = { session: 'error', reason: 'local', message: 'The session could not be registered.' };
      await k.type('9');
      await k.press('Enter');
    } },
  { what: '"Try again"', view: 'code', focus: 'code', said: [], act: ({ k }) => k.press('Enter') },
  { what: 'a code accepted', view: 'session', focus: 'btn-stop', repoll: 'en',
    said: [['news', 'code.checking'], ['news', ['session.joining.h', 'session.view.p']]],
    act: async ({ fake, k }) => {
      fake.joinAnswer = { ok: true, session: 'joining' };
      fake.afterJoin = { session: 'joining', reason: '', message: '' };
      await k.type('123456789');
      await k.press('Enter');
    } },
  { what: 'the engineer connects', view: 'session', focus: 'btn-stop', said: [['news', ['session.connected.h', 'session.view.p']]],
    repoll: 'en', act: ({ fake }) => { fake.state.session = 'connected'; } },
  { what: 'the session ends', view: 'session', focus: 'btn-again', said: [['news', 'session.ended.h']],
    act: ({ fake }) => { fake.state.session = 'ended'; } },
  { what: '"Type another code"', view: 'code', focus: 'code', said: [], act: ({ k }) => k.press('Enter') },
  { what: 'another code accepted', view: 'session', focus: 'btn-stop',
    said: [['news', 'code.checking'], ['news', ['session.joining.h', 'session.view.p']]],
    act: async ({ k }) => { await k.type('123456789'); await k.press('Enter'); } },
  { what: 'the agent stops answering', view: 'closed', focus: 'closed-h', said: [],
    act: ({ fake }) => { fake.down = true; } },
  { what: 'the agent answers again', view: 'session', focus: 'btn-stop', said: [],
    act: ({ fake }) => { fake.down = false; } },
  { what: '"Stop the session" asks first', view: 'session', focus: 'btn-keep', said: [], act: ({ k }) => k.press('Enter') },
  { what: 'stopping', view: 'stopped', focus: 'stopped-h', said: [['news', 'stopping.h']],
    act: async ({ k }) => { await k.press('Tab'); await k.press('Enter'); } },
];

for (const lang of ['en', 'hi', 'ur']) {
  test(`by keyboard alone in ${lang}: the focus after every change of view, and every announcement once`, async () => {
    const ctx = await newContext();
    await ctx.addInitScript(recordAnnouncements);
    await ctx.addInitScript((l) => { if (location.protocol === 'http:') localStorage.setItem('corvane.lang', l); }, lang);
    const p = await ctx.newPage();
    const name = `walk-${lang}`;
    watch(p, name);
    const fake = fakeAgent(p);
    fake.state.acceptedTerms = false;
    const k = keyboard(p);
    await p.goto(windowURL.href);
    await until('the terms with the focus on their heading', async () =>
      (await visibleView(p)) === 'view-terms' && (await focused(p)) === 'terms-h');
    assert.equal(await p.evaluate(() => document.documentElement.lang), lang);

    for (const step of KEYBOARD_WALK) {
      const viewBefore = await visibleView(p);
      const mark = await recordMark(p);
      await step.act({ fake, k });
      await until(`${step.what}: the ${step.view} view with the focus on ${step.focus}`, async () =>
        (await visibleView(p)) === `view-${step.view}` && (await focused(p)) === step.focus &&
        (await recordSince(p, mark)).said.length >= step.said.length);
      if (step.repoll === 'always' || step.repoll === lang) {
        const polls = fake.polls;
        await until('one more poll', () => fake.polls > polls, 3000);
        await p.waitForTimeout(100);
      }
      const { said, shown } = await recordSince(p, mark);
      assert.deepEqual(said, step.said.map(([id, keys]) => [id, [keys].flat().map((k) => text(lang, k)).join(' ')]), `${step.what}: told once`);
      assert.deepEqual(shown, viewBefore === `view-${step.view}` ? [] : [`view-${step.view}`], `${step.what}: no view in between`);
      assert.equal(await focused(p), step.focus, `${step.what}: the focus stays`);
    }
    await ctx.close();
    for (let i = problems.length - 1; i >= 0; i--) {
      if (problems[i].page === name && /api\/state/.test(problems[i].text)) problems.splice(i, 1);
    }
  });
}

test('the session view shown on the join\'s word alone ends on a fresh state, never an older one', async () => {
  const ctx = await newContext();
  await ctx.addInitScript(recordAnnouncements);
  const p = await ctx.newPage();
  watch(p, 'optimistic');
  const fake = fakeAgent(p);
  await p.goto(windowURL.href);
  await expectView('view-code', p);
  const mark = await recordMark(p);
  await typeCode(p, '123456789');
  await p.keyboard.press('Enter');
  await expectView('view-session', p);
  // The agent's state lags: it still says "idle" after the join, and from 5 s on its answers are
  // held, so that the 6 s are over while the page waits for one.
  await p.waitForTimeout(5000);
  fake.hold = true;
  await p.waitForTimeout(2000);
  assert.equal(await visibleView(p), 'view-session', 'the view waits for the answer');
  fake.state.session = 'joining';
  fake.release();
  await until('the held answers', async () => (await p.locator('#status-h').innerText()) === en('session.joining.h'));
  await p.waitForTimeout(200);
  assert.deepEqual((await recordSince(p, mark)).shown, ['view-session'], 'the code view never came back between');
  await ctx.close();
});

test('a failed save and a reason the page has no text for are told in the window\'s language', async () => {
  const ctx = await newContext();
  const p = await ctx.newPage();
  watch(p, 'agent-texts');
  const fake = fakeAgent(p);
  Object.assign(fake.state, { acceptedTerms: false });
  fake.termsAnswer = FAILED_SAVE;
  await p.goto(windowURL.href);
  await expectView('view-terms', p);
  await choose(p, 'hi');
  await p.locator('#agree').check();
  await p.locator('#btn-continue').click();
  const termsError = p.locator('#terms-error');
  await until('the failed save', async () => (await termsError.isVisible()) && (await termsError.innerText()) === hi('terms.saveError'));
  for (const lang of ['en', 'ur', 'hi']) {
    await choose(p, lang);
    assert.equal(await termsError.innerText(), text(lang, 'terms.saveError'), `the failed save in ${lang}`);
  }

  // The agent refuses a join for a reason that this page does not know: the general failure,
  // never the texts of a refused code, nor the agent's English.
  fake.termsAnswer = null;
  await p.locator('#btn-continue').click();
  await expectView('view-code', p);
  fake.joinAnswer = { ok: false, reason: 'terms', message: 'The terms have to be accepted first.' };
  await typeCode(p, '123456789');
  await p.keyboard.press('Enter');
  await expectView('view-error', p);
  for (const lang of ['hi', 'en']) {
    await choose(p, lang);
    assert.equal(await p.locator('#err-h').innerText(), text(lang, 'error.error.h'), lang);
    assert.equal(await p.locator('#err-p').innerText(), text(lang, 'error.error.p'), lang);
  }
  await ctx.close();
});

test('without the clipboard interface the device code is copied all the same', async () => {
  const ctx = await newContext({ permissions: ['clipboard-read', 'clipboard-write'] });
  await ctx.addInitScript(() => {
    if (location.pathname === '/') Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined });
  });
  const p = await ctx.newPage();
  watch(p, 'fallback');
  fakeAgent(p);
  await p.goto(windowURL.href);
  await expectView('view-code', p);
  assert.equal(await p.evaluate(() => navigator.clipboard), undefined);
  await p.locator('#btn-copy').click();
  await until('the copied mark', async () => (await p.locator('#copied').innerText()) === en('footer.copied'));
  // Read back in a page of the same browser that still has the interface.
  const reader = await ctx.newPage();
  await reader.goto(`${origin}/app.css`);
  assert.equal(await reader.evaluate(() => navigator.clipboard.readText()), 'KEST-1A2B-3C4D-5E6F');
  assert.equal(await focused(p), 'btn-copy', 'the focus stays on the button');
  await ctx.close();
});

step('quitting from the page ends the agent with exit code 0', async () => {
  await page.locator('#btn-stop').click();
  const dialog = page.locator('#confirm');
  await dialog.waitFor({ state: 'visible' });
  assert.equal(await focused(), 'btn-keep', 'the safe choice has the focus');
  await page.locator('#btn-keep').click();
  assert.equal(await dialog.isVisible(), false, '"keep going" closes the dialog');
  // A click on the backdrop, outside the dialog's box, closes it too.
  await page.locator('#btn-stop').click();
  await dialog.waitFor({ state: 'visible' });
  await page.mouse.click(5, 5);
  assert.equal(await dialog.isVisible(), false, 'the backdrop closes the dialog');
  // And by keyboard: Escape leaves, Tab and Enter stop.
  await page.locator('#btn-stop').focus();
  await page.keyboard.press('Enter');
  await dialog.waitFor({ state: 'visible' });
  await page.keyboard.press('Escape');
  assert.equal(await dialog.isVisible(), false, 'Escape closes the dialog');
  await page.keyboard.press('Enter');
  await dialog.waitFor({ state: 'visible' });
  await expectAccessible('stop dialog');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'btn-confirm-stop');
  await page.keyboard.press('Enter');
  await expectView('view-stopped');
  assert.equal(await dialog.isVisible(), false);
  const status = await until('the agent to exit', () => readFile(agentStatus, 'utf8').catch(() => ''));
  assert.equal(status.trim(), '0');
  assert.match(await logText(), /ui: quit requested from the window/);
  await expectAccessible('stopped view');
  // With the agent gone the page stays on its last word: it asks for no state any more, which
  // would also turn the view into "closed" after two failed polls. Absence takes one poll
  // interval (1.5 s) of watching to see.
  let polls = 0;
  page.on('request', (req) => { if (new URL(req.url()).pathname === '/api/state') polls++; });
  await page.waitForTimeout(1500 + 500);
  assert.equal(polls, 0, 'no state poll after the agent stopped');
  assert.equal(await visibleView(), 'view-stopped');
});

// The walk that Firefox takes too, against an agent of its own; its page's problems are checked
// at its end.
{
  const walkProblems = [];
  let walkDriver;
  let walkContext;
  let walkBroken = '';
  for (const [name, fn] of walkSteps(env('CORVANE_WALK_URL'), { portalURL })) {
    test(`shared walk: ${name}`, async (t) => {
      if (walkBroken) return t.skip(`"${walkBroken}" failed`);
      if (!walkDriver) {
        walkContext = await browser.newContext({ locale: 'en-GB', colorScheme: 'light' });
        walkContext.setDefaultTimeout(20000);
        walkDriver = playwrightDriver(await walkContext.newPage(), walkProblems);
      }
      try {
        await fn(walkDriver);
      } catch (err) {
        walkBroken = name;
        throw err;
      }
    });
  }
  test('shared walk: no console errors, exceptions, failed requests or policy violations', async () => {
    await walkContext?.close();
    assert.deepEqual(walkProblems, []);
  });
}

test('the browser saw no console errors, exceptions, failed requests or policy violations', () => {
  // The small pages are themselves failed loads (403) by design; the failed polls that the tests
  // cause on purpose are taken out where they are caused.
  const unexpected = problems.filter((p) =>
    !(['refused', 'small-pages'].includes(p.page) && p.kind === 'console' && /status of 403/.test(p.text)) &&
    !(p.kind === 'console' && /Failed to load resource: net::ERR_(FAILED|CONNECTION_REFUSED)/.test(p.text)) &&
    // The played agent's failed save of the terms answers with status 500, as the agent does.
    !(p.kind === 'console' && /status of 500/.test(p.text) && p.url.endsWith('/api/terms')));
  assert.deepEqual(unexpected, []);
});
