// The browse page's row of the catalogue benchmark: how soon the first cards
// show and how large the document grows while a reader scrolls.
//
// Usage: node bench/browse.mjs BASE_URL [ROUNDS] [PAGE]
// Signs in through the proxy identity headers, opens PAGE (/skills) ROUNDS times in
// a fresh headless Chromium context each (nothing cached between rounds),
// reads the page's own "catalogue-first-cards" mark (milliseconds after the
// navigation started), then scrolls one screen at a time until twenty pages
// of cards have been shown and counts the elements in the document at every
// step. Prints one line: "first_ms_median first_ms_max most_elements".
//
// Environment: CHROMIUM_PATH (default: chromium on PATH).

// The browser tests' own launcher and identity headers (and their copy of
// playwright-core, found from there).
import { chromium, findChromium, identityHeaders } from '../tests/browser/run.mjs';

const [base, roundsText = '5', pagePath = '/skills'] = process.argv.slice(2);
if (!base) {
  console.error('usage: node bench/browse.mjs BASE_URL [ROUNDS] [PAGE]');
  process.exit(2);
}
const rounds = Math.max(1, Number(roundsText) | 0);
const PAGE_SIZE = 24;
const PAGES = 20;


const browser = await chromium.launch({ executablePath: findChromium(), headless: true, args: ['--no-sandbox'] });
const deadline = setTimeout(() => {
  console.error('the browse benchmark ran out of time');
  process.exit(1);
}, 5 * 60 * 1000);

const firsts = [];
let mostElements = 0;
try {
  for (let round = 0; round < rounds; round += 1) {
    const context = await browser.newContext({
      baseURL: base,
      viewport: { width: 1280, height: 800 },
      extraHTTPHeaders: identityHeaders({ sub: 'bench-browser', email: 'bench-browser@example.test', name: 'Bench Browser' }),
    });
    const page = await context.newPage();
    await page.goto(pagePath);
    await page.waitForFunction(() => performance.getEntriesByName('catalogue-first-cards').length > 0, null, { timeout: 30000 });
    firsts.push(await page.evaluate(() => performance.getEntriesByName('catalogue-first-cards')[0].startTime));
    if (round === 0) {
      // Down a screen at a time until twenty pages were shown.
      let most = 0;
      for (let step = 0; step < 400 && most < PAGES * PAGE_SIZE; step += 1) {
        await page.evaluate(() => window.scrollBy(0, window.innerHeight));
        await page.waitForTimeout(40);
        await page.waitForLoadState('networkidle').catch(() => {});
        const positions = await page
          .locator('#catalogue .skill-card:not(.skeleton)')
          .evaluateAll((cards) => cards.map((c) => Number(c.getAttribute('aria-posinset'))));
        most = Math.max(most, ...positions);
        mostElements = Math.max(mostElements, await page.evaluate(() => document.getElementsByTagName('*').length));
      }
      if (most < PAGES * PAGE_SIZE) throw new Error(`only ${most} cards were reached while scrolling`);
    }
    await context.close();
  }
} finally {
  clearTimeout(deadline);
  await browser.close();
}
firsts.sort((a, b) => a - b);
const median = firsts[Math.floor((firsts.length - 1) / 2)];
console.log(`${median.toFixed(1)} ${firsts[firsts.length - 1].toFixed(1)} ${mostElements}`);
