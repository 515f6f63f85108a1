// The walk through the customer's window that every browser takes: Chromium through
// playwright-core (window.test.mjs) and Firefox ESR through puppeteer-core over WebDriver BiDi
// (firefox.test.mjs). The steps are written once, against a driver: the handful of things they
// ask of a browser page, adapted to each library below.
//
// The walk needs an agent of its own that nobody has used yet (its terms not accepted, no
// language chosen), the one-time address that opened it, and the development portal, whose
// knobs it turns and which it gives a code of its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
export const catalogue = JSON.parse(await readFile(new URL('../../web/i18n.json', import.meta.url), 'utf8'));
export const text = (lang, key) => {
  assert.ok(key in catalogue[lang], `the catalogue has no ${lang} "${key}"`);
  return catalogue[lang][key];
};

// until(what, fn): polls fn until it returns a truthy value (20 s at most: a generous deadline
// for a busy machine, which an event that never comes still runs into).
export async function until(what, fn, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Runs in every page before its own script: a violation of the page's content policy becomes a
// console error, which both drivers report; and the page as the agent served it, before the
// script has taken over, is kept in window.__served.
function beforeThePagesScript() {
  document.addEventListener('securitypolicyviolation', (e) => {
    console.error(`policy: ${e.violatedDirective} blocked ${e.blockedURI || e.sample}`);
  });
  document.addEventListener('DOMContentLoaded', () => {
    const shown = [...document.querySelectorAll('main > section.view')].filter((s) => !s.hidden);
    window.__served = {
      views: shown.map((s) => s.id),
      lang: document.documentElement.lang,
      dir: document.documentElement.dir,
      title: document.title,
      heading: shown[0]?.querySelector('h1')?.textContent ?? '',
      boxes: window.__boxes(),
    };
  });
  // Where the visible parts of the page stand, rounded to whole pixels; the session's rings are
  // left out, since they grow as they pulse.
  window.__boxes = () => [...document.querySelectorAll('header *, main > section:not([hidden]) *, footer *')]
    .filter((el) => el.getClientRects().length > 0 && !el.closest('.ring'))
    .map((el) => {
      const r = el.getBoundingClientRect();
      return `${el.id || el.tagName} ${Math.round(r.x)},${Math.round(r.y)} ${Math.round(r.width)}x${Math.round(r.height)}`;
    });
}

// stepper() gives step(name, fn): one case of a walk. Each case starts where the one before left
// the window, so once one fails the rest are skipped instead of failing for the same reason.
export function stepper() {
  let broken = '';
  return (name, fn) => test(name, async (t) => {
    if (broken) return t.skip(`"${broken}" failed`);
    try {
      await fn(t);
    } catch (err) {
      broken = name;
      throw err;
    }
  });
}

// A reload asks for the window without its token, which the page took out of the address; the
// agent's refusal sends the tab on with the token from its session storage. Chromium reports
// the refusal's status as a console error, which is no fault of the page.
export function reloadRefusal(text, url) {
  return /status of 403/.test(text) && /^http:\/\/127\.[0-9.]+:[0-9]+\/$/.test(url ?? '');
}

// The refusal sends the tab on before the browser may have seen the end of its answer, which
// the browser then reports as an aborted request for "/".
export function reloadRefusalAborted(req) {
  return /^http:\/\/127\.[0-9.]+:[0-9]+\/$/.test(req.url()) && /ABORTED/.test(req.failure()?.errorText ?? '');
}

// Reloads, then waits for the window's own page, which the refusal of the reload sends the tab
// on to.
async function reloadWindow(reload, evaluate) {
  await reload();
  await until('the window after the reload', () =>
    evaluate(() => typeof window.CORVANE_TOKEN === 'string' && document.readyState !== 'loading' && !!window.__served)
      .catch(() => false));
}

// Takes out of `problems` what a step caused on purpose.
function forgive(problems, pattern) {
  for (let i = problems.length - 1; i >= 0; i--) {
    if (pattern.test(problems[i])) problems.splice(i, 1);
  }
}

// Both drivers report into `problems`: console errors, uncaught exceptions, failed requests.
export function playwrightDriver(page, problems) {
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !reloadRefusal(msg.text(), msg.location().url)) problems.push(`console: ${msg.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`exception: ${err}`));
  page.on('requestfailed', (req) => { if (!reloadRefusalAborted(req)) problems.push(`request: ${req.url()}: ${req.failure()?.errorText}`); });
  const driver = {
    // Runs fn(driver) with the browser's default text size at 24 px, as a customer who set the
    // text to "very large" has it: Chromium takes it for a page over DevTools.
    withLargeText: async (fn) => {
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('Page.setFontSizes', { fontSizes: { standard: LARGE_TEXT, fixed: 13 } });
      try {
        await fn(driver);
      } finally {
        await cdp.send('Page.setFontSizes', { fontSizes: { standard: 16, fixed: 13 } });
        await cdp.detach();
      }
    },
    setViewport: (width, height) => page.setViewportSize({ width, height }),
    press: (key) => page.keyboard.press(key),
    focus: (selector) => page.locator(selector).focus(),
    prepare: () => page.addInitScript(beforeThePagesScript),
    goto: (url) => page.goto(url),
    reload: () => reloadWindow(() => page.reload(), (fn) => page.evaluate(fn)),
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    click: (selector) => page.locator(selector).click(),
    typeInto: async (selector, keys) => {
      await page.locator(selector).fill('');
      await page.locator(selector).pressSequentially(keys, { delay: 5 });
    },
    select: (selector, value) => page.locator(selector).selectOption(value),
    forgive: (pattern) => forgive(problems, pattern),
  };
  return driver;
}

// largeTextPage(), when given, opens a page of a browser whose default text size is 24 px and
// gives back { page, close }: Firefox takes the size from its profile only.
export function puppeteerDriver(page, problems, largeTextPage) {
  page.on('console', (msg) => { if (msg.type() === 'error') problems.push(`console: ${msg.text()}`); });
  page.on('pageerror', (err) => problems.push(`exception: ${err}`));
  page.on('requestfailed', (req) => { if (!reloadRefusalAborted(req)) problems.push(`request: ${req.url()}: ${req.failure()?.errorText}`); });
  page.setDefaultTimeout(20000);
  return {
    // `address` is the window's address with its token, which the page takes out of its own.
    withLargeText: async (fn, address) => {
      const large = await largeTextPage();
      try {
        const d = puppeteerDriver(large.page, problems);
        await d.goto(address);
        await fn(d);
      } finally {
        await large.close();
      }
    },
    setViewport: (width, height) => page.setViewport({ width, height }),
    press: (key) => page.keyboard.press(key),
    focus: (selector) => page.focus(selector),
    prepare: () => page.evaluateOnNewDocument(beforeThePagesScript),
    goto: (url) => page.goto(url),
    reload: () => reloadWindow(() => page.reload(), (fn) => page.evaluate(fn)),
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    click: (selector) => page.click(selector),
    typeInto: async (selector, keys) => {
      await page.$eval(selector, (el) => { el.value = ''; });
      await page.type(selector, keys, { delay: 5 });
    },
    select: (selector, value) => page.select(selector, value),
    forgive: (pattern) => forgive(problems, pattern),
  };
}

// The default text size of a customer who set the browser's text to "very large".
export const LARGE_TEXT = 24;

const axeSource = await readFile(require.resolve('axe-core/axe.min.js'), 'utf8');
const AXE_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'];

// axe-core's WCAG 2.2 A and AA rules on the page. The page's policy refuses a script element
// with axe's text; the drivers' own evaluation is not subject to it.
async function expectAccessible(d, what) {
  if (!(await d.evaluate(() => typeof window.axe === 'object'))) await d.evaluate(axeSource);
  const violations = await d.evaluate((tags) => window.axe.run(document, {
    resultTypes: ['violations'], runOnly: { type: 'tag', values: tags },
  }).then((r) => r.violations.map((v) => `${v.id} (${v.impact}): ${v.help} at ${v.nodes.map((n) => n.target.join(' ')).join('; ')}`)), AXE_TAGS);
  assert.deepEqual(violations, [], what);
}

const shownView = (d) => d.evaluate(() =>
  [...document.querySelectorAll('main > section.view')].filter((s) => !s.hidden).map((s) => s.id).join(','));
const focused = (d) => d.evaluate(() => document.activeElement?.id ?? '');
const textOf = (d, id) => d.evaluate((i) => document.getElementById(i).textContent, id);

async function expectView(d, id, focus) {
  await until(`the view ${id}${focus ? ` with the focus on ${focus}` : ''}`, async () =>
    (await shownView(d)) === id && (!focus || (await focused(d)) === focus));
}

async function choose(d, lang) {
  await d.select('#lang', lang);
  await until(`the page in ${lang}`, () => d.evaluate((l) => document.documentElement.lang === l, lang));
}

// The page as the agent served it shows `view` in `lang`, and once the script has taken over (the
// focus is on the view's first stop) nothing on it has moved.
async function expectServed(d, { view, lang, heading, focus }) {
  const served = await until('the page to be parsed', () => d.evaluate(() => window.__served));
  assert.deepEqual(served.views, [view], 'the view shown in the first paint');
  assert.equal(served.lang, lang);
  assert.equal(served.dir, text(lang, 'lang.dir'));
  assert.equal(served.title, text(lang, 'app.title'));
  assert.equal(served.heading, text(lang, heading));
  assert.ok(served.boxes.length > 20, `the page's parts were measured: ${served.boxes.length}`);
  await expectView(d, view, focus);
  assert.deepEqual(await d.evaluate(() => window.__boxes()), served.boxes, 'nothing moved when the script took over');
}

async function refusedCode(d, lang, agent) {
  await d.typeInto('#code', '987654321');
  await d.click('#btn-join');
  await expectView(d, 'view-error', 'btn-retry');
  assert.equal(await textOf(d, 'err-h'), text(lang, 'reason.refused.h'));
  // An English window shows the portal's own sentence; any other the catalogue's.
  const state = await agent('GET', 'state');
  const sentence = state.message;
  assert.ok(sentence, 'the agent has the portal\'s sentence');
  assert.equal(await textOf(d, 'err-p'), lang === 'en' ? sentence : text(lang, 'error.refused.p'));
  // The alert is read as a whole, its heading with its paragraph; whom to call is beside it.
  assert.ok(await d.evaluate(() => {
    const alert = document.querySelector('#view-error [role=alert]');
    return !!alert && alert.contains(document.getElementById('err-h')) && alert.contains(document.getElementById('err-p'));
  }), 'the alert holds the heading and the paragraph');
  assert.ok(state.support, 'the agent names a support contact');
  assert.equal(await textOf(d, 'err-support-text'), state.support);
  assert.ok(await d.evaluate(() => !document.getElementById('err-support').hidden));
  await expectAccessible(d, `a refused code in ${lang}`);
  await d.click('#btn-retry');
  await expectView(d, 'view-code', 'code');
}

// The computed text size of every element of the page that shows text, in every view, shown or
// hidden: { element: px }, each element named by its place among all of them.
const textSizes = (d) => d.evaluate(() => Object.fromEntries([...document.body.querySelectorAll('*')]
  .map((el, i) => [el, `${i} ${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}`])
  .filter(([el]) => !el.closest('svg') && (el.textContent.trim() !== '' || el.placeholder))
  .map(([el, name]) => [name, parseFloat(getComputedStyle(el).fontSize)])));

// What does not fit the window at its width: the page scrolling sideways, a part of it outside
// the window, an element whose content (a word, a label) runs past it, or a part of the open
// dialog outside the dialog.
const overflows = (d) => d.evaluate(() => {
  const found = [];
  const width = document.documentElement.clientWidth;
  if (document.documentElement.scrollWidth > width) found.push(`the page is ${document.documentElement.scrollWidth} px wide`);
  const dialog = document.getElementById('confirm');
  const box = dialog.getBoundingClientRect();
  const name = (el) => el.id || el.className.baseVal || el.className || el.tagName;
  for (const el of document.querySelectorAll('header *, main > section:not([hidden]) *, footer *, dialog[open] *')) {
    if (el.getClientRects().length === 0 || el.closest('.visually-hidden')) continue;
    const r = el.getBoundingClientRect();
    if (r.left < -0.5 || r.right > width + 0.5) found.push(`${name(el)} at ${Math.round(r.left)} to ${Math.round(r.right)} of ${width}`);
    if (el.clientWidth > 0 && el.scrollWidth > el.clientWidth + 1) found.push(`${name(el)}: its content runs past it`);
    if (dialog.open && dialog.contains(el) && (r.left < box.left || r.right > box.right)) {
      found.push(`${name(el)} at ${Math.round(r.left)} to ${Math.round(r.right)}, outside the dialog's ${Math.round(box.left)} to ${Math.round(box.right)}`);
    }
  }
  return found;
});

// The lines the device code takes.
const deviceLines = (d) => d.evaluate(() => {
  const range = document.createRange();
  range.selectNodeContents(document.getElementById('device'));
  return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
});

// Where the device pill and its parts stand on the page, and how wide the page is.
const footerBoxes = (d) => d.evaluate(() => {
  const box = (el) => {
    const r = el.getBoundingClientRect();
    return [r.x + window.scrollX, r.y + window.scrollY, r.width, r.height].map(Math.round).join(' ');
  };
  return { pill: box(document.querySelector('.device-pill')), device: box(document.getElementById('device')),
    copy: box(document.getElementById('btn-copy')), page: document.documentElement.scrollWidth };
});

// The contrast of the fields' edges, against what lies around them and against their own ground,
// and of their placeholders, as computed in the page (WCAG's relative luminance).
const fieldContrasts = (d) => d.evaluate(() => {
  const rgb = (c) => c.match(/[\d.]+/g).slice(0, 3).map(Number);
  const lum = (c) => {
    const f = (v) => { const s = v / 255; return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4; };
    const [r, g, b] = rgb(c).map(f);
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
  const around = (el) => {
    for (let e = el.parentElement; e; e = e.parentElement) {
      const c = getComputedStyle(e).backgroundColor;
      if (c !== 'transparent' && !/^rgba\(.*,\s*0\)$/.test(c)) return c;
    }
    return 'rgb(255, 255, 255)';
  };
  const out = [];
  for (const id of ['code', 'case', 'lang']) {
    const el = document.getElementById(id);
    const s = getComputedStyle(el);
    out.push([`${id}: edge against what is around it`, ratio(s.borderTopColor, around(el)), 3]);
    out.push([`${id}: edge against its own ground`, ratio(s.borderTopColor, s.backgroundColor), 3]);
    if (el.placeholder) out.push([`${id}: placeholder`, ratio(getComputedStyle(el, '::placeholder').color, s.backgroundColor), 4.5]);
  }
  return out;
});

// Every language of the catalogue, so that a new one is covered by itself.
const LANGUAGES = Object.keys(catalogue);

// The walk, step by step: [name, fn(d, agent)], where agent(method, route, body) calls the walk's
// agent's API. Each step starts where the one before left the window.
export function walkSteps(windowURL, { portalURL }) {
  const url = new URL(windowURL);
  const portal = async (route, body) => {
    const res = await fetch(`${portalURL}/_dev/${route}`, {
      method: 'POST',
      headers: body ? { 'Content-Type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    assert.equal(res.status, 200, `portal ${route}`);
  };
  const shown = (d, id) => d.evaluate((i) => document.getElementById(i).getClientRects().length > 0, id);
  const agent = async (method, route, body) => {
    const res = await fetch(`${url.origin}/api/${route}`, {
      method,
      headers: { 'X-Corvane-Token': url.searchParams.get('t') ?? '', ...(body ? { 'Content-Type': 'application/json' } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    return res.json();
  };
  return [
    ['the first paint is the terms in English, and the script moves nothing', async (d) => {
      await d.prepare();
      await d.goto(url.href);
      await expectServed(d, { view: 'view-terms', lang: 'en', heading: 'terms.h1', focus: 'terms-h' });
      await expectAccessible(d, 'the terms');
    }],
    ['accepting the terms leads to the code, with its reminder', async (d) => {
      await d.click('#agree');
      await d.click('#btn-continue');
      await expectView(d, 'view-code', 'code');
      assert.equal(await textOf(d, 'code-reminder'), text('en', 'code.reminder'));
      assert.equal((await agent('GET', 'state')).acceptedTerms, true);
      await expectAccessible(d, 'the code view');
    }],
    ['a refused code in English', (d) => refusedCode(d, 'en', agent)],
    // A reload shows the view of the agent's state, as the agent serves it: the refusal, until
    // another code is sent.
    ['Hindi from the picker, the page served in Hindi after a reload, and a refused code in Hindi', async (d) => {
      await choose(d, 'hi');
      assert.equal(await textOf(d, 'code-h'), text('hi', 'code.h1'));
      assert.equal(await textOf(d, 'code-reminder'), text('hi', 'code.reminder'));
      await until('the agent to keep hi', async () => (await agent('GET', 'state')).lang === 'hi');
      await d.reload();
      await expectServed(d, { view: 'view-error', lang: 'hi', heading: 'reason.refused.h', focus: 'btn-retry' });
      assert.equal(await textOf(d, 'err-p'), text('hi', 'error.refused.p'));
      await d.click('#btn-retry');
      await expectView(d, 'view-code', 'code');
      await refusedCode(d, 'hi', agent);
    }],
    ['Urdu lays the page out right to left, also as the agent serves it', async (d) => {
      await choose(d, 'ur');
      assert.equal(await d.evaluate(() => document.documentElement.dir), 'rtl');
      assert.equal(await textOf(d, 'code-h'), text('ur', 'code.h1'));
      // The picker's globe stands at its inline start, on the right; the code reads left to right.
      assert.ok(await d.evaluate(() => {
        const globe = document.querySelector('.picker-globe').getBoundingClientRect();
        const select = document.getElementById('lang').getBoundingClientRect();
        return globe.x > select.x + select.width / 2;
      }), 'the globe is on the right');
      assert.equal(await d.evaluate(() => getComputedStyle(document.getElementById('code')).direction), 'ltr');
      await expectAccessible(d, 'the code view in Urdu');
      await refusedCode(d, 'ur', agent);
      await d.reload();
      await expectServed(d, { view: 'view-error', lang: 'ur', heading: 'reason.refused.h', focus: 'btn-retry' });
      await expectAccessible(d, 'the refusal in Urdu, as served');
      await d.click('#btn-retry');
      await expectView(d, 'view-code', 'code');
      await choose(d, 'en');
    }],
    // Browsing the closed picker is for reading the names: only a choice made switches the page.
    ['the picker switches the language only on a choice: Enter, leaving it, or a click', async (d) => {
      await d.evaluate(() => {
        window.__langPosts = 0;
        const send = window.fetch;
        window.fetch = function (input, ...rest) {
          if (String(input).endsWith('/api/lang')) window.__langPosts++;
          return send.call(this, input, ...rest);
        };
      });
      const page = () => d.evaluate(() => ({
        lang: document.documentElement.lang, dir: document.documentElement.dir,
        picker: document.getElementById('lang').value, posts: window.__langPosts, stored: localStorage.getItem('corvane.lang'),
      }));
      const options = await d.evaluate(() => [...document.getElementById('lang').options].map((o) => o.value));
      const [last, beforeLast] = [options.at(-1), options.at(-2)];
      const dir = (lang) => text(lang, 'lang.dir');
      await d.focus('#lang');
      // Down the whole list from English, past Urdu at its end.
      for (let i = 0; i < options.length; i++) await d.press('ArrowDown');
      assert.deepEqual(await page(), { lang: 'en', dir: 'ltr', picker: last, posts: 0, stored: 'en' }, 'browsing changes nothing');
      await d.press('Enter');
      await until('the choice', async () => (await page()).lang === last);
      assert.deepEqual(await page(), { lang: last, dir: dir(last), picker: last, posts: 1, stored: last }, 'Enter chooses');
      await until(`the agent to keep ${last}`, async () => (await agent('GET', 'state')).lang === last);
      await d.press('ArrowUp');
      assert.equal((await page()).lang, last, 'browsing again changes nothing');
      await d.press('Escape');
      assert.deepEqual(await page(), { lang: last, dir: dir(last), picker: last, posts: 1, stored: last }, 'Escape puts the language back');
      await d.press('ArrowUp');
      await d.press('Tab');
      await until('the choice on leaving the picker', async () => (await page()).lang === beforeLast);
      assert.deepEqual(await page(), { lang: beforeLast, dir: dir(beforeLast), picker: beforeLast, posts: 2, stored: beforeLast });
      // A choice with the mouse, as the driver makes it, switches at once.
      await choose(d, 'en');
      assert.deepEqual(await page(), { lang: 'en', dir: 'ltr', picker: 'en', posts: 3, stored: 'en' });
      await until('the agent to keep en', async () => (await agent('GET', 'state')).lang === 'en');
    }],
    ['the fields\' edges and placeholders can be told from their ground, light and dark', async (d) => {
      for (const theme of ['light', 'dark']) {
        await d.evaluate((t) => { document.documentElement.dataset.theme = t; }, theme);
        for (const [what, ratio, least] of await fieldContrasts(d)) {
          assert.ok(ratio >= least, `${theme}: ${what} is ${ratio.toFixed(2)}:1, under ${least}:1`);
        }
      }
      await d.evaluate(() => { delete document.documentElement.dataset.theme; });
    }],
    ['every text follows the browser\'s text size, and the page fits 320 px with it in every language', async (d) => {
      const normal = await textSizes(d);
      await d.withLargeText(async (large) => {
        await until('the larger text', () => large.evaluate((px) => getComputedStyle(document.documentElement).fontSize === `${px}px`, LARGE_TEXT));
        await large.setViewport(320, 256);
        for (const lang of LANGUAGES) {
          await choose(large, lang);
          const sizes = await textSizes(large);
          const both = Object.keys(sizes).filter((el) => el in normal);
          assert.ok(both.length > 50, `${lang}: the texts of both pages were compared: ${both.length}`);
          const unscaled = both.filter((el) => Math.abs(sizes[el] - normal[el] * LARGE_TEXT / 16) > 0.05)
            .map((el) => `${el}: ${normal[el]} px, then ${sizes[el]} px`);
          assert.deepEqual(unscaled, [], `${lang}: texts that do not follow the text size`);
          assert.deepEqual(await overflows(large), [], `${lang} at ${LARGE_TEXT} px`);
        }
        await choose(large, 'en');
        await large.setViewport(1280, 800);
      }, url.href);
    }],
    // 320 px wide: a phone, or a window of 1280 px at 400% zoom. Every language fits the session
    // view, the stop dialog, and the device code while it is copied.
    ['at 320 px every language fits, the stop dialog and the copied device code too', async (d) => {
      await d.typeInto('#code', '123456789');
      await d.click('#btn-join');
      await expectView(d, 'view-session', 'btn-stop');
      await d.setViewport(320, 256);
      for (const lang of LANGUAGES) {
        await choose(d, lang);
        assert.deepEqual(await overflows(d), [], `the session view in ${lang}`);
        await d.click('#btn-stop');
        await until('the dialog', () => d.evaluate(() => document.getElementById('confirm').open));
        assert.deepEqual(await overflows(d), [], `the stop dialog in ${lang}`);
        await d.click('#btn-keep');
        await until('the dialog to close', () => d.evaluate(() => !document.getElementById('confirm').open));
        await until('no copied mark', async () => (await textOf(d, 'copied')) === '');
        const before = await footerBoxes(d);
        await d.click('#btn-copy');
        await until(`the copied mark in ${lang}`, async () => (await textOf(d, 'copied')) === text(lang, 'footer.copied'));
        assert.deepEqual(await footerBoxes(d), before, `${lang}: nothing moves when the code is copied`);
        assert.equal(await deviceLines(d), 1, `${lang}: the device code stays on one line`);
        assert.deepEqual(await overflows(d), [], `the copied code in ${lang}`);
        const copy = before.copy.split(' ').map(Number);
        assert.ok(copy[2] >= 24 && copy[3] >= 24, `${lang}: the copy button is ${copy[2]} by ${copy[3]} px`);
      }
      await choose(d, 'en');
      await d.setViewport(1280, 800);
    }],
    // A portal that takes its time: the code is being checked, in the page and after a reload,
    // and nobody is said to have been told, until the portal refuses it.
    // The code is sent from another tab (here: straight to the agent), so this page learns of
    // the check from its polls and from the agent's first paint.
    ['a code that the portal checks slowly is "being checked" in another tab and after a reload, until it is refused', async (d) => {
      await portal('knobs', { delay_ms: 5000 });
      try {
        const other = agent('POST', 'join', { caseNumber: '', code: '987654321' });
        await until('the check under way', async () => (await agent('GET', 'state')).checking === true);
        await until('the page to say so', async () => (await shownView(d)) === 'view-code' && (await shown(d, 'code-status')));
        assert.equal(await textOf(d, 'code-status'), text('en', 'code.checking'));
        assert.equal(await textOf(d, 'btn-join-label'), text('en', 'code.sending'));
        await d.reload();
        const served = await until('the page to be parsed', () => d.evaluate(() => window.__served));
        assert.deepEqual(served.views, ['view-code'], 'the first paint while the code is checked');
        assert.ok(await shown(d, 'code-status'), 'the reloaded page says that the code is being checked');
        assert.equal(await textOf(d, 'btn-join-label'), text('en', 'code.sending'));
        assert.equal((await other).reason, 'refused');
        await expectView(d, 'view-error', 'btn-retry');
        assert.equal(await textOf(d, 'err-h'), text('en', 'reason.refused.h'));
        assert.equal((await agent('GET', 'state')).checking, false);
      } finally {
        await portal('reset');
      }
      await d.click('#btn-retry');
      await expectView(d, 'view-code', 'code');
    }],
    ['an accepted code names the company, the case and what the engineer may do, also after a reload', async (d) => {
      await portal('codes', { code: '246813579', case: 'C-2042', company: 'Acme Field Service', capability: 'control' });
      await d.typeInto('#code', '246813579');
      await d.click('#btn-join');
      await expectView(d, 'view-session', 'btn-stop');
      const who = async () => ({
        company: await textOf(d, 'who-company'), case: await textOf(d, 'who-case'),
        pill: await textOf(d, 'cap-text'), sentence: await textOf(d, 'cap-p'),
        shown: await shown(d, 'who') && await shown(d, 'cap-pill') && await shown(d, 'cap-p'),
      });
      const want = {
        company: 'Acme Field Service', case: 'C-2042', pill: text('en', 'session.cap.control'),
        sentence: text('en', 'session.control.p'), shown: true,
      };
      await until('who was let in', async () => JSON.stringify(await who()) === JSON.stringify(want));
      await expectAccessible(d, 'the session view with its company, case and control');
      await d.reload();
      await expectServed(d, { view: 'view-session', lang: 'en', heading: 'session.joining.h', focus: 'btn-stop' });
      assert.deepEqual(await who(), want, 'the first paint after a reload');
    }],
    ['the used launch address has a title of its own, never the window\'s', async (d) => {
      // An address the window never gave: the real one, asked for again, would be taken for
      // another program that knows it, and the window's token replaced.
      await d.goto(`${url.origin}/open/AAAAAAAAAAAAAAAAAAAAAA`);
      // The browser reports the page's status 403, which is the answer meant.
      d.forgive(/status of 403/);
      const title = await d.evaluate(() => document.title);
      assert.equal(title, text('en', 'launch.title'));
      assert.notEqual(title, text('en', 'app.title'));
      await d.goto(url.href);
      await expectView(d, 'view-session', 'btn-stop');
      assert.notEqual(await d.evaluate(() => document.title), title);
    }],
  ];
}
