/* Office: whether the verified LibreOffice and the browser for Microsoft 365 are there, whether LibreOffice opens
   Word, Excel and PowerPoint documents, a button that makes it the default, and the six things the owner may open.
   What is missing is said with the Debian package that provides it; the board checks again whenever the Work
   context is shown and on "Check again", so a suite installed while Norvi runs is seen without a restart.
   The back end's sentences are shown as text (the page's language through the locale packs). */
(function (root) {
  'use strict';

  var MAKE_DEFAULT = 'Make LibreOffice the default';
  var CHECK_AGAIN = 'Check again';
  var CHECKED_SAME = 'Checked again: nothing has changed.';
  var CHECKED_CHANGED = 'Checked again: what changed is shown above.';
  var LIBREOFFICE_PACKAGE = 'LibreOffice comes from the Debian package "libreoffice". Install it as root (in a root shell: su -, or sudo -i where you have sudo): apt install libreoffice. Then choose Check again.';
  var BROWSER_PACKAGE = 'Microsoft 365 on the web and the LibreOffice download open in Firefox ESR, from the Debian package "firefox-esr". Install it as root (in a root shell: su -, or sudo -i where you have sudo): apt install firefox-esr. Then choose Check again.';
  var ROWS = [['word', 'Word'], ['excel', 'Excel'], ['powerpoint', 'PowerPoint']];
  // [suite word, button name, needs: the verified LibreOffice ("lo") or the verified browser ("web")].
  var SUITES = [['writer', 'Writer', 'lo'], ['calc', 'Calc', 'lo'], ['impress', 'Impress', 'lo'],
    ['microsoft', 'Microsoft 365', 'web'], ['microsoft_license', 'Set up Microsoft 365', 'web'],
    ['libreoffice_download', 'Get LibreOffice', 'web']];

  function officeRequest(action, suite) {
    var request = { action: action };
    if (suite) request.suite = suite;
    return { request: request };
  }
  function libreOfficeLine(state) {
    var lo = state && state.libreoffice || {};
    if (lo.launch_verified === true) return 'LibreOffice is installed and verified.';
    if (lo.installed === true) return 'LibreOffice is installed but did not pass its checks.';
    return 'LibreOffice is not installed.';
  }
  function microsoftLine(state) {
    var ms = state && state.microsoft || {};
    return ms.launch_verified === true ? 'Microsoft 365 opens on the web in your verified browser.'
      : 'No verified browser was found for Microsoft 365 on the web.';
  }
  // Word, Excel and PowerPoint: true, false, or null when unknown.
  function defaultsOf(state) {
    var d = state && state.defaults || {};
    return ROWS.map(function (r) { return typeof d[r[0]] === 'boolean' ? d[r[0]] : null; });
  }
  function defaultsLine(reply) {
    return reply && reply.applied === true
      ? 'LibreOffice now opens your office documents. Your earlier choices are saved in your home folder.'
      : 'LibreOffice already opens your office documents.';
  }
  function suiteReady(state, needs) {
    if (needs === 'lo') return !!(state && state.libreoffice && state.libreoffice.launch_verified === true);
    return !!(state && state.microsoft && state.microsoft.launch_verified === true);
  }
  // The package hints a state needs: [LibreOffice's, the browser's], each a sentence or null.
  function packageHints(state) {
    return [suiteReady(state, 'lo') ? null : LIBREOFFICE_PACKAGE, suiteReady(state, 'web') ? null : BROWSER_PACKAGE];
  }
  // Whether a suite's button can do something: its program is verified, or (for "Get LibreOffice" without a
  // browser) it says how to install LibreOffice instead.
  function suiteUsable(state, suite) {
    if (suite[0] === 'libreoffice_download' && !suiteReady(state, 'lo')) return true;
    return suiteReady(state, suite[2]);
  }

  var api = { officeRequest: officeRequest, libreOfficeLine: libreOfficeLine, microsoftLine: microsoftLine,
    defaultsOf: defaultsOf, defaultsLine: defaultsLine, suiteReady: suiteReady, packageHints: packageHints,
    suiteUsable: suiteUsable, ROWS: ROWS, SUITES: SUITES, MAKE_DEFAULT: MAKE_DEFAULT, CHECK_AGAIN: CHECK_AGAIN,
    CHECKED_SAME: CHECKED_SAME, CHECKED_CHANGED: CHECKED_CHANGED,
    LIBREOFFICE_PACKAGE: LIBREOFFICE_PACKAGE, BROWSER_PACKAGE: BROWSER_PACKAGE };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviOffice = api;

  var host = root.NorviBoards ? root.NorviBoards.board('board-office', 'work') : null;
  if (!host) return;
  var el = root.NorviPageKit.el;
  function name(text) { var s = el('span', 'office-name', text); s.setAttribute('data-i18n-skip', ''); return s; }

  var box = el('div', 'norvi-office');
  var loLine = el('p', 'office-line office-libreoffice');
  var loHint = el('p', 'office-hint office-hint-libreoffice surface-note');
  var msLine = el('p', 'office-line office-microsoft');
  var msHint = el('p', 'office-hint office-hint-browser surface-note');
  loHint.hidden = true;
  msHint.hidden = true;
  var table = el('div', 'office-defaults');
  table.appendChild(el('p', 'office-defaults-title', 'Opens in LibreOffice'));
  var cells = {};
  ROWS.forEach(function (r) {
    var row = el('div', 'office-default-row');
    row.appendChild(name(r[1]));
    cells[r[0]] = el('span', 'office-default-value', '\u2014');
    cells[r[0]].setAttribute('data-office-default', r[0]);
    row.appendChild(cells[r[0]]);
    table.appendChild(row);
  });
  var make = el('button', 'office-make-default', MAKE_DEFAULT);
  make.type = 'button';
  var status = el('p', 'office-status surface-note');
  status.setAttribute('role', 'status');
  var suites = el('div', 'office-suites');
  var buttons = SUITES.map(function (s) {
    var b = el('button', 'office-suite');
    b.type = 'button';
    b.setAttribute('data-suite', s[0]);
    if (s[0] === 'microsoft_license' || s[0] === 'libreoffice_download') b.textContent = s[1];
    else b.appendChild(name(s[1]));
    b.disabled = true;
    suites.appendChild(b);
    return b;
  });
  var again = el('button', 'office-check-again', CHECK_AGAIN);
  again.type = 'button';
  [loLine, loHint, msLine, msHint, table, make, suites, again, status].forEach(function (e) { box.appendChild(e); });
  host.appendChild(box);

  var adapter = root.NorviAdapter;
  if (!adapter || !adapter.available()) {
    box.textContent = '';
    box.appendChild(el('p', 'surface-note', 'Native bridge unavailable.'));
    return;
  }

  function showDefaults(values) {
    ROWS.forEach(function (r, i) {
      var v = values[i];
      cells[r[0]].textContent = v === true ? 'Yes' : v === false ? 'No' : '\u2014';
      cells[r[0]].setAttribute('data-value', v === null ? '' : String(v));
    });
  }
  function showState(state) {
    adapter.clearProblem(loLine);
    loLine.textContent = libreOfficeLine(state);
    msLine.textContent = microsoftLine(state);
    showDefaults(defaultsOf(state));
    var hints = packageHints(state);
    loHint.textContent = hints[0] || '';
    loHint.hidden = !hints[0];
    msHint.textContent = hints[1] || '';
    msHint.hidden = !hints[1];
    make.disabled = !suiteReady(state, 'lo');
    buttons.forEach(function (b, i) { b.disabled = !suiteUsable(state, SUITES[i]); });
    shown = state;
    box.setAttribute('data-office-state', 'ready');
  }
  function failed(where, e) {
    where.textContent = '';
    return adapter.showProblem(where, e);
  }
  var shown = null;  // the last state shown
  var loading = false;
  var askedAgain = false;  // asked again while a check was under way
  // `checked` runs once a check asked for by "Check again" has answered with a state.
  var pendingCheck = null;
  function load(checked) {
    if (loading) { askedAgain = true; pendingCheck = checked || pendingCheck; return; }
    loading = true;
    askedAgain = false;
    again.disabled = true;
    adapter.invoke('norvi_office', officeRequest('state')).then(function (state) {
      var before = shown;
      showState(state);
      if (checked) checked(before, state);
    }, function (e) {
      var p = failed(loLine, e);
      msLine.textContent = '';
      loHint.hidden = true;
      msHint.hidden = true;
      make.disabled = true;
      box.setAttribute('data-office-state', p.unbuilt ? 'unbuilt' : 'error');
      if (checked) root.NorviPageKit.bringIntoView(loLine);
    }).then(function () {
      loading = false;
      again.disabled = false;
      var next = pendingCheck;
      pendingCheck = null;
      if (askedAgain) load(next);
    });
  }
  function busy(on) {
    make.disabled = on;
    buttons.forEach(function (b) { b.disabled = on || b.disabled; });
    box.setAttribute('aria-busy', on ? 'true' : 'false');
  }
  make.addEventListener('click', function () {
    adapter.clearProblem(status);
    busy(true);
    adapter.invoke('norvi_office', officeRequest('defaults')).then(function (reply) {
      answer(defaultsLine(reply));
      if (reply && reply.defaults) showDefaults(defaultsOf(reply));
      load();
    }, function (e) { failed(status, e); root.NorviPageKit.bringIntoView(status); load(); });
  });
  // Every action answers in the status line, which comes into view with the focus.
  function answer(line) {
    status.textContent = line;
    root.NorviPageKit.bringIntoView(status);
  }
  again.addEventListener('click', function () {
    adapter.clearProblem(status);
    status.textContent = '';
    load(function (before, state) {
      var same = JSON.stringify(before && [libreOfficeLine(before), microsoftLine(before), defaultsOf(before)]) ===
        JSON.stringify([libreOfficeLine(state), microsoftLine(state), defaultsOf(state)]);
      answer(same ? CHECKED_SAME : CHECKED_CHANGED);
    });
  });
  buttons.forEach(function (b) {
    b.addEventListener('click', function () {
      adapter.clearProblem(status);
      // Without a verified browser the download page cannot open: the package is the way to LibreOffice.
      if (b.getAttribute('data-suite') === 'libreoffice_download' && !suiteReady(shown, 'web')) {
        answer(LIBREOFFICE_PACKAGE);
        return;
      }
      busy(true);
      adapter.invoke('norvi_office', officeRequest('open', b.getAttribute('data-suite'))).then(function () {
        answer('Opened at your request.');
        load();
      }, function (e) { failed(status, e); root.NorviPageKit.bringIntoView(status); load(); });
    });
  });
  // The board asks each time the Work context comes into view (and at once when it is already shown).
  var model = root.NorviUiModel;
  var context = model ? model.state().context : 'work';
  if (model) {
    model.subscribe(function (m) {
      if (m.context === 'work' && context !== 'work') load();
      context = m.context;
    });
  }
  if (context === 'work') load();
})(typeof window !== 'undefined' ? window : this);
