// The dashboard: the module list with filters, one module's details with a "check now", and live
// changes from the event stream. Everything shown comes from the API of the service that served
// the page, at paths relative to it (so it works behind a proxy's prefix too):
//
//   GET ../api/v1/discovery?q=…          the list; `q` is the filter text, LZ-String compressed
//   GET ../api/v1/discovery/<name>       the lookup, which checks the module's health
//   GET ../api/v1/discovery/events       changes as server-sent events (register, status,
//                                        deregister, reset)
//
// The page's own URL carries the same `q` (and the page offset and the open module), so a view
// can be bookmarked. Module fields reach the page as text nodes and attributes only, never as
// markup.
'use strict';

(() => {
  const LIST = '../api/v1/discovery';
  const EVENTS = '../api/v1/discovery/events';
  const TOKEN_KEY = 'discovery.token';
  const PAGE_SIZE = 50;
  const UP = 'UP';
  const UNKNOWN = 'UNKNOWN';
  const DOWN = 'DOWN';
  // The list answers `"status": true` for UP only; which of the others a module is in is asked
  // with a second, narrower list when the page holds such modules.
  const NOT_UP = 'not UP';
  const FILTERS = ['name', 'type', 'status'];  // each travels as `<column>_eq=<values>` in `q`

  const $ = (id) => document.getElementById(id);

  function el(tag, attrs = {}, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attrs)) {
      if (key === 'class') node.className = value;
      else if (key === 'text') node.textContent = value;
      else node.setAttribute(key, value);
    }
    for (const child of children) node.append(child);
    return node;
  }

  const state = {
    filters: {name: '', type: '', status: ''},
    other: [],      // conditions of a bookmarked `q` that the form does not show, kept as they are
    offset: 0,
    detail: '',     // the name of the module whose details are open
    rows: [],       // the page's modules, each with `state` (UP, UNKNOWN, DOWN or NOT_UP)
    total: 0,
    listing: 0,     // the number of the newest list request; older answers are dropped
    queued: null,   // changes that arrived while a list was on its way, applied after it
    lastEventId: '',
  };

  // ---- The filter text and the page's URL ----

  const splitValues = (text) => text.split(',').map((v) => v.trim()).filter((v) => v !== '');

  function conditionsText() {
    const pairs = [];
    for (const column of FILTERS) {
      const values = splitValues(state.filters[column]);
      if (values.length) pairs.push(`${column}_eq=${values.map(encodeURIComponent).join(',')}`);
    }
    return pairs.concat(state.other).join('&');
  }

  function compressedConditions() {
    const text = conditionsText();
    return text === '' ? '' : Lz.compress(text);
  }

  function readConditions(text) {
    state.filters = {name: '', type: '', status: ''};
    state.other = [];
    for (const pair of text.split('&')) {
      if (pair === '') continue;
      const at = pair.indexOf('=');
      const key = at < 0 ? pair : pair.slice(0, at);
      const column = key.endsWith('_eq') ? key.slice(0, -3) : '';
      if (FILTERS.includes(column) && state.filters[column] === '' && at >= 0) {
        try {
          state.filters[column] = pair.slice(at + 1).split(',').map(decodeURIComponent).join(', ');
          continue;
        } catch (e) {
          // kept as an unknown condition below
        }
      }
      state.other.push(pair);
    }
  }

  function readLocation() {
    const params = new URLSearchParams(location.search);
    // Form decoding turned the encoding's "+" into blanks.
    const q = (params.get('q') || '').replace(/ /g, '+');
    const text = q === '' ? '' : Lz.decompress(q);
    readConditions(text === null ? '' : text);
    if (text === null) showError('The filter in this address cannot be read; showing every module.');
    state.offset = Math.max(0, parseInt(params.get('offset') || '0', 10) || 0);
    state.detail = params.get('module') || '';
    showFilters();
  }

  function pageSearch(detail) {
    const params = new URLSearchParams();
    const q = compressedConditions();
    if (q !== '') params.set('q', q);
    if (state.offset > 0) params.set('offset', String(state.offset));
    if (detail) params.set('module', detail);
    const text = params.toString();
    return text === '' ? '' : `?${text}`;
  }

  function writeLocation(replace) {
    const target = location.pathname + pageSearch(state.detail);
    if (target === location.pathname + location.search) return;
    if (replace) history.replaceState(null, '', target);
    else history.pushState(null, '', target);
  }

  function showFilters() {
    $('filter-name').value = state.filters.name;
    $('filter-type').value = state.filters.type;
    const select = $('filter-status');
    const wanted = state.filters.status;
    if (wanted !== '' && ![...select.options].some((o) => o.value === wanted)) {
      select.append(el('option', {value: wanted, text: wanted}));
    }
    select.value = wanted;
  }

  // ---- Requests ----

  const token = () => sessionStorage.getItem(TOKEN_KEY) || '';

  class NeedsToken extends Error {}

  async function api(path) {
    const headers = {Accept: 'application/json'};
    if (token() !== '') headers.Authorization = `Bearer ${token()}`;
    const response = await fetch(path, {headers, cache: 'no-store'});
    let body = null;
    try {
      body = await response.json();
    } catch (e) {
      body = null;
    }
    if (response.status === 401) {
      stopEvents();
      askToken(token() === '' ? '' : 'The service does not know this token.');
      throw new NeedsToken();
    }
    return {status: response.status, ok: response.ok, body};
  }

  // The text of an error answer of the API.
  function errorText(answer) {
    const body = answer.body || {};
    const said = body.message || body.error || body.title || '';
    return `HTTP ${answer.status}${said ? `: ${said}` : ''}`;
  }

  function listPath(offset, limit, q, extra = '') {
    let path = `${LIST}?offset=${offset}&limit=${limit}&order_by=name&order_direction=ASC`;
    if (q !== '') path += `&q=${encodeURIComponent(q)}`;
    return path + extra;
  }

  // ---- The list ----

  async function list() {
    const number = ++state.listing;
    if (state.queued === null) state.queued = [];
    try {
      const answer = await api(listPath(state.offset, PAGE_SIZE, compressedConditions()));
      if (number !== state.listing) return;
      if (!answer.ok) {
        showError(`The list failed: ${errorText(answer)}`);
        return;
      }
      const rows = answer.body.rows.map((m) => ({...m, state: m.status ? UP : NOT_UP}));
      await resolveStates(rows);
      if (number !== state.listing) return;
      if (rows.length === 0 && state.offset > 0 && answer.body.total > 0) {
        // The page emptied under a change: show the last page that has modules.
        state.offset = Math.max(0, Math.floor((answer.body.total - 1) / PAGE_SIZE) * PAGE_SIZE);
        writeLocation(true);
        list();
        return;
      }
      state.rows = rows;
      state.total = answer.body.total;
      showError('');
      // The stream opens once a list has shown that the page may read: a stream refused for a
      // missing token would count toward the service's throttle of failed attempts.
      if (events === null) connectEvents();
      const queued = state.queued || [];
      state.queued = null;
      for (const change of queued) apply(change);
      renderList();
    } catch (e) {
      if (!(e instanceof NeedsToken) && number === state.listing) {
        showError(`The list failed: ${e.message}`);
      }
    } finally {
      if (number === state.listing) state.queued = null;
    }
  }

  // Tells UNKNOWN from DOWN for the rows that are not UP: the same list narrowed to their names
  // and to UNKNOWN. A name with a comma cannot be named in a filter and stays "not UP".
  async function resolveStates(rows) {
    const notUp = rows.filter((m) => m.state === NOT_UP);
    if (notUp.length === 0) return;
    const asked = splitValues(state.filters.status);
    if (asked.length === 1 && asked[0] !== UP) {
      for (const m of notUp) m.state = asked[0];
      return;
    }
    const names = notUp.map((m) => m.name).filter((n) => !n.includes(','));
    if (names.length === 0) return;
    const q = Lz.compress(`name_eq=${names.map(encodeURIComponent).join(',')}`);
    const answer = await api(listPath(0, 250, q, `&status=${UNKNOWN}`));
    if (!answer.ok) return;
    const unknown = new Set(answer.body.rows.map((m) => m.name));
    for (const m of notUp) {
      if (!m.name.includes(',')) m.state = unknown.has(m.name) ? UNKNOWN : DOWN;
    }
  }

  function link(url) {
    if (!url) return '';
    // Only web addresses become links; any other text (a "javascript:" one too) stays text.
    if (!/^https?:\/\//i.test(url)) return url;
    return el('a', {href: url, rel: 'noopener noreferrer', target: '_blank', text: url});
  }

  function twoDigits(n) {
    return String(n).padStart(2, '0');
  }

  function localTime(text) {
    const date = new Date(text);
    if (Number.isNaN(date.getTime())) return text || '';
    return `${date.getFullYear()}-${twoDigits(date.getMonth() + 1)}-${twoDigits(date.getDate())} ` +
        `${twoDigits(date.getHours())}:${twoDigits(date.getMinutes())}:` +
        `${twoDigits(date.getSeconds())}`;
  }

  function statusBadge(status) {
    const kind = status === UP ? 'up' : status === UNKNOWN ? 'unknown' : status === DOWN ? 'down' : 'other';
    return el('span', {class: `status status-${kind}`, text: status});
  }

  function renderList() {
    const body = el('tbody');
    for (const m of state.rows) {
      const open = el('a', {href: pageSearch(m.name) || '?', class: 'module-link', text: m.name});
      open.addEventListener('click', (event) => {
        event.preventDefault();
        openDetail(m.name);
      });
      const updated = el('td', {class: 'col-updated', text: localTime(m.update_date)});
      updated.title = m.update_date || '';
      const row = el('tr', {},
          el('td', {class: 'col-name'}, open),
          el('td', {class: 'col-display-name', text: m.display_name || ''}),
          el('td', {class: 'col-type', text: m.type || ''}),
          el('td', {class: 'col-version', text: m.version || ''}),
          el('td', {class: 'col-status'}, statusBadge(m.state)),
          el('td', {class: 'col-back-url'}, link(m.back_url)),
          el('td', {class: 'col-front-url'}, link(m.front_url)),
          updated);
      row.dataset.name = m.name;
      row.dataset.status = m.state;
      body.append(row);
    }
    $('modules').replaceChild(body, $('modules').tBodies[0]);
    const first = state.rows.length ? state.offset + 1 : 0;
    const last = state.offset + state.rows.length;
    $('summary').textContent = state.total === 0 ? 'No modules match.' :
        `Modules ${first}–${last} of ${state.total}`;
    $('previous').disabled = state.offset === 0;
    $('next').disabled = last >= state.total;
  }

  function showError(text) {
    $('error').textContent = text;
    $('error').hidden = text === '';
  }

  // ---- Live changes ----

  let events = null;
  let retryIn = 1000;
  let retryTimer = 0;
  let relistTimer = 0;

  function setLive(kind, text) {
    $('live').className = `live live-${kind}`;
    $('live').textContent = text;
  }

  function stopEvents() {
    if (events) events.close();
    events = null;
    clearTimeout(retryTimer);
  }

  function connectEvents() {
    stopEvents();
    const params = new URLSearchParams();
    // EventSource sends no headers of the page's choosing: the token goes in the query, which the
    // service accepts on this route alone and leaves out of its logs.
    if (token() !== '') params.set('access_token', token());
    // A new EventSource does not know the last id that the previous one saw.
    if (state.lastEventId !== '') params.set('lastEventId', state.lastEventId);
    const query = params.toString();
    const source = new EventSource(query === '' ? EVENTS : `${EVENTS}?${query}`);
    events = source;
    setLive('connecting', 'connecting…');
    source.onopen = () => {
      retryIn = 1000;
      setLive('on', 'live');
      // Whatever changed while the page had no stream is in a fresh list.
      list();
    };
    source.onerror = () => {
      if (source !== events) return;
      if (source.readyState === EventSource.CLOSED) {
        // Refused (no such route, no access) or failed for good: the browser gives up, so the
        // page tries again later, each time waiting longer.
        setLive('off', 'no live updates');
        retryTimer = setTimeout(connectEvents, retryIn);
        retryIn = Math.min(retryIn * 2, 60000);
      } else {
        setLive('connecting', 'reconnecting…');
      }
    };
    for (const kind of ['register', 'status', 'deregister']) {
      source.addEventListener(kind, (event) => {
        if (event.lastEventId) state.lastEventId = event.lastEventId;
        let module;
        try {
          module = JSON.parse(event.data);
        } catch (e) {
          return;
        }
        const change = {kind, module};
        if (state.queued) state.queued.push(change);
        else apply(change);
        renderList();
        updateDetail(change);
      });
    }
    source.addEventListener('reset', (event) => {
      if (event.lastEventId) state.lastEventId = event.lastEventId;
      list();
    });
  }

  function stateAfter(change) {
    if (change.module.removed) return '';
    if (change.kind === 'deregister') return DOWN;
    return change.module.status ? UP : UNKNOWN;
  }

  // Whether a module in `status` passes the form's filters; null when the filter holds
  // conditions that only the service judges.
  function passes(module, status) {
    if (state.other.length) return null;
    const has = (column, value) => {
      const values = splitValues(state.filters[column]);
      return values.length === 0 || values.includes(value);
    };
    return has('name', module.name) && has('type', module.type) && has('status', status);
  }

  function relistSoon() {
    clearTimeout(relistTimer);
    relistTimer = setTimeout(list, 200);
  }

  function apply(change) {
    const status = stateAfter(change);
    const index = state.rows.findIndex((m) => m.name === change.module.name);
    const fits = status === '' ? false : passes(change.module, status);
    if (index >= 0 && fits) {
      const {removed, ...fields} = change.module;
      state.rows[index] = {...state.rows[index], ...fields, state: status};
    } else if (index >= 0 || fits !== false) {
      // In or out of the page, or somewhere in its order: the service's list says where.
      relistSoon();
    }
  }

  // ---- One module ----

  function openDetail(name) {
    state.detail = name;
    writeLocation(false);
    showDetail();
  }

  function closeDetail() {
    state.detail = '';
    writeLocation(false);
    showDetail();
  }

  function fieldRows(module, status) {
    const rows = [
      ['Name', module.name],
      ['Display name', module.display_name],
      ['Type', module.type],
      ['Version', module.version],
      ['Status', statusBadge(status)],
      ['Back URL', link(module.back_url)],
      ['Front URL', link(module.front_url)],
      ['Registered', localTime(module.create_date)],
      ['Last update', localTime(module.update_date)],
      ['Identifier', String(module.id ?? '')],
    ];
    return rows.map(([label, value]) => el('tr', {}, el('th', {text: label}), el('td', {}, value ?? '')));
  }

  function renderDetail(module, status) {
    $('detail-name').textContent = module.name;
    $('detail-fields').replaceChildren(...fieldRows(module, status));
    const labels = Object.entries(module.labels || {});
    $('detail-labels').replaceChildren(...labels.map(([key, value]) =>
        el('tr', {}, el('th', {text: key}), el('td', {text: value}))));
    $('detail-no-labels').hidden = labels.length > 0;
  }

  let shown = null;  // the module whose details are on screen, with its status

  async function check() {
    const name = state.detail;
    const started = performance.now();
    $('check').disabled = true;
    $('check-result').className = 'check-result';
    $('check-result').textContent = 'checking…';
    try {
      const answer = await api(`${LIST}/${encodeURIComponent(name)}`);
      if (name !== state.detail) return;
      const took = Math.round(performance.now() - started);
      const at = localTime(new Date().toISOString());
      if (answer.ok) {
        shown = {module: answer.body, status: answer.body.status ? UP : UNKNOWN};
        renderDetail(shown.module, shown.status);
        $('check-result').className = 'check-result check-ok';
        $('check-result').textContent = `Answered at ${at} in ${took} ms: ${shown.status}`;
      } else {
        if (shown && shown.module.name === name && answer.status !== 404) {
          shown.status = UNKNOWN;
          renderDetail(shown.module, shown.status);
        }
        $('check-result').className = 'check-result check-failed';
        $('check-result').textContent = `Failed at ${at} after ${took} ms: ${errorText(answer)}`;
      }
    } catch (e) {
      if (!(e instanceof NeedsToken)) $('check-result').textContent = `Failed: ${e.message}`;
    } finally {
      $('check').disabled = false;
    }
  }

  function showDetail() {
    const open = state.detail !== '';
    $('detail').hidden = !open;
    $('list-view').hidden = open;
    if (!open) {
      shown = null;
      return;
    }
    const listed = state.rows.find((m) => m.name === state.detail);
    shown = listed ? {module: listed, status: listed.state} : null;
    if (shown) renderDetail(shown.module, shown.status);
    else renderDetail({name: state.detail}, '');
    check();
  }

  function updateDetail(change) {
    if (!shown || change.module.name !== state.detail) return;
    const status = stateAfter(change);
    const {removed, ...fields} = change.module;
    shown = {module: {...shown.module, ...fields}, status: status === '' ? 'removed' : status};
    renderDetail(shown.module, shown.status);
  }

  // ---- The token ----

  function askToken(message) {
    sessionStorage.removeItem(TOKEN_KEY);
    $('token-message').textContent = message;
    $('token-form').hidden = false;
    $('token').focus();
  }

  function useToken(event) {
    event.preventDefault();
    const given = $('token').value.trim();
    if (given === '') return;
    sessionStorage.setItem(TOKEN_KEY, given);
    $('token').value = '';
    $('token-form').hidden = true;
    $('forget-token').hidden = false;
    list();
    if (state.detail) showDetail();
  }

  function forgetToken() {
    sessionStorage.removeItem(TOKEN_KEY);
    location.reload();
  }

  // ---- Start ----

  function applyFilters(event) {
    event.preventDefault();
    state.filters = {
      name: $('filter-name').value,
      type: $('filter-type').value,
      status: $('filter-status').value,
    };
    state.offset = 0;
    writeLocation(false);
    list();
  }

  function clearFilters() {
    state.filters = {name: '', type: '', status: ''};
    state.other = [];
    state.offset = 0;
    showFilters();
    writeLocation(false);
    list();
  }

  function turnPage(step) {
    state.offset = Math.max(0, state.offset + step * PAGE_SIZE);
    writeLocation(false);
    list();
  }

  function start() {
    $('filters').addEventListener('submit', applyFilters);
    $('clear').addEventListener('click', clearFilters);
    $('previous').addEventListener('click', () => turnPage(-1));
    $('next').addEventListener('click', () => turnPage(1));
    $('back').addEventListener('click', closeDetail);
    $('check').addEventListener('click', check);
    $('token-form').addEventListener('submit', useToken);
    $('forget-token').addEventListener('click', forgetToken);
    $('forget-token').hidden = token() === '';
    window.addEventListener('popstate', () => {
      readLocation();
      list();
      showDetail();
    });
    readLocation();
    list();
    showDetail();
  }

  // For the browser tests: the page's own encoder of `q`.
  window.discoveryDashboard = Object.freeze({compress: Lz.compress, decompress: Lz.decompress});

  start();
})();
