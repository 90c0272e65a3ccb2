// Browser tests of the pages when something other than the service answers
// their calls: the proxy in front redirects an ended session to its sign-in
// page, or answers with an error page of its own (file too large, service
// unreachable or slow).
//
// A stub proxy on loopback forwards every request to the service unchanged
// (Host included, so the pages' calls stay same-origin) and answers for
// itself the calls that the case at hand names. The browser contexts sign in
// through the stub.
//
// Environment and output as for run.mjs.

import assert from 'node:assert/strict';
import http from 'node:http';

import { ALICE, BOB, expectClean, fillPublishForm, freePort, main, publishByApi, settled, signIn, test, visit } from './run.mjs';

const SESSION_ENDED = 'Your session has ended — reload to sign in again.';
const TOO_LARGE = 'The file is larger than the site accepts.';
const UNREADABLE = 'The server sent an answer that could not be read.';

const SIGN_IN_PAGE = '<!doctype html><html><head><title>Sign in</title></head><body><h1>Sign in</h1><form method="post"><input name="user"></form></body></html>';
const errorPage = (status, reason) => `<html>\r\n<head><title>${status} ${reason}</title></head>\r\n<body>\r\n<center><h1>${status} ${reason}</h1></center>\r\n<hr><center>proxy</center>\r\n</body>\r\n</html>\r\n`;

/** The stub proxy. `answer` decides per request: null forwards it, a function answers it. */
class StubProxy {
  constructor(target) {
    this.target = new URL(target);
    this.answer = () => null;
  }

  async start() {
    this.port = await freePort();
    this.base = `http://127.0.0.1:${this.port}`;
    this.server = http.createServer((req, res) => this.handle(req, res));
    await new Promise((resolve) => this.server.listen(this.port, '127.0.0.1', resolve));
  }

  stop() {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(resolve));
  }

  handle(req, res) {
    const path = new URL(req.url, 'http://x').pathname;
    if (path === '/sign-in') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(SIGN_IN_PAGE);
      return;
    }
    const own = this.answer(req, path);
    if (own) {
      // Read the whole request first, as a buffering proxy does.
      req.on('data', () => {});
      req.on('end', () => own(res));
      return;
    }
    const upstream = http.request({
      host: this.target.hostname, port: this.target.port, method: req.method, path: req.url, headers: req.headers,
    }, (answer) => {
      res.writeHead(answer.statusCode, answer.statusMessage, answer.headers);
      answer.pipe(res);
    });
    upstream.on('error', () => res.destroy());
    req.pipe(upstream);
  }
}

// The proxy's own answers.
const redirectTo = (location) => (res) => {
  res.writeHead(302, { Location: location, 'Content-Type': 'text/html' });
  res.end(`<a href="${location}">Found</a>.\n`);
};
const htmlPage = (status, reason, body = errorPage(status, reason)) => (res) => {
  res.writeHead(status, reason, { 'Content-Type': 'text/html' });
  res.end(body);
};

async function suite(service, browser) {
  const proxy = new StubProxy(service.base);
  await proxy.start();
  const alice = await signIn(browser, proxy.base, ALICE);
  const bob = await signIn(browser, proxy.base, BOB);
  const skills = async () => ((await (await alice.request.get(`${service.base}/api/skills`)).json()).skills || []);
  const bought = async () => ((await (await bob.request.get(`${service.base}/api/my-skills`)).json()).skills || []).map((s) => s.skill_id);
  const sameOriginSignIn = redirectTo(`${proxy.base}/sign-in?rd=%2Fdashboard`);
  const otherOriginSignIn = redirectTo(`http://localhost:${proxy.port}/sign-in`);
  // An ended session: the proxy redirects every request of the service's
  // routes, the API included.
  const sessionEnded = (redirect) => (req, path) => (path.startsWith('/api/') ? redirect : null);
  const only = (route, own) => (req, path) => (path === route ? own : null);
  // What the browser reports about the stub's own answers: its error
  // statuses; the requests that a redirect ends (the pages' fetches do not
  // follow redirects); and the upload's redirect to another origin, which
  // the pages' own policy blocks (the page then finds out with a call that
  // does not follow redirects).
  const expected = [
    /^HTTP (413|502|504) for /,
    /^console error: Failed to load resource: the server responded with a status of (413|502|504)/,
    /^request failed: (GET|POST) \S+\/(api\/\S+|sign-in\S*) \((net::ERR_ABORTED|csp)\)$/,
    /^console error: Connecting to 'http:\/\/localhost:\d+\/sign-in' violates the following Content Security Policy directive: "default-src 'self'"/,
    /^console error: CSP violation: connect-src blocked \S+\/api\/upload in \S+\/dashboard$/,
  ];

  try {
    await test('a publish the proxy answered for is never reported as published', async () => {
      const cases = [
        { label: 'redirect to the sign-in page', answer: sessionEnded(sameOriginSignIn), message: SESSION_ENDED },
        { label: 'redirect to a sign-in page on another origin', answer: sessionEnded(otherOriginSignIn), message: SESSION_ENDED },
        { label: 'the sign-in page itself, with 200', answer: only('/api/upload', htmlPage(200, 'OK', SIGN_IN_PAGE)), message: UNREADABLE },
        { label: '413 with an HTML page', answer: only('/api/upload', htmlPage(413, 'Request Entity Too Large')), message: TOO_LARGE },
        { label: '502 with an HTML page', answer: only('/api/upload', htmlPage(502, 'Bad Gateway')), message: '502 Bad Gateway' },
        { label: '504 with an HTML page', answer: only('/api/upload', htmlPage(504, 'Gateway Time-out')), message: '504 Gateway Time-out' },
      ];
      const { page } = alice;
      const results = [];
      for (const { label, answer } of cases) {
        await visit(alice, '/dashboard');
        await fillPublishForm(page, {
          title: `Through the proxy: ${label}`, description: 'Should not be stored.', price: '1',
          file: { name: 'proxied.md', mimeType: 'text/markdown', buffer: Buffer.from('proxied') },
        });
        proxy.answer = answer;
        try {
          await page.click('#publish-button');
          // One of the two boxes shows once the form can be sent again.
          await page.locator('#publish-button:not([disabled])').waitFor();
          await page.locator('#publish-error:not([hidden]), #publish-status:not([hidden])').waitFor();
          results.push({
            label,
            status: await page.isVisible('#publish-status'),
            message: await page.locator('#publish-error .server-message').innerText().catch(() => null),
            markup: /</.test(await page.innerText('#publish-error')),
          });
        } finally {
          proxy.answer = () => null;
        }
      }
      assert.deepEqual(results, cases.map(({ label, message }) => ({ label, status: false, message, markup: false })));
      assert.deepEqual((await skills()).filter((s) => s.title.startsWith('Through the proxy')), [], 'nothing reached the store');

      // Without the proxy's interference the same form publishes.
      await visit(alice, '/dashboard');
      await fillPublishForm(page, {
        title: 'Through the proxy, forwarded', description: 'Stored.', price: '1',
        file: { name: 'proxied.md', mimeType: 'text/markdown', buffer: Buffer.from('proxied') },
      });
      await page.click('#publish-button');
      await page.locator('#publish-status').waitFor({ state: 'visible' });
      assert.equal((await skills()).filter((s) => s.title === 'Through the proxy, forwarded').length, 1);
      await settled(page);
      expectClean(alice, expected);
    });

    await test('the pages\' other calls show what happened, never the proxy\'s markup', async () => {
      const skillId = await publishByApi(alice, {
        title: 'Proxy-tested skill', description: 'For buying through the stub.', priceCents: 300, fileName: 'p.md', bytes: Buffer.from('p'),
      });
      const cases = [
        { label: 'catalogue, session ended', route: '/skills', answer: sessionEnded(sameOriginSignIn), message: SESSION_ENDED },
        { label: 'catalogue, 502 page', route: '/skills', answer: only('/api/catalogue', htmlPage(502, 'Bad Gateway')), message: '502 Bad Gateway' },
        { label: 'purchases, sign-in page with 200', route: '/my-skills', answer: only('/api/my-skills', htmlPage(200, 'OK', SIGN_IN_PAGE)), message: UNREADABLE },
        { label: 'dashboard, 504 page', route: '/dashboard', answer: only('/api/me', htmlPage(504, 'Gateway Time-out')), message: '504 Gateway Time-out' },
      ];
      const results = [];
      for (const { label, route, answer } of cases) {
        proxy.answer = answer;
        try {
          await visit(bob, route);
          const text = await bob.page.innerText('main .state-error .state-text');
          results.push({ label, message: text, markup: /</.test(await bob.page.innerText('main')) });
        } finally {
          proxy.answer = () => null;
        }
      }
      assert.deepEqual(results, cases.map(({ label, message }) => ({ label, message, markup: false })));

      const buys = [
        { label: 'session ended', answer: sessionEnded(sameOriginSignIn), message: SESSION_ENDED },
        { label: '504 page', answer: only('/api/purchase', htmlPage(504, 'Gateway Time-out')), message: '504 Gateway Time-out' },
        { label: 'sign-in page with 200', answer: only('/api/purchase', htmlPage(200, 'OK', SIGN_IN_PAGE)), message: UNREADABLE },
      ];
      const outcomes = [];
      for (const { label, answer } of buys) {
        await visit(bob, '/skills');
        proxy.answer = answer;
        try {
          const buyCard = bob.page.locator(`.skill-card[data-skill-id="${skillId}"]`);
          await buyCard.locator('[data-action="buy"]').click();
          await bob.page.locator('#buy-dialog [data-action="confirm-buy"]').click();
          const error = bob.page.locator('#buy-dialog .alert-error');
          await error.waitFor({ state: 'visible' });
          outcomes.push({ label, message: await error.innerText(), url: new URL(bob.page.url()).pathname });
        } finally {
          proxy.answer = () => null;
        }
      }
      assert.deepEqual(outcomes, buys.map(({ label, message }) => ({ label, message, url: '/skills' })));
      assert.deepEqual(await bought(), [], 'nothing was bought');
      expectClean(bob, expected);
    });
  } finally {
    await alice.context.close();
    await bob.context.close();
    await proxy.stop();
  }
}

await main(suite);
