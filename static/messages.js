// Skill Market: what the pages say when the server refuses something, how
// they tell a file's size, type, price and date, the element builder every
// page script uses, and the download links of every page. Loaded before the
// page's own script.
//
// The server answers a refusal with a short fixed text ("invalid filename",
// "purchase required"); the pages show a sentence a person can act on instead.
// Download links are checked with a one-byte ranged request before the browser
// is sent to them: a file that is gone, or a refusal, is then explained in the
// page instead of leaving it for the browser's own error page.
'use strict';

(() => {
  /** Known server messages and the sentence shown for each. */
  const SENTENCES = new Map([
    ['unauthorized', 'Your session has ended — reload to sign in again.'],
    ['cross-origin request refused', 'The request was refused because it did not come from this site’s own pages. Reload the page and try again.'],
    ['method not allowed', 'The server does not accept this kind of request here. Reload the page and try again.'],
    ['404 page not found', 'It is not there any more: the skill or its file could not be found.'],
    ['skill not found', 'This skill does not exist. It may have been removed, or the link is mistyped.'],
    ['purchase required', 'Buy this skill first: only its seller and its buyers can download it.'],
    ['cannot buy your own skill', 'This is your own skill. You can download it without buying it.'],
    ['invalid skill_id', 'That is not a valid skill number.'],
    ['invalid filename', 'The file name has no letter or digit the store can use. Rename the file and try again.'],
    ['skill_file is required', 'Choose the skill file to upload.'],
    ['title, description, and price_cents are required', 'Fill in the title, the description and the price.'],
    ['invalid price_cents', 'The price must be a whole number of cents, 0 or more.'],
    ['title too long (at most 200 characters)', 'The title is too long: use at most 200 characters.'],
    ['description too long (at most 10000 characters)', 'The description is too long: use at most 10,000 characters.'],
    ['invalid text in title', 'The title holds a character the store cannot keep. Retype it and try again.'],
    ['invalid text in description', 'The description holds a character the store cannot keep. Retype it and try again.'],
    ['invalid text in file name', 'The file name holds a character the store cannot keep. Rename the file and try again.'],
    ['invalid form data', 'The form could not be read by the server. Try sending it again.'],
    ['invalid sort', 'That sort order is not offered. Pick one from the list.'],
    ['invalid limit', 'The page size asked for is not offered.'],
    ['invalid cursor', 'The list could not be continued from where it was. Reload the page to start again.'],
    ['invalid min_price', 'The lowest price must be an amount such as 4.99.'],
    ['invalid max_price', 'The highest price must be an amount such as 4.99.'],
    ['invalid free', 'The free filter has a value the server does not know.'],
    ['invalid access', 'The “mine or bought” filter has a value the server does not know.'],
    ['invalid owner', 'The seller filter must be a seller’s e-mail address.'],
    ['invalid file_type', 'A file type is the end of a file’s name, in letters and digits only, such as md or json.'],
    ['invalid range', 'Only a part of the file was asked for, and the server could not send that part.'],
    ['invalid range: failed to overlap', 'The file is empty.'],
    ['403 Forbidden', 'The server may not read this file. Tell the site’s operators.'],
  ]);

  const TRY_LATER = 'Something went wrong on the server. Try again in a moment.';

  /**
   * The sentence for a server message; an unknown message is shown as it came,
   * except the server's own failures ("failed to …", 5xx), which all read alike.
   */
  function sentence(message, status = 0) {
    const text = String(message == null ? '' : message).trim();
    if (SENTENCES.has(text)) return SENTENCES.get(text);
    if (/^failed /.test(text) || /^5\d\d\b/.test(text) || status >= 500) return TRY_LATER;
    return text || TRY_LATER;
  }

  // ------------------------------------------------------------ file facts

  /** A byte count in binary units: 512 B, 1.5 KiB, 12 MiB. */
  function formatSize(size) {
    const n = Number(size);
    if (!Number.isFinite(n) || n < 0) return '';
    if (n < 1024) return `${n} B`;
    const units = ['KiB', 'MiB', 'GiB', 'TiB'];
    let value = n / 1024;
    let unit = 0;
    while (unit < units.length - 1 && value >= 1023.95) {
      value /= 1024;
      unit += 1;
    }
    return `${value < 9.95 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
  }

  /** "MD · 12 KiB": a skill's file type and size, as far as they are known. */
  function fileFacts(skill) {
    const type = skill.file_type ? String(skill.file_type).toUpperCase() : '';
    const size = skill.size_bytes == null ? '' : formatSize(skill.size_bytes);
    return [type, size].filter(Boolean).join(' · ');
  }

  // ------------------------------------------------------------- downloads

  /** Builds an element: el('a', {class: 'x', href: '/'}, 'text', childNode). */
  function el(tag, attrs = {}, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attrs)) {
      if (value == null || value === false) continue;
      if (key === 'class') node.className = value;
      else if (key === 'text') node.textContent = value;
      else if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
      else node.setAttribute(key, value === true ? '' : String(value));
    }
    for (const child of children) {
      if (child != null && child !== false) node.append(child);
    }
    return node;
  }

  /** Whole cents as money: 0 is "Free", 499 is "$4.99", 100000 is "$1,000.00". */
  function formatPrice(cents) {
    const value = Number(cents);
    if (!Number.isFinite(value) || value < 0) return '';
    if (value === 0) return 'Free';
    const dollars = Math.floor(value / 100);
    const rest = value % 100;
    return `$${dollars.toLocaleString('en-US')}.${String(rest).padStart(2, '0')}`;
  }

  const dateFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium' });
  const dateTimeFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });

  /** A <time> element for an RFC 3339 timestamp, shown as a local date. */
  function timeElement(iso) {
    const date = new Date(iso);
    const node = el('time', { datetime: iso });
    if (Number.isNaN(date.getTime())) {
      node.textContent = String(iso);
    } else {
      node.textContent = dateFormat.format(date);
      node.title = dateTimeFormat.format(date);
    }
    return node;
  }

  let toast = null;
  let toastTimer = 0;

  /** Shows a message at the bottom of the window for a while (no layout shift). */
  function notify(text) {
    if (!toast) {
      toast = document.createElement('div');
      toast.className = 'toast';
      toast.setAttribute('role', 'alert');
      const body = document.createElement('p');
      body.className = 'toast-text';
      const close = document.createElement('button');
      close.type = 'button';
      close.className = 'toast-close';
      close.setAttribute('aria-label', 'Dismiss');
      close.textContent = '×';
      close.addEventListener('click', () => { toast.hidden = true; });
      toast.append(body, close);
      document.body.append(toast);
    }
    toast.querySelector('.toast-text').textContent = text;
    toast.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { toast.hidden = true; }, 12000);
  }

  /**
   * Checks that a download would succeed: a ranged GET of its first byte (the
   * download route takes GET only). Resolves to null when it would, or to the
   * sentence that explains why not.
   */
  async function checkDownload(href) {
    let response;
    try {
      response = await fetch(href, { headers: { Range: 'bytes=0-0' }, credentials: 'same-origin', cache: 'no-store', redirect: 'manual' });
    } catch {
      return 'Could not reach the server. Check your connection and try again.';
    }
    // 416: the file is there but empty; the download itself then works.
    if ((response.ok || response.status === 416) && response.type !== 'opaqueredirect') {
      // A whole file (a Range header dropped on the way) is not read here.
      if (response.status !== 206 && response.body) response.body.cancel().catch(() => {});
      else await response.arrayBuffer().catch(() => null);
      return null;
    }
    let body = '';
    try {
      body = await response.text();
    } catch {
      // The status alone then says what went wrong.
    }
    const type = response.headers.get('Content-Type') || '';
    const message = type.startsWith('text/plain') ? body.trim() : '';
    if (response.status === 404) return 'The file of this skill is no longer in the store, so it cannot be downloaded. Tell its seller.';
    if (response.status === 401 || response.redirected || response.type === 'opaqueredirect') return sentence('unauthorized');
    return sentence(message || `${response.status} ${response.statusText}`.trim(), response.status);
  }

  const plainClick = (event) => event.button === 0 && !event.metaKey && !event.ctrlKey && !event.shiftKey && !event.altKey;

  document.addEventListener('click', async (event) => {
    const link = event.target instanceof Element ? event.target.closest('a[href^="/uploads/"]') : null;
    if (!link || !plainClick(event) || event.defaultPrevented) return;
    event.preventDefault();
    if (link.getAttribute('aria-busy') === 'true') return;
    link.setAttribute('aria-busy', 'true');
    try {
      const problem = await checkDownload(link.getAttribute('href'));
      if (problem) notify(problem);
      // The answer is an attachment: the browser saves it and the page stays.
      else window.location.assign(link.getAttribute('href'));
    } finally {
      link.removeAttribute('aria-busy');
    }
  });

  window.SkillMarket = Object.freeze({ sentence, notify, checkDownload, formatSize, fileFacts, el, formatPrice, timeElement });
})();
