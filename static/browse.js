// Skill Market: the catalogue page (/skills), its detail view (/skills?id=…)
// and the page of bought skills (/my-skills).
//
// The catalogue comes from GET /api/catalogue a page at a time (next_cursor).
// Search, sort and filters live in the query string, so that Back, reload and
// shared links show the same list. Cards are loaded as the user scrolls and the
// document keeps only the pages around the viewport: the others are replaced by
// spacers of their exact height. That works because every card has the same
// height and a page (24 cards) fills whole rows at every column count the grid
// uses (1, 2 or 3), so a page's height follows from its number of cards.
//
// Text from the server is only ever inserted with textContent; the one
// exception is a file's Markdown preview, rendered by marked and cleaned by
// DOMPurify (both served from static/vendor/) before it is inserted.
'use strict';

(() => {
  // ---------------------------------------------------------------- helpers

  const byId = (id) => document.getElementById(id);
  const shared = window.SkillMarket;
  const { el, formatPrice, timeElement } = shared;
  const SITE = 'LLM Skill Marketplace';


  /** A failed call: `message` is the sentence for the user, `server` the server's own text. */
  class RequestError extends Error {
    constructor(status, server) {
      super(status === 0 ? 'Could not reach the server. Check your connection and try again.' : shared.sentence(server, status));
      this.name = 'RequestError';
      this.status = status;
      this.server = server;
    }
  }

  const isAbort = (error) => error && error.name === 'AbortError';

  const UNREADABLE = 'The server sent an answer that could not be read.';
  const mediaType = (response) => String(response.headers.get('Content-Type') || '').split(';')[0].trim().toLowerCase();

  /**
   * fetch() for the pages' own calls: resolves to the response when its status
   * is one of `accept` (default: any 2xx); rejects with a RequestError
   * otherwise. Not every answer is the service's: the proxy in front answers
   * an ended session with a redirect to its sign-in page (not followed here:
   * the service never redirects these calls), an upload that is too large or
   * a service it cannot reach with a page of its own. Only the service's
   * plain-text messages are read (and told as sentences); for anything else
   * the status line stands in, never the markup. An abort is passed on.
   */
  async function call(url, { method = 'GET', body, headers = {}, signal, accept } = {}) {
    let response;
    try {
      response = await fetch(url, { method, body, signal, credentials: 'same-origin', redirect: 'manual', headers });
    } catch (error) {
      if (isAbort(error)) throw error;
      throw new RequestError(0, '');
    }
    if (response.type === 'opaqueredirect' || response.redirected || response.status === 401) throw new RequestError(401, 'unauthorized');
    const wanted = accept ? accept.includes(response.status) : response.ok;
    if (wanted) return response;
    if (response.status === 413) throw new RequestError(413, 'The file is larger than the site accepts.');
    let text = '';
    if (mediaType(response) === 'text/plain') {
      try {
        text = (await response.text()).trim();
      } catch (error) {
        if (isAbort(error)) throw error;
      }
    }
    if (text) throw new RequestError(response.status, text.length > 300 ? `${text.slice(0, 300)}…` : text);
    const error = new RequestError(response.status, '');
    error.message = `${response.status} ${response.statusText}`.trim();
    throw error;
  }

  /** A JSON answer of the API; an answer of another type (a proxy's page) is a failure. */
  async function getJSON(url, signal) {
    const response = await call(url, { signal, headers: { Accept: 'application/json' } });
    const unreadable = () => Object.assign(new RequestError(response.status, ''), { message: UNREADABLE });
    if (mediaType(response) !== 'application/json') throw unreadable();
    let data;
    try {
      data = await response.json();
    } catch (error) {
      if (isAbort(error)) throw error;
      throw unreadable();
    }
    if (data === null || typeof data !== 'object') throw unreadable();
    return data;
  }

  /** Shows the caller's e-mail in the header. */
  async function showWhoami() {
    const node = byId('whoami');
    if (!node) return;
    try {
      const me = await getJSON('/api/me');
      if (!me || !me.email) return;
      node.textContent = me.email;
      node.title = `Signed in as ${me.email}`;
      node.hidden = false;
    } catch {
      // The header simply shows no name; the page's own calls report problems.
    }
  }

  function announce(text) {
    const status = byId('page-status');
    if (status) status.textContent = text;
  }

  // ------------------------------------------------------------- formatting


  /** An amount typed in dollars ("4.99", "5", ".5") as whole cents; null when it is none. */
  function dollarsToCents(text) {
    const match = /^\s*\$?\s*(\d*)(?:\.(\d{0,2}))?\s*$/.exec(String(text));
    if (!match || (match[1] === '' && !match[2])) return null;
    return Number(match[1] || '0') * 100 + Number((match[2] || '').padEnd(2, '0'));
  }

  const centsToDollars = (cents) => (cents % 100 === 0 ? String(cents / 100) : (cents / 100).toFixed(2));

  const formatBytes = shared.formatSize;


  const { fileFacts } = shared;

  const plural = (n, one, many) => `${n.toLocaleString('en-US')} ${n === 1 ? one : many}`;
  const detailPath = (id) => `/skills?id=${encodeURIComponent(id)}`;
  const downloadPath = (id) => `/uploads/${encodeURIComponent(id)}`;

  function priceBadge(cents) {
    return el('span', { class: Number(cents) === 0 ? 'price price-free' : 'price', text: formatPrice(cents) });
  }

  function accessTag(access) {
    if (access === 'owner') return el('span', { class: 'tag tag-own', text: 'Yours' });
    if (access === 'bought') return el('span', { class: 'tag tag-success', text: 'Bought' });
    return null;
  }

  function downloadLink(id, titleId, extra = 'button-secondary') {
    return el('a', { class: `button ${extra}`, href: downloadPath(id), 'aria-describedby': titleId, text: 'Download' });
  }

  /** Replaces a region's content with an empty or error state and its actions. */
  function stateBox({ kind = 'empty', title, text, actions = [] }) {
    const box = el('div', { class: `state state-${kind}` },
      el('h2', { class: 'state-title', text: title }),
      text ? el('p', { class: 'state-text', text }) : null);
    if (actions.length) {
      const row = el('div', { class: 'state-actions' });
      actions.forEach((action, index) => {
        const cls = `button ${index === 0 ? 'button-primary' : 'button-secondary'}`;
        row.append(action.href
          ? el('a', { class: cls, href: action.href, text: action.label, onclick: action.onClick })
          : el('button', { class: cls, type: 'button', text: action.label, onclick: action.onClick }));
      });
      box.append(row);
    }
    return box;
  }

  // ------------------------------------------------------------------- buying

  let buyDialog = null;

  /** The in-page confirmation of a paid purchase; resolves to true when confirmed and recorded. */
  function confirmDialog() {
    if (buyDialog) return buyDialog;
    const title = el('h2', { class: 'dialog-title', id: 'buy-dialog-title' });
    const text = el('p', { class: 'dialog-text', id: 'buy-dialog-text' });
    const error = el('p', { class: 'alert alert-error', role: 'alert', hidden: true });
    const cancel = el('button', { class: 'button button-secondary', type: 'button', 'data-action': 'cancel-buy', text: 'Cancel' });
    const confirm = el('button', { class: 'button button-primary', type: 'button', 'data-action': 'confirm-buy' });
    const dialog = el('dialog', { class: 'dialog', id: 'buy-dialog', 'aria-labelledby': 'buy-dialog-title', 'aria-describedby': 'buy-dialog-text' },
      title, text, error, el('div', { class: 'dialog-actions' }, cancel, confirm));
    document.body.append(dialog);
    cancel.addEventListener('click', () => dialog.close());
    buyDialog = { dialog, title, text, error, confirm };
    return buyDialog;
  }

  async function recordPurchase(skill) {
    const response = await call('/api/purchase', {
      method: 'POST',
      body: new URLSearchParams({ skill_id: String(skill.id) }),
      headers: { Accept: 'application/json' },
    });
    // Read to its end (leaving the page would cut it off) and checked: a
    // proxy's page with status 200 is no purchase.
    let answer = null;
    try {
      answer = mediaType(response) === 'application/json' ? await response.json() : null;
    } catch {
      answer = null;
    }
    if (!answer || answer.ok !== true) throw Object.assign(new RequestError(response.status, ''), { message: UNREADABLE });
    window.location.assign(`/purchase?skill_id=${encodeURIComponent(skill.id)}`);
  }

  /**
   * Buys a skill: a free one at once, a paid one after the dialog has shown
   * its price again and the user confirmed. `button` shows the progress and
   * `errorNode` a refusal.
   */
  async function buy(skill, button, errorNode) {
    const label = button.textContent;
    if (Number(skill.price_cents) === 0) {
      button.disabled = true;
      button.textContent = 'Getting…';
      errorNode.hidden = true;
      try {
        await recordPurchase(skill);
      } catch (error) {
        errorNode.textContent = error.message;
        errorNode.hidden = false;
        button.disabled = false;
        button.textContent = label;
      }
      return;
    }
    const box = confirmDialog();
    const price = formatPrice(skill.price_cents);
    box.title.textContent = `Buy “${skill.title}”?`;
    box.text.textContent = `The price is ${price}, from ${skill.owner_name || skill.owner_email}. Buying records your access to the file: no payment is taken.`;
    box.confirm.textContent = `Buy for ${price}`;
    box.confirm.disabled = false;
    box.error.hidden = true;
    box.confirm.onclick = async () => {
      box.confirm.disabled = true;
      box.confirm.textContent = 'Buying…';
      box.error.hidden = true;
      try {
        await recordPurchase(skill);
      } catch (error) {
        box.error.textContent = error.message;
        box.error.hidden = false;
        box.confirm.disabled = false;
        box.confirm.textContent = `Buy for ${price}`;
      }
    };
    box.dialog.showModal();
    box.confirm.focus();
  }

  function buyButton(skill, titleId, errorNode, extra = '') {
    const label = Number(skill.price_cents) === 0 ? 'Get for free' : `Buy for ${formatPrice(skill.price_cents)}`;
    const button = el('button', {
      class: `button button-primary ${extra}`.trim(),
      type: 'button',
      'data-action': 'buy',
      'aria-describedby': titleId,
      text: label,
    });
    button.addEventListener('click', () => buy(skill, button, errorNode));
    return button;
  }

  // ------------------------------------------------------------------- cards

  /** A catalogue card; `position` is its place in the list, from 1. */
  function skillCard(skill, position, { dateLabel = 'Published', dateIso = skill.created_at, prefix = 'skill' } = {}) {
    const titleId = `${prefix}-title-${skill.id}`;
    const link = el('a', { class: 'card-link', href: detailPath(skill.id), text: skill.title });
    const top = el('div', { class: 'card-top' }, el('h2', { class: 'card-title', id: titleId }, link));
    if (skill.price_cents != null) top.append(priceBadge(skill.price_cents));
    const facts = fileFacts(skill);
    const meta = el('p', { class: 'card-meta' },
      el('span', { class: 'card-owner' }, 'by ', skill.owner_email),
      el('span', {}, el('span', { class: 'card-when' }, `${dateLabel} `, timeElement(dateIso)),
        facts ? el('span', { class: 'card-file', text: facts }) : null));
    const row = el('div', { class: 'card-actions' });
    const tag = accessTag(skill.access);
    if (tag) {
      row.append(tag, downloadLink(skill.id, titleId));
    } else {
      const error = el('p', { class: 'card-error', role: 'alert', hidden: true });
      row.append(buyButton(skill, titleId, error), error);
    }
    return el('article', {
      class: 'skill-card',
      'data-skill-id': skill.id,
      'aria-labelledby': titleId,
      'aria-posinset': position,
      'aria-setsize': -1,
    }, top, meta, el('p', { class: 'card-desc', text: skill.description }), row);
  }

  function skeletonCard() {
    return el('div', { class: 'skill-card skeleton', 'aria-hidden': 'true' },
      el('span', { class: 'skeleton-line skeleton-title' }),
      el('span', { class: 'skeleton-line skeleton-meta' }),
      el('span', { class: 'skeleton-line' }),
      el('span', { class: 'skeleton-line' }),
      el('span', { class: 'skeleton-line skeleton-short' }));
  }

  // --------------------------------------------------------- list filters

  const SORT_LABELS = {
    relevance: 'best match first',
    newest: 'newest first',
    oldest: 'oldest first',
    price_asc: 'cheapest first',
    price_desc: 'most expensive first',
    title: 'by title',
    popular: 'most bought first',
  };

  const FILTER_KEYS = ['q', 'sort', 'price', 'min_price', 'max_price', 'owner', 'type', 'access'];

  /** The list's filters from a query string; values that make no sense are dropped. */
  function filtersFromQuery(search) {
    const params = new URLSearchParams(search);
    const text = (key) => (params.get(key) || '').trim();
    const cents = (key) => (/^\d{1,15}$/.test(text(key)) ? String(Number(text(key))) : '');
    const pick = (key, allowed) => (allowed.includes(text(key)) ? text(key) : '');
    return {
      q: text('q'),
      sort: pick('sort', Object.keys(SORT_LABELS)),
      price: pick('price', ['free', 'paid']),
      min_price: cents('min_price'),
      max_price: cents('max_price'),
      owner: text('owner'),
      type: text('type').replace(/^\./, '').toLowerCase(),
      access: pick('access', ['mine', 'bought']),
    };
  }

  /** The sort that applies: the chosen one, or best match with words and newest without. */
  const effectiveSort = (filters) => {
    if (filters.sort === 'relevance' && !filters.q) return 'newest';
    return filters.sort || (filters.q ? 'relevance' : 'newest');
  };

  /** The query string of the page's URL for these filters (empty values left out). */
  function queryOf(filters) {
    const params = new URLSearchParams();
    for (const key of FILTER_KEYS) if (filters[key]) params.set(key, filters[key]);
    const text = params.toString();
    return text ? `?${text}` : '';
  }

  const activeFilters = (filters) => FILTER_KEYS.filter((key) => key !== 'sort' && key !== 'q' && filters[key]);

  /** The API request for one page of the list. */
  function catalogueURL(filters, cursor, limit) {
    const params = new URLSearchParams();
    if (filters.q) params.set('q', filters.q);
    const sort = effectiveSort(filters);
    if (sort !== (filters.q ? 'relevance' : 'newest')) params.set('sort', sort);
    if (filters.price === 'free') params.set('free', 'true');
    let min = filters.min_price === '' ? null : Number(filters.min_price);
    if (filters.price === 'paid') min = Math.max(1, min || 0);
    if (min != null) params.set('min_price', String(min));
    if (filters.max_price !== '') params.set('max_price', filters.max_price);
    if (filters.owner) params.set('owner', filters.owner);
    if (filters.access) params.set('access', filters.access);
    if (filters.type) params.set('file_type', filters.type);
    params.set('limit', String(limit));
    if (cursor) params.set('cursor', cursor);
    return `/api/catalogue?${params}`;
  }

  // ------------------------------------------------------- the card feed

  const PAGE_SIZE = 24; // fills whole rows at 1, 2 and 3 columns
  const MAX_PAGES_IN_DOCUMENT = 8;

  const sameStart = (a, b) => Boolean(a && b && a.cursor === b.cursor && a.skip === b.skip);

  /**
   * The list of cards for one set of filters. Pages are known by where they
   * start: the API cursor and how many skills of that API page to skip. Every
   * page but the last holds PAGE_SIZE cards; an API page holds fewer when some
   * of its skills have lost their owner's record, and the page of the list
   * then goes on into the next API page, where the following one starts.
   */
  class Feed {
    constructor(region, filters, { onFirstPage, onBusy }) {
      this.region = region;
      this.filters = filters;
      this.key = queryOf(filters);
      this.onFirstPage = onFirstPage;
      this.onBusy = onBusy;
      this.controller = new AbortController();
      this.pages = [{ start: { cursor: null, skip: 0 }, count: null, items: null, node: null }];
      this.ended = false;
      this.active = true;
      this.layout = null;
      this.firstShown = false;
      this.root = el('div', { class: 'feed', role: 'feed', 'aria-busy': 'true', 'aria-label': 'Skills' });
      this.top = el('div', { class: 'feed-spacer', 'aria-hidden': 'true' });
      this.bottom = el('div', { class: 'feed-spacer', 'aria-hidden': 'true' });
      this.sentinel = el('div', { class: 'feed-sentinel', 'aria-hidden': 'true' });
      this.root.append(this.top, this.bottom, this.sentinel);
      this.observer = new IntersectionObserver((entries) => {
        if (entries.some((entry) => entry.isIntersecting)) this.more();
      }, { rootMargin: '0px 0px 900px 0px' });
    }

    /** Puts the feed in its region and shows the first pages (or those of a saved state). */
    mount(saved) {
      this.region.replaceChildren(this.root);
      if (saved && saved.key === this.key && Array.isArray(saved.pages) && saved.pages.length) {
        this.pages = saved.pages.map((page) => ({ start: page.s, count: page.c, items: null, node: null }));
        this.ended = Boolean(saved.ended);
        // The whole list's height first, so that the saved place can be scrolled to.
        this.measure();
        this.top.style.height = `${this.pages.reduce((sum, page) => sum + this.pageHeight(page), 0)}px`;
        this.restore(saved.anchor || { index: 0, offset: 0 });
      } else {
        this.update();
      }
      this.observer.observe(this.sentinel);
    }

    /** True while the feed is not laid out (the detail view is shown, or it left the page). */
    hidden() {
      return !this.root.isConnected || this.root.getClientRects().length === 0;
    }

    destroy() {
      this.active = false;
      this.controller.abort();
      this.observer.disconnect();
    }

    /** Column count and row height (card height plus the gap), measured from the CSS. */
    measure() {
      let host = this.root.querySelector('.card-page');
      let probe = null;
      if (!host) {
        probe = el('div', { class: 'card-page feed-probe' }, skeletonCard());
        this.root.append(probe);
        host = probe;
      }
      const style = getComputedStyle(host);
      const cols = Math.max(1, style.gridTemplateColumns.split(' ').filter(Boolean).length);
      const gap = parseFloat(style.rowGap) || 0;
      const card = host.firstElementChild.getBoundingClientRect().height;
      if (probe) probe.remove();
      this.layout = { cols, rowH: card + gap };
      return this.layout;
    }

    pageHeight(page) {
      const { cols, rowH } = this.layout;
      const count = page.items ? page.items.length : page.count == null ? PAGE_SIZE : page.count;
      return Math.ceil(count / cols) * rowH;
    }

    /** The feed's top relative to the viewport's top edge. */
    viewTop() {
      return -this.root.getBoundingClientRect().top;
    }

    /** Renders the pages around the viewport, drops the others, sizes the spacers. */
    update() {
      if (!this.active || this.hidden()) return;
      this.measure();
      const tops = [];
      let y = 0;
      for (const page of this.pages) {
        tops.push(y);
        y += this.pageHeight(page);
      }
      const total = y;
      const screen = window.innerHeight;
      const from = this.viewTop() - screen;
      const to = this.viewTop() + 2 * screen;
      let lo = 0;
      while (lo < this.pages.length - 1 && tops[lo] + this.pageHeight(this.pages[lo]) <= from) lo += 1;
      let hi = lo;
      while (hi < this.pages.length - 1 && tops[hi + 1] < to) hi += 1;
      if (hi - lo + 1 > MAX_PAGES_IN_DOCUMENT) {
        const middle = this.pages.findIndex((_, k) => tops[k] + this.pageHeight(this.pages[k]) > this.viewTop());
        lo = Math.max(lo, middle - 2);
        hi = Math.min(hi, lo + MAX_PAGES_IN_DOCUMENT - 1);
      }
      this.pages.forEach((page, k) => {
        if ((k < lo || k > hi) && page.node) {
          page.node.remove();
          page.node = null;
        }
      });
      for (let k = lo; k <= hi; k += 1) this.show(k);
      this.top.style.height = `${tops[lo]}px`;
      this.bottom.style.height = `${Math.max(0, total - tops[hi] - this.pageHeight(this.pages[hi]))}px`;
      this.range = [lo, hi];
      this.busy();
      this.forgetFar(lo, hi);
    }

    /** Puts page k into the document: its cards, or skeletons while it loads. */
    show(k) {
      const page = this.pages[k];
      if (page.node && page.node.dataset.state === (page.items ? 'cards' : page.error ? 'error' : 'loading')) return;
      const node = el('div', { class: 'card-page', 'data-page': k });
      if (page.items) {
        node.dataset.state = 'cards';
        page.items.forEach((skill, i) => node.append(skillCard(skill, k * PAGE_SIZE + i + 1)));
      } else if (page.error) {
        node.dataset.state = 'error';
        node.classList.add('card-page-error');
        node.append(stateBox({
          kind: 'error',
          title: 'This part of the list could not be loaded',
          text: page.error.message,
          actions: [{ label: 'Try again', onClick: () => { page.error = null; this.update(); } }],
        }));
      } else {
        node.dataset.state = 'loading';
        const count = page.count == null ? PAGE_SIZE : page.count;
        for (let i = 0; i < count; i += 1) node.append(skeletonCard());
        this.load(k);
      }
      if (page.node) {
        page.node.replaceWith(node);
      } else {
        let after = this.top;
        for (let j = k - 1; j >= 0; j -= 1) {
          if (this.pages[j].node) {
            after = this.pages[j].node;
            break;
          }
        }
        after.after(node);
      }
      page.node = node;
    }

    /** Keeps the loaded cards of at most 60 pages in memory: far ones are fetched again. */
    forgetFar(lo, hi) {
      const loaded = this.pages.filter((page) => page.items);
      if (loaded.length <= 60) return;
      const distance = (k) => (k < lo ? lo - k : k > hi ? k - hi : 0);
      const far = this.pages.map((page, k) => [k, page]).filter(([, page]) => page.items && !page.node)
        .sort((a, b) => distance(b[0]) - distance(a[0]));
      for (const [, page] of far.slice(0, loaded.length - 60)) page.items = null;
    }

    busy() {
      const loading = this.pages.some((page) => page.node && page.node.dataset.state === 'loading');
      this.root.setAttribute('aria-busy', loading ? 'true' : 'false');
      this.onBusy(loading);
    }

    /** Fetches the cards of one page of the list from where it starts. */
    async fetchPage(start) {
      const items = [];
      let { cursor, skip } = start;
      for (;;) {
        const data = await getJSON(catalogueURL(this.filters, cursor, PAGE_SIZE), this.controller.signal);
        const skills = Array.isArray(data.skills) ? data.skills : [];
        const nextCursor = typeof data.next_cursor === 'string' && data.next_cursor ? data.next_cursor : null;
        for (let i = skip; i < skills.length; i += 1) {
          items.push(skills[i]);
          if (items.length === PAGE_SIZE) {
            const next = i + 1 < skills.length ? { cursor, skip: i + 1 } : nextCursor ? { cursor: nextCursor, skip: 0 } : null;
            return { items, next };
          }
        }
        if (!nextCursor) return { items, next: null };
        cursor = nextCursor;
        skip = 0;
      }
    }

    async load(k) {
      const page = this.pages[k];
      if (page.loading) return;
      page.loading = true;
      let result;
      try {
        result = await this.fetchPage(page.start);
      } catch (error) {
        page.loading = false;
        if (!this.active || isAbort(error)) return;
        page.error = error;
        if (k === 0) this.onFirstPage(null, error);
        else this.update();
        return;
      } finally {
        page.loading = false;
      }
      if (!this.active || this.pages[k] !== page) return;
      page.items = result.items;
      page.count = result.items.length;
      if (result.next === null) {
        this.ended = true;
        this.pages.length = k + 1; // anything after a saved end is gone
      } else if (!this.pages[k + 1] || !sameStart(this.pages[k + 1].start, result.next)) {
        // The next page is known from here on (for a saved state whose list
        // changed since, what followed is found again).
        for (const later of this.pages.slice(k + 1)) if (later.node) later.node.remove();
        this.pages.length = k + 1;
        this.pages.push({ start: result.next, count: null, items: null, node: null });
        this.ended = false;
      }
      if (k === 0 && !this.firstShown) {
        this.firstShown = true;
        this.onFirstPage(result.items, null);
      }
      this.update();
      if (k === 0) performance.mark('catalogue-first-cards');
      this.save();
    }

    /**
     * The end of the list came near (the sentinel after it is in view): the
     * next page, which is always the last one known until it has loaded, comes
     * into the window and loads.
     */
    more() {
      if (this.active && !this.ended) this.update();
    }

    /** Where the list is, as the first row in view: kept across column counts. */
    anchor() {
      if (!this.layout) this.measure();
      const { cols, rowH } = this.layout;
      const top = this.viewTop();
      const row = Math.max(0, Math.floor(top / rowH));
      return { index: row * cols, offset: top - row * rowH };
    }

    /** Scrolls to a saved anchor with the current column count. */
    restore(anchor) {
      if (!anchor) return;
      const { cols, rowH } = this.measure();
      const rootTop = this.root.getBoundingClientRect().top + window.scrollY;
      const row = Math.floor((anchor.index || 0) / cols);
      const offset = Math.min(Number(anchor.offset) || 0, rowH);
      window.scrollTo(0, Math.max(0, rootTop + row * rowH + offset));
      this.update();
    }

    /** The feed's part of the history entry: its pages' starts and sizes, and where it is. */
    snapshot() {
      return {
        key: this.key,
        pages: this.pages.map((page) => ({ s: page.start, c: page.items ? page.items.length : page.count })),
        ended: this.ended,
        anchor: this.anchor(),
      };
    }

    save() {
      if (!this.active || this.hidden()) return;
      const state = { ...(history.state || {}), list: this.snapshot() };
      history.replaceState(state, '', window.location.href);
    }
  }

  // ------------------------------------------------------------- preview

  const PREVIEW_BYTES = 64 * 1024;
  const TEXT_TYPES = new Set(['md', 'markdown', 'txt', 'text', 'json', 'jsonl', 'yaml', 'yml', 'toml', 'ini', 'cfg', 'conf', 'csv', 'tsv',
    'xml', 'html', 'htm', 'css', 'js', 'mjs', 'ts', 'py', 'rb', 'go', 'rs', 'java', 'c', 'h', 'cpp', 'hpp', 'sh', 'sql', 'prompt', 'log', '']);
  const MARKDOWN_TYPES = new Set(['md', 'markdown']);

  let markdownTools = null;
  const escapeHTML = (text) => String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

  /** marked and DOMPurify, loaded on first use from the service's own origin. */
  function loadMarkdown() {
    if (!markdownTools) {
      markdownTools = Promise.all([import('/static/vendor/marked.esm.js'), import('/static/vendor/purify.es.mjs')])
        .then(([markedModule, purifyModule]) => {
          const purify = purifyModule.default;
          // Images would be fetched from wherever the file says (and refused by
          // the page's content policy): their text stands in for them. Links
          // open apart from the page and tell the other site nothing.
          purify.addHook('afterSanitizeAttributes', (node) => {
            if (node.tagName === 'IMG') {
              node.replaceWith(document.createTextNode(node.getAttribute('alt') || ''));
            } else if (node.tagName === 'A' && node.hasAttribute('href')) {
              node.setAttribute('rel', 'noopener noreferrer nofollow');
              node.setAttribute('target', '_blank');
            }
          });
          // HTML written into the file is shown as text, and an image as its
          // description: the result holds only the markup Markdown itself
          // makes. (Even parsing an author's style or on… attribute in this
          // page reports a content policy violation, before any sanitiser
          // could remove it.)
          const markdown = new markedModule.Marked({
            gfm: true,
            async: false,
            renderer: {
              html: (token) => escapeHTML(token.text),
              image: (token) => escapeHTML(token.text),
            },
          });
          return { markdown, purify };
        })
        .catch((error) => {
          markdownTools = null;
          throw error;
        });
    }
    return markdownTools;
  }

  async function renderMarkdown(text) {
    const { markdown, purify } = await loadMarkdown();
    const html = markdown.parse(text);
    return purify.sanitize(html, {
      USE_PROFILES: { html: true },
      FORBID_TAGS: ['style', 'form', 'input', 'button', 'select', 'textarea', 'option', 'dialog'],
      FORBID_ATTR: ['style', 'class'],
      SANITIZE_NAMED_PROPS: true,
      RETURN_DOM_FRAGMENT: true,
    });
  }

  /** The first bytes of a text file, decoded; a partial character at the cut is left out. */
  function decodeStart(bytes) {
    return new TextDecoder('utf-8').decode(bytes, { stream: true });
  }

  /**
   * The first `limit` bytes of a response's body. The rest is not read: a
   * server (or proxy) that ignores the Range header sends the whole file.
   */
  async function readStart(response, limit) {
    if (!response.body) return new Uint8Array(await response.arrayBuffer()).subarray(0, limit);
    const reader = response.body.getReader();
    const out = new Uint8Array(limit);
    let filled = 0;
    while (filled < limit) {
      const { done, value } = await reader.read();
      if (done) break;
      const take = Math.min(value.length, limit - filled);
      out.set(value.subarray(0, take), filled);
      filled += take;
    }
    if (filled === limit) {
      // The part asked for, of exactly `limit` bytes, is read to its end: a
      // cancel racing the answer's last bytes would abort a complete answer.
      // A longer body (the whole file) is cut off.
      const part = response.status === 206 && Number(response.headers.get('Content-Length')) === limit;
      if (part) await reader.read().catch(() => null);
      else reader.cancel().catch(() => {});
    }
    return out.subarray(0, filled);
  }

  /** Fills `box` with a preview of the skill's file (the caller may download it). */
  async function showPreview(box, skill) {
    const type = String(skill.file_type || '').toLowerCase();
    if (!TEXT_TYPES.has(type)) {
      box.replaceChildren(el('p', { class: 'field-hint', text: `No preview for ${type.toUpperCase()} files: download the file to open it.` }));
      box.setAttribute('aria-busy', 'false');
      return;
    }
    box.setAttribute('aria-busy', 'true');
    box.replaceChildren(el('p', { class: 'loading', text: 'Loading the preview…' }));
    try {
      const response = await call(downloadPath(skill.id), {
        headers: { Range: `bytes=0-${PREVIEW_BYTES - 1}` },
        accept: [200, 206, 416],
      });
      if (response.status === 416) {
        box.replaceChildren(el('p', { class: 'field-hint', text: 'The file is empty.' }));
        return;
      }
      const bytes = await readStart(response, PREVIEW_BYTES);
      if (bytes.subarray(0, 8192).includes(0)) {
        box.replaceChildren(el('p', { class: 'field-hint', text: 'This file is not text, so it has no preview. Download it to open it.' }));
        return;
      }
      const range = /\/(\d+)$/.exec(response.headers.get('Content-Range') || '');
      const length = Number(response.headers.get('Content-Length'));
      const total = range ? Number(range[1]) : Number.isFinite(length) && length > 0 ? length : bytes.length;
      const text = decodeStart(bytes);
      const note = total > bytes.length
        ? el('p', { class: 'preview-note', text: `The first ${formatBytes(bytes.length)} of ${formatBytes(total)}.` })
        : null;
      const mediaType = response.headers.get('Content-Type') || '';
      if (MARKDOWN_TYPES.has(type) || mediaType.startsWith('text/markdown')) {
        let rendered = null;
        try {
          rendered = await renderMarkdown(text);
        } catch {
          rendered = null; // without the renderer the text is shown as it is
        }
        if (rendered) {
          box.replaceChildren(...[el('div', { class: 'markdown' }, rendered), note].filter(Boolean));
          return;
        }
      }
      box.replaceChildren(...[el('pre', { class: 'preview-text', tabindex: '0', text }), note].filter(Boolean));
    } catch (error) {
      const missing = error instanceof RequestError && error.status === 404;
      box.replaceChildren(el('p', { class: 'alert alert-error', role: 'alert',
        text: missing ? 'The file of this skill is no longer in the store: there is nothing to preview or download.' : error.message }));
    } finally {
      box.setAttribute('aria-busy', 'false');
    }
  }

  // ------------------------------------------------------------ detail view

  function fact(label, ...value) {
    return [el('dt', { text: label }), el('dd', {}, ...value)];
  }

  async function copyText(text, status) {
    try {
      await navigator.clipboard.writeText(text);
      status.textContent = 'Copied';
    } catch {
      status.textContent = 'Select the text and copy it';
    }
    setTimeout(() => { status.textContent = ''; }, 4000);
  }

  /** The detail view of one skill: everything about it, buying, the file and its preview. */
  function detailView(skill, back) {
    const titleId = 'detail-title';
    const head = el('div', { class: 'detail-head' },
      el('h2', { class: 'detail-title', id: titleId, text: skill.title }),
      el('div', { class: 'detail-tags' }, priceBadge(skill.price_cents), accessTag(skill.access)));

    const facts = el('dl', { class: 'facts' });
    const seller = el('a', { href: `/skills${queryOf({ owner: skill.owner_email })}`, class: 'seller-link', text: 'More from this seller' });
    seller.addEventListener('click', (event) => back(event, { owner: skill.owner_email }));
    facts.append(...fact('Seller', el('span', { class: 'fact-strong', text: skill.owner_name || skill.owner_email }),
      skill.owner_name && skill.owner_name !== skill.owner_email ? el('span', { class: 'fact-sub', text: skill.owner_email }) : null,
      seller));
    facts.append(...fact('Published', timeElement(skill.created_at)));
    facts.append(...fact('File type', skill.file_type ? skill.file_type.toUpperCase() : 'No extension'));
    facts.append(...fact('Size', skill.size_bytes == null ? 'Unknown' : formatBytes(skill.size_bytes),
      skill.size_bytes >= 1024 ? el('span', { class: 'fact-sub', text: plural(Number(skill.size_bytes), 'byte', 'bytes') }) : null));
    facts.append(...fact('Buyers', Number(skill.buyers || 0).toLocaleString('en-US')));
    if (skill.sha256) {
      const status = el('span', { class: 'copy-status', role: 'status', 'aria-live': 'polite' });
      const code = el('code', { class: 'sha256', id: 'detail-sha256', text: skill.sha256 });
      const copy = el('button', { class: 'button button-secondary button-small', type: 'button', 'data-action': 'copy-sha256',
        'aria-describedby': 'detail-sha256', text: 'Copy' });
      copy.addEventListener('click', () => copyText(skill.sha256, status));
      facts.append(...fact('SHA-256', code, el('span', { class: 'copy-row' }, copy, status)));
    } else {
      facts.append(...fact('SHA-256', el('span', { class: 'fact-sub', text: 'Not computed yet' })));
    }

    const error = el('p', { class: 'alert alert-error', role: 'alert', hidden: true });
    const actions = el('div', { class: 'detail-actions' });
    const entitled = skill.access === 'owner' || skill.access === 'bought';
    if (entitled) actions.append(downloadLink(skill.id, titleId, 'button-primary'));
    else actions.append(buyButton(skill, titleId, error));

    const main = el('div', { class: 'detail-main' },
      el('h3', { class: 'detail-section', text: 'Description' }),
      el('p', { class: 'detail-desc', text: skill.description }));
    if (entitled) {
      const preview = el('div', { class: 'preview', id: 'preview', 'aria-busy': 'true' });
      main.append(el('h3', { class: 'detail-section', text: 'Preview' }), preview);
      showPreview(preview, skill);
    } else {
      main.append(el('p', { class: 'field-hint detail-hint', text: 'Buy the skill to preview and download its file.' }));
    }
    return el('article', { class: 'detail', 'data-skill-id': skill.id, 'aria-labelledby': titleId },
      head,
      el('div', { class: 'detail-body' }, main, el('aside', { class: 'detail-side', 'aria-label': 'About the file' }, facts, actions, error)));
  }

  // ------------------------------------------------------------- browse page

  function initBrowse() {
    const listView = byId('list-view');
    const detailRegion = byId('skill-detail');
    const region = byId('catalogue');
    const summary = byId('catalogue-summary');
    const form = byId('catalogue-controls');
    const controls = {
      q: byId('skill-search'),
      sort: byId('skill-sort'),
      price: byId('filter-price'),
      min: byId('filter-min'),
      max: byId('filter-max'),
      owner: byId('filter-owner'),
      type: byId('filter-type'),
      access: byId('filter-access'),
    };
    const clear = byId('clear-filters');
    const filtersBox = byId('filters-box');
    const filtersSummary = byId('filters-summary');
    // Open on wide screens; on a phone they fold away until asked for (or in use).
    filtersBox.open = window.matchMedia('(min-width: 700px)').matches;
    const relevance = controls.sort.querySelector('option[value="relevance"]');
    let feed = null;
    let shownKey = null; // the filters of the list shown (or of its empty or error state)
    let typing = false; // a search is being typed: its history entry is replaced, not added
    let debounce = 0;
    let shownDetail = null;
    let detailController = null;
    const pageHeading = document.querySelector('main h1');
    const pageSub = document.querySelector('main .page-sub');
    const listTitle = document.title;

    history.scrollRestoration = 'manual';

    function setControls(filters) {
      controls.q.value = filters.q;
      relevance.disabled = !filters.q;
      controls.sort.value = effectiveSort(filters);
      // A sort the user did not choose follows the search (best match with words).
      controls.sort.dataset.auto = filters.sort ? '' : 'true';
      controls.price.value = filters.price;
      controls.min.value = filters.min_price === '' ? '' : centsToDollars(Number(filters.min_price));
      controls.max.value = filters.max_price === '' ? '' : centsToDollars(Number(filters.max_price));
      controls.owner.value = filters.owner;
      controls.type.value = filters.type;
      controls.access.value = filters.access;
      const active = activeFilters(filters).length;
      clear.hidden = active === 0;
      filtersSummary.textContent = active ? `Filters (${active})` : 'Filters';
      if (active) filtersBox.open = true;
    }

    function readControls() {
      const q = controls.q.value.trim();
      const chosen = controls.sort.dataset.auto === 'true' ? '' : controls.sort.value;
      const min = dollarsToCents(controls.min.value);
      const max = dollarsToCents(controls.max.value);
      controls.min.setAttribute('aria-invalid', controls.min.value.trim() && min == null ? 'true' : 'false');
      controls.max.setAttribute('aria-invalid', controls.max.value.trim() && max == null ? 'true' : 'false');
      // A sort equal to the default is left out of the URL, so that it follows the search.
      const sort = chosen === '' || chosen === (q ? 'relevance' : 'newest') || (chosen === 'relevance' && !q) ? '' : chosen;
      return {
        q,
        sort,
        price: controls.price.value,
        min_price: min == null ? '' : String(min),
        max_price: max == null ? '' : String(max),
        owner: controls.owner.value.trim(),
        type: controls.type.value.trim().replace(/^\./, '').toLowerCase(),
        access: controls.access.value,
      };
    }

    function describe(filters) {
      const parts = [];
      if (filters.q) parts.push(`Matching “${filters.q}”`);
      if (filters.price) parts.push(filters.price === 'free' ? 'free only' : 'paid only');
      if (filters.min_price) parts.push(`from ${formatPrice(filters.min_price)}`);
      if (filters.max_price) parts.push(`up to ${formatPrice(filters.max_price)}`);
      if (filters.owner) parts.push(`sold by ${filters.owner}`);
      if (filters.type) parts.push(`.${filters.type} files`);
      if (filters.access) parts.push(filters.access === 'mine' ? 'your own skills' : 'skills you bought');
      const sort = SORT_LABELS[effectiveSort(filters)];
      return parts.length ? `${parts.join(', ')}; ${sort}.` : `Every published skill, ${sort}.`;
    }

    function onFirstPage(filters) {
      return (items, error) => {
        if (error) {
          summary.textContent = 'The catalogue could not be loaded.';
          region.replaceChildren(stateBox({
            kind: 'error',
            title: 'Something went wrong',
            text: error.message,
            actions: [{ label: 'Try again', onClick: () => start(filters, null) }],
          }));
          region.setAttribute('aria-busy', 'false');
          announce('The catalogue could not be loaded.');
          return;
        }
        if (items.length > 0) {
          summary.textContent = describe(filters);
          return;
        }
        const filtered = Boolean(filters.q) || activeFilters(filters).length > 0;
        summary.textContent = filtered ? describe(filters) : 'No skills have been published yet.';
        feed.destroy();
        region.replaceChildren(filtered
          ? stateBox({
            title: 'No matching skills',
            text: filters.q ? `Nothing in the catalogue matches “${filters.q}” with these filters. Try other words.` : 'No skill passes these filters.',
            actions: [
              filters.q ? { label: 'Clear search', onClick: () => commit({ ...filters, q: '' }) } : null,
              activeFilters(filters).length ? { label: 'Clear filters', onClick: () => commit({ q: filters.q, sort: filters.sort }) } : null,
            ].filter(Boolean),
          })
          : stateBox({
            title: 'The catalogue is empty',
            text: 'Nobody has published a skill yet. Be the first: publish one from your dashboard.',
            actions: [{ label: 'Publish a skill', href: '/dashboard' }],
          }));
        region.setAttribute('aria-busy', 'false');
        announce(filtered ? 'No skills match.' : 'The catalogue is empty.');
      };
    }

    /** Starts the list for `filters`, from a saved state of the history entry when it has one. */
    function start(filters, saved) {
      if (feed) feed.destroy();
      shownKey = queryOf(filters);
      setControls(filters);
      summary.textContent = '';
      region.setAttribute('aria-busy', 'true');
      feed = new Feed(region, filters, {
        onFirstPage: onFirstPage(filters),
        onBusy: (busy) => region.setAttribute('aria-busy', busy ? 'true' : 'false'),
      });
      feed.mount(saved);
      if (!saved) window.scrollTo(0, 0);
    }

    /** Shows the list for new filters: a new history entry, or the current one replaced while typing. */
    function apply(given, { replace = false } = {}) {
      const filters = { ...filtersFromQuery(''), ...given };
      const url = `/skills${queryOf(filters)}`;
      if (feed && !region.hidden) feed.save();
      if (replace) history.replaceState({ view: 'list' }, '', url);
      else history.pushState({ view: 'list' }, '', url);
      start(filters, null);
    }

    /** A committed change: a new entry in the history. */
    function commit(filters) {
      typing = false;
      if (queryOf({ ...filtersFromQuery(''), ...filters }) === shownKey) return;
      apply(filters);
    }

    controls.q.addEventListener('input', () => {
      clearTimeout(debounce);
      region.setAttribute('aria-busy', 'true');
      relevance.disabled = !controls.q.value.trim();
      debounce = setTimeout(() => {
        const next = readControls();
        if (queryOf(next) === shownKey) {
          region.setAttribute('aria-busy', feed && feed.active ? feed.root.getAttribute('aria-busy') : 'false');
          return;
        }
        // The first change of a search adds an entry; the ones typed after it replace it.
        apply(next, { replace: typing });
        typing = true;
      }, 250);
    });
    controls.q.addEventListener('change', () => {
      clearTimeout(debounce);
      commit(readControls());
    });
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      clearTimeout(debounce);
      commit(readControls());
    });
    controls.sort.addEventListener('change', () => { controls.sort.dataset.auto = ''; }, { capture: true });
    for (const name of ['sort', 'price', 'min', 'max', 'owner', 'type', 'access']) {
      controls[name].addEventListener('change', () => {
        const next = readControls();
        // An amount that is no amount stays in its field, marked, until it is fixed.
        if (controls.min.getAttribute('aria-invalid') === 'true' || controls.max.getAttribute('aria-invalid') === 'true') return;
        commit(next);
      });
    }
    clear.addEventListener('click', () => {
      const now = readControls();
      commit({ q: now.q, sort: now.sort });
    });

    // Scrolling: render what comes into view and remember where the list is.
    let frame = 0;
    let saveTimer = 0;
    window.addEventListener('scroll', () => {
      if (!feed || listView.hidden) return;
      if (!frame) {
        frame = requestAnimationFrame(() => {
          frame = 0;
          feed.update();
          feed.more();
        });
      }
      clearTimeout(saveTimer);
      saveTimer = setTimeout(() => feed && !listView.hidden && feed.save(), 150);
    }, { passive: true });
    // A new width may change the column count: the same first row stays in view.
    let width = region.clientWidth;
    new ResizeObserver(() => {
      if (!feed || listView.hidden || region.clientWidth === width) return;
      width = region.clientWidth;
      const anchor = feed.anchor();
      feed.update();
      feed.restore(anchor);
    }).observe(region);
    window.addEventListener('pagehide', () => feed && !listView.hidden && feed.save());

    // ------------------------------------------------------------ detail

    function showList() {
      if (detailController) detailController.abort();
      shownDetail = null;
      detailRegion.hidden = true;
      detailRegion.replaceChildren();
      listView.hidden = false;
      if (pageSub) pageSub.hidden = false;
      pageHeading.textContent = 'Browse Skills';
      document.title = listTitle;
    }

    /** Leaves the detail view for the list: Back when the list is the entry before. */
    function backToList(event, filters) {
      if (event && (event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey)) return;
      if (event) event.preventDefault();
      if (filters) {
        showList();
        apply({ ...filtersFromQuery(''), ...filters });
      } else if (history.state && history.state.fromList) {
        history.back();
      } else {
        showList();
        apply(filtersFromQuery(''));
      }
    }

    // The list's place is saved before the detail entry is added (by the
    // card's click, or by scrolling for Forward): here the entry is the detail's.
    async function showDetail(id) {
      listView.hidden = true;
      if (pageSub) pageSub.hidden = true;
      detailRegion.hidden = false;
      shownDetail = id;
      if (detailController) detailController.abort();
      detailController = new AbortController();
      const back = el('a', { class: 'back-link', href: '/skills', text: '← All skills' });
      back.addEventListener('click', (event) => backToList(event));
      const body = el('div', { class: 'detail-region', 'aria-busy': 'true' }, el('p', { class: 'loading', text: 'Loading the skill…' }));
      detailRegion.replaceChildren(el('nav', { class: 'detail-nav', 'aria-label': 'Back' }, back), body);
      window.scrollTo(0, 0);
      let skill;
      try {
        if (!/^\d{1,19}$/.test(id)) throw new RequestError(404, 'skill not found');
        skill = await getJSON(`/api/catalogue/${encodeURIComponent(id)}`, detailController.signal);
      } catch (error) {
        if (isAbort(error)) return;
        const missing = error.status === 404;
        document.title = `${missing ? 'Skill not found' : 'Skill not loaded'} · ${SITE}`;
        body.replaceChildren(stateBox({
          kind: missing ? 'empty' : 'error',
          title: missing ? 'Skill not found' : 'Something went wrong',
          text: error.message,
          actions: missing ? [{ label: 'Browse all skills', href: '/skills', onClick: (event) => backToList(event) }]
            : [{ label: 'Try again', onClick: () => showDetail(id) }],
        }));
        body.setAttribute('aria-busy', 'false');
        return;
      }
      if (shownDetail !== id) return;
      pageHeading.textContent = 'Skill details';
      document.title = `${skill.title} · ${SITE}`;
      body.replaceChildren(detailView(skill, backToList));
      body.setAttribute('aria-busy', 'false');
      announce(`Details of ${skill.title}.`);
    }

    // Cards open the detail view in place; the list stays in the document, hidden.
    region.addEventListener('click', (event) => {
      const link = event.target instanceof Element ? event.target.closest('a.card-link') : null;
      if (!link || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
      event.preventDefault();
      const id = new URL(link.href).searchParams.get('id');
      if (feed) feed.save();
      history.pushState({ view: 'detail', fromList: true }, '', detailPath(id));
      showDetail(id);
    });

    /** Shows what the URL and its history entry say. */
    function route() {
      const params = new URLSearchParams(window.location.search);
      const id = params.get('id');
      if (id != null) {
        if (!feed) region.setAttribute('aria-busy', 'false'); // no list is loading behind the detail view
        showDetail(id.trim());
        return;
      }
      const filters = filtersFromQuery(window.location.search);
      const saved = history.state && history.state.list;
      const sameList = feed && feed.active && queryOf(filters) === shownKey;
      showList();
      typing = false;
      if (sameList) {
        setControls(filters);
        if (saved && saved.anchor) feed.restore(saved.anchor);
        else feed.update();
        return;
      }
      start(filters, saved);
    }

    window.addEventListener('popstate', route);
    route();
    showWhoami();
  }

  // -------------------------------------------------------------- my skills

  const MY_SORTS = {
    recent: (a, b) => Date.parse(b.purchased_at) - Date.parse(a.purchased_at) || b.skill_id - a.skill_id,
    oldest: (a, b) => Date.parse(a.purchased_at) - Date.parse(b.purchased_at) || a.skill_id - b.skill_id,
    title: (a, b) => a.title.localeCompare(b.title) || a.skill_id - b.skill_id,
    price_asc: (a, b) => (a.price_cents ?? Infinity) - (b.price_cents ?? Infinity) || MY_SORTS.recent(a, b),
    price_desc: (a, b) => (b.price_cents ?? -1) - (a.price_cents ?? -1) || MY_SORTS.recent(a, b),
  };

  /** True when every word of the query is in the title, the description or the seller's e-mail. */
  function matchesWords(item, query) {
    const words = query.toLocaleLowerCase().split(/\s+/).filter(Boolean);
    const haystack = `${item.title}\n${item.description}\n${item.owner_email}`.toLocaleLowerCase();
    return words.every((word) => haystack.includes(word));
  }

  /** Every skill the caller bought, with its file facts, from the catalogue (all pages). */
  async function boughtFacts() {
    const facts = new Map();
    let cursor = null;
    for (let pages = 0; pages < 1000; pages += 1) {
      const params = new URLSearchParams({ access: 'bought', limit: '100' });
      if (cursor) params.set('cursor', cursor);
      const data = await getJSON(`/api/catalogue?${params}`);
      for (const skill of data.skills || []) facts.set(String(skill.id), skill);
      cursor = data.next_cursor;
      if (!cursor) break;
    }
    return facts;
  }

  function initMySkills() {
    const region = byId('purchases');
    const search = byId('bought-search');
    const sort = byId('bought-sort');
    const summary = byId('bought-summary');
    const form = byId('bought-controls');
    let items = [];

    function readURL() {
      const params = new URLSearchParams(window.location.search);
      search.value = params.get('q') || '';
      sort.value = MY_SORTS[params.get('sort')] ? params.get('sort') : 'recent';
    }

    function writeURL(push) {
      const params = new URLSearchParams();
      if (search.value.trim()) params.set('q', search.value.trim());
      if (sort.value !== 'recent') params.set('sort', sort.value);
      const url = `/my-skills${params.toString() ? `?${params}` : ''}`;
      if (url === window.location.pathname + window.location.search) return;
      if (push) history.pushState(null, '', url);
      else history.replaceState(null, '', url);
    }

    function render() {
      const query = search.value.trim();
      const shown = items.filter((item) => matchesWords(item, query)).sort(MY_SORTS[sort.value] || MY_SORTS.recent);
      summary.textContent = query
        ? `${shown.length} of ${plural(items.length, 'bought skill', 'bought skills')} match “${query}”.`
        : `${plural(items.length, 'bought skill', 'bought skills')}.`;
      if (shown.length === 0) {
        region.replaceChildren(stateBox({
          title: 'No matching skills',
          text: `None of your skills mentions “${query}”.`,
          actions: [{ label: 'Clear search', onClick: () => { search.value = ''; writeURL(true); render(); search.focus(); } }],
        }));
        return;
      }
      const grid = el('div', { class: 'card-grid bought-grid', role: 'list' });
      shown.forEach((item, index) => {
        const card = skillCard({
          id: item.skill_id,
          title: item.title,
          description: item.description,
          owner_email: item.owner_email,
          price_cents: item.price_cents,
          file_type: item.file_type,
          size_bytes: item.size_bytes,
          access: 'bought',
        }, index + 1, { dateLabel: 'Bought', dateIso: item.purchased_at, prefix: 'bought' });
        card.removeAttribute('aria-posinset');
        card.removeAttribute('aria-setsize');
        card.setAttribute('role', 'listitem');
        grid.append(card);
      });
      region.replaceChildren(grid);
    }

    async function load() {
      region.setAttribute('aria-busy', 'true');
      region.replaceChildren(el('p', { class: 'loading', text: 'Loading your purchases…' }));
      let purchases;
      let facts = new Map();
      try {
        const [list, found] = await Promise.all([
          getJSON('/api/my-skills'),
          boughtFacts().catch(() => new Map()), // without them the list still shows
        ]);
        purchases = Array.isArray(list.skills) ? list.skills : [];
        facts = found;
      } catch (error) {
        region.replaceChildren(stateBox({ kind: 'error', title: 'Something went wrong', text: error.message,
          actions: [{ label: 'Try again', onClick: load }] }));
        region.setAttribute('aria-busy', 'false');
        announce('Your purchases could not be loaded.');
        return;
      }
      items = purchases.map((item) => {
        const known = facts.get(String(item.skill_id)) || {};
        return { ...item, price_cents: known.price_cents, file_type: known.file_type, size_bytes: known.size_bytes };
      });
      form.hidden = items.length === 0;
      if (items.length === 0) {
        summary.textContent = '';
        region.replaceChildren(stateBox({
          title: 'No skills bought yet',
          text: 'Skills you buy in the catalogue are kept here for download.',
          actions: [{ label: 'Browse skills', href: '/skills' }],
        }));
        announce('You have not bought any skills yet.');
      } else {
        render();
        announce(`You have bought ${plural(items.length, 'skill', 'skills')}.`);
      }
      region.setAttribute('aria-busy', 'false');
    }

    form.addEventListener('submit', (event) => event.preventDefault());
    search.addEventListener('input', () => { writeURL(false); render(); });
    sort.addEventListener('change', () => { writeURL(true); render(); });
    window.addEventListener('popstate', () => { readURL(); if (items.length) render(); });
    readURL();
    load();
    showWhoami();
  }

  // ------------------------------------------------------------------ start

  const pages = { skills: initBrowse, 'my-skills': initMySkills };
  const begin = pages[document.body.dataset.page];
  if (begin) begin();
})();
