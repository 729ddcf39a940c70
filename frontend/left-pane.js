/* Left-pane fold: open pane or 56-pixel icon rail, collapsible sections, stored state. */
(function (root) {
  'use strict';

  var STORE_KEY = 'norvi.leftpane.v1';
  var SECTION_NAME = /^[a-z]{1,24}$/;
  var REVIEW_HINT = ' \u00B7 something new is waiting for your review';
  var BUTTON_TYPES = ['button', 'checkbox', 'radio', 'range', 'color', 'file', 'image', 'submit', 'reset'];

  function defaults() { return { collapsed: false, sections: {} }; }

  // Stored value: `collapsed` true or absent, `sections` names of 1..24 lower-case letters to booleans.
  // Any other value or shape counts as the default.
  function parseState(raw) {
    var v;
    try { v = JSON.parse(raw); } catch (e) { return defaults(); }
    if (!v || typeof v !== 'object' || Array.isArray(v)) return defaults();
    if ('collapsed' in v && v.collapsed !== true) return defaults();
    var sections = {};
    if ('sections' in v) {
      var s = v.sections;
      if (!s || typeof s !== 'object' || Array.isArray(s)) return defaults();
      var keys = Object.keys(s);
      for (var i = 0; i < keys.length; i++) {
        if (!SECTION_NAME.test(keys[i]) || typeof s[keys[i]] !== 'boolean') return defaults();
        sections[keys[i]] = s[keys[i]];
      }
    }
    return { collapsed: v.collapsed === true, sections: sections };
  }

  function serializeState(state) {
    var out = {};
    if (state.collapsed) out.collapsed = true;
    out.sections = {};
    Object.keys(state.sections || {}).forEach(function (k) {
      if (SECTION_NAME.test(k)) out.sections[k] = !!state.sections[k];
    });
    return JSON.stringify(out);
  }

  function toggleLabel(collapsed, reviewWaiting) {
    return (collapsed ? 'Expand' : 'Collapse') + ' the left pane (Ctrl B)' + (collapsed && reviewWaiting ? REVIEW_HINT : '');
  }

  // A focused element that takes text.
  function isTextField(el) {
    if (!el || !el.tagName) return false;
    if (el.isContentEditable) return true;
    var tag = el.tagName.toLowerCase();
    if (tag === 'textarea' || tag === 'select') return true;
    if (tag === 'input') return BUTTON_TYPES.indexOf(String(el.type || 'text').toLowerCase()) < 0;
    return false;
  }

  // Whether a key event is the fold shortcut: B with Ctrl (Cmd on a Mac), without Alt or Shift.
  function isFoldShortcut(e, mac) {
    if (!e || e.altKey || e.shiftKey || e.isComposing) return false;
    if (String(e.key).toLowerCase() !== 'b') return false;
    return mac ? (!!e.metaKey && !e.ctrlKey) : (!!e.ctrlKey && !e.metaKey);
  }

  var api = {
    STORE_KEY: STORE_KEY, parseState: parseState, serializeState: serializeState,
    toggleLabel: toggleLabel, isTextField: isTextField, isFoldShortcut: isFoldShortcut
  };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviLeftPane = api;

  var pane = document.getElementById('norvi-left-pane');
  if (!pane) return;
  var workspace = document.getElementById('view-realm');
  var toggle = document.getElementById('norvi-left-pane-toggle');
  var moreButton = pane.querySelector('.lp-more');
  var moreMenu = document.getElementById('norvi-shell-more-menu');
  var mac = /Mac|iPhone|iPad/.test((root.navigator && (root.navigator.platform || root.navigator.userAgent)) || '');

  var state;
  try { state = parseState(root.localStorage.getItem(STORE_KEY)); } catch (e) { state = defaults(); }
  function save() {
    try { root.localStorage.setItem(STORE_KEY, serializeState(state)); } catch (e) { /* ignore */ }
  }
  function reviewWaiting() {
    return document.documentElement.getAttribute('data-norvi-review-waiting') === '1';
  }

  function renderFold() {
    pane.setAttribute('data-collapsed', state.collapsed ? 'true' : 'false');
    if (workspace) workspace.setAttribute('data-norvi-left-collapsed', state.collapsed ? 'true' : 'false');
    if (toggle) {
      var label = toggleLabel(state.collapsed, reviewWaiting());
      toggle.setAttribute('aria-label', label);
      toggle.setAttribute('title', label);
      toggle.setAttribute('aria-expanded', state.collapsed ? 'false' : 'true');
    }
    var items = pane.querySelectorAll('.lp-item, .lp-section-head');
    for (var i = 0; i < items.length; i++) {
      var name = items[i].querySelector('.lp-label');
      if (state.collapsed && name) items[i].setAttribute('title', name.textContent);
      else items[i].removeAttribute('title');
    }
    closeMore();
  }
  function renderSections() {
    var sections = pane.querySelectorAll('.lp-section');
    for (var i = 0; i < sections.length; i++) {
      var name = sections[i].getAttribute('data-section');
      var open = state.sections[name] !== false;
      sections[i].setAttribute('data-open', open ? 'true' : 'false');
      var head = sections[i].querySelector('.lp-section-head');
      if (head) head.setAttribute('aria-expanded', open ? 'true' : 'false');
      var body = sections[i].querySelector('.lp-section-body');
      if (body) body.hidden = !open;
    }
  }
  function fold() {
    state.collapsed = !state.collapsed;
    renderFold();
    save();
  }
  function closeMore() {
    if (moreMenu && !moreMenu.hidden) {
      moreMenu.hidden = true;
      if (moreButton) moreButton.setAttribute('aria-expanded', 'false');
    }
  }

  if (toggle) toggle.addEventListener('click', fold);
  pane.addEventListener('click', function (e) {
    var head = e.target.closest && e.target.closest('.lp-section-head');
    if (!head) return;
    var section = head.closest('.lp-section');
    var name = section && section.getAttribute('data-section');
    if (!name || !/^[a-z]{1,24}$/.test(name)) return;
    state.sections[name] = state.sections[name] === false;
    renderSections();
    save();
  });
  if (moreButton && moreMenu) {
    moreButton.addEventListener('click', function (e) {
      e.stopPropagation();
      moreMenu.hidden = !moreMenu.hidden;
      moreButton.setAttribute('aria-expanded', moreMenu.hidden ? 'false' : 'true');
    });
    document.addEventListener('click', function (e) {
      if (!moreMenu.hidden && !moreMenu.contains(e.target)) closeMore();
    });
    // A choice closes the menu. "Workspace" (the menu is on the workspace) brings the workspace's top into view,
    // the focus on the destination it shows.
    moreMenu.addEventListener('click', function (e) {
      var item = e.target.closest && e.target.closest('[role="menuitem"]');
      if (!item) return;
      closeMore();
      if (item.getAttribute('data-open') === 'view-realm') workspaceTop();
    });
  }
  function workspaceTop() {
    pane.scrollTop = 0;
    if (workspace && typeof workspace.scrollIntoView === 'function') workspace.scrollIntoView({ block: 'start' });
    var current = pane.querySelector('.lp-item[aria-current="page"]') || pane.querySelector('.lp-item');
    if (current) current.focus({ preventScroll: true });
  }

  function dialogOpen() {
    return !!document.querySelector('dialog[open], [aria-modal="true"]:not([hidden])');
  }
  function workspaceHidden() {
    return !workspace || workspace.hidden || workspace.getClientRects().length === 0;
  }
  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape') closeMore();
    if (!isFoldShortcut(e, mac) || e.keyCode === 229) return;
    if (isTextField(document.activeElement) || dialogOpen() || workspaceHidden()) return;
    e.preventDefault();
    fold();
  });
  if (typeof MutationObserver === 'function') {
    new MutationObserver(renderFold).observe(document.documentElement, {
      attributes: true, attributeFilter: ['data-norvi-review-waiting']
    });
  }

  api.fold = fold;
  api.collapsed = function () { return state.collapsed; };
  renderSections();
  renderFold();
})(typeof window !== 'undefined' ? window : this);
