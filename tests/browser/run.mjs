// End-to-end browser tests of the marketplace pages.
//
// Starts the built service against a fresh PostgreSQL database, signs two users
// in through the proxy identity headers (two browser contexts) and drives them
// through Chromium: publishing, browsing, buying, downloading, hostile input,
// keyboard use and narrow screens. Screenshots of every page (desktop and phone,
// light and dark) are written to a temporary directory whose path is printed.
//
// Environment:
//   TEST_DATABASE_URL  PostgreSQL URL (sslmode=disable) of a server where a
//                      database may be created and dropped (required)
//   SERVICE_BIN        the service binary (default ../../build/skill-marketplace)
//   REPO_ROOT          the repository, for db/, templates/, static/ (default ../..)
//   CHROMIUM_PATH      the browser (default: chromium on PATH)
//
// Prints one line per test and ends with "N passed, M failed"; exits non-zero
// when anything failed. The other suites of this directory import the service,
// sign-in and page helpers from here and run through main() as well.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export { chromium };

const here = path.dirname(fileURLToPath(import.meta.url));
const SERVICE_BIN = process.env.SERVICE_BIN
  ? path.resolve(process.env.SERVICE_BIN)
  : path.resolve(here, '../../build/skill-marketplace');
const REPO_ROOT = process.env.REPO_ROOT ? path.resolve(process.env.REPO_ROOT) : path.resolve(here, '../..');
const RUN_DEADLINE_MS = 10 * 60 * 1000;
export const STEP_TIMEOUT_MS = 15000;

const PAGES = [
  { path: '/', title: 'LLM Skill Marketplace', current: '/' },
  { path: '/dashboard', title: 'Dashboard', current: '/dashboard' },
  { path: '/skills', title: 'Browse Skills', current: '/skills' },
  { path: '/purchase', title: 'No purchase selected', current: null },
  { path: '/my-skills', title: 'My Skills', current: '/my-skills' },
];

export const ALICE = { sub: 'uid-alice-7f3a', email: 'alice@example.test', name: 'Alice Archer' };
export const BOB = { sub: 'uid-bob-91c2', email: 'bob@example.test', name: 'Bob Baker' };

// ------------------------------------------------------------------ results

let passed = 0;
let failed = 0;
let interrupted = false;

export async function test(name, body) {
  if (interrupted) return;
  try {
    await body();
    passed += 1;
    console.log(`ok - ${name}`);
  } catch (error) {
    failed += 1;
    console.log(`not ok - ${name}`);
    const text = (error && (error.stack || error.message)) || String(error);
    console.log(text.split('\n').slice(0, 12).map((line) => `    ${line}`).join('\n'));
  }
}

// ------------------------------------------------------- environment set-up

export function findChromium() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir || '.', 'chromium');
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not in this directory
    }
  }
  throw new Error('chromium not found: set CHROMIUM_PATH or put chromium on PATH');
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** Runs SQL through psql; what it printed, unaligned. */
function psql(url, sql) {
  return execFileSync('psql', [url, '-v', 'ON_ERROR_STOP=1', '-q', '-At', '-c', sql],
    { stdio: ['ignore', 'pipe', 'pipe'], timeout: 120000 }).toString().trim();
}

/** The service process with its scratch directories and database. */
class Service {
  constructor() {
    this.child = null;
    this.log = [];
    this.dirs = [];
    this.database = null;
    this.adminUrl = null;
  }

  async start() {
    const adminUrl = process.env.TEST_DATABASE_URL;
    if (!adminUrl) throw new Error('TEST_DATABASE_URL is not set');
    if (!fs.existsSync(SERVICE_BIN)) throw new Error(`service binary not found: ${SERVICE_BIN}`);
    this.adminUrl = adminUrl;
    this.database = `browser_test_${process.pid}_${Date.now()}`;
    psql(adminUrl, `CREATE DATABASE "${this.database}"`);
    const dbUrl = new URL(adminUrl);
    dbUrl.pathname = `/${this.database}`;
    this.dbUrl = dbUrl.toString();

    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'skill-browser-work-'));
    const storage = fs.mkdtempSync(path.join(os.tmpdir(), 'skill-browser-store-'));
    this.storage = storage;
    this.dirs.push(work, storage);
    for (const name of ['db', 'templates', 'static']) fs.symlinkSync(path.join(REPO_ROOT, name), path.join(work, name));

    this.port = await freePort();
    this.base = `http://127.0.0.1:${this.port}`;
    // No admin listener: its default port would be shared by every instance on the machine.
    const env = { ...process.env, PORT: String(this.port), ADMIN_ADDR: 'off', STORAGE_DIR: storage, DATABASE_URL: dbUrl.toString() };
    delete env.DEV_MODE;
    this.child = spawn(SERVICE_BIN, [], { cwd: work, env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.child.stdout.on('data', (chunk) => this.remember(chunk));

    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`service did not start in time:\n${this.tail()}`)), 30000);
      let pending = '';
      this.child.stderr.on('data', (chunk) => {
        this.remember(chunk);
        pending += chunk.toString();
        if (pending.includes('server listening on')) {
          clearTimeout(timer);
          resolve();
        }
        pending = pending.slice(-200);
      });
      this.child.on('error', (error) => {
        clearTimeout(timer);
        reject(error);
      });
      this.child.on('exit', (code, signal) => {
        clearTimeout(timer);
        reject(new Error(`service exited during start-up (${signal || code}):\n${this.tail()}`));
      });
    });
  }

  remember(chunk) {
    this.log.push(...chunk.toString().split('\n').filter(Boolean));
    if (this.log.length > 400) this.log.splice(0, this.log.length - 400);
  }

  tail(lines = 20) {
    return this.log.slice(-lines).join('\n');
  }

  /** Runs SQL in the service's own database; its output as text. */
  sql(statement) {
    return psql(this.dbUrl, statement);
  }

  /** Last-resort clean-up when the process exits before stop() could run: synchronous only. */
  stopNow() {
    if (this.child && this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
    this.child = null;
    if (this.database) {
      try {
        psql(this.adminUrl, `DROP DATABASE IF EXISTS "${this.database}" WITH (FORCE)`);
      } catch {
        // nothing more can be done on the way out
      }
      this.database = null;
    }
    for (const dir of this.dirs.splice(0)) fs.rmSync(dir, { recursive: true, force: true });
  }

  async stop() {
    const child = this.child;
    this.child = null;
    if (child && child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    }
    if (this.database) {
      try {
        psql(this.adminUrl, `DROP DATABASE IF EXISTS "${this.database}" WITH (FORCE)`);
      } catch (error) {
        console.log(`# could not drop database ${this.database}: ${error.message}`);
      }
      this.database = null;
    }
    for (const dir of this.dirs.splice(0)) fs.rmSync(dir, { recursive: true, force: true });
  }
}

// --------------------------------------------------------------- browser use

export const identityHeaders = (user) => ({
  'X-Authentik-Uid': user.sub,
  'X-Authentik-Email': user.email,
  'X-Authentik-Name': user.name,
});

/**
 * A signed-in user: a browser context and one page that records every console
 * error, uncaught exception, failed request and HTTP error answer it sees.
 */
export async function signIn(browser, base, user, options = {}) {
  const context = await browser.newContext({
    baseURL: base,
    extraHTTPHeaders: identityHeaders(user),
    acceptDownloads: true,
    viewport: { width: 1280, height: 800 },
    ...options,
  });
  context.setDefaultTimeout(STEP_TIMEOUT_MS);
  // A page that breaks its own Content-Security-Policy says so on the console.
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (event) => {
      console.error(`CSP violation: ${event.violatedDirective} blocked ${event.blockedURI || 'inline'} in ${event.documentURI}`);
    });
  });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console error: ${message.text()}`);
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('requestfailed', (request) => {
    problems.push(`request failed: ${request.method()} ${request.url()} (${request.failure()?.errorText})`);
  });
  page.on('response', (response) => {
    if (response.status() >= 400) problems.push(`HTTP ${response.status()} for ${response.request().method()} ${response.url()}`);
  });
  return { ...user, context, page, problems, request: context.request };
}

/** Asserts that nothing went wrong on the user's page since the last check, except what `allowed` matches. */
export function expectClean(user, allowed = []) {
  const unexpected = user.problems.filter((problem) => !allowed.some((pattern) => pattern.test(problem)));
  user.problems.length = 0;
  assert.deepEqual(unexpected, [], 'the page reported problems');
}

/** Waits until every region of the page has finished loading. */
export async function settled(page) {
  await page.waitForFunction(() => !document.querySelector('[aria-busy="true"]'));
}

export async function visit(user, route) {
  // Let the current page finish its own requests first, so that leaving it
  // does not abort them (which would be reported as failed requests).
  await user.page.waitForFunction(() => !document.querySelector('[aria-busy="true"]'), null, { timeout: 3000 }).catch(() => {});
  const response = await user.page.goto(route);
  assert.equal(response.status(), 200, `GET ${route}`);
  await settled(user.page);
}

export async function catalogue(user) {
  const response = await user.request.get('/api/skills');
  assert.equal(response.status(), 200);
  return (await response.json()).skills || [];
}

export async function skillByTitle(user, title) {
  const skill = (await catalogue(user)).find((item) => item.title === title);
  assert.ok(skill, `"${title}" is in the catalogue`);
  return skill;
}

/** Uploads straight through the API (set-up for tests about other pages). */
export async function publishByApi(user, { title, description, priceCents, fileName, bytes }) {
  const response = await user.request.post('/api/upload', {
    multipart: {
      title,
      description,
      price_cents: String(priceCents),
      skill_file: { name: fileName, mimeType: 'text/markdown', buffer: bytes },
    },
  });
  assert.equal(response.status(), 201, await response.text());
  return (await response.json()).id;
}

export async function fillPublishForm(page, { title, description, price, file }) {
  await page.fill('#skill-title', title);
  await page.fill('#skill-description', description);
  await page.fill('#skill-price', price);
  if (file) await page.setInputFiles('#skill-file', file);
}

/** Records each value that the upload progress bar shows while it is visible. */
async function watchProgress(page) {
  await page.evaluate(() => {
    const bar = document.getElementById('upload-progress-bar');
    const box = document.getElementById('upload-progress');
    window.__progress = [];
    new MutationObserver(() => {
      if (!box.hidden) window.__progress.push(Number(bar.value));
    }).observe(bar, { attributes: true });
  });
}

/** Limits the uploads of the user's page to `bytesPerSecond` until lift() (which may be called again). */
async function throttleUploads(user, bytesPerSecond) {
  const cdp = await user.context.newCDPSession(user.page);
  const limit = (rate) => cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: rate });
  await cdp.send('Network.enable');
  await limit(bytesPerSecond);
  let lifted = false;
  return {
    async lift() {
      if (lifted) return;
      lifted = true;
      await limit(-1);
      await cdp.detach();
    },
  };
}

/**
 * Clicks a link that downloads and returns the download's name and bytes.
 * Chromium ends the navigation that turned into the download with
 * net::ERR_ABORTED; that one entry is the download itself, not a failure.
 */
async function download(user, link) {
  const [event] = await Promise.all([user.page.waitForEvent('download'), link.click()]);
  assert.equal(await event.failure(), null, 'the download completes');
  const bytes = fs.readFileSync(await event.path());
  const handedOver = `request failed: GET ${event.url()} (net::ERR_ABORTED)`;
  const index = user.problems.indexOf(handedOver);
  if (index >= 0) user.problems.splice(index, 1);
  return { name: event.suggestedFilename(), bytes };
}

const card = (page, id) => page.locator(`.skill-card[data-skill-id="${id}"]`);

// -------------------------------------------------------------------- tests

// A file with every byte value, so that any re-encoding on the way shows.
const SKILL_BYTES = Buffer.concat([
  Buffer.from('# Contract summariser\n\nRead the contract, list the obligations.\n'),
  Buffer.from(Array.from({ length: 256 }, (_, i) => i)),
]);
const MAIN_TITLE = 'Contract summariser zephyrine';
const XSS_TITLE = '<img src=x onerror=window.__xss=1> Sneaky skill';
const XSS_DESCRIPTION = '<script>window.__xss=1</script> and bold <b>claims</b>';

async function runTests(service, browser) {
  const alice = await signIn(browser, service.base, ALICE);
  const bob = await signIn(browser, service.base, BOB);
  const shared = {};

  await test('every page has its title, landmarks and the current page marked in the navigation', async () => {
    for (const pageCase of PAGES) {
      await visit(alice, pageCase.path);
      const { page } = alice;
      assert.ok((await page.title()).includes(pageCase.title), `<title> of ${pageCase.path} holds "${pageCase.title}"`);
      assert.equal(await page.locator('header nav[aria-label="Main"]').count(), 1, `${pageCase.path}: main navigation`);
      assert.equal(await page.locator('main#main').count(), 1, `${pageCase.path}: main landmark`);
      assert.equal(await page.locator('h1').count(), 1, `${pageCase.path}: one heading of level 1`);
      const current = await page.locator('header [aria-current="page"]').evaluateAll((links) => links.map((a) => a.getAttribute('href')));
      assert.deepEqual(current, pageCase.current ? [pageCase.current] : [], `${pageCase.path}: current page in the header`);
      expectClean(alice);
    }
    await visit(alice, '/');
    assert.equal(await alice.page.locator('#dev-banner').count(), 0, 'no development-mode banner outside development mode');
    await visit(alice, '/dashboard');
    assert.equal(await alice.page.textContent('#user-email'), ALICE.email);
  });

  await test('an empty marketplace shows empty states, not errors', async () => {
    const cases = [
      { user: bob, path: '/skills', text: /catalogue is empty/i },
      { user: bob, path: '/my-skills', text: /no skills bought yet/i },
      { user: alice, path: '/dashboard', region: '#own-skills', text: /no published skills yet/i },
    ];
    for (const { user, path: route, region = 'main', text } of cases) {
      await visit(user, route);
      const state = user.page.locator(`${region} .state-empty`);
      assert.match(await state.innerText(), text, route);
      expectClean(user);
    }
  });

  await test('a price amount is checked in the browser and sent as whole cents', async () => {
    const { page } = alice;
    await visit(alice, '/dashboard');
    const sent = [];
    await page.route('**/api/upload', async (route) => {
      const body = route.request().postDataBuffer().toString('latin1');
      sent.push(/name="price_cents"\r\n\r\n([^\r]*)\r\n/.exec(body)?.[1]);
      await route.fulfill({ status: 201, contentType: 'application/json', body: '{"id":987654}' });
    });
    const file = { name: 'price.md', mimeType: 'text/markdown', buffer: Buffer.from('price test') };
    const accepted = [['4.99', '499'], ['0', '0'], ['12', '1200'], ['0.5', '50'], ['.75', '75'], [' 19.90 ', '1990'], ['$3', '300'], ['1.1', '110']];
    for (const [typed, cents] of accepted) {
      await fillPublishForm(page, { title: 'Price check', description: 'Not stored.', price: typed, file });
      await page.click('#publish-button');
      await page.locator('#publish-status').waitFor({ state: 'visible' });
      assert.equal(sent.at(-1), cents, `"${typed}" is sent as ${cents} cents`);
      await settled(page);
    }
    const refused = [['4.999', /two decimals/], ['-1', /negative/], ['abc', /amount/], ['1e2', /amount/], ['1,50', /amount/], ['', /enter a price/i]];
    for (const [typed, message] of refused) {
      const before = sent.length;
      await fillPublishForm(page, { title: 'Price check', description: 'Not stored.', price: typed, file });
      await page.click('#publish-button');
      const error = page.locator('#skill-price-error');
      await error.waitFor({ state: 'visible' });
      assert.match(await error.innerText(), message, `"${typed}" is refused`);
      assert.equal(await page.getAttribute('#skill-price', 'aria-invalid'), 'true');
      assert.equal(sent.length, before, `"${typed}" is not sent`);
    }
    // Fixing the amount clears its error while typing, so one click then sends the form.
    await page.fill('#skill-price', '2.5');
    assert.equal(await page.isHidden('#skill-price-error'), true, 'the error goes once the amount is fixed');
    await page.click('#publish-button');
    await page.locator('#publish-status').waitFor({ state: 'visible' });
    assert.equal(sent.at(-1), '250');
    await settled(page);
    await page.unroute('**/api/upload');
    expectClean(alice);
  });

  await test('the title and description show their limits with a live count, and longer texts are not sent', async () => {
    const { page } = alice;
    await visit(alice, '/dashboard');
    const sent = [];
    await page.route('**/api/upload', async (route) => {
      sent.push(route.request().postDataBuffer().toString('utf8'));
      await route.fulfill({ status: 201, contentType: 'application/json', body: '{"id":987655}' });
    });
    const file = { name: 'limits.md', mimeType: 'text/markdown', buffer: Buffer.from('limits') };
    const fields = [
      { name: 'title', max: 200, shown: '200', other: 'A title' },
      { name: 'description', max: 10000, shown: '10,000', other: 'A description' },
    ];
    const countOf = async (name) => page.locator(`#skill-${name}-count`).evaluate((node) => ({ text: node.textContent, cls: node.className }));
    try {
      for (const { name, shown } of fields) assert.deepEqual(await countOf(name), { text: `0 / ${shown}`, cls: 'char-count' });
      for (const { name, max, shown, other } of fields) {
        const field = `#skill-${name}`;
        assert.equal(await page.getAttribute(field, 'maxlength'), String(max), `${name}: the limit is on the field`);
        await page.fill(field, 'héllo');
        assert.deepEqual(await countOf(name), { text: `5 / ${shown}`, cls: 'char-count' }, `${name}: counts while typing`);
        await page.fill(field, 'n'.repeat(Math.ceil(max * 0.95)));
        assert.match((await countOf(name)).cls, /is-near/, `${name}: near the limit`);
        await page.fill(field, 'x'.repeat(max + 25));
        assert.equal((await page.inputValue(field)).length, max, `${name}: typing stops at the limit`);
        assert.deepEqual(await countOf(name), { text: `${shown} / ${shown}`, cls: 'char-count is-full' });

        // A value put in by a script passes maxlength; the form still refuses it.
        await fillPublishForm(page, { title: 'A title', description: 'A description', price: '1', file });
        await page.locator(field).evaluate((node, text) => {
          node.value = text;
          node.dispatchEvent(new Event('input', { bubbles: true }));
        }, 'y'.repeat(max + 1));
        const before = sent.length;
        await page.click('#publish-button');
        const error = page.locator(`#skill-${name}-error`);
        await error.waitFor({ state: 'visible' });
        assert.match(await error.innerText(), new RegExp(`at most ${shown} characters`));
        assert.equal(sent.length, before, `${name}: an over-long text is not sent`);
        await page.fill(field, other);
        assert.equal(await error.isHidden(), true, `${name}: the error goes once the text fits`);
      }
      await page.click('#publish-button');
      await page.locator('#publish-status').waitFor({ state: 'visible' });
      assert.equal(sent.length, 1);
      for (const { name, shown } of fields) assert.equal((await countOf(name)).text, `0 / ${shown}`, `${name}: the count follows the cleared form`);
      await settled(page);
    } finally {
      await page.unroute('**/api/upload');
    }
    expectClean(alice);
  });

  await test('a refusal of the server is shown next to the publish form as a sentence', async () => {
    const { page } = alice;
    // The first case is the service's own answer; the others stand in for
    // refusals that the form's own checks usually get to first.
    const cases = [
      { label: 'a file name without a usable character', fileName: '()',
        shown: 'The file name has no letter or digit the store can use. Rename the file and try again.' },
      { label: 'a title over the limit', answer: [400, 'title too long (at most 200 characters)'],
        shown: 'The title is too long: use at most 200 characters.' },
      { label: 'a price the server refuses', answer: [400, 'invalid price_cents'],
        shown: 'The price must be a whole number of cents, 0 or more.' },
      { label: 'a failure of the service', answer: [500, 'failed to save skill'],
        shown: 'Something went wrong on the server. Try again in a moment.' },
      { label: 'a refusal without a sentence', answer: [400, 'price above the seller limit'],
        shown: 'price above the seller limit' },
    ];
    const results = [];
    for (const { label, fileName = 'refused.md', answer } of cases) {
      await visit(alice, '/dashboard');
      if (answer) {
        await page.route('**/api/upload', (route) => route.fulfill({
          status: answer[0], contentType: 'text/plain; charset=utf-8', body: `${answer[1]}\n`,
        }));
      }
      try {
        await fillPublishForm(page, {
          title: `Refused: ${label}`,
          description: 'The server refuses this one.',
          price: '1',
          file: { name: fileName, mimeType: 'text/plain', buffer: Buffer.from('x') },
        });
        await page.click('#publish-button');
        const error = page.locator('#publish-error');
        await error.waitFor({ state: 'visible' });
        await page.locator('#publish-button:not([disabled])').waitFor();
        results.push({ label, shown: await error.locator('.server-message').innerText() });
      } finally {
        if (answer) await page.unroute('**/api/upload');
      }
    }
    assert.deepEqual(results, cases.map(({ label, shown }) => ({ label, shown })));
    assert.deepEqual((await catalogue(alice)).filter((s) => s.title.startsWith('Refused:')), [], 'nothing was stored');
    expectClean(alice, [/HTTP (400|500) for POST .*\/api\/upload$/, /console error: Failed to load resource.*(400|500)/]);
  });

  await test('alice publishes a skill through the form and sees it among her skills', async () => {
    const { page } = alice;
    await visit(alice, '/dashboard');
    await fillPublishForm(page, {
      title: MAIN_TITLE,
      description: 'Reads a contract and lists every obligation, deadline and penalty in plain words.',
      price: '4.99',
      file: { name: 'contract summariser.md', mimeType: 'text/markdown', buffer: SKILL_BYTES },
    });
    await page.click('#publish-button');
    const status = page.locator('#publish-status');
    await status.waitFor({ state: 'visible' });
    assert.match(await status.innerText(), /Published/);
    assert.equal(await page.inputValue('#skill-title'), '', 'the form is cleared after publishing');

    const skill = await skillByTitle(alice, MAIN_TITLE);
    assert.equal(skill.price_cents, 499);
    assert.equal(skill.owner_email, ALICE.email);
    shared.mainId = skill.id;
    await settled(page);
    const item = page.locator(`#own-skills [data-skill-id="${skill.id}"]`);
    assert.equal(await item.locator('.own-title').innerText(), MAIN_TITLE);
    assert.equal(await item.locator('.price').innerText(), '$4.99');
    const link = item.getByRole('link', { name: 'Download' });
    assert.equal(await link.getAttribute('href'), `/uploads/${skill.id}`);
    const got = await download(alice, link);
    assert.ok(got.bytes.equals(SKILL_BYTES), 'the owner downloads the bytes that were uploaded');
    expectClean(alice);
  });

  await test('the progress bar follows a slow upload and the whole file arrives', async () => {
    const { page } = alice;
    await visit(alice, '/dashboard');
    // Throttle the upload so that the request spends a few seconds on the way.
    const throttle = await throttleUploads(alice, 600 * 1024);
    const big = Buffer.alloc(1200 * 1024, 'reference manual line\n');
    try {
      await fillPublishForm(page, {
        title: 'Large reference manual',
        description: 'A long reference for the model to consult.',
        price: '9.50',
        file: { name: 'manual.md', mimeType: 'text/markdown', buffer: big },
      });
      await watchProgress(page);
      await page.click('#publish-button');
      await page.locator('#publish-status').waitFor({ state: 'visible', timeout: 30000 });
    } finally {
      await throttle.lift();
    }
    const values = await page.evaluate(() => window.__progress);
    const between = values.filter((v) => v > 0 && v < 100);
    assert.ok(between.length >= 3, `intermediate progress was shown: ${values.join(', ')}`);
    assert.deepEqual(values, [...values].sort((a, b) => a - b), 'progress never goes back');
    assert.equal(values.at(-1), 100);
    assert.equal(await page.isHidden('#upload-progress'), true, 'the bar goes away when the upload is done');
    const skill = await skillByTitle(alice, 'Large reference manual');
    assert.equal(skill.price_cents, 950);
    const file = await alice.request.get(`/uploads/${skill.id}`);
    assert.ok((await file.body()).equals(big), 'the stored file is the whole upload');
    shared.largeId = skill.id;
    expectClean(alice);
  });

  await test('a slow upload tells bytes, speed and time left; leaving asks first; Cancel stops it and publishes nothing', async () => {
    const { page } = alice;
    await visit(alice, '/dashboard');
    const throttle = await throttleUploads(alice, 256 * 1024);
    const dialogs = [];
    const onDialog = (dialog) => {
      dialogs.push(dialog.type());
      dialog.dismiss().catch(() => {});
    };
    page.on('dialog', onDialog);
    const values = { title: 'Cancelled halfway', description: 'This upload is stopped before it ends.', price: '3.25' };
    const detailText = () => page.evaluate(() => window.__details.at(-1));
    try {
      await fillPublishForm(page, { ...values, file: { name: 'halfway.md', mimeType: 'text/markdown', buffer: Buffer.alloc(4 * 1024 * 1024, 'x') } });
      await page.evaluate(() => {
        const detail = document.getElementById('upload-progress-detail');
        window.__details = [];
        new MutationObserver(() => window.__details.push(detail.textContent)).observe(detail, { childList: true, characterData: true, subtree: true });
      });
      await page.click('#publish-button');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'upload-cancel', 'who pressed Publish goes on at Cancel, not at the page\'s start');
      await page.waitForFunction(() => window.__details.filter((text) => text.includes('/s')).length >= 5, null, { timeout: 20000 });
      assert.match(await detailText(), /^\d+\.\d MB of 4\.0 MB · \d+\.\d KB\/s · about \d+ s left$/);

      // Leaving while the file is on its way asks first; staying keeps the upload going.
      await page.getByRole('link', { name: 'Browse' }).click({ noWaitAfter: true });
      for (let i = 0; i < 50 && dialogs.length === 0; i += 1) await page.waitForTimeout(100);
      assert.deepEqual(dialogs, ['beforeunload'], 'the page asks before it is left during an upload');
      assert.equal(new URL(page.url()).pathname, '/dashboard');
      const sent = await page.evaluate(() => document.getElementById('upload-progress-bar').value);
      await page.waitForFunction((before) => document.getElementById('upload-progress-bar').value > before, sent);

      await page.click('#upload-cancel');
      const notice = page.locator('#publish-notice');
      await notice.waitFor({ state: 'visible' });
      assert.match(await notice.innerText(), /^Upload cancelled\. Nothing was published/);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'publish-notice', 'focus goes to what happened');
      assert.equal(await page.isHidden('#upload-progress'), true);
      assert.equal(await page.isHidden('#publish-error'), true, 'a cancel is not told as a failure');
      assert.deepEqual(await page.evaluate(() => ({
        title: document.getElementById('skill-title').value,
        description: document.getElementById('skill-description').value,
        price: document.getElementById('skill-price').value,
        file: document.getElementById('skill-file-name').textContent,
        button: document.getElementById('publish-button').disabled,
      })), { ...values, file: 'halfway.md (4.0 MB)', button: false }, 'the form keeps what was entered');
      // The speed is an average that follows the throttled link closely,
      // and the time left counts down without jumping back up.
      const readings = (await page.evaluate(() => window.__details))
        .map((text) => /· (\d+\.\d) KB\/s · about (\d+) s left$/.exec(text))
        .filter(Boolean)
        .map(([, speed, left]) => ({ speed: Number(speed), left: Number(left) }));
      assert.ok(readings.length >= 5, `speed readings: ${JSON.stringify(readings)}`);
      for (const [i, { speed, left }] of readings.entries()) {
        assert.ok(speed > 128 && speed < 384, `speed ${speed} KB/s on a 256 KB/s link`);
        if (i > 0) assert.ok(left <= readings[i - 1].left + 1, `time left ${readings[i - 1].left} s, then ${left} s`);
      }

      // Nothing is on its way any more: the page is left without a question.
      await throttle.lift();
      await Promise.all([page.waitForURL('**/skills'), page.getByRole('link', { name: 'Browse' }).click()]);
      assert.deepEqual(dialogs, ['beforeunload'], 'no question once the upload has stopped');
      await settled(page);
    } finally {
      page.off('dialog', onDialog);
      await throttle.lift();
    }
    assert.deepEqual((await catalogue(alice)).filter((skill) => skill.title === values.title), [], 'nothing was published');
    expectClean(alice, [/^request failed: POST \S+\/api\/upload \(net::ERR_ABORTED\)$/]);
  });

  await test('after a publish, focus goes to the field to fix or to the outcome, clear of the sticky header', async () => {
    const { page } = alice;
    const file = { name: 'focus.md', mimeType: 'text/markdown', buffer: Buffer.from('focus') };
    const good = { title: 'Focus check', description: 'Where focus goes after publishing.', price: '1', file };
    const text = (status, body) => ({ status, contentType: 'text/plain; charset=utf-8', body: `${body}\n` });
    // Each case is sent from a page scrolled so that its target sits under
    // the header (a field; the page is made long enough for that) or below
    // the window (a message).
    const cases = [
      { label: 'no title', form: { ...good, title: '' }, focus: 'skill-title', error: 'Enter a title.' },
      { label: 'a price that is no amount', form: { ...good, price: 'abc' }, focus: 'skill-price', error: 'Enter the price as an amount such as 4.99.' },
      { label: 'no file', form: { ...good, file: null }, focus: 'skill-file', error: 'Choose the skill file to upload.' },
      { label: 'the server refuses the title', form: good, answer: text(400, 'title too long (at most 200 characters)'),
        focus: 'skill-title', error: 'The title is too long: use at most 200 characters.' },
      { label: 'the server refuses the file name', form: good, answer: text(400, 'invalid filename'),
        focus: 'skill-file', error: 'The file name has no letter or digit the store can use. Rename the file and try again.' },
      { label: 'the proxy finds the file too large', form: good, answer: { status: 413, contentType: 'text/html', body: '<html><h1>413</h1></html>' },
        focus: 'skill-file', error: 'The file is larger than the site accepts.' },
      { label: 'a failure of the service', form: good, answer: text(500, 'failed to save skill'), focus: 'publish-error' },
      { label: 'published', form: good, answer: { status: 201, contentType: 'application/json', body: '{"id":987656}' }, focus: 'publish-status' },
    ];
    const dialogs = [];
    const onDialog = (dialog) => {
      dialogs.push(dialog.type());
      dialog.dismiss().catch(() => {});
    };
    page.on('dialog', onDialog);
    const results = [];
    try {
      for (const viewport of [{ width: 1280, height: 520 }, { width: 375, height: 600 }]) {
        await page.setViewportSize(viewport);
        for (const c of cases) {
          await visit(alice, '/dashboard');
          if (c.answer) await page.route('**/api/upload', (route) => route.fulfill(c.answer));
          try {
            await fillPublishForm(page, c.form);
            const hidden = await page.evaluate((target) => {
              const header = document.querySelector('.site-header').getBoundingClientRect().bottom;
              const node = document.getElementById(target);
              document.activeElement.blur();
              document.body.style.paddingBottom = `${window.innerHeight}px`;
              if (node.hidden) window.scrollTo(0, 0);
              else window.scrollBy(0, node.closest('.field').getBoundingClientRect().top - header + 10);
              const box = node.hidden ? null : node.closest('.field').getBoundingClientRect();
              return node.hidden ? true : box.top < header;
            }, c.focus);
            assert.ok(hidden, `${c.label}: the target starts out of sight`);
            await page.evaluate(() => document.getElementById('publish-form').requestSubmit());
            await page.waitForFunction(() => !document.getElementById('publish-button').disabled && !document.querySelector('[aria-busy="true"]'));
            results.push(await page.evaluate(({ target, label }) => {
              const header = document.querySelector('.site-header').getBoundingClientRect().bottom;
              const node = document.getElementById(target);
              const box = (node.closest('.field') || node).getBoundingClientRect();
              const error = document.getElementById(`${target}-error`);
              return {
                label,
                focus: document.activeElement.id,
                inView: box.top >= header && box.bottom <= window.innerHeight,
                error: error && !error.hidden ? error.textContent : undefined,
              };
            }, { target: c.focus, label: `${c.label} at ${viewport.width}px` }));
          } finally {
            if (c.answer) await page.unroute('**/api/upload');
          }
        }
        // After the last case (published) nothing is on its way: leaving asks nothing.
        await Promise.all([page.waitForURL('**/skills'), page.getByRole('link', { name: 'Browse' }).click()]);
        await settled(page);
      }
    } finally {
      page.off('dialog', onDialog);
      await page.setViewportSize({ width: 1280, height: 800 });
    }
    const widths = [1280, 375];
    assert.deepEqual(results, widths.flatMap((width) => cases.map((c) => ({
      label: `${c.label} at ${width}px`, focus: c.focus, inView: true, error: c.error,
    }))));
    assert.deepEqual(dialogs, [], 'no question on leaving without an upload on its way');
    expectClean(alice, [/^HTTP (400|413|500) for POST \S+\/api\/upload$/, /^console error: Failed to load resource.*(400|413|500)/]);
  });

  await test('a file dropped on the drop zone is the one that is published', async () => {
    const { page } = alice;
    await visit(alice, '/dashboard');
    const dropped = 'Dropped onto the zone: exact bytes \u00e9\u00e8';
    const transfer = await page.evaluateHandle((text) => {
      const data = new DataTransfer();
      data.items.add(new File([text], 'dropped-skill.md', { type: 'text/markdown' }));
      return data;
    }, dropped);
    await page.dispatchEvent('#dropzone', 'dragenter', { dataTransfer: transfer });
    assert.ok(await page.locator('#dropzone.is-dragover').count(), 'the zone lights up while dragging');
    await page.dispatchEvent('#dropzone', 'drop', { dataTransfer: transfer });
    assert.match(await page.innerText('#skill-file-name'), /dropped-skill\.md/);
    await fillPublishForm(page, { title: 'Free greeting writer', description: 'Writes a friendly greeting.', price: '0' });
    await page.click('#publish-button');
    await page.locator('#publish-status').waitFor({ state: 'visible' });
    const skill = await skillByTitle(alice, 'Free greeting writer');
    assert.equal(skill.price_cents, 0);
    const file = await alice.request.get(`/uploads/${skill.id}`);
    assert.equal(file.status(), 200);
    assert.equal((await file.body()).toString('utf8'), dropped);
    shared.freeId = skill.id;
    expectClean(alice);
  });

  await test('the dashboard lists the skills of the account, not of its e-mail address, with their file type and size', async () => {
    // A second account that signs in with alice's e-mail address.
    const twin = await signIn(browser, service.base, { sub: 'uid-alice-second-5e1b', email: ALICE.email, name: 'Alice Again' });
    const listed = (user) => user.page.locator('#own-skills .own-item').evaluateAll((items) => items.map((item) => item.dataset.skillId));
    try {
      const asked = [];
      twin.page.on('request', (request) => {
        const url = new URL(request.url());
        if (/^\/api\/(catalogue|skills)/.test(url.pathname)) asked.push(`${url.pathname}${url.search}`);
      });
      await visit(twin, '/dashboard');
      assert.match(await twin.page.innerText('#own-skills .state-empty'), /no published skills yet/i, 'alice\'s skills are not the second account\'s');
      assert.equal(await twin.page.isHidden('#own-count'), true);
      assert.deepEqual(asked, ['/api/catalogue?access=mine&limit=100'], 'the server picks the caller\'s skills');

      const twinId = await publishByApi(twin, {
        title: 'Second account notes', description: 'Published by the other account.', priceCents: 777, fileName: 'Notes.JSON', bytes: Buffer.alloc(3000, '{'),
      });
      await visit(twin, '/dashboard');
      assert.deepEqual(await listed(twin), [String(twinId)]);
      assert.equal(await twin.page.innerText('#own-count'), '1');

      await visit(alice, '/dashboard');
      const own = await listed(alice);
      assert.ok(!own.includes(String(twinId)), 'the second account\'s skill is not alice\'s');
      for (const id of [shared.mainId, shared.largeId, shared.freeId]) assert.ok(own.includes(String(id)), `alice's skill ${id} is listed`);
      assert.equal(await alice.page.innerText('#own-count'), String(own.length));
      const facts = async (user, id) => user.page.locator(`#own-skills [data-skill-id="${id}"] .own-file`).innerText();
      assert.equal(await facts(alice, shared.mainId), `MD · ${SKILL_BYTES.length} B`);
      assert.equal(await facts(alice, shared.largeId), 'MD · 1.2 MiB');
      assert.equal(await facts(twin, twinId), 'JSON · 2.9 KiB', 'as the catalogue cards tell them');
      expectClean(twin);
      expectClean(alice);
    } finally {
      await twin.context.close();
    }
  });

  await test('alice sees Download, not Buy, for her own skill, and the API refuses her buying it', async () => {
    await visit(alice, '/skills');
    const own = card(alice.page, shared.mainId);
    assert.equal(await own.locator('[data-action="buy"]').count(), 0);
    assert.equal(await own.getByRole('link', { name: 'Download' }).getAttribute('href'), `/uploads/${shared.mainId}`);
    assert.match(await own.innerText(), /Yours/);
    const refused = await alice.request.post('/api/purchase', { form: { skill_id: String(shared.mainId) } });
    assert.equal(refused.status(), 400);
    assert.equal((await refused.text()).trim(), 'cannot buy your own skill');
    expectClean(alice);
  });

  await test('bob finds the skill by search, buys it and lands on its confirmation', async () => {
    const { page } = bob;
    await visit(bob, '/skills');
    const before = card(page, shared.mainId);
    assert.equal(await before.locator('[data-action="buy"]').innerText(), 'Buy for $4.99');
    assert.equal(await card(page, shared.freeId).locator('[data-action="buy"]').innerText(), 'Get for free');
    const search = async (text) => {
      await page.fill('#skill-search', text);
      await settled(page);
    };
    await search('ZEPHYRINE');
    assert.equal(await page.locator('.skill-card').count(), 1, 'search ignores case and hides the rest');
    await search('obligation deadline');
    assert.equal(await page.locator('.skill-card').count(), 1, 'search looks at the description, word by word');
    await search('no such words anywhere');
    assert.match(await page.innerText('#catalogue .state'), /No matching skills/);
    await page.getByRole('button', { name: 'Clear search' }).click();
    await settled(page);
    assert.equal(await page.locator('.skill-card').count(), (await catalogue(bob)).length, 'clearing shows everything again');
    await search('zephyrine');

    // A paid skill is bought after the page has asked again, with its price.
    await card(page, shared.mainId).locator('[data-action="buy"]').click();
    assert.match(await page.innerText('#buy-dialog'), /\$4\.99/);
    await Promise.all([page.waitForURL(`**/purchase?skill_id=${shared.mainId}`), page.click('#buy-dialog [data-action="confirm-buy"]')]);
    await settled(page);
    assert.equal(await page.innerText('.confirm-title'), MAIN_TITLE);
    assert.match(await page.innerText('.confirm'), new RegExp(`by ${ALICE.email}`));
    assert.equal(await page.getByRole('link', { name: 'Download skill' }).getAttribute('href'), `/uploads/${shared.mainId}`);
    expectClean(bob);
  });

  await test('bob finds the purchase in My skills and downloads identical bytes', async () => {
    const { page } = bob;
    await visit(bob, '/my-skills');
    const bought = card(page, shared.mainId);
    assert.equal(await bought.locator('.card-title').innerText(), MAIN_TITLE);
    assert.match(await bought.innerText(), /Bought/);
    assert.ok(await bought.locator('time[datetime]').count(), 'the purchase date is shown');
    const got = await download(bob, bought.getByRole('link', { name: 'Download' }));
    assert.equal(got.name, `skill_${shared.mainId}`);
    assert.ok(got.bytes.equals(SKILL_BYTES), 'the buyer downloads the bytes that were uploaded');

    await visit(bob, '/skills');
    const after = card(page, shared.mainId);
    assert.equal(await after.locator('[data-action="buy"]').count(), 0, 'a bought skill is not offered again');
    assert.match(await after.innerText(), /Bought/);
    assert.equal(await after.getByRole('link', { name: 'Download' }).getAttribute('href'), `/uploads/${shared.mainId}`);
    expectClean(bob);
  });

  await test('the catalogue sorts by date and by price in both directions and shows prices as money', async () => {
    shared.bigId = await publishByApi(bob, {
      title: 'Enterprise onboarding playbook', description: 'Onboards a whole company.', priceCents: 100000, fileName: 'playbook.md', bytes: Buffer.from('playbook'),
    });
    shared.cheapId = await publishByApi(bob, {
      title: 'Haiku helper', description: 'Counts syllables.', priceCents: 250, fileName: 'haiku.md', bytes: Buffer.from('haiku'),
    });
    const skills = await catalogue(bob);
    const ids = (list) => list.map((skill) => String(skill.id));
    const byDate = (a, b) => Date.parse(b.created_at) - Date.parse(a.created_at) || b.id - a.id;
    const expected = {
      newest: ids([...skills].sort(byDate)),
      oldest: ids([...skills].sort(byDate).reverse()),
      price_asc: ids([...skills].sort((a, b) => a.price_cents - b.price_cents || byDate(a, b))),
      price_desc: ids([...skills].sort((a, b) => b.price_cents - a.price_cents || byDate(a, b))),
    };
    const { page } = alice;
    await visit(alice, '/skills');
    for (const [order, want] of Object.entries(expected)) {
      await page.selectOption('#skill-sort', order);
      await settled(page);
      const shown = await page.locator('.skill-card').evaluateAll((cards) => cards.map((c) => c.dataset.skillId));
      assert.deepEqual(shown, want, `order ${order}`);
    }
    const prices = [[shared.freeId, 'Free'], [shared.mainId, '$4.99'], [shared.cheapId, '$2.50'], [shared.largeId, '$9.50'], [shared.bigId, '$1,000.00']];
    for (const [id, label] of prices) assert.equal(await card(page, id).locator('.price').innerText(), label);
    assert.match(await card(page, shared.bigId).innerText(), new RegExp(`by ${BOB.email}`));
    expectClean(alice);
  });

  await test('the purchase page explains a missing, malformed or unknown skill', async () => {
    const cases = [
      { query: '', heading: 'No purchase selected' },
      { query: '?skill_id=abc', heading: 'No purchase selected' },
      { query: '?skill_id=0', heading: 'No purchase selected' },
      { query: '?skill_id=99999999', heading: 'Purchase not found' },
      { query: `?skill_id=${shared.mainId}`, heading: 'Purchase not found' }, // alice's own skill
    ];
    for (const { query, heading } of cases) {
      await visit(alice, `/purchase${query}`);
      assert.equal(await alice.page.innerText('h1'), heading, query || 'no query');
      assert.equal(await alice.page.title(), `${heading} · LLM Skill Marketplace`, 'the tab says the same as the heading');
      assert.equal(await alice.page.getByRole('link', { name: 'Browse skills' }).count(), 1);
    }
    expectClean(alice);
  });

  await test('markup in a title or description is shown as text and never runs', async () => {
    await visit(alice, '/dashboard');
    await fillPublishForm(alice.page, {
      title: XSS_TITLE,
      description: XSS_DESCRIPTION,
      price: '1.00',
      file: { name: 'sneaky.md', mimeType: 'text/markdown', buffer: Buffer.from('sneaky') },
    });
    await alice.page.click('#publish-button');
    await alice.page.locator('#publish-status').waitFor({ state: 'visible' });
    assert.ok((await alice.page.innerText('#publish-status')).includes(XSS_TITLE));
    const skill = await skillByTitle(alice, XSS_TITLE);

    await visit(bob, '/skills');
    await card(bob.page, skill.id).locator('[data-action="buy"]').click();
    await Promise.all([bob.page.waitForURL('**/purchase?skill_id=*'), bob.page.click('#buy-dialog [data-action="confirm-buy"]')]);
    await settled(bob.page);
    const views = [
      [alice, '/dashboard', `#own-skills [data-skill-id="${skill.id}"]`],
      [alice, '/skills', `.skill-card[data-skill-id="${skill.id}"]`],
      [bob, `/purchase?skill_id=${skill.id}`, '.confirm'],
      [bob, '/my-skills', `.skill-card[data-skill-id="${skill.id}"]`],
    ];
    for (const [user, route, selector] of views) {
      await visit(user, route);
      const text = await user.page.locator(selector).innerText();
      assert.ok(text.includes(XSS_TITLE), `${route}: the title is shown literally`);
      assert.ok(text.includes(XSS_DESCRIPTION), `${route}: the description is shown literally`);
      const injected = await user.page.evaluate(() => ({
        flag: typeof window.__xss,
        images: document.querySelectorAll('main img').length,
        scripts: document.querySelectorAll('main script, main b').length,
      }));
      assert.deepEqual(injected, { flag: 'undefined', images: 0, scripts: 0 }, route);
      expectClean(user);
    }
  });

  await test('keyboard: the skip link comes first, focus is visible, and Enter buys', async () => {
    const { page } = bob;
    await visit(bob, '/skills');
    await page.keyboard.press('Tab');
    const skip = await page.evaluate(() => {
      const a = document.activeElement;
      const box = a.getBoundingClientRect();
      return { cls: a.className, visible: box.top >= 0 && box.height > 0 };
    });
    assert.deepEqual(skip, { cls: 'skip-link', visible: true });
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'main');

    await page.fill('#skill-search', 'greeting');
    await settled(page);
    await page.focus('#skill-search');
    let focused = null;
    for (let i = 0; i < 10 && !focused; i += 1) {
      await page.keyboard.press('Tab');
      focused = await page.evaluate(() => {
        const a = document.activeElement;
        if (a.dataset.action !== 'buy') return null;
        const style = getComputedStyle(a);
        return { outline: style.outlineStyle, width: parseFloat(style.outlineWidth) };
      });
    }
    assert.ok(focused, 'the Buy button is reachable with Tab');
    assert.ok(focused.outline !== 'none' && focused.width >= 2, 'the focused button shows a focus ring');
    await Promise.all([page.waitForURL(`**/purchase?skill_id=${shared.freeId}`), page.keyboard.press('Enter')]);
    await settled(page);
    assert.equal(await page.innerText('.confirm-title'), 'Free greeting writer');
    expectClean(bob);
  });

  await test('at phone width no page scrolls sideways; screenshots of every page', async () => {
    const shots = fs.mkdtempSync(path.join(os.tmpdir(), 'skill-browser-shots-'));
    const sizes = { desktop: { width: 1280, height: 800 }, phone: { width: 375, height: 740 } };
    const overflow = [];
    for (const scheme of ['light', 'dark']) {
      for (const [sizeName, viewport] of Object.entries(sizes)) {
        // Bob has bought and published; alice's catalogue still offers Buy buttons.
        const bobThere = await signIn(browser, service.base, BOB, { viewport, colorScheme: scheme });
        const aliceThere = await signIn(browser, service.base, ALICE, { viewport, colorScheme: scheme });
        try {
          for (const pageCase of PAGES) {
            const user = pageCase.path === '/skills' ? aliceThere : bobThere;
            const route = pageCase.path === '/purchase' ? `/purchase?skill_id=${shared.mainId}` : pageCase.path;
            await visit(user, route);
            const width = await user.page.evaluate(() => document.documentElement.scrollWidth);
            if (width > viewport.width) overflow.push(`${route} at ${sizeName}/${scheme}: ${width}px wide`);
            const name = `${sizeName}-${scheme}-${pageCase.path === '/' ? 'home' : pageCase.path.slice(1)}.png`;
            await user.page.screenshot({ path: path.join(shots, name), fullPage: true });
          }
          expectClean(bobThere);
          expectClean(aliceThere);
        } finally {
          await bobThere.context.close();
          await aliceThere.context.close();
        }
      }
    }
    console.log(`# screenshots in ${shots}`);
    assert.deepEqual(overflow, []);
  });

  // Last: its hundred skills would crowd the catalogue of the tests above.
  await test('a seller with more than a page of skills sees the newest hundred and the rest behind Show more', async () => {
    const dave = await signIn(browser, service.base, { sub: 'uid-dave-4c0f', email: 'dave@example.test', name: 'Dave Drake' });
    try {
      const published = [];
      for (let batch = 0; batch < 103; batch += 8) {
        const ids = await Promise.all(Array.from({ length: Math.min(8, 103 - batch) }, (_, i) => publishByApi(dave, {
          title: `Dave's skill ${batch + i}`, description: 'One of many.', priceCents: 100, fileName: `many-${batch + i}.txt`, bytes: Buffer.from('many'),
        })));
        published.push(...ids.map(String));
      }
      const { page } = dave;
      const listed = () => page.locator('#own-skills .own-item').evaluateAll((items) => items.map((item) => item.dataset.skillId));
      await visit(dave, '/dashboard');
      const first = await listed();
      assert.equal(first.length, 100);
      assert.equal(await page.innerText('#own-count'), '100+');
      await page.getByRole('button', { name: 'Show more' }).click();
      await settled(page);
      const all = await listed();
      assert.deepEqual(all.slice(0, 100), first, 'the next page is added after the first');
      assert.deepEqual([...all].sort(), [...published].sort(), 'every skill once');
      assert.equal(await page.innerText('#own-count'), '103');
      assert.equal(await page.getByRole('button', { name: 'Show more' }).count(), 0, 'nothing more to show');
      assert.equal(await page.evaluate(() => document.activeElement.closest('.own-item')?.dataset.skillId), all[100], 'focus goes on at the first skill added');
      expectClean(dave);
    } finally {
      await dave.context.close();
    }
  });

  await alice.context.close();
  await bob.context.close();
}

// --------------------------------------------------------------------- main

export async function main(suite) {
  const service = new Service();
  let browser = null;
  let finished = false;
  const cleanup = async () => {
    if (finished) return;
    finished = true;
    if (browser) await browser.close().catch(() => {});
    await service.stop();
  };
  const deadline = setTimeout(async () => {
    console.log('not ok - the run took too long and was stopped');
    failed += 1;
    await cleanup();
    console.log(`${passed} passed, ${failed} failed`);
    process.exit(1);
  }, RUN_DEADLINE_MS);
  // Interrupted runs clean up too. The browser is launched without its own
  // signal handlers, so these decide; the exit hook catches any other way out.
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.once(signal, async () => {
      interrupted = true;
      console.log(`not ok - interrupted by ${signal}`);
      failed += 1;
      await cleanup();
      console.log(`${passed} passed, ${failed} failed`);
      process.exit(1);
    });
  }
  process.once('exit', () => service.stopNow());

  try {
    let ready = false;
    await test('set-up: the service starts on a fresh database and the browser launches', async () => {
      await service.start();
      browser = await chromium.launch({
        executablePath: findChromium(),
        headless: true,
        handleSIGINT: false,
        handleSIGTERM: false,
        handleSIGHUP: false,
        args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      });
      ready = true;
    });
    if (ready) await suite(service, browser);
    if (failed > 0 && service.log.length) console.log(`# last lines of the service log:\n${service.tail().replace(/^/gm, '#   ')}`);
  } finally {
    await cleanup();
    clearTimeout(deadline);
  }
  if (interrupted) return; // the signal handler reports
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed > 0 ? 1 : 0;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) await main(runTests);
