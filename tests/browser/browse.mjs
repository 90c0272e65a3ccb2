// Browser tests of the catalogue page, its detail view, My skills and the
// page fixes that go with them.
//
// Starts the built service against a fresh PostgreSQL database and drives
// Chromium through it as three signed-in users. Every page visited must carry
// the service's content security policy, and every test fails on a console
// error, an uncaught exception or a policy violation it did not expect. Later
// tests seed 10,000 skills straight into the database for the scrolling list.
// Screenshots (desktop and phone, light and dark) go to build/screenshots/.
//
// Environment: TEST_DATABASE_URL (required), SERVICE_BIN, REPO_ROOT,
// CHROMIUM_PATH, as for run.mjs. Ends with "N passed, M failed".

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { expectClean, identityHeaders, main, settled, test } from './run.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const REPO_ROOT = process.env.REPO_ROOT ? path.resolve(process.env.REPO_ROOT) : path.resolve(here, '../..');
const SHOTS_DIR = path.join(REPO_ROOT, 'build', 'screenshots');
const STEP_TIMEOUT_MS = 20000;
const SITE = 'LLM Skill Marketplace';
const CSP = "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

const ALICE = { sub: 'uid-alice-b1', email: 'alice@example.test', name: 'Alice Archer' };
const BOB = { sub: 'uid-bob-b2', email: 'bob@example.test', name: 'Bob Baker' };
const CAROL = { sub: 'uid-carol-b3', email: 'carol@example.test', name: 'Carol Cole' };

// --------------------------------------------------------------- browser use

// Reported on the page itself, so that a violation is a console error as well.
const WATCH_SCRIPT = `
  document.addEventListener('securitypolicyviolation', (event) => {
    console.error('policy violation: ' + event.violatedDirective + ' ' + event.blockedURI);
  });
  window.confirm = () => { console.error('window.confirm was called'); return false; };
`;

/**
 * A signed-in user: a browser context and one page that records every console
 * error, uncaught exception, failed request and HTTP error answer. A catalogue
 * request aborted by the next one is the page's design, not a failure, and is
 * not recorded; nor is the icon's fetch cut off by leaving the page.
 */
async function signIn(browser, base, user, options = {}) {
  const context = await browser.newContext({
    baseURL: base,
    extraHTTPHeaders: identityHeaders(user),
    acceptDownloads: true,
    viewport: { width: 1280, height: 800 },
    ...options,
  });
  context.setDefaultTimeout(STEP_TIMEOUT_MS);
  await context.addInitScript(WATCH_SCRIPT);
  const page = await context.newPage();
  const problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console error: ${message.text()}`);
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('requestfailed', (request) => {
    const reason = request.failure()?.errorText;
    if (reason === 'net::ERR_ABORTED' && /\/api\/catalogue\b/.test(request.url())) return;
    // The icon is fetched after the page has loaded; leaving or reloading the
    // page cancels it. A missing icon still shows as an HTTP error.
    if (reason === 'net::ERR_ABORTED' && new URL(request.url()).pathname === '/static/favicon.svg') return;
    problems.push(`request failed: ${request.method()} ${request.url()} (${reason})`);
  });
  page.on('response', (response) => {
    if (response.status() >= 400) problems.push(`HTTP ${response.status()} for ${response.request().method()} ${response.url()}`);
  });
  return { ...user, context, page, problems, request: context.request };
}



async function visit(user, route) {
  await user.page.waitForFunction(() => !document.querySelector('[aria-busy="true"]'), null, { timeout: 3000 }).catch(() => {});
  const response = await user.page.goto(route);
  assert.equal(response.status(), 200, `GET ${route}`);
  assert.equal(response.headers()['content-security-policy'], CSP, `GET ${route}: the page's content policy`);
  await settled(user.page);
}

async function publish(user, { title, description, priceCents, fileName, bytes, mimeType = 'text/plain' }) {
  const response = await user.request.post('/api/upload', {
    multipart: { title, description, price_cents: String(priceCents), skill_file: { name: fileName, mimeType, buffer: bytes } },
  });
  assert.equal(response.status(), 201, await response.text());
  return String((await response.json()).id);
}

async function buyByApi(user, id) {
  const response = await user.request.post('/api/purchase', { form: { skill_id: String(id) } });
  assert.equal(response.status(), 200, await response.text());
}

/** The ids of the cards shown, in order. */
const shownIds = (page) => page.locator('#catalogue .skill-card:not(.skeleton)').evaluateAll((cards) => cards.map((c) => c.dataset.skillId));
const card = (page, id) => page.locator(`.skill-card[data-skill-id="${id}"]`);
const query = (page) => Object.fromEntries(new URL(page.url()).searchParams);

/** Clicks a download link and returns the saved file's bytes. */
async function download(user, link) {
  const [event] = await Promise.all([user.page.waitForEvent('download'), link.click()]);
  assert.equal(await event.failure(), null, 'the download completes');
  const bytes = fs.readFileSync(await event.path());
  const handedOver = `request failed: GET ${event.url()} (net::ERR_ABORTED)`;
  for (let i = user.problems.indexOf(handedOver); i >= 0; i = user.problems.indexOf(handedOver)) user.problems.splice(i, 1);
  return bytes;
}

// -------------------------------------------------------------------- data

const MARKDOWN = [
  '# Contract summariser',
  '',
  'Reads a contract and lists **every obligation**.',
  '',
  '- deadlines',
  '- penalties',
  '',
  '<script>window.__ran = "script"</script>',
  '<img src="x" onerror="window.__ran = \'onerror\'">',
  '![a remote picture](http://198.51.100.7/picture.png)',
  '<a href="https://example.org/raw" onclick="window.__ran = \'click\'">raw link</a>',
  '',
  '[help](https://example.org/help) and [a trap](javascript:window.__ran=1)',
  '<p style="color: red" id="skill-search">styled</p>',
  '',
  '```',
  'const x = 1;',
  '```',
  '',
].join('\n');

const HUGE_TEXT = Buffer.from('line of a long reference text\n'.repeat(7000)); // about 205 KiB

// -------------------------------------------------------------------- tests

async function runTests(service, browser) {
  const alice = await signIn(browser, service.base, ALICE);
  const bob = await signIn(browser, service.base, BOB);
  const carol = await signIn(browser, service.base, CAROL);
  // The users exist before anything refers to them.
  for (const user of [alice, bob, carol]) assert.equal((await user.request.get('/api/me')).status(), 200);

  const ids = {};
  ids.contract = await publish(alice, { title: 'Contract summariser', description: 'Lists every obligation, deadline and penalty of a contract.', priceCents: 499, fileName: 'contract.md', bytes: Buffer.from(MARKDOWN), mimeType: 'text/markdown' });
  ids.greeting = await publish(alice, { title: 'Free greeting writer', description: 'Writes a friendly greeting for any occasion.', priceCents: 0, fileName: 'greeting.txt', bytes: Buffer.from('Hello there,\n  <b>friend</b>!\n') });
  ids.haiku = await publish(bob, { title: 'Haiku helper', description: 'Counts syllables and suggests seasonal words.', priceCents: 250, fileName: 'haiku.json', bytes: Buffer.from('{"syllables": [5, 7, 5]}\n'), mimeType: 'application/json' });
  ids.playbook = await publish(bob, { title: 'Enterprise onboarding playbook', description: 'Onboards a whole company, contract by contract.', priceCents: 100000, fileName: 'playbook.yaml', bytes: Buffer.from('steps:\n  - welcome\n') });
  ids.manual = await publish(bob, { title: 'Long reference manual', description: 'A long reference text for the model to consult.', priceCents: 950, fileName: 'manual.txt', bytes: HUGE_TEXT });
  ids.binary = await publish(bob, { title: 'Packed tool bundle', description: 'A zip of tools.', priceCents: 1500, fileName: 'tools.zip', bytes: Buffer.from([0x50, 0x4b, 3, 4, 0, 0, 0, 0]) });
  const all = [ids.binary, ids.manual, ids.playbook, ids.haiku, ids.greeting, ids.contract]; // newest first

  await test('search as you type finds skills by words and word beginnings; a new search aborts the one in flight', async () => {
    const { page } = carol;
    await visit(carol, '/skills');
    assert.deepEqual(await shownIds(page), all, 'without a search, newest first');
    const cases = [
      ['contr', [ids.playbook, ids.contract]], // a word beginning, in titles and descriptions
      ['syllables', [ids.haiku]],
      ['OBLIGATION deadline', [ids.contract]],
    ];
    for (const [typed, want] of cases) {
      await page.fill('#skill-search', typed);
      await settled(page);
      assert.deepEqual([...(await shownIds(page))].sort(), [...want].sort(), `search "${typed}"`);
      assert.equal(query(page).q, typed.trim(), `the URL holds the search "${typed}"`);
    }
    await page.fill('#skill-search', 'no such words anywhere');
    await settled(page);
    assert.match(await page.innerText('#catalogue .state'), /No matching skills/);
    await page.getByRole('button', { name: 'Clear search' }).click();
    await settled(page);
    assert.deepEqual(await shownIds(page), all, 'clearing shows everything again');

    // An answer that comes late must not replace the newer one.
    await page.evaluate(() => {
      window.__calls = [];
      const original = window.fetch;
      window.fetch = (url, options = {}) => {
        const call = { url: String(url), aborted: false };
        window.__calls.push(call);
        if (options.signal) options.signal.addEventListener('abort', () => { call.aborted = true; });
        return original(url, options);
      };
    });
    await page.route((url) => url.pathname === '/api/catalogue' && url.searchParams.get('q') === 'summariser', async (route) => {
      await new Promise((resolve) => setTimeout(resolve, 1500));
      await route.continue().catch(() => {});
    });
    await page.fill('#skill-search', 'summariser');
    await page.waitForFunction(() => window.__calls.some((call) => call.url.includes('q=summariser')));
    await page.fill('#skill-search', 'haiku');
    await settled(page);
    await page.waitForTimeout(1800); // the slow answer would have come by now
    assert.deepEqual(await shownIds(page), [ids.haiku], 'the newest search is shown');
    const calls = await page.evaluate(() => window.__calls.filter((call) => call.url.includes('/api/catalogue')));
    assert.deepEqual(calls.map((call) => [/q=(\w+)/.exec(call.url)[1], call.aborted]), [['summariser', true], ['haiku', false]]);
    await page.unrouteAll({ behavior: 'ignoreErrors' });
    expectClean(carol);
  });

  await test('sort and filters narrow the list and are kept in the URL', async () => {
    const { page } = alice;
    const cases = [
      { name: 'price high to low', set: { '#skill-sort': 'price_desc' }, url: { sort: 'price_desc' }, want: [ids.playbook, ids.binary, ids.manual, ids.contract, ids.haiku, ids.greeting] },
      { name: 'title', set: { '#skill-sort': 'title' }, url: { sort: 'title' }, want: [ids.contract, ids.playbook, ids.greeting, ids.haiku, ids.manual, ids.binary] },
      { name: 'free only', set: { '#filter-price': 'free' }, url: { price: 'free' }, want: [ids.greeting] },
      { name: 'paid only', set: { '#filter-price': 'paid' }, url: { price: 'paid' }, want: all.filter((id) => id !== ids.greeting) },
      { name: 'price range', fill: { '#filter-min': '2.50', '#filter-max': '10' }, url: { min_price: '250', max_price: '1000' }, want: [ids.manual, ids.haiku, ids.contract] },
      { name: 'seller', fill: { '#filter-owner': BOB.email }, url: { owner: BOB.email }, want: [ids.binary, ids.manual, ids.playbook, ids.haiku] },
      { name: 'file type', fill: { '#filter-type': '.JSON' }, url: { type: 'json' }, want: [ids.haiku] },
      { name: 'yours', set: { '#filter-access': 'mine' }, url: { access: 'mine' }, want: [ids.greeting, ids.contract] },
      { name: 'search and type', fill: { '#skill-search': 'contract', '#filter-type': 'yaml' }, url: { q: 'contract', type: 'yaml' }, want: [ids.playbook] },
    ];
    for (const c of cases) {
      await visit(alice, '/skills');
      for (const [selector, value] of Object.entries(c.set || {})) await page.selectOption(selector, value);
      for (const [selector, value] of Object.entries(c.fill || {})) {
        await page.fill(selector, value);
        await page.press(selector, 'Enter');
      }
      await settled(page);
      const { want } = c;
      assert.deepEqual(query(page), c.url, `${c.name}: URL`);
      assert.deepEqual(await shownIds(page), want, `${c.name}: cards`);
      // The same URL opened afresh shows the same list with the same controls.
      await visit(alice, new URL(page.url()).pathname + new URL(page.url()).search);
      assert.deepEqual(await shownIds(page), want, `${c.name}: cards after opening the URL`);
      for (const [selector, value] of Object.entries(c.set || {})) assert.equal(await page.inputValue(selector), value, `${c.name}: ${selector}`);
    }
    const badges = await visit(alice, '/skills').then(() => Promise.all([
      card(page, ids.contract).locator('.tag').innerText(),
      card(page, ids.contract).getByRole('link', { name: 'Download' }).getAttribute('href'),
      card(page, ids.haiku).locator('[data-action="buy"]').innerText(),
    ]));
    assert.deepEqual(badges, ['Yours', `/uploads/${ids.contract}`, 'Buy for $2.50']);
    expectClean(alice);
  });

  await test('Back and Forward walk through committed changes; typing a search adds one entry', async () => {
    const { page } = carol;
    await visit(carol, '/skills');
    await page.selectOption('#skill-sort', 'oldest');
    await settled(page);
    for (const text of ['h', 'ha', 'hai', 'haiku']) {
      await page.fill('#skill-search', text);
      await page.waitForTimeout(400); // past the pause that starts a search
    }
    await settled(page);
    await page.selectOption('#filter-price', 'paid');
    await settled(page);
    const steps = [
      { q: 'haiku', sort: 'oldest', price: 'paid' },
      { q: 'haiku', sort: 'oldest' },
      { sort: 'oldest' },
      {},
    ];
    assert.deepEqual(query(page), steps[0]);
    for (const [i, want] of steps.entries()) {
      if (i > 0) {
        await page.goBack();
        await settled(page);
      }
      assert.deepEqual(query(page), want, `entry ${i}`);
      assert.equal(await page.inputValue('#skill-search'), want.q || '', `entry ${i}: search box`);
      assert.equal(await page.inputValue('#filter-price'), want.price || '', `entry ${i}: price filter`);
      const cards = await shownIds(page);
      if (want.q) assert.deepEqual(cards, [ids.haiku], `entry ${i}: cards`);
      else assert.equal(cards.length, all.length, `entry ${i}: cards`);
    }
    await page.goForward();
    await settled(page);
    assert.deepEqual(query(page), steps[2]);
    await page.reload();
    await settled(page);
    assert.deepEqual(query(page), steps[2], 'reload keeps the URL');
    assert.equal(await page.inputValue('#skill-sort'), 'oldest', 'reload keeps the sort');
    expectClean(carol);
  });

  await test('the detail view shows the facts of the file and copies its SHA-256', async () => {
    const { page } = alice;
    await alice.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: service.base });
    await visit(alice, '/skills');
    await card(page, ids.contract).locator('.card-link').click();
    await settled(page);
    assert.deepEqual(query(page), { id: ids.contract });
    const detail = page.locator('.detail');
    assert.equal(await detail.locator('.detail-title').innerText(), 'Contract summariser');
    assert.equal(await page.title(), `Contract summariser · ${SITE}`);
    const facts = await detail.locator('.facts').evaluate((dl) => {
      const out = {};
      for (const dt of dl.querySelectorAll('dt')) out[dt.textContent] = dt.nextElementSibling.innerText.replace(/\s+/g, ' ').trim();
      return out;
    });
    const sha = crypto.createHash('sha256').update(MARKDOWN).digest('hex');
    const size = Buffer.byteLength(MARKDOWN);
    assert.match(facts.Seller, new RegExp(`^${ALICE.name} ${ALICE.email}`));
    assert.equal(facts['File type'], 'MD');
    assert.equal(facts.Size, size < 1024 ? `${size} B` : facts.Size);
    assert.equal(facts.Buyers, '0');
    assert.ok(facts['SHA-256'].startsWith(sha), `SHA-256 shown: ${facts['SHA-256']}`);
    assert.match(facts.Published, /\d{4}/);
    assert.equal(await detail.locator('.price').innerText(), '$4.99');
    assert.equal(await detail.locator('.detail-desc').innerText(), 'Lists every obligation, deadline and penalty of a contract.');
    await page.click('[data-action="copy-sha256"]');
    await page.locator('.copy-status', { hasText: 'Copied' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), sha);

    const sizes = [[ids.manual, '205 KiB', /210,000 bytes/], [ids.haiku, '25 B', null]];
    for (const [id, human, exact] of sizes) {
      await visit(bob, `/skills?id=${id}`);
      const text = await bob.page.locator('.facts').innerText();
      assert.ok(text.includes(human), `size of ${id} in human units: ${text}`);
      if (exact) assert.match(text, exact);
    }
    expectClean(alice);
    expectClean(bob);
  });

  await test('the preview renders Markdown without running what it holds, and shows other text as text', async () => {
    const { page } = alice;
    const ranges = [];
    page.on('request', (request) => {
      if (request.url().includes('/uploads/')) ranges.push(request.headers().range);
    });
    await visit(alice, `/skills?id=${ids.contract}`);
    const preview = page.locator('#preview .markdown');
    await preview.waitFor();
    assert.equal(await preview.locator('h1').innerText(), 'Contract summariser');
    assert.equal(await preview.locator('strong').innerText(), 'every obligation');
    assert.equal(await preview.locator('li').count(), 2);
    assert.equal((await preview.locator('pre code').innerText()).trim(), 'const x = 1;');
    const hostile = await page.evaluate(() => {
      const box = document.querySelector('#preview');
      const link = box.querySelector('a[href="https://example.org/help"]');
      return {
        ran: window.__ran ?? null,
        scripts: box.querySelectorAll('script').length,
        images: box.querySelectorAll('img').length,
        handlers: [...box.querySelectorAll('*')].filter((node) => [...node.attributes].some((a) => a.name.startsWith('on') || a.name === 'style')).length,
        rel: link && link.rel,
        scriptLinks: box.querySelectorAll('a[href^="javascript:"]').length,
        searchBox: document.getElementById('skill-search').tagName,
        shownAsText: box.textContent.includes('<script>window.__ran = "script"</script>'),
      };
    });
    assert.deepEqual(hostile, {
      ran: null, scripts: 0, images: 0, handlers: 0, rel: 'noopener noreferrer nofollow', scriptLinks: 0, searchBox: 'INPUT', shownAsText: true,
    });
    assert.deepEqual(ranges, ['bytes=0-65535'], 'the preview asks for the first 64 KiB only');

    const texts = [
      { user: alice, id: ids.greeting, selector: 'pre.preview-text', text: 'Hello there,\n  <b>friend</b>!\n' },
      { user: bob, id: ids.haiku, selector: 'pre.preview-text', text: '{"syllables": [5, 7, 5]}\n' },
      { user: bob, id: ids.binary, selector: '#preview .field-hint', text: /No preview for ZIP files/ },
    ];
    for (const c of texts) {
      await visit(c.user, `/skills?id=${c.id}`);
      const node = c.user.page.locator(c.selector);
      await node.waitFor();
      if (typeof c.text === 'string') assert.equal(await node.textContent(), c.text, c.id);
      else assert.match(await node.textContent(), c.text);
    }
    await visit(bob, `/skills?id=${ids.manual}`);
    const long = bob.page.locator('pre.preview-text');
    await long.waitFor();
    assert.equal((await long.textContent()).length, 65536, 'the first 64 KiB are shown');
    assert.match(await bob.page.innerText('.preview-note'), /first 64 KiB of 205 KiB/);

    // Someone who has not bought it sees no preview and fetches nothing of the file.
    ranges.length = 0;
    const carolRanges = [];
    const listener = (request) => { if (request.url().includes('/uploads/')) carolRanges.push(request.url()); };
    carol.page.on('request', listener);
    await visit(carol, `/skills?id=${ids.contract}`);
    assert.equal(await carol.page.locator('#preview').count(), 0);
    assert.match(await carol.page.innerText('.detail'), /Buy the skill to preview/);
    carol.page.off('request', listener);
    assert.deepEqual(carolRanges, []);
    expectClean(alice);
    expectClean(bob);
    expectClean(carol);
  });

  await test('an unknown skill id shows a not-found view, not an error', async () => {
    for (const id of ['999999', 'abc']) {
      await visit(carol, `/skills?id=${id}`);
      assert.equal(await carol.page.innerText('.detail-region .state-title'), 'Skill not found');
      assert.equal(await carol.page.title(), `Skill not found · ${SITE}`);
    }
    expectClean(carol, [/HTTP 404 for GET .*\/api\/catalogue\/999999$/, /console error: Failed to load resource.*404/]);
  });

  await test('buying a paid skill asks again in the page with its price; a free one is got at once', async () => {
    const { page } = carol;
    await visit(carol, '/skills');
    const button = card(page, ids.contract).locator('[data-action="buy"]');
    assert.equal(await button.innerText(), 'Buy for $4.99');
    await button.click();
    const dialog = page.locator('#buy-dialog');
    await dialog.waitFor({ state: 'visible' });
    assert.match(await dialog.innerText(), /Buy “Contract summariser”\?[\s\S]*\$4\.99/);
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'hidden' });
    const bought = async () => ((await (await carol.request.get('/api/my-skills')).json()).skills || []).map((s) => String(s.skill_id));
    assert.deepEqual(await bought(), [], 'cancelling buys nothing');

    await button.click();
    await Promise.all([page.waitForURL(`**/purchase?skill_id=${ids.contract}`), dialog.getByRole('button', { name: 'Buy for $4.99' }).click()]);
    await settled(page);
    assert.equal(await page.title(), `Purchase Complete · ${SITE}`);
    assert.deepEqual(await bought(), [ids.contract]);

    await visit(carol, `/skills?id=${ids.greeting}`);
    await Promise.all([page.waitForURL(`**/purchase?skill_id=${ids.greeting}`), page.locator('.detail [data-action="buy"]').click()]);
    await settled(page);
    assert.deepEqual((await bought()).sort(), [ids.contract, ids.greeting].sort(), 'a free skill needs no confirmation');

    await visit(carol, '/skills');
    assert.equal(await card(page, ids.contract).locator('.tag').innerText(), 'Bought');
    await visit(carol, `/skills?id=${ids.contract}`);
    await page.locator('#preview .markdown').waitFor();
    expectClean(carol);
  });

  await test('refusals of the server are told as sentences, never as the bare message or markup', async () => {
    const { page } = bob;
    const cases = [
      { status: 400, type: 'text/plain', body: 'cannot buy your own skill\n', want: 'This is your own skill. You can download it without buying it.' },
      { status: 404, type: 'text/plain', body: 'skill not found\n', want: 'This skill does not exist. It may have been removed, or the link is mistyped.' },
      { status: 403, type: 'text/plain', body: 'cross-origin request refused\n', want: /did not come from this site/ },
      { status: 500, type: 'text/plain', body: 'failed to complete purchase\n', want: 'Something went wrong on the server. Try again in a moment.' },
      { status: 502, type: 'text/html', body: '<html><body><h1>Bad Gateway</h1></body></html>', want: '502 Bad Gateway' },
      { status: 200, type: 'text/html', body: '<html><body><form>Sign in</form></body></html>', want: 'The server sent an answer that could not be read.' },
      { status: 302, type: 'text/html', body: '', headers: { Location: '/sign-in' }, want: 'Your session has ended — reload to sign in again.' },
      { status: 400, type: 'text/plain', body: 'some new refusal\n', want: 'some new refusal' },
    ];
    await visit(bob, '/skills');
    for (const c of cases) {
      await page.route('**/api/purchase', (route) => route.fulfill({ status: c.status, contentType: c.type, body: c.body, headers: c.headers }));
      await card(page, ids.contract).locator('[data-action="buy"]').click();
      await page.locator('#buy-dialog [data-action="confirm-buy"]').click();
      const error = page.locator('#buy-dialog .alert-error');
      await error.waitFor({ state: 'visible' });
      const text = await error.innerText();
      if (typeof c.want === 'string') assert.equal(text, c.want, c.body);
      else assert.match(text, c.want);
      assert.ok(!text.includes('<'), 'no markup is shown');
      await page.locator('#buy-dialog [data-action="cancel-buy"]').click();
      await page.unroute('**/api/purchase');
    }
    // (A redirect that is not followed is reported as an aborted request.)
    expectClean(bob, [/HTTP \d+ for POST .*\/api\/purchase$/, /console error: Failed to load resource/, /request failed: POST .*\/api\/purchase \(net::ERR_ABORTED\)$/]);
  });

  await test('Download saves the file; a file that is gone is explained in the page', async () => {
    const { page } = carol;
    await visit(carol, '/my-skills');
    const bytes = await download(carol, card(page, ids.contract).getByRole('link', { name: 'Download' }));
    assert.equal(bytes.toString(), MARKDOWN);

    // The stored file of bob's haiku skill disappears from the store.
    const stored = service.sql(`SELECT file_path FROM skills WHERE id = ${Number(ids.haiku)}`);
    fs.rmSync(path.join(service.storage, stored));
    const pagesWithLink = [
      { user: bob, route: '/dashboard', link: `#own-skills [data-skill-id="${ids.haiku}"] a` },
      { user: bob, route: '/skills', link: `.skill-card[data-skill-id="${ids.haiku}"] a[href^="/uploads/"]` },
      { user: bob, route: `/skills?id=${ids.haiku}`, link: '.detail-actions a' },
    ];
    for (const c of pagesWithLink) {
      await visit(c.user, c.route);
      const before = c.user.page.url();
      let downloaded = false;
      const onDownload = () => { downloaded = true; };
      c.user.page.on('download', onDownload);
      await c.user.page.click(c.link);
      const toast = c.user.page.locator('.toast');
      await toast.waitFor({ state: 'visible' });
      assert.match(await toast.innerText(), /no longer in the store/, c.route);
      assert.equal(c.user.page.url(), before, `${c.route}: the page stays`);
      c.user.page.off('download', onDownload);
      assert.equal(downloaded, false);
      await c.user.page.click('.toast-close');
    }
    expectClean(carol);
    expectClean(bob, [/HTTP 404 for GET .*\/uploads\/\d+$/, /console error: Failed to load resource.*404/]);
  });

  await test('My skills searches and sorts the bought skills and shows their file facts', async () => {
    await buyByApi(carol, ids.manual);
    const { page } = carol;
    await visit(carol, '/my-skills');
    const shown = () => page.locator('#purchases .skill-card').evaluateAll((cards) => cards.map((c) => c.dataset.skillId));
    assert.deepEqual(await shown(), [ids.manual, ids.greeting, ids.contract], 'most recently bought first');
    assert.match(await card(page, ids.manual).locator('.card-file').innerText(), /^TXT · 205 KiB$/);
    assert.match(await card(page, ids.contract).locator('.card-file').innerText(), /^MD · \d+ B$/);
    assert.equal(await card(page, ids.manual).locator('.price').innerText(), '$9.50');
    assert.equal(await card(page, ids.manual).locator('.card-link').getAttribute('href'), `/skills?id=${ids.manual}`);
    const cases = [
      { sort: 'title', q: '', want: [ids.contract, ids.greeting, ids.manual] },
      { sort: 'price_desc', q: '', want: [ids.manual, ids.contract, ids.greeting] },
      { sort: 'oldest', q: '', want: [ids.contract, ids.greeting, ids.manual] },
      { sort: 'recent', q: 'contract', want: [ids.contract] },
      { sort: 'recent', q: 'ALICE@example', want: [ids.greeting, ids.contract] },
    ];
    for (const c of cases) {
      await page.selectOption('#bought-sort', c.sort);
      await page.fill('#bought-search', c.q);
      assert.deepEqual(await shown(), c.want, `${c.sort} / "${c.q}"`);
    }
    await page.reload();
    await settled(page);
    assert.equal(await page.inputValue('#bought-search'), 'ALICE@example', 'the search survives a reload');
    assert.deepEqual(await shown(), [ids.greeting, ids.contract]);
    expectClean(carol);
  });

  await test('the purchase page titles its tab after what it shows', async () => {
    const cases = [
      { query: '', heading: 'No purchase selected' },
      { query: '?skill_id=abc', heading: 'No purchase selected' },
      { query: '?skill_id=99999999', heading: 'Purchase not found' },
      { query: `?skill_id=${ids.contract}`, heading: 'Purchase Complete' },
    ];
    for (const c of cases) {
      await visit(carol, `/purchase${c.query}`);
      assert.equal(await carol.page.title(), `${c.heading} · ${SITE}`, c.query || 'no query');
    }
    expectClean(carol);
  });

  await test('a long description keeps the dashboard list of own skills inside its column', async () => {
    const words = Array.from({ length: 400 }, (_, i) => `word${i}`).join(' ');
    const id = ids.wordy = await publish(carol, { title: 'Wordy skill', description: words, priceCents: 100, fileName: 'wordy.txt', bytes: Buffer.from('w') });
    for (const viewport of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
      await carol.page.setViewportSize(viewport);
      await visit(carol, '/dashboard');
      const sizes = await carol.page.evaluate((skill) => ({
        page: document.documentElement.scrollWidth,
        button: document.querySelector(`#own-skills [data-skill-id="${skill}"] a`).getBoundingClientRect().right,
      }), id);
      assert.ok(sizes.page <= viewport.width, `page ${sizes.page} px wide at ${viewport.width}`);
      assert.ok(sizes.button <= viewport.width, `Download ends at ${sizes.button} px at ${viewport.width}`);
    }
    await carol.page.setViewportSize({ width: 1280, height: 800 });
    expectClean(carol);
  });

  // ------------------------------------------------------ 10,000 skills
  service.sql(`
    INSERT INTO users (sub, email, name) SELECT 'seed-' || g, 'seller' || g || '@example.test', 'Seller ' || g FROM generate_series(1, 50) g;
    INSERT INTO skills (owner_sub, title, description, price_cents, file_path, created_at, size_bytes, sha256)
    SELECT 'seed-' || (1 + g % 50), 'Seeded skill ' || g,
           'Teaches a model task ' || g || ': step-by-step instructions, examples and a checklist.',
           100 + g % 5000, 'seed-' || g || CASE WHEN g % 400 = 0 THEN '.csv' ELSE '.md' END,
           now() - interval '1 day' - g * interval '1 second',
           1000 + g, decode(md5(g::text) || md5(g::text), 'hex')
    FROM generate_series(1, 10000) g;
    ANALYZE skills;`);

  const scrollToEnd = (page) => page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  const shownPositions = (page) => page.locator('#catalogue .skill-card:not(.skeleton)').evaluateAll((cards) => cards.map((c) => [Number(c.getAttribute('aria-posinset')), Number(c.dataset.skillId)]));

  await test('at 10,000 skills the list loads while scrolling and keeps a bounded document', async () => {
    const { page } = carol;
    await visit(carol, '/skills');
    const first = await page.evaluate(() => {
      const mark = performance.getEntriesByName('catalogue-first-cards')[0];
      return mark ? Math.round(mark.startTime) : null;
    });
    console.log(`# first cards ${first} ms after navigation start (10,000 skills, headless)`);
    await page.evaluate(() => {
      window.__shift = 0;
      new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) if (!entry.hadRecentInput) window.__shift += entry.value;
      }).observe({ type: 'layout-shift', buffered: true });
    });
    let most = 0;
    let elements = 0;
    let cards = 0;
    // Down a screen at a time, as a reader would scroll.
    for (let step = 0; step < 200 && most < 20 * 24; step += 1) {
      await page.evaluate(() => window.scrollBy(0, window.innerHeight));
      await page.waitForTimeout(30);
      await settled(page);
      const positions = await shownPositions(page);
      most = Math.max(most, ...positions.map(([position]) => position));
      elements = Math.max(elements, await page.evaluate(() => document.getElementsByTagName('*').length));
      cards = Math.max(cards, await page.locator('.skill-card').count());
    }
    assert.ok(most >= 20 * 24, `twenty pages were reached (card ${most})`);
    assert.ok(elements <= 3000, `${elements} elements at most in the document`);
    assert.ok(cards <= 8 * 24, `${cards} cards at most in the document`);
    // The cards in the document are one run of the list as the API pages it,
    // in order, nothing twice.
    const expected = [];
    for (let cursor = null; expected.length < most;) {
      const answer = await (await carol.request.get(`/api/catalogue?limit=100${cursor ? `&cursor=${encodeURIComponent(cursor)}` : ''}`)).json();
      expected.push(...answer.skills.map((skill) => skill.id));
      cursor = answer.next_cursor;
    }
    const positions = await shownPositions(page);
    positions.forEach(([position, id], i) => {
      if (i > 0) assert.equal(position, positions[i - 1][0] + 1, 'positions follow each other');
      assert.equal(id, expected[position - 1], `card ${position} is the right skill`);
    });
    // Back at the top, the first cards are there again.
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.waitForTimeout(100);
    await settled(page);
    const top = await shownPositions(page);
    assert.deepEqual(top[0], [1, Number(ids.wordy)]);
    assert.ok((await page.evaluate(() => window.__shift)) < 0.05, 'nothing moves while pages come and go');
    expectClean(carol);
  });

  await test('a file type filter is asked of the server: one request a page, also for a type rare among 10,000 skills', async () => {
    const { page } = carol;
    const calls = [];
    const record = (request) => {
      const url = new URL(request.url());
      if (url.pathname === '/api/catalogue') calls.push(url.searchParams);
    };
    page.on('request', record);
    try {
      // Every 400th seeded skill is a CSV file, the newest first.
      const want = Array.from({ length: 25 }, (_, i) => `Seeded skill ${400 * (i + 1)}`);
      const titles = () => page.locator('#catalogue .skill-card:not(.skeleton) .card-title').allInnerTexts();
      await visit(carol, '/skills?type=csv');
      assert.deepEqual(await titles(), want.slice(0, 24));
      for (let i = 0; i < 4 && (await titles()).length < want.length; i += 1) {
        await scrollToEnd(page);
        await page.waitForTimeout(100);
        await settled(page);
      }
      assert.deepEqual(await titles(), want);
      assert.deepEqual(calls.map((params) => [params.get('file_type'), params.get('limit'), params.has('cursor')]),
        [['csv', '24', false], ['csv', '24', true]]);
    } finally {
      page.off('request', record);
    }
    expectClean(carol);

    // A type the server cannot have is explained in the page.
    await visit(carol, '/skills?type=tar.gz');
    assert.equal(await page.innerText('#catalogue .state-error .state-text'),
      'A file type is the end of a file’s name, in letters and digits only, such as md or json.');
    expectClean(carol, [/^HTTP 400 for GET .*\/api\/catalogue\?/, /console error: Failed to load resource.*400/]);
  });

  await test('Back from a detail view and reload return to the same place in a long list', async () => {
    const { page } = carol;
    await visit(carol, '/skills?sort=price_asc');
    for (let i = 0; i < 6; i += 1) {
      await scrollToEnd(page);
      await page.waitForTimeout(60);
      await settled(page);
    }
    await page.evaluate(() => window.scrollBy(0, -300));
    await page.waitForTimeout(300);
    await settled(page);
    // The first card wholly below the page's sticky header.
    const place = () => page.evaluate(() => {
      const header = document.querySelector('.site-header').getBoundingClientRect().bottom;
      const cardNode = [...document.querySelectorAll('#catalogue .skill-card:not(.skeleton)')].find((c) => c.getBoundingClientRect().top >= header);
      return { id: cardNode.dataset.skillId, top: Math.round(cardNode.getBoundingClientRect().top) };
    });
    const before = await place();
    // A click of the page's own (Playwright would first scroll the link to where it likes).
    await card(page, before.id).locator('.card-link').evaluate((link) => link.click());
    await settled(page);
    assert.equal(query(page).id, before.id);
    await page.goBack();
    await settled(page);
    assert.deepEqual(await place(), before, 'Back returns to the card at the same height');
    await page.reload();
    await settled(page);
    assert.deepEqual(await place(), before, 'reload returns there too');
    // A narrower window has fewer columns: the same part of the list stays in view.
    const firstShown = () => page.evaluate(() => {
      const header = document.querySelector('.site-header').getBoundingClientRect().bottom;
      const node = [...document.querySelectorAll('#catalogue .skill-card:not(.skeleton)')].find((c) => c.getBoundingClientRect().bottom > header);
      return Number(node.getAttribute('aria-posinset'));
    });
    const wide = await firstShown();
    await page.setViewportSize({ width: 800, height: 800 });
    await page.waitForTimeout(200);
    await settled(page);
    const narrow = await firstShown();
    assert.ok(Math.abs(narrow - wide) < 3, `card ${wide} was first in view, then card ${narrow}`);
    await page.setViewportSize({ width: 1280, height: 800 });
    // Opened on its own, the detail view's link leads to the list.
    await visit(carol, `/skills?id=${before.id}`);
    await page.click('.back-link');
    await settled(page);
    assert.equal(new URL(page.url()).search, '');
    assert.ok((await shownIds(page)).length > 0);
    expectClean(carol);
  });

  await test('screenshots of the list, a detail view, My skills and the dashboard', async () => {
    fs.mkdirSync(SHOTS_DIR, { recursive: true });
    const sizes = { desktop: { width: 1280, height: 800 }, phone: { width: 390, height: 844 } };
    const overflow = [];
    const routes = [['list', '/skills'], ['detail', `/skills?id=${ids.contract}`], ['my-skills', '/my-skills'], ['dashboard', '/dashboard']];
    for (const scheme of ['light', 'dark']) {
      for (const [sizeName, viewport] of Object.entries(sizes)) {
        const user = await signIn(browser, service.base, CAROL, { viewport, colorScheme: scheme });
        try {
          for (const [name, route] of routes) {
            await visit(user, route);
            if (name === 'detail') await user.page.locator('#preview .markdown').waitFor();
            const width = await user.page.evaluate(() => document.documentElement.scrollWidth);
            if (width > viewport.width) overflow.push(`${route} at ${sizeName}/${scheme}: ${width}px wide`);
            await user.page.screenshot({ path: path.join(SHOTS_DIR, `browse-${sizeName}-${scheme}-${name}.png`), fullPage: name !== 'list' });
          }
          // The dialog of a paid purchase.
          await visit(user, `/skills?id=${ids.playbook}`);
          await user.page.click('.detail [data-action="buy"]');
          await user.page.locator('#buy-dialog').waitFor({ state: 'visible' });
          await user.page.screenshot({ path: path.join(SHOTS_DIR, `browse-${sizeName}-${scheme}-dialog.png`) });
          expectClean(user);
        } finally {
          await user.context.close();
        }
      }
    }
    console.log(`# screenshots in ${path.relative(REPO_ROOT, SHOTS_DIR)}`);
    assert.deepEqual(overflow, []);
  });

  for (const user of [alice, bob, carol]) await user.context.close();
}

// --------------------------------------------------------------------- main

await main(runTests);
