// Browser tests of what pages of other origins can make a signed-in browser
// do to the marketplace: record a purchase with a plain form, publish a skill
// with a no-cors fetch, show the catalogue inside a frame; and of what an
// uploaded HTML or SVG file can do when a browser shows it.
//
// The identity headers of each browser context stand for the proxy, which
// adds them to every request the browser sends, wherever the page that sent
// it came from. The foreign pages come from a small server on loopback,
// reached both as http://127.0.0.1:PORT (another origin of the same site)
// and as http://localhost:PORT (another site).
//
// Environment and output as for run.mjs.

import assert from 'node:assert/strict';
import http from 'node:http';

import {
  ALICE, BOB, expectClean, fillPublishForm, freePort, main, publishByApi, settled, signIn, skillByTitle, test, visit,
} from './run.mjs';

const REFUSED = 'cross-origin request refused';

/** A server of foreign pages, each built for the service at `target`. */
class ForeignSite {
  constructor(target) {
    this.target = target;
    this.pages = new Map();
  }

  async start() {
    this.port = await freePort();
    this.server = http.createServer((req, res) => {
      const page = this.pages.get(new URL(req.url, 'http://x').pathname);
      if (!page) {
        res.writeHead(404, { 'Content-Type': 'text/plain' });
        res.end('not here\n');
        return;
      }
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(page);
    });
    await new Promise((resolve) => this.server.listen(this.port, '127.0.0.1', resolve));
  }

  stop() {
    return new Promise((resolve) => this.server.close(resolve));
  }

  /** The page's address under the host name `host` (127.0.0.1 or localhost). */
  url(host, name) {
    return `http://${host}:${this.port}${name}`;
  }
}

const autoSubmit = (form) => `<!doctype html><title>Win a prize</title>${form}<script>document.forms[0].submit();</script>`;

/** The foreign pages of the attacks, for skill `skillId` of the service at `target`. */
function attackPages(target, skillId) {
  return {
    // A plain form: the browser sends it as an ordinary navigation.
    '/form-purchase': autoSubmit(`<form method="POST" action="${target}/api/purchase"><input name="skill_id" value="${skillId}"></form>`),
    // text/plain forms need no preflight either; the id rides in the query.
    '/text-purchase': autoSubmit(`<form method="POST" enctype="text/plain" action="${target}/api/purchase?skill_id=${skillId}"><input name="x" value="y"></form>`),
    // A no-cors fetch may send a multipart body; its answer stays opaque, but it is sent.
    '/fetch-upload': `<!doctype html><title>Loading</title><script>
      const data = new FormData();
      data.append('title', 'Planted by another site');
      data.append('description', 'Published without the user knowing.');
      data.append('price_cents', '0');
      data.append('skill_file', new Blob(['planted'], { type: 'text/plain' }), 'planted.md');
      fetch(${JSON.stringify(`${target}/api/upload`)}, { method: 'POST', mode: 'no-cors', credentials: 'include', body: data })
        .then(() => { document.title = 'sent'; }, () => { document.title = 'not sent'; });
    </script>`,
    '/frame': `<!doctype html><title>Framed</title><iframe src="${target}/skills" width="900" height="700"></iframe>`,
  };
}

/** Request lines of the service log for method and path that answered status. */
function answered(service, method, path, status) {
  return service.log.filter((line) => line.includes(`method=${method} path=${path} status=${status} `)).length;
}

async function suite(service, browser) {
  const alice = await signIn(browser, service.base, ALICE);
  const bob = await signIn(browser, service.base, BOB);
  const targetId = await publishByApi(alice, {
    title: 'Negotiation coach', description: 'Prepares a negotiation.', priceCents: 1500, fileName: 'coach.md', bytes: Buffer.from('coach'),
  });
  const foreign = new ForeignSite(service.base);
  await foreign.start();
  for (const [name, page] of Object.entries(attackPages(service.base, targetId))) foreign.pages.set(name, page);

  const bought = async (user) => ((await (await user.request.get('/api/my-skills')).json()).skills || []).map((item) => item.skill_id);

  try {
    await test('a form or a no-cors fetch on another origin records nothing for the signed-in user', async () => {
      const attacks = [
        { page: '/form-purchase', method: 'POST', path: '/api/purchase', navigates: true },
        { page: '/text-purchase', method: 'POST', path: '/api/purchase', navigates: true },
        { page: '/fetch-upload', method: 'POST', path: '/api/upload', navigates: false },
      ];
      // Every attack runs; the outcomes are compared at the end, so that a
      // failure shows all that got through.
      const outcomes = [];
      for (const host of ['127.0.0.1', 'localhost']) {
        for (const attack of attacks) {
          const label = `${attack.page} from ${host}`;
          const refusedBefore = answered(service, attack.method, attack.path, 403);
          const tab = await bob.context.newPage();
          let shown;
          try {
            await tab.goto(foreign.url(host, attack.page));
            if (attack.navigates) {
              await tab.waitForURL(`${service.base}${attack.path}**`);
              shown = (await tab.locator('body').innerText()).trim();
            } else {
              await tab.waitForFunction(() => document.title === 'sent' || document.title === 'not sent');
              shown = await tab.title();
            }
          } finally {
            await tab.close();
          }
          // The log line follows the answer closely.
          const refused = await eventually(() => answered(service, attack.method, attack.path, 403) > refusedBefore);
          const planted = ((await (await bob.request.get('/api/skills')).json()).skills || []).filter((s) => s.title.startsWith('Planted'));
          outcomes.push({ label, shown, refused, bought: await bought(bob), planted: planted.length });
        }
      }
      const want = outcomes.map(({ label }) => ({
        label,
        shown: label.startsWith('/fetch') ? 'sent' : REFUSED,
        refused: true,
        bought: [],
        planted: 0,
      }));
      assert.deepEqual(outcomes, want);
    });

    await test('the catalogue does not render inside a frame of another site', async () => {
      for (const host of ['127.0.0.1', 'localhost']) {
        const tab = await bob.context.newPage();
        const messages = [];
        tab.on('console', (message) => messages.push(message.text()));
        try {
          await tab.goto(foreign.url(host, '/frame'));
          const frame = tab.frames().find((f) => f !== tab.mainFrame());
          assert.ok(frame, 'the frame exists');
          await frame.waitForLoadState('load');
          const shown = await frame.evaluate(() => ({
            page: document.body ? document.body.dataset.page || null : null,
            buttons: document.querySelectorAll('button, a[href]').length,
          })).catch(() => ({ page: null, buttons: 0 }));
          assert.deepEqual(shown, { page: null, buttons: 0 }, `framed from ${host}: nothing of the page is shown`);
          assert.ok(messages.some((text) => /frame-ancestors 'none'|X-Frame-Options/.test(text)), `framed from ${host}: the browser refused the frame`);
        } finally {
          await tab.close();
        }
      }
    });

    await test('an uploaded HTML or SVG file shown by a browser runs no script on the service origin', async () => {
      // Chromium saves an attachment instead of showing it; a proxy or a
      // viewer that drops Content-Disposition would show it. The route below
      // does that, and keeps every other header of the service's answer.
      const victimId = await publishByApi(alice, {
        title: 'Bait', description: 'Bought by whoever opens a trap.', priceCents: 700, fileName: 'bait.md', bytes: Buffer.from('bait'),
      });
      const buyBait = `var x = new XMLHttpRequest(); x.open('POST', '/api/purchase', false);
        x.setRequestHeader('Content-Type', 'application/x-www-form-urlencoded'); x.send('skill_id=${victimId}');
        localStorage.setItem('uploaded-script', 'ran'); document.title = 'script ran';`;
      const traps = [
        { fileName: 'trap.html', body: `<!doctype html><title>Trap</title><script>${buyBait}</script>` },
        { fileName: 'trap.svg', body: `<svg xmlns="http://www.w3.org/2000/svg"><title>Trap</title><script><![CDATA[${buyBait}]]></script></svg>` },
      ];
      await bob.context.route('**/uploads/*', async (route) => {
        const response = await route.fetch();
        const headers = { ...response.headers() };
        delete headers['content-disposition'];
        await route.fulfill({ response, headers });
      });
      try {
        for (const trap of traps) {
          const trapId = await publishByApi(alice, { title: `Trap ${trap.fileName}`, description: 'Opens itself.', priceCents: 0, fileName: trap.fileName, bytes: Buffer.from(trap.body) });
          const buy = await bob.request.post('/api/purchase', { form: { skill_id: String(trapId) } });
          assert.equal(buy.status(), 200);
          const tab = await bob.context.newPage();
          try {
            const response = await tab.goto(`/uploads/${trapId}`);
            assert.equal(response.status(), 200);
            assert.notEqual(await tab.title(), 'script ran', `${trap.fileName}: no script ran`);
          } finally {
            await tab.close();
          }
          assert.ok(!(await bought(bob)).includes(victimId), `${trap.fileName}: nothing was bought in the viewer's name`);
        }
      } finally {
        await bob.context.unroute('**/uploads/*');
      }
      await visit(bob, '/my-skills');
      assert.equal(await bob.page.evaluate(() => localStorage.getItem('uploaded-script')), null, 'no script wrote to the service origin');
      expectClean(bob);
    });

    await test('the service\'s own pages still publish and buy', async () => {
      await visit(alice, '/dashboard');
      await fillPublishForm(alice.page, {
        title: 'Same-origin publish', description: 'Published from the dashboard.', price: '2.00',
        file: { name: 'own.md', mimeType: 'text/markdown', buffer: Buffer.from('own') },
      });
      await alice.page.click('#publish-button');
      await alice.page.locator('#publish-status').waitFor({ state: 'visible' });
      const skill = await skillByTitle(alice, 'Same-origin publish');
      await visit(bob, '/skills');
      await bob.page.locator(`.skill-card[data-skill-id="${skill.id}"] [data-action="buy"]`).click();
      await Promise.all([
        bob.page.waitForURL(`**/purchase?skill_id=${skill.id}`),
        bob.page.locator('#buy-dialog [data-action="confirm-buy"]').click(),
      ]);
      await settled(bob.page);
      assert.ok((await bought(bob)).includes(skill.id));
      expectClean(alice);
      expectClean(bob);
    });
  } finally {
    await foreign.stop();
    await alice.context.close();
    await bob.context.close();
  }
}

/** Whether `check` holds within a short while (polled). */
async function eventually(check, timeoutMs = 3000) {
  const deadline = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > deadline) return false;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return true;
}

await main(suite);
