// The shape of the window's language catalogue (web/i18n.json): the page trusts it blindly, so a
// key missing in one language, a key out of order or a number in another script would reach the
// customer unnoticed. Needs only node; run with `node --test catalogue.test.mjs`.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';

const path = process.env.CORVANE_CATALOGUE || new URL('../../web/i18n.json', import.meta.url);
const text = await readFile(path, 'utf8');
const catalogue = JSON.parse(text);
const views = JSON.parse(await readFile(process.env.CORVANE_VIEWS || new URL('../../web/views.json', import.meta.url), 'utf8'));

// The catalogue's members are the window's languages; nothing else lists them.
const LANGUAGES = Object.keys(catalogue).map((code) => [code]);

const KEYS = [
  'lang.native', 'lang.dir', 'app.title', 'brand.sub', 'lang.label', 'lang.title', 'loading.text',
  'terms.h1', 'terms.intro', 'terms.p1', 'terms.p2', 'terms.p3', 'terms.warn', 'terms.p4', 'terms.p5',
  'terms.check', 'terms.continue', 'terms.continueTitle', 'terms.continueDisabled', 'terms.link',
  'terms.linkTitle', 'terms.saveError',
  'code.h1', 'code.label', 'code.placeholder', 'code.inputTitle', 'code.hint', 'code.caseToggle',
  'code.caseToggleTitle', 'code.caseHide', 'code.caseLabel', 'code.casePlaceholder', 'code.caseTitle',
  'code.submit', 'code.submitTitle', 'code.submitDisabled', 'code.sending', 'code.invalid', 'code.checking', 'code.reminder',
  'session.joining.h', 'session.joining.p', 'session.connected.h', 'session.view.p',
  'session.control.p', 'session.cap.view', 'session.cap.control', 'session.company', 'session.case',
  'session.ended.h',
  'session.ended.p', 'session.stop', 'session.stopTitle', 'session.again', 'session.againTitle',
  'session.close', 'session.closeTitle',
  'confirm.h', 'confirm.p', 'confirm.keep', 'confirm.keepTitle', 'confirm.stop', 'confirm.stopTitle',
  'error.refused.h', 'error.refused.p', 'error.expired.h', 'error.expired.p', 'error.error.h',
  'error.error.p', 'error.retry', 'error.retryTitle',
  'closed.h', 'closed.p', 'stopped.h', 'stopped.p', 'stopping.h', 'stopping.p', 'support.label',
  'launch.used', 'launch.title', 'address.outdated',
  'footer.device', 'footer.copy', 'footer.copyTitle', 'footer.copied', 'footer.version',
  'footer.portalTitle',
  'reason.unreachable.h', 'reason.unreachable.p', 'reason.refused.h', 'reason.untrusted.h',
  'reason.untrusted.p', 'reason.busy.h', 'reason.busy.p', 'reason.empty.h', 'reason.empty.p',
];

// English texts that the page and its tests rely on word for word.
const TELLING = {
  'lang.native': 'English',
  'app.title': 'KEST Corvane – Remote support',
  'code.placeholder': '000 000 000',
  'code.invalid': 'The code has 9 digits. Check it with your engineer.',
  'error.refused.p': 'That case and code cannot be used. Codes last only a few minutes – ask your engineer for a fresh one.',
  'reason.busy.p': 'Wait a moment, then try again.',
  'closed.h': 'The tool has closed.',
  // The agent's own answer to a failed save, which the page shows in every language instead.
  'terms.saveError': 'Your answer could not be saved on this computer. Close KEST Corvane and start it again, then try once more.',
  // The agent's own page for a launch address asked for a second time, served in every language.
  'launch.used': 'This address has already opened the window once. Start KEST Corvane again: if it is still running, its window comes back; if not, a new window opens.',
  // The agent's own page for an address of an earlier run, served in the customer's language.
  'address.outdated': 'This window can only be opened by KEST Corvane itself. Close this tab and use the window the program opened. If it did not open one, start the program again.',
};

// Decimal digits of other scripts (Devanagari, Bengali, Gurmukhi, Gujarati, Odia, Tamil, Telugu,
// Kannada, Malayalam, Arabic and Extended Arabic): every language writes numbers with 0 to 9.
const OTHER_DIGITS = /[\u0966-\u096F\u09E6-\u09EF\u0A66-\u0A6F\u0AE6-\u0AEF\u0B66-\u0B6F\u0BE6-\u0BEF\u0C66-\u0C6F\u0CE6-\u0CEF\u0D66-\u0D6F\u0660-\u0669\u06F0-\u06F9]/u;

test('the languages stand in the order of their codes, English among them, each with its own name and direction', () => {
  const codes = Object.keys(catalogue);
  assert.deepEqual(codes, [...codes].sort());
  assert.ok(codes.includes('en'), 'English, which every look-up falls back to');
  const names = new Set();
  for (const code of codes) {
    // The codes that the window's language route takes.
    assert.match(code, /^[a-z]{2,3}(-[A-Za-z0-9]{2,8}){0,2}$/);
    const native = catalogue[code]['lang.native'];
    assert.ok(native && !names.has(native), `${code}: its own name "${native}" is missing or another's`);
    names.add(native);
    assert.ok(['ltr', 'rtl'].includes(catalogue[code]['lang.dir']), `${code}: lang.dir is "${catalogue[code]['lang.dir']}"`);
  }
});

test(`every language has the same ${KEYS.length} keys in the same order`, () => {
  for (const [code] of LANGUAGES) assert.deepEqual(Object.keys(catalogue[code]), KEYS, code);
});

test('the file holds no key twice', () => {
  // JSON.parse keeps the last of two equal members silently, so count them in the text itself.
  for (const [code] of LANGUAGES) {
    const start = text.indexOf(`"${code}": {`);
    const end = text.indexOf('}', start);
    const members = [...text.slice(start, end).matchAll(/^\s*"([^"]+)":/gm)].map((m) => m[1]);
    assert.equal(members.length, KEYS.length + 1, `${code}: ${members.length - 1} members`);
  }
});

test('the telling rows are exact in English, and the placeholder is the same everywhere', () => {
  for (const [key, value] of Object.entries(TELLING)) assert.equal(catalogue.en[key], value, key);
  for (const [code] of LANGUAGES) assert.equal(catalogue[code]['code.placeholder'], '000 000 000', code);
});

test('every text is plain, non-empty and without placeholders or digits of another script', () => {
  for (const [code] of LANGUAGES) {
    for (const [key, value] of Object.entries(catalogue[code])) {
      const where = `${code} ${key}`;
      assert.equal(typeof value, 'string', where);
      assert.notEqual(value.trim(), '', `${where} is empty`);
      assert.equal(value, value.trim(), `${where} has white space at an end`);
      assert.doesNotMatch(value, /[<>{}]|%[sdvqw]|\$\{/, `${where} holds markup or a placeholder`);
      assert.doesNotMatch(value, OTHER_DIGITS, `${where} writes a digit in another script`);
    }
  }
});

test('the brand stays in Latin letters: where English names KEST or KEST Corvane, so does every language', () => {
  for (const key of KEYS) {
    const english = catalogue.en[key];
    const wants = english.includes('KEST Corvane') ? 'KEST Corvane' : english.includes('KEST') ? 'KEST' : '';
    if (!wants) continue;
    for (const [code] of LANGUAGES) assert.ok(catalogue[code][key].includes(wants), `${code} ${key} lacks "${wants}"`);
  }
});

test('numbers in English texts appear with the same digits in every language', () => {
  for (const key of KEYS) {
    const numbers = catalogue.en[key].match(/\d+/g) ?? [];
    for (const [code] of LANGUAGES) {
      for (const n of numbers) assert.ok(catalogue[code][key].includes(n), `${code} ${key} lacks ${n}`);
    }
  }
});

// The view table (web/views.json) names the texts of the session and error views; a key that the
// catalogue lacks would show as itself, in every language.
test('every text that the view table names is in the catalogue, and every icon in the page', async () => {
  const page = await readFile(new URL('../../web/index.html', import.meta.url), 'utf8');
  const named = [];
  const walk = (value) => {
    if (typeof value === 'string') named.push(value);
    else if (Array.isArray(value)) value.forEach(walk);
    else if (value && typeof value === 'object') Object.values(value).forEach(walk);
  };
  walk(views);
  const keys = named.filter((v) => /^[a-z]+\.[a-zA-Z.]+$/.test(v));
  const icons = named.filter((v) => v.startsWith('i-'));
  assert.ok(keys.length > 20 && icons.length > 5, `${keys.length} keys and ${icons.length} icons`);
  for (const key of keys) assert.ok(key in catalogue.en, `the catalogue has no "${key}"`);
  for (const icon of icons) assert.ok(page.includes(`<symbol id="${icon}"`), `the page has no icon ${icon}`);
  for (const view of Object.values(views.views)) assert.ok(page.includes(`id="view-${view}"`), view);
});
