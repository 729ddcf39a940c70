/* Shared page model: the active context and which view of the stage is shown. No view is shown until the page
   knows which one the app state asks for (the workspace only once it is known that it may be shown). */
(function (root) {
  'use strict';

  var CONTEXTS = ['today', 'home', 'work', 'life', 'norvi'];
  var VIEWS = ['view-local-mail', 'view-recovered-mail', 'view-first-contact', 'view-pair', 'view-alarm', 'view-realm'];

  function contextOf(value) { return CONTEXTS.indexOf(value) >= 0 ? value : 'norvi'; }

  var api = { CONTEXTS: CONTEXTS, VIEWS: VIEWS, contextOf: contextOf };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }

  var listeners = [];
  var model = { context: 'norvi', view: null };

  function showContext(name) {
    model.context = contextOf(name);
    CONTEXTS.forEach(function (c) {
      var tab = document.getElementById('context-' + c);
      if (tab) {
        tab.setAttribute('aria-selected', c === model.context ? 'true' : 'false');
        tab.classList.toggle('is-active', c === model.context);
      }
      var menu = document.getElementById('nav-' + c);
      if (menu) menu.hidden = c !== model.context;
      var panel = document.getElementById('panel-' + c);
      if (panel) panel.hidden = c !== model.context;
    });
    var items = document.querySelectorAll('#norvi-shell-nav .lp-item[data-context]');
    for (var i = 0; i < items.length; i++) {
      var on = items[i].getAttribute('data-context') === model.context;
      items[i].classList.toggle('is-active', on);
      if (on) items[i].setAttribute('aria-current', 'page'); else items[i].removeAttribute('aria-current');
    }
    document.body.setAttribute('data-norvi-context', model.context);
    emit();
  }

  // Mail and recovered mail are opened from somewhere (the workspace, the greeting, the pairing view): leaving
  // one of them for the workspace returns to where it was opened from.
  var RETURNING = { 'view-local-mail': true, 'view-recovered-mail': true };
  var openedFrom = {};
  function showView(id) {
    if (VIEWS.indexOf(id) < 0) return;
    if (RETURNING[id] && !RETURNING[model.view] && model.view !== id) openedFrom[id] = model.view;
    if (id === 'view-realm' && RETURNING[model.view] && openedFrom[model.view]) {
      var from = openedFrom[model.view];
      delete openedFrom[model.view];
      id = from;
    }
    model.view = id;
    VIEWS.forEach(function (v) {
      var el = document.getElementById(v);
      if (el) el.hidden = v !== id;
    });
    emit();
  }

  function emit() { listeners.forEach(function (fn) { try { fn(model); } catch (e) { /* a listener's fault stays its own */ } }); }

  // The words of a returning view's way back: they name where it goes (the workspace, the greeting, pairing).
  var BACK_WORDS = {
    'view-realm': 'Back to the workspace',
    'view-first-contact': 'Back to the welcome screen',
    'view-pair': 'Back to pairing'
  };
  function backWords(id) { return BACK_WORDS[openedFrom[id] || 'view-realm'] || 'Back'; }

  // ---- What needs core setup first ----
  // Pairing and the boards offered before it run once core setup is complete. Until it is known to be, a way to
  // them opens core setup (its first step in focus) and is kept: once setup completes, its surface goes and the way
  // last chosen is taken.
  var afterSetup = null;
  function setupPending() {
    var core = root.NorviCoreSetup;
    return !!core && typeof core.open === 'function' && core.isComplete() !== true;
  }
  function afterCoreSetup(then) {
    if (!setupPending()) { afterSetup = null; then(); return; }
    afterSetup = then;
    root.NorviCoreSetup.open();
  }
  root.addEventListener('norvi-core-complete', function () {
    if (!afterSetup) return;
    var then = afterSetup;
    afterSetup = null;
    var core = document.getElementById('norvi-core-root');
    if (core) core.hidden = true;
    then();
  });
  // Core setup closed before it completes (its Close, the menu) drops the way kept: the owner chose to leave it, and
  // finishing setup much later must not take them away from what they then look at.
  var coreRoot = document.getElementById('norvi-core-root');
  if (coreRoot && typeof MutationObserver === 'function') {
    new MutationObserver(function () {
      if (coreRoot.hidden && setupPending()) afterSetup = null;
    }).observe(coreRoot, { attributes: true, attributeFilter: ['hidden'] });
  }

  // ---- A header tab, from every view ----
  // It brings the workspace with its panel: the surfaces above the stage (Preferences, core setup once complete) go
  // as their Close takes them, and a view of the stage is left as its own way back leaves it, hidden with what it
  // holds (a reply or an address being typed) as it was. Core setup shown while it is not complete stays, its first
  // step in focus, and the tab's panel follows once it completes; closed, it leaves the workspace to the tab (its
  // boards say what waits for setup).
  var ABOVE_STAGE = ['norvi-onboarding-root', 'norvi-core-root'];
  function showWorkspace(context) {
    showContext(context);
    ABOVE_STAGE.forEach(function (id) {
      var surface = document.getElementById(id);
      if (surface) surface.hidden = true;
    });
    if (model.view === 'view-realm') return;
    delete openedFrom[model.view];
    showView('view-realm');
  }
  function tabChosen(context) {
    showContext(context);
    var core = document.getElementById('norvi-core-root');
    if (core && !core.hidden && setupPending()) { afterCoreSetup(function () { showWorkspace(context); }); return; }
    afterSetup = null;
    showWorkspace(context);
  }

  api.showContext = showContext;
  api.afterCoreSetup = afterCoreSetup;
  api.showWorkspace = showWorkspace;
  api.backWords = backWords;
  api.showView = showView;
  api.state = function () { return { context: model.context, view: model.view }; };
  api.subscribe = function (fn) { listeners.push(fn); };
  root.NorviUiModel = api;

  document.addEventListener('click', function (e) {
    var t = e.target.closest && e.target.closest('[data-context]');
    if (t && t.classList.contains('context-tab')) tabChosen(t.getAttribute('data-context'));
    else if (t && t.classList.contains('lp-item')) showContext(t.getAttribute('data-context'));
    var open = e.target.closest && e.target.closest('[data-open]');
    if (open) {
      var id = open.getAttribute('data-open');
      if (VIEWS.indexOf(id) >= 0) showView(id);
      else {
        var el = document.getElementById(id);
        if (el) el.hidden = !el.hidden;
      }
    }
  });
  showContext('norvi');
})(typeof window !== 'undefined' ? window : this);
