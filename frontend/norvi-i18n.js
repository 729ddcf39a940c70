/* Language layer of the Norvi page: packs, lookup, DOM translation and the picker. */
(function (root) {
  'use strict';

  var STORE_KEY = 'norvi.language.v1';
  var LANGUAGES = [
    { code: 'en', name: 'English', own: 'English', dir: 'ltr', tag: 'en', country: 'United States', flag: '\uD83C\uDDFA\uD83C\uDDF8' },
    { code: 'zh', name: 'Chinese (Mandarin)', own: '\u4E2D\u6587\uFF08\u7B80\u4F53\uFF09', dir: 'ltr', tag: 'zh-Hans', country: 'China', flag: '\uD83C\uDDE8\uD83C\uDDF3' },
    { code: 'hi', name: 'Hindi', own: '\u0939\u093F\u0928\u094D\u0926\u0940', dir: 'ltr', tag: 'hi', country: 'India', flag: '\uD83C\uDDEE\uD83C\uDDF3' },
    { code: 'es', name: 'Spanish', own: 'Espa\u00F1ol', dir: 'ltr', tag: 'es', country: 'Mexico', flag: '\uD83C\uDDF2\uD83C\uDDFD' },
    { code: 'ar', name: 'Arabic', own: '\u0627\u0644\u0639\u0631\u0628\u064A\u0629', dir: 'rtl', tag: 'ar', country: 'Saudi Arabia', flag: '\uD83C\uDDF8\uD83C\uDDE6' }
  ];
  var ATTRS = ['placeholder', 'aria-label', 'title', 'alt'];
  var SKIP_ZONE = '[data-i18n-skip], textarea, input, script, style, code, pre, #thread .message-body, ' +
    '.records-file-text, .gmail-preview li, .velko-wordmark, .wm, [data-wordmark]';
  var OWN_TEXT = '.draft > p, .mail-draft-text, #thread .message-body, .records-file-text';
  var ATTR_SKIP_ZONE = '[data-i18n-skip], .velko-wordmark, .wm, [data-wordmark]';

  function hasOwn(o, k) { return Object.prototype.hasOwnProperty.call(o, k); }
  function isCode(code) {
    for (var i = 0; i < LANGUAGES.length; i++) if (LANGUAGES[i].code === code) return true;
    return false;
  }
  function info(code) {
    for (var i = 0; i < LANGUAGES.length; i++) if (LANGUAGES[i].code === code) return LANGUAGES[i];
    return LANGUAGES[0];
  }
  function normalize(text) { return String(text == null ? '' : text).replace(/\s+/g, ' ').trim(); }

  // Start language: the stored code, else the webview's primary subtag, else English.
  function startLanguage(stored, webviewLanguage) {
    if (typeof stored === 'string' && isCode(stored)) return stored;
    var primary = String(webviewLanguage || '').split(/[-_]/)[0].toLowerCase();
    return isCode(primary) ? primary : 'en';
  }

  function makePack(source) {
    var lines = {};
    var patterns = [];
    if (source && source.lines) {
      Object.keys(source.lines).forEach(function (k) {
        var key = normalize(k);
        if (key && typeof source.lines[k] === 'string') lines[key] = source.lines[k];
      });
    }
    (source && source.patterns || []).forEach(function (rule) {
      var re = rule[0] instanceof RegExp ? rule[0] : new RegExp(String(rule[0]));
      if (typeof rule[1] === 'string') patterns.push([re, rule[1]]);
    });
    return { lines: lines, patterns: patterns };
  }

  // Wording of one line in a language, or null when the source line stays.
  function lookup(packs, lang, text) {
    var line = normalize(text);
    if (!line) return null;
    var pack = packs[lang];
    if (pack && hasOwn(pack.lines, line)) return pack.lines[line];
    if (lang !== 'en') {
      var en = packs.en;
      if (en && hasOwn(en.lines, line)) {
        var rewrite = en.lines[line];
        if (pack && hasOwn(pack.lines, rewrite)) return pack.lines[rewrite];
        return rewrite;
      }
    }
    if (pack) {
      for (var i = 0; i < pack.patterns.length; i++) {
        var re = pack.patterns[i][0];
        re.lastIndex = 0;
        if (re.test(line)) { re.lastIndex = 0; return line.replace(re, pack.patterns[i][1]); }
      }
    }
    return null;
  }

  // The shown text of a node: the wording with the source's own outer whitespace.
  function shownText(packs, lang, source) {
    var wording = lookup(packs, lang, source);
    if (wording == null) return source;
    var lead = /^\s*/.exec(source)[0];
    var trail = /\s*$/.exec(source)[0];
    return lead + wording + trail;
  }

  // The formatter of a language tag and options, made once and kept. Making one is costly, and what it holds
  // outside the script heap is given back only long after it is dropped: a view that formats every date it shows
  // at each render (a mailbox of 40 rows, re-rendered at every message opened) grew the page by hundreds of
  // megabytes when it made a new one each time. Pages use a few dozen kinds; the store starts over if it ever holds
  // more. Throws as Intl.DateTimeFormat does for options it cannot use.
  var FORMATTERS_KEPT = 64;
  var formatters = typeof Map === 'function' ? new Map() : null;
  function dateTimeFormat(tag, options) {
    if (!formatters) return new Intl.DateTimeFormat(tag, options || {});
    var key = String(tag) + '\u0000' + JSON.stringify(options || {});
    var f = formatters.get(key);
    if (!f) {
      f = new Intl.DateTimeFormat(tag, options || {});
      if (formatters.size >= FORMATTERS_KEPT) formatters.clear();
      formatters.set(key, f);
    }
    return f;
  }

  // A date or time in a language's own convention (its digits, order and 12- or 24-hour clock), through
  // Intl.DateTimeFormat with the language's tag; '' when the date is not one or the options cannot be used.
  function dateTimeIn(code, date, options) {
    var d = date instanceof Date ? date : new Date(date);
    if (isNaN(d.getTime())) return '';
    try { return dateTimeFormat(info(code).tag, options).format(d); } catch (e) { return ''; }
  }

  // A line without a right-to-left letter, shown on a right-to-left page, is set apart as its own left-to-right run
  // (first-strong isolate … pop directional isolate), so its closing punctuation stays on its right.
  var RTL_LETTER = /[\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFF]/;
  function isolated(code, text) {
    if (info(code).dir !== 'rtl' || RTL_LETTER.test(text) || !/[A-Za-z]/.test(text)) return text;
    var lead = /^\s*/.exec(text)[0];
    var trail = /\s*$/.exec(text)[0];
    return lead + '\u2068' + text.slice(lead.length, text.length - trail.length) + '\u2069' + trail;
  }

  var packs = {};
  var current = 'en';
  var started = false;
  var textMemory = typeof WeakMap === 'function' ? new WeakMap() : null;
  var attrMemory = typeof WeakMap === 'function' ? new WeakMap() : null;
  var titleSource = null;
  var observer = null;

  function readStored() {
    try { return root.localStorage ? root.localStorage.getItem(STORE_KEY) : null; } catch (e) { return null; }
  }
  function writeStored(code) {
    try { if (root.localStorage) root.localStorage.setItem(STORE_KEY, code); } catch (e) { /* stays for this run */ }
  }

  function inZone(el, selector) {
    return !!(el && el.closest && el.closest(selector));
  }
  function skipText(node) {
    var parent = node.parentElement;
    if (!parent) return true;
    if (parent.isContentEditable) return true;
    if (inZone(parent, SKIP_ZONE)) return true;
    if (parent.matches && parent.matches(OWN_TEXT)) return true;
    return false;
  }

  function translateText(node) {
    if (skipText(node)) return;
    var mem = textMemory.get(node);
    var source = mem && node.data === mem.shown ? mem.source : node.data;
    if (!/[A-Za-z]/.test(source)) { textMemory.delete(node); return; }
    var shown = isolated(current, shownText(packs, current, source));
    textMemory.set(node, { source: source, shown: shown });
    if (node.data !== shown) node.data = shown;
  }

  function translateAttrs(el) {
    if (!el.getAttribute || inZone(el, ATTR_SKIP_ZONE)) return;
    var mem = attrMemory.get(el);
    for (var i = 0; i < ATTRS.length; i++) {
      var name = ATTRS[i];
      if (!el.hasAttribute(name)) { if (mem) delete mem[name]; continue; }
      var value = el.getAttribute(name);
      var prior = mem && mem[name];
      var source = prior && value === prior.shown ? prior.source : value;
      var wording = lookup(packs, current, source);
      var shown = wording == null ? source : wording;
      if (!mem) { mem = {}; attrMemory.set(el, mem); }
      mem[name] = { source: source, shown: shown };
      if (value !== shown) el.setAttribute(name, shown);
    }
  }

  function walk(rootNode) {
    if (!rootNode) return;
    if (rootNode.nodeType === 3) { translateText(rootNode); return; }
    if (rootNode.nodeType !== 1) return;
    translateAttrs(rootNode);
    var doc = rootNode.ownerDocument || document;
    var tw = doc.createTreeWalker(rootNode, 1 | 4, null);
    var n = tw.nextNode();
    while (n) {
      if (n.nodeType === 3) translateText(n); else translateAttrs(n);
      n = tw.nextNode();
    }
  }

  function translateTitle() {
    if (titleSource === null || document.title !== titleSource.shown) {
      titleSource = { source: document.title, shown: document.title };
    }
    var shown = shownText(packs, current, titleSource.source);
    titleSource.shown = shown;
    if (document.title !== shown) document.title = shown;
  }

  function renderPicker() {
    var host = document.getElementById('norvi-language-picker');
    if (!host) return;
    if (!host.querySelector('.norvi-lang-pick')) {
      LANGUAGES.forEach(function (lang) {
        var b = document.createElement('button');
        b.type = 'button';
        b.className = 'norvi-lang-pick';
        b.setAttribute('data-norvi-language-pick', lang.code);
        b.setAttribute('data-i18n-skip', '');
        b.title = lang.name + ' \u00B7 ' + lang.country;
        var flag = document.createElement('span');
        flag.className = 'norvi-lang-flag';
        flag.setAttribute('aria-hidden', 'true');
        flag.textContent = lang.flag;
        var name = document.createElement('span');
        name.className = 'norvi-lang-name';
        name.setAttribute('lang', lang.tag);
        name.setAttribute('dir', lang.dir);
        name.textContent = lang.own;
        b.appendChild(flag);
        b.appendChild(name);
        b.addEventListener('click', function () { api.setLanguage(lang.code); });
        host.appendChild(b);
      });
    }
    var buttons = host.querySelectorAll('.norvi-lang-pick');
    for (var i = 0; i < buttons.length; i++) {
      var on = buttons[i].getAttribute('data-norvi-language-pick') === current;
      buttons[i].setAttribute('aria-pressed', on ? 'true' : 'false');
    }
  }

  // The language and direction of the document, on its root element.
  function markDocument() {
    var html = document.documentElement;
    var lang = info(current);
    html.setAttribute('lang', lang.tag);
    html.setAttribute('data-norvi-lang', lang.code);
    html.setAttribute('data-norvi-dir', lang.dir);
  }

  function apply() {
    markDocument();
    translateTitle();
    if (document.body) walk(document.body);
    renderPicker();
    if (observer) observer.takeRecords();
  }

  function onMutations(records) {
    for (var i = 0; i < records.length; i++) {
      var r = records[i];
      if (r.type === 'childList') {
        for (var j = 0; j < r.addedNodes.length; j++) walk(r.addedNodes[j]);
      } else if (r.type === 'characterData') {
        var mem = textMemory.get(r.target);
        if (!mem || r.target.data !== mem.shown) translateText(r.target);
      } else if (r.type === 'attributes') {
        var am = attrMemory.get(r.target);
        var now = r.target.getAttribute(r.attributeName);
        if (!am || !am[r.attributeName] || am[r.attributeName].shown !== now) translateAttrs(r.target);
      }
    }
    observer.takeRecords();
  }

  // Watches the whole document from the moment this script runs in its head: every node the parser or a script
  // adds is worded in the saved language in the same task, before the page is first painted, so no line is ever
  // painted in another language.
  function observe() {
    if (observer || typeof MutationObserver !== 'function') return;
    observer = new MutationObserver(onMutations);
    observer.observe(document.documentElement, {
      subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ATTRS
    });
  }

  function start() {
    if (started || typeof document === 'undefined' || !document.body) return;
    started = true;
    observe();
    apply();
  }

  var api = {
    LANGUAGES: LANGUAGES,
    STORE_KEY: STORE_KEY,
    normalize: normalize,
    startLanguage: startLanguage,
    makePack: makePack,
    lookup: lookup,
    shownText: shownText,
    register: function (code, source) {
      if (!isCode(code)) return false;
      packs[code] = makePack(source);
      if (started) apply();
      return true;
    },
    setLanguage: function (code) {
      if (!isCode(code)) return false;
      current = code;
      writeStored(code);
      if (started) apply();
      try { root.dispatchEvent(new CustomEvent('norvi-language', { detail: { lang: code } })); } catch (e) { /* no window */ }
      return true;
    },
    language: function () { return current; },
    dateTimeIn: dateTimeIn,
    dateTimeFormat: dateTimeFormat,
    isolated: isolated,
    // A date or time in the page's language (see dateTimeIn).
    dateTime: function (date, options) { return dateTimeIn(current, date, options); },
    languages: function () { return LANGUAGES.map(function (l) { return Object.assign({}, l); }); },
    t: function (line) {
      var w = lookup(packs, current, line);
      return w == null ? line : w;
    },
    coverage: function (code) {
      var p = packs[code || current];
      return { lang: code || current, lines: p ? Object.keys(p.lines).length : 0, patterns: p ? p.patterns.length : 0 };
    }
  };

  if (typeof module === 'object' && module.exports) {
    module.exports = api;
    return;
  }
  root.NorviI18n = api;
  current = startLanguage(readStored(), root.navigator && root.navigator.language);
  if (typeof WeakMap !== 'function') return;
  markDocument();
  observe();
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})(typeof window !== 'undefined' ? window : this);
