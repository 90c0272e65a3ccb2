// Skill Market: the behaviour of every page. Each page names itself in
// <body data-page="...">; the matching initialiser below fetches what the page
// needs from the JSON API and builds the view. Data from the API is only ever
// inserted as text (createElement / textContent), never parsed as markup.
'use strict';

(() => {
  // ---------------------------------------------------------------- helpers

  const byId = (id) => document.getElementById(id);

  /**
   * A failed API call. `message` is what happened; `server` is the service's
   * own plain-text refusal ("invalid filename") when it sent one, else "".
   */
  class ApiError extends Error {
    constructor(status, message, server = '') {
      super(message);
      this.name = 'ApiError';
      this.status = status;
      this.server = server;
    }
  }

  // Shared with the catalogue's pages (messages.js, loaded first).
  const { el, formatPrice, timeElement } = window.SkillMarket;

  const NETWORK_ERROR = 'Could not reach the server. Check your connection and try again.';
  const SESSION_ENDED = 'Your session has ended — reload to sign in again.';
  const TOO_LARGE = 'The file is larger than the site accepts.';
  const UNREADABLE = 'The server sent an answer that could not be read.';


  /** The media type of a Content-Type value, in lower case, without parameters. */
  const mediaType = (value) => String(value || '').split(';')[0].trim().toLowerCase();

  /**
   * The error for an answer that is not the one expected. Not every answer
   * comes from the service: the proxy in front answers for itself when a
   * session has ended (a redirect to its sign-in page), when a file is too
   * large or when the service cannot be reached, usually with an HTML page.
   * Only the service's own plain-text messages are shown as they are; for
   * anything else the status line stands in, never the markup.
   */
  function answerError({ status, statusText, type, text, redirected }) {
    if (redirected || status === 401) return new ApiError(401, SESSION_ENDED);
    if (status === 413) return new ApiError(status, TOO_LARGE);
    if (status >= 200 && status < 300) return new ApiError(status, UNREADABLE);
    const message = type === 'text/plain' ? String(text || '').trim() : '';
    if (message) {
      const shown = message.length > 300 ? `${message.slice(0, 300)}…` : message;
      return new ApiError(status, shown, shown);
    }
    return new ApiError(status, `${status} ${statusText || ''}`.trim());
  }

  /**
   * Calls the JSON API. Resolves to the parsed body only for a 200 answer
   * with a JSON body that `valid` accepts; rejects with an ApiError
   * otherwise. Redirects are not followed: the service never redirects an
   * API call, the proxy does when the session has ended.
   */
  async function api(path, { method = 'GET', body, valid = () => true } = {}) {
    let response;
    try {
      response = await fetch(path, {
        method,
        body,
        credentials: 'same-origin',
        redirect: 'manual',
        headers: { Accept: 'application/json' },
      });
    } catch {
      throw new ApiError(0, NETWORK_ERROR);
    }
    const type = mediaType(response.headers.get('Content-Type'));
    const redirected = response.type === 'opaqueredirect' || response.redirected;
    if (!redirected && response.status === 200 && type === 'application/json') {
      let data;
      try {
        data = await response.json();
      } catch {
        throw new ApiError(response.status, UNREADABLE);
      }
      if (!valid(data)) throw new ApiError(response.status, UNREADABLE);
      return data;
    }
    let text = '';
    if (type === 'text/plain') {
      try {
        text = await response.text();
      } catch {
        // The body could not be read; the status line stands in.
      }
    }
    throw answerError({ status: response.status, statusText: response.statusText, type, text, redirected });
  }

  const isObject = (data) => data !== null && typeof data === 'object';
  /** The shapes of the answers the pages read. */
  const VALID = {
    me: (data) => isObject(data) && typeof data.email === 'string',
    list: (data) => isObject(data) && (data.skills === null || Array.isArray(data.skills)),
    created: (data) => isObject(data) && Number.isInteger(data.id) && data.id > 0,
    page: (data) => VALID.list(data) && (data.next_cursor == null || typeof data.next_cursor === 'string'),
  };
  const getMe = () => api('/api/me', { valid: VALID.me });
  const getList = (path) => api(path, { valid: VALID.list });

  /**
   * After a request failed without an answer: a proxy that sends an ended
   * session to a sign-in page on another origin makes a followed redirect
   * look like a network failure. A GET that does not follow redirects tells
   * the two apart.
   */
  async function failureWithoutAnswer() {
    try {
      const probe = await fetch('/api/me', { credentials: 'same-origin', redirect: 'manual', headers: { Accept: 'application/json' } });
      if (probe.type === 'opaqueredirect' || probe.status === 401) return new ApiError(401, SESSION_ENDED);
    } catch {
      // Not reachable at all.
    }
    return new ApiError(0, NETWORK_ERROR);
  }

  /** The "skills" list of a catalogue or purchase answer; null means none. */
  const skillList = (data) => (data && Array.isArray(data.skills) ? data.skills : []);

  /**
   * A message for the user. The service's own refusals are told as the
   * sentences of static/messages.js; the pages' messages for an ended
   * session, a file too large, an unreadable answer or a proxy's status line
   * are shown as they are.
   */
  function describeError(error) {
    const shared = window.SkillMarket;
    if (error instanceof ApiError && error.server && shared) return shared.sentence(error.server, error.status);
    return error && error.message ? error.message : String(error);
  }

  // ------------------------------------------------------------- formatting


  /**
   * Reads a price typed as an amount ("4.99", "0", "12", ".5") into whole cents,
   * as a decimal string. Works on the digits, so no floating-point rounding
   * can turn 4.99 into 498.99999. Returns {cents} or {error}.
   */
  function parsePrice(text) {
    const value = String(text).trim().replace(/^\$\s*/, '');
    if (value === '') return { error: 'Enter a price, or 0 for a free skill.' };
    if (value.startsWith('-')) return { error: 'The price cannot be negative.' };
    const match = /^(\d*)(?:\.(\d*))?$/.exec(value);
    if (!match || (match[1] === '' && !match[2])) {
      return { error: 'Enter the price as an amount such as 4.99.' };
    }
    const fraction = match[2] || '';
    if (fraction.length > 2) return { error: 'Use at most two decimals, for example 4.99.' };
    const cents = BigInt(match[1] || '0') * 100n + BigInt(fraction.padEnd(2, '0'));
    if (cents > 9223372036854775807n) return { error: 'That price is too large.' };
    return { cents: cents.toString() };
  }


  function formatBytes(size) {
    if (size < 1024) return `${size} B`;
    if (size < 1024 * 1024) return `${(size / 1024).toFixed(1)} KB`;
    return `${(size / (1024 * 1024)).toFixed(1)} MB`;
  }

  /** The unit a byte count is shown in: B, KB, MB or GB (of 1024). */
  function byteUnit(size) {
    for (const [name, bytes] of [['GB', 1024 ** 3], ['MB', 1024 ** 2], ['KB', 1024]]) {
      if (size >= bytes) return { name, bytes };
    }
    return { name: 'B', bytes: 1 };
  }

  const inUnit = (size, unit) => (unit.bytes === 1 ? `${Math.round(size)} B` : `${(size / unit.bytes).toFixed(1)} ${unit.name}`);

  /** "about 11 s left", "about 4 min left", "about 2 h 5 min left". */
  function timeLeft(seconds) {
    const s = Math.max(1, Math.round(seconds));
    if (s < 60) return `about ${s} s left`;
    const minutes = Math.round(s / 60);
    if (minutes < 60) return `about ${minutes} min left`;
    return `about ${Math.floor(minutes / 60)} h ${minutes % 60} min left`;
  }

  /**
   * Follows an upload through its progress events and tells how far it is:
   * "12.4 MB of 80.0 MB · 6.1 MB/s · about 11 s left". The speed is an
   * average whose weights halve every two seconds, so the speed and the
   * time left move smoothly instead of with every event, and still follow a
   * connection that gets slower or faster. It is measured from the first
   * event on: what the first one reports went into the system's buffers at
   * once, not over the network.
   */
  class UploadMeter {
    static HALF_LIFE_MS = 2000;
    static MIN_SAMPLE_MS = 100; // events closer than this add to the next sample
    static SETTLE_MS = 1000; // no speed is told before this much was seen

    constructor(total) {
      this.total = total;
      this.sent = 0;
      this.first = null; // when the first event came
      this.mark = null; // {at, sent} where the current sample starts
      this.rate = 0; // bytes per millisecond, weighted
      this.weight = 0; // the weights' sum, which corrects the start of the average
    }

    /** Takes an event's bytes sent and the request's size (the file and the form's other fields). */
    add(sent, total = this.total, at = performance.now()) {
      if (total > 0) this.total = total;
      this.sent = Math.max(this.sent, Math.min(sent, this.total));
      if (!this.mark) {
        this.first = at;
        this.mark = { at, sent: this.sent };
        return;
      }
      const elapsed = at - this.mark.at;
      if (elapsed < UploadMeter.MIN_SAMPLE_MS) return;
      const keep = 0.5 ** (elapsed / UploadMeter.HALF_LIFE_MS);
      this.rate = this.rate * keep + ((this.sent - this.mark.sent) / elapsed) * (1 - keep);
      this.weight = this.weight * keep + (1 - keep);
      this.mark = { at, sent: this.sent };
    }

    /** Bytes per second, or null while too little has been seen. */
    speed(at = performance.now()) {
      if (!this.first || at - this.first < UploadMeter.SETTLE_MS || this.weight === 0) return null;
      return (this.rate / this.weight) * 1000;
    }

    /** What to say, in parts: bytes sent, then the speed and the time left when known. */
    describe(at = performance.now()) {
      const unit = byteUnit(this.total);
      const parts = [`${inUnit(this.sent, unit)} of ${inUnit(this.total, unit)}`];
      const speed = this.speed(at);
      if (speed == null) {
        parts.push('working out the time left');
      } else if (speed > 0) {
        parts.push(`${inUnit(speed, byteUnit(speed))}/s`, timeLeft((this.total - this.sent) / speed));
      } else {
        parts.push('stalled');
      }
      return parts;
    }
  }

  /** The download route of a skill. */
  const downloadPath = (id) => `/uploads/${encodeURIComponent(id)}`;

  // ---------------------------------------------------------- page states

  function setBusy(region, busy) {
    region.setAttribute('aria-busy', busy ? 'true' : 'false');
  }

  function showLoading(region, text) {
    setBusy(region, true);
    region.replaceChildren(el('p', { class: 'loading', text }));
  }

  /**
   * Replaces a region's content with an empty or error state:
   * a heading, an explanation and optional actions ({label, href} or {label, onClick}).
   */
  function showState(region, { kind = 'empty', title, text, actions = [] }) {
    setBusy(region, false);
    const box = el('div', { class: `state state-${kind}` },
      el('h2', { class: 'state-title', text: title }),
      text ? el('p', { class: 'state-text', text }) : null);
    if (actions.length) {
      const row = el('div', { class: 'state-actions' });
      actions.forEach((action, index) => {
        const cls = `button ${index === 0 ? 'button-primary' : 'button-secondary'}`;
        row.append(action.href
          ? el('a', { class: cls, href: action.href, text: action.label })
          : el('button', { class: cls, type: 'button', text: action.label, onclick: action.onClick }));
      });
      box.append(row);
    }
    region.replaceChildren(box);
  }

  function showLoadError(region, error, retry) {
    showState(region, {
      kind: 'error',
      title: 'Something went wrong',
      text: describeError(error),
      actions: [{ label: 'Try again', onClick: retry }],
    });
  }

  /** Speaks a short message through the page's polite status region. */
  function announce(text) {
    const status = byId('page-status');
    if (status) status.textContent = text;
  }

  /** Shows the caller's e-mail in the header. */
  function showWhoami(me) {
    const node = byId('whoami');
    if (!node || !me || !me.email) return;
    node.textContent = me.email;
    node.title = `Signed in as ${me.email}`;
    node.hidden = false;
  }

  function priceBadge(cents) {
    return el('span', { class: Number(cents) === 0 ? 'price price-free' : 'price', text: formatPrice(cents) });
  }

  // The server answers a download with Content-Disposition: attachment, so a
  // plain link saves the file and leaves the page in place. (No `download`
  // attribute: the browser would then fetch the file as a detached download,
  // and a refusal such as "purchase required" would be saved as a file instead
  // of being shown.)
  function downloadLink(href, titleId, label = 'Download', extraClass = 'button-secondary') {
    return el('a', {
      class: `button ${extraClass}`,
      href,
      'aria-describedby': titleId,
      text: label,
    });
  }

  // -------------------------------------------------------------- dashboard

  function initDashboard() {
    const form = byId('publish-form');
    const fields = {
      title: byId('skill-title'),
      description: byId('skill-description'),
      price: byId('skill-price'),
      file: byId('skill-file'),
    };
    const dropzone = byId('dropzone');
    const fileName = byId('skill-file-name');
    const button = byId('publish-button');
    const progress = byId('upload-progress');
    const progressBar = byId('upload-progress-bar');
    const progressValue = byId('upload-progress-value');
    const progressDetail = byId('upload-progress-detail');
    const cancelButton = byId('upload-cancel');
    const errorBox = byId('publish-error');
    const noticeBox = byId('publish-notice');
    const statusBox = byId('publish-status');
    let chosenFile = null;
    let upload = null; // the AbortController of the upload on its way

    // What focus moves to is scrolled to below the sticky header (the
    // form's scroll-margin-top), whose height changes as it wraps.
    const header = document.querySelector('.site-header');
    if (header && 'ResizeObserver' in window) {
      new ResizeObserver(() => {
        document.documentElement.style.setProperty('--header-height', `${header.offsetHeight}px`);
      }).observe(header);
    }

    /** Moves focus to a field or a message and brings it, with its label, into view. */
    function focusOn(node) {
      node.focus({ preventScroll: true });
      (node.closest('.field') || node).scrollIntoView({ block: 'nearest' });
    }

    const focusField = (name) => focusOn(name === 'file' ? fields.file : fields[name]);

    // The live character count beside the title and the description; the
    // limits are the fields' maxlength, which the server enforces as well.
    const counted = ['title', 'description'];
    function updateCounts() {
      for (const name of counted) {
        const field = fields[name];
        const node = byId(`skill-${name}-count`);
        const used = field.value.length;
        const max = field.maxLength;
        node.textContent = `${used.toLocaleString('en-US')} / ${max.toLocaleString('en-US')}`;
        node.title = `${used} of at most ${max} characters`;
        node.classList.toggle('is-near', used < max && used >= max * 0.9);
        node.classList.toggle('is-full', used >= max);
      }
    }
    for (const name of counted) fields[name].addEventListener('input', updateCounts);
    updateCounts();

    /** An error for a text that is missing or longer than its field allows. */
    function textProblem(name, value, missing) {
      if (!value) return missing;
      const max = fields[name].maxLength;
      if (max > 0 && value.length > max) return `Use at most ${max.toLocaleString('en-US')} characters (this has ${value.length.toLocaleString('en-US')}).`;
      return '';
    }

    function chooseFile(file) {
      chosenFile = file || null;
      dropzone.classList.toggle('has-file', Boolean(chosenFile));
      fileName.textContent = chosenFile ? `${chosenFile.name} (${formatBytes(chosenFile.size)})` : 'No file chosen';
      if (chosenFile) setFieldError('file', '');
    }

    function setFieldError(name, message) {
      const node = byId(`skill-${name}-error`);
      node.textContent = message;
      node.hidden = !message;
      if (name === 'file') dropzone.classList.toggle('is-invalid', Boolean(message));
      else fields[name].setAttribute('aria-invalid', message ? 'true' : 'false');
    }

    /** The line under the bar: its parts joined by " · ", a part with a number kept on one line. */
    function showDetail(parts) {
      const nodes = [];
      parts.forEach((part, index) => {
        if (index > 0) nodes.push(' · ');
        nodes.push(/\d/.test(part) ? el('span', { class: 'upload-progress-part', text: part }) : part);
      });
      progressDetail.replaceChildren(...nodes);
    }

    function setProgress(fraction) {
      const percent = Math.max(0, Math.min(100, Math.round(fraction * 100)));
      progressBar.value = percent;
      progressValue.textContent = `${percent}%`;
    }

    /** Checks the form; returns the FormData to send, or null after marking the errors. */
    function collect() {
      const title = fields.title.value.trim();
      const description = fields.description.value.trim();
      const price = parsePrice(fields.price.value);
      const problems = {
        title: textProblem('title', title, 'Enter a title.'),
        description: textProblem('description', description, 'Enter a description.'),
        price: price.error || '',
        file: chosenFile ? '' : 'Choose the skill file to upload.',
      };
      for (const [name, message] of Object.entries(problems)) setFieldError(name, message);
      const firstBad = Object.keys(problems).find((name) => problems[name]);
      if (firstBad) {
        focusField(firstBad);
        return null;
      }
      const data = new FormData();
      data.append('title', title);
      data.append('description', description);
      data.append('price_cents', price.cents);
      data.append('skill_file', chosenFile, chosenFile.name);
      return data;
    }

    fields.file.addEventListener('change', () => chooseFile(fields.file.files[0]));
    // A shown error goes away as soon as the value is fixed, while typing; nothing
    // is re-checked on blur, which would move the button under a pointer that
    // is on its way to click it.
    const fixed = {
      title: () => !textProblem('title', fields.title.value.trim(), 'missing'),
      description: () => !textProblem('description', fields.description.value.trim(), 'missing'),
      price: () => !parsePrice(fields.price.value).error,
    };
    for (const [name, isFixed] of Object.entries(fixed)) {
      fields[name].addEventListener('input', () => {
        if (isFixed()) setFieldError(name, '');
      });
    }

    // Drag and drop onto the zone; a file dropped elsewhere is not opened by the browser.
    const hasFiles = (event) => Array.from(event.dataTransfer ? event.dataTransfer.types : []).includes('Files');
    for (const type of ['dragenter', 'dragover']) {
      dropzone.addEventListener(type, (event) => {
        event.preventDefault();
        if (event.dataTransfer) event.dataTransfer.dropEffect = 'copy';
        dropzone.classList.add('is-dragover');
      });
    }
    dropzone.addEventListener('dragleave', (event) => {
      if (!dropzone.contains(event.relatedTarget)) dropzone.classList.remove('is-dragover');
    });
    dropzone.addEventListener('drop', (event) => {
      event.preventDefault();
      dropzone.classList.remove('is-dragover');
      const files = event.dataTransfer ? event.dataTransfer.files : null;
      if (!files || files.length === 0) return;
      try {
        fields.file.files = files;
      } catch {
        // Older browsers cannot assign a FileList; the remembered file is used instead.
      }
      chooseFile(files[0]);
    });
    window.addEventListener('dragover', (event) => { if (hasFiles(event)) event.preventDefault(); });
    window.addEventListener('drop', (event) => { if (hasFiles(event)) event.preventDefault(); });

    // Leaving the page while a file is on its way would end the upload.
    const warnBeforeLeaving = (event) => {
      event.preventDefault();
      event.returnValue = '';
    };

    cancelButton.addEventListener('click', () => {
      if (upload) upload.abort();
    });

    function showMessage(box, ...content) {
      box.replaceChildren(...content);
      box.hidden = false;
      focusOn(box);
    }

    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      if (upload) return;
      errorBox.hidden = true;
      noticeBox.hidden = true;
      statusBox.hidden = true;
      const data = collect();
      if (!data) return;
      const title = data.get('title');
      const meter = new UploadMeter(chosenFile.size);
      let shownAt = -Infinity;
      const onProgress = (sent, total) => {
        meter.add(sent, total);
        setProgress(meter.sent / meter.total);
        // The words change twice a second at most, the bar with every event.
        const now = performance.now();
        if (now - shownAt >= 500) {
          shownAt = now;
          showDetail(meter.describe(now));
        }
      };
      const onSent = () => {
        setProgress(1);
        showDetail([`${inUnit(meter.total, byteUnit(meter.total))} sent`, 'waiting for the server to store it']);
        // Past this point the server may already have published it.
        cancelButton.disabled = true;
      };
      // A keyboard user who pressed Publish goes on at Cancel, not at the page's start.
      const fromButton = document.activeElement === button;
      button.disabled = true;
      button.textContent = 'Publishing…';
      setProgress(0);
      showDetail(meter.describe());
      cancelButton.disabled = false;
      progress.hidden = false;
      if (fromButton) cancelButton.focus();
      upload = new AbortController();
      window.addEventListener('beforeunload', warnBeforeLeaving);
      try {
        const created = await uploadSkill(data, { signal: upload.signal, onProgress, onSent });
        setProgress(1);
        form.reset();
        chooseFile(null);
        updateCounts();
        showMessage(statusBox, `Published “${title}”. It is now listed in the catalogue.`);
        ownSkills.reload(created.id);
      } catch (error) {
        if (error instanceof UploadCancelled) {
          showMessage(noticeBox,
            el('strong', { text: 'Upload cancelled.' }), ' ',
            'Nothing was published; the form still holds what you entered.');
        } else {
          const message = describeError(error);
          errorBox.replaceChildren(
            el('strong', { text: 'Not published.' }), ' ',
            el('span', { class: 'server-message', text: message }));
          errorBox.hidden = false;
          // A refusal about one field sends focus there; any other to the message.
          const field = fieldOfRefusal(error);
          if (field) {
            setFieldError(field, message);
            focusField(field);
          } else {
            focusOn(errorBox);
          }
        }
      } finally {
        upload = null;
        window.removeEventListener('beforeunload', warnBeforeLeaving);
        button.disabled = false;
        button.textContent = 'Publish skill';
        progress.hidden = true;
      }
    });

    const ownSkills = ownSkillsList();
    ownSkills.reload();
  }

  /** The publish form's field that a refusal of the upload is about, if any. */
  const REFUSED_FIELD = new Map([
    ['title too long (at most 200 characters)', 'title'],
    ['invalid text in title', 'title'],
    ['description too long (at most 10000 characters)', 'description'],
    ['invalid text in description', 'description'],
    ['invalid price_cents', 'price'],
    ['invalid filename', 'file'],
    ['invalid text in file name', 'file'],
    ['skill_file is required', 'file'],
  ]);

  function fieldOfRefusal(error) {
    if (!(error instanceof ApiError)) return null;
    if (error.status === 413) return 'file';
    return REFUSED_FIELD.get(error.server) || null;
  }

  /** An upload that the user stopped. */
  class UploadCancelled extends Error {
    constructor() {
      super('The upload was cancelled.');
      this.name = 'UploadCancelled';
    }
  }

  /**
   * Sends the publish form with XMLHttpRequest, which reports upload progress:
   * onProgress(bytes sent, bytes in all) while the body goes out, onSent()
   * once all of it has. Aborting `signal` stops the upload (an
   * UploadCancelled rejection).
   */
  function uploadSkill(data, { signal, onProgress = () => {}, onSent = () => {} } = {}) {
    return new Promise((resolve, reject) => {
      const request = new XMLHttpRequest();
      request.open('POST', '/api/upload');
      request.setRequestHeader('Accept', 'application/json');
      request.upload.addEventListener('progress', (event) => {
        if (event.lengthComputable && event.total > 0) onProgress(event.loaded, event.total);
      });
      request.upload.addEventListener('load', () => onSent());
      request.addEventListener('load', () => {
        // XMLHttpRequest follows redirects; the answer's URL tells.
        const redirected = Boolean(request.responseURL) && request.responseURL !== new URL('/api/upload', window.location.href).href;
        const type = mediaType(request.getResponseHeader('Content-Type'));
        if (!redirected && request.status === 201 && type === 'application/json') {
          let created = null;
          try {
            created = JSON.parse(request.responseText);
          } catch {
            // not JSON after all
          }
          if (VALID.created(created)) resolve(created);
          else reject(new ApiError(request.status, UNREADABLE));
          return;
        }
        reject(answerError({
          status: request.status,
          statusText: request.statusText,
          type,
          text: type === 'text/plain' ? request.responseText : '',
          redirected,
        }));
      });
      request.addEventListener('error', () => failureWithoutAnswer().then(reject));
      request.addEventListener('abort', () => reject(new UploadCancelled()));
      if (signal) signal.addEventListener('abort', () => request.abort(), { once: true });
      request.send(data);
    });
  }

  /** The catalogue's skills of the caller's own account, newest first, a page at a time. */
  const OWN_PAGE_SIZE = 100;
  function ownPage(cursor) {
    const params = new URLSearchParams({ access: 'mine', limit: String(OWN_PAGE_SIZE) });
    if (cursor) params.set('cursor', cursor);
    return api(`/api/catalogue?${params}`, { valid: VALID.page });
  }

  /**
   * "Your published skills" on the dashboard: the skills the server counts as
   * the caller's (by the account, not by the e-mail address, which two
   * accounts may share), a page at a time behind "Show more".
   */
  function ownSkillsList() {
    const region = byId('own-skills');
    const count = byId('own-count');
    let generation = 0; // a reload makes the answers of earlier loads stale
    let list = null;
    let shown = 0;

    function ownItem(skill, newId) {
      const titleId = `own-title-${skill.id}`;
      const facts = window.SkillMarket ? window.SkillMarket.fileFacts(skill) : '';
      const item = el('li', { class: 'own-item', 'data-skill-id': skill.id },
        el('div', { class: 'own-main' },
          el('h3', { class: 'own-title', id: titleId, text: skill.title }),
          el('p', { class: 'own-desc', text: skill.description, title: skill.description }),
          el('p', { class: 'own-meta' },
            priceBadge(skill.price_cents),
            el('span', {}, 'Published ', timeElement(skill.created_at)),
            facts ? el('span', { class: 'own-file', text: facts }) : null)),
        downloadLink(downloadPath(skill.id), titleId, 'Download', 'button-secondary button-small'));
      if (newId != null && String(skill.id) === String(newId)) item.classList.add('is-new');
      return item;
    }

    /** Adds a page's skills; returns the first item added. */
    function append(skills, newId) {
      const items = skills.map((skill) => ownItem(skill, newId));
      list.append(...items);
      shown += items.length;
      return items[0] || null;
    }

    function tell(cursor) {
      count.textContent = cursor ? `${shown}+` : String(shown);
      count.title = cursor ? `The newest ${shown} of your skills are shown` : `${shown} published`;
      count.hidden = shown === 0;
      announce(cursor
        ? `Showing your ${shown} newest skills; more can be shown.`
        : `You have published ${shown} ${shown === 1 ? 'skill' : 'skills'}.`);
    }

    /** The "Show more" row after the list, for the page that starts at `cursor`. */
    function moreRow(cursor, mine) {
      const error = el('p', { class: 'field-error', role: 'alert', hidden: true });
      const button = el('button', { class: 'button button-secondary', type: 'button', text: 'Show more' });
      const row = el('div', { class: 'own-more' }, button, error);
      button.addEventListener('click', async () => {
        button.disabled = true;
        error.hidden = true;
        setBusy(region, true);
        let page;
        try {
          page = await ownPage(cursor);
        } catch (failure) {
          if (mine !== generation) return;
          error.textContent = describeError(failure);
          error.hidden = false;
          button.disabled = false;
          setBusy(region, false);
          return;
        }
        if (mine !== generation) return;
        const first = append(skillList(page), null);
        const next = page.next_cursor || null;
        if (next) row.replaceWith(moreRow(next, mine));
        else row.remove();
        setBusy(region, false);
        tell(next);
        // Focus goes on at the first skill added, where reading continues.
        const link = first && first.querySelector('a');
        if (link) link.focus();
        else if (next) region.querySelector('.own-more button').focus();
      });
      return row;
    }

    async function reload(newId) {
      const mine = ++generation;
      if (!region.querySelector('.own-list')) showLoading(region, 'Loading your skills…');
      else setBusy(region, true);
      let me;
      let page;
      try {
        [me, page] = await Promise.all([getMe(), ownPage(null)]);
      } catch (error) {
        if (mine !== generation) return;
        count.hidden = true;
        showLoadError(region, error, () => reload(newId));
        announce('Your skills could not be loaded.');
        return;
      }
      if (mine !== generation) return;
      showWhoami(me);
      const skills = skillList(page);
      const cursor = page.next_cursor || null;
      list = el('ul', { class: 'own-list' });
      shown = 0;
      if (skills.length === 0 && !cursor) {
        count.hidden = true;
        showState(region, {
          title: 'No published skills yet',
          text: 'Skills you publish with the form appear here, ready to download.',
        });
        announce('You have not published any skills yet.');
        return;
      }
      append(skills, newId);
      region.replaceChildren(list);
      if (cursor) region.append(moreRow(cursor, mine));
      setBusy(region, false);
      tell(cursor);
    }

    return { reload };
  }

  // --------------------------------------------------------------- purchase

  function initPurchase() {
    const region = byId('purchase-result');
    const heading = document.querySelector('main h1');
    const raw = (new URLSearchParams(window.location.search).get('skill_id') || '').trim();

    // The tab says what the page shows: the template's title is that of a success.
    const setTitle = (title) => { document.title = `${title} · LLM Skill Marketplace`; };

    function notShown(title, text) {
      heading.textContent = title;
      setTitle(title);
      showState(region, {
        title: 'Nothing to confirm',
        text,
        actions: [{ label: 'Browse skills', href: '/skills' }, { label: 'My skills', href: '/my-skills' }],
      });
      announce(title);
    }

    if (raw === '') {
      notShown('No purchase selected', 'This page confirms a purchase, but the link does not say which skill was bought. Pick a skill in the catalogue to buy it.');
      return;
    }
    if (!/^\+?\d+$/.test(raw) || BigInt(raw) < 1n) {
      notShown('No purchase selected', `“${raw}” is not a valid skill number. Pick a skill in the catalogue to buy it.`);
      return;
    }
    const wanted = BigInt(raw).toString();

    async function load() {
      showLoading(region, 'Looking up your purchase…');
      let bought;
      try {
        const [me, purchases] = await Promise.all([getMe(), getList('/api/my-skills')]);
        showWhoami(me);
        bought = skillList(purchases).find((item) => String(item.skill_id) === wanted);
      } catch (error) {
        showLoadError(region, error, load);
        announce('Your purchase could not be looked up.');
        return;
      }
      if (!bought) {
        notShown('Purchase not found', `You have not bought skill #${wanted}. It may be one of your own skills, or the purchase did not go through.`);
        return;
      }
      setTitle('Purchase Complete');
      const titleId = 'confirm-title';
      const href = safeEndpoint(bought);
      region.replaceChildren(el('section', { class: 'confirm', 'aria-labelledby': titleId, 'data-skill-id': bought.skill_id },
        el('p', { class: 'confirm-badge', text: 'Purchase recorded' }),
        el('h2', { class: 'confirm-title', id: titleId, text: bought.title }),
        el('p', { class: 'card-meta' },
          el('span', {}, 'by ', bought.owner_email),
          el('span', {}, 'Bought ', timeElement(bought.purchased_at))),
        el('p', { class: 'card-desc', text: bought.description }),
        el('p', { class: 'field-hint', text: 'The skill is yours: download it now, or later from My skills.' }),
        el('div', { class: 'confirm-actions' },
          downloadLink(href, titleId, 'Download skill', 'button-primary'),
          el('a', { class: 'button button-secondary', href: '/my-skills', text: 'Go to My skills' }),
          el('a', { class: 'button button-secondary', href: '/skills', text: 'Keep browsing' }))));
      setBusy(region, false);
      announce(`Purchase complete: ${bought.title}.`);
    }

    load();
  }

  /** The download route of a purchase, as the server names it when it is one. */
  function safeEndpoint(item) {
    const endpoint = String(item.copy_endpoint || '');
    return /^\/uploads\/\d+$/.test(endpoint) ? endpoint : downloadPath(item.skill_id);
  }

  // ------------------------------------------------------------------ start

  // The catalogue and My skills pages run static/browse.js instead.
  const pages = {
    dashboard: initDashboard,
    purchase: initPurchase,
  };

  const start = pages[document.body.dataset.page];
  if (start) start();
})();
