/* The page's small helpers, shared by the cards that build their own markup: an element with a class and a text,
   the same for text that is the owner's or a service's own (shown as it is, never translated), a button, a labelled
   form control, a board read again while it is in view, the reading of a surface's coded refusals, showing a
   refusal in an element, and what ends a core setup state that cannot be read, for every view that meets one.
   Text is always set as text, never as markup. */
(function (root) {
  'use strict';

  // The reader of one surface's refusals. A rejection text "<prefix><CODE>" is the surface's own: its sentence from
  // `sentences` by CODE, else `storage` for the codes of `storageCodes`, else `notUnderstood`, with the whole text as
  // the code; any other text is a sentence already, without a code. The reader answers { sentence, code }.
  function refusalReader(prefix, sentences, storageCodes, storage, notUnderstood) {
    return function (text) {
      var t = typeof text === 'string' ? text : String(text == null ? '' : text);
      var code = t.indexOf(prefix) === 0 ? t.slice(prefix.length) : '';
      if (!/^[A-Z0-9_]+$/.test(code)) return { sentence: t, code: null };
      if (Object.prototype.hasOwnProperty.call(sentences, code)) return { sentence: sentences[code], code: t };
      return { sentence: storageCodes.indexOf(code) >= 0 ? storage : notUnderstood, code: t };
    };
  }

  function el(tag, cls, text) {
    var n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text != null) n.textContent = text;
    return n;
  }
  function own(tag, cls, text) {
    var n = el(tag, cls, text);
    n.setAttribute('data-i18n-skip', '');
    return n;
  }
  function button(text, cls, onClick) {
    var b = el('button', cls, text);
    b.type = 'button';
    b.addEventListener('click', onClick);
    return b;
  }
  // A form control under its visible label: <label class=cls><span class=labelCls>labelText</span>control</label>.
  function field(cls, labelText, control, labelCls) {
    var l = el('label', cls);
    l.appendChild(el('span', labelCls || null, labelText));
    l.appendChild(control);
    return l;
  }

  // A board that reads its command now and then again every `ms` while the page is shown and the board is in view,
  // one read at a time: `read` starts a read (a promise), `show` takes its answer, `failed` its refusal.
  function refreshWhileInView(host, ms, read, show, failed) {
    var busy = false;
    function load() {
      if (busy) return;
      busy = true;
      read().then(function (r) { busy = false; show(r); }, function (e) { busy = false; failed(e); });
    }
    load();
    setInterval(function () {
      if (!document.hidden && host.getClientRects().length) load();
    }, ms);
  }

  // The code of a refusal is for tests and bug reports, never for the owner: it is kept in data-code, out of the
  // text, the title and the accessible name, so a screen reader reads the sentence and only the sentence.
  function keepCode(target, code) {
    if (code) target.setAttribute('data-code', code); else target.removeAttribute('data-code');
  }

  // Shows a refusal {text, code, unbuilt, note, told, again} in an element: its sentence as the text, the code (if
  // any) in data-code, and the mark data-problem "error", "unbuilt" (a feature this build does not carry reads as a
  // plain note) or "note" (a state merely not set up yet). A refusal about a file or folder of Norvi's own adds the
  // entry and what mends it (`told`, as toldOf reads it; showTold); a core setup state that cannot be read adds what
  // ends it (`showCoreStateHelp`); either is asked again by `again` (askAgain).
  function markProblem(target, p) {
    forgetLine(target);
    stopAsking(target);
    target.textContent = p.text;
    keepCode(target, p.code);
    target.setAttribute('data-problem', p.unbuilt ? 'unbuilt' : p.note ? 'note' : 'error');
    tellRefused(target, p.code, p.told, p.again, p.fileText);
    return p;
  }
  // Adds to a refusal of `code` shown in `target` what mends it: for a core setup state that cannot be read, what
  // ends it (showCoreStateHelp); else the file or folder of Norvi's own it was about, where the refusal tells one.
  // `again`, the view's way of asking its store again, is offered below it and used when it comes back into view
  // (askAgain); `fileText`, the view's sentence for core setup's state refused for a file in its folder.
  function tellRefused(target, code, told, again, fileText) {
    if (code && Object.prototype.hasOwnProperty.call(CORE_STATE, code)) showCoreStateHelp(target, code, told, again, fileText);
    else if (told) askAgain(target, showTold(target, told), again);
  }

  // ---- A file or folder of Norvi's own that it will not use as it is ----
  // A refusal the back end makes about a file or folder of one of Norvi's stores (a lock file, a record, a folder)
  // names it, "entry" (as the back end sends a name from the disk), and where a command mends it, "mend" (one line
  // for a terminal, made by the back end, which checks its names are free when told), with "mend_admin" where only
  // the administrator can run it. The page never makes such a command itself: it shows the back end's, word for word.
  // A refusal that names the folder of its store ("folder", as core setup's do) and an entry inside it is about a
  // file of that folder, not the folder itself (`inFolder`). "entry_kind" says more of the entry where the back end
  // knows it: "another_identity", what a store keeps there written under another identity of Norvi's on this computer
  // (the command sets it aside as it is, and the store starts anew, empty); "stray", something Norvi never keeps in
  // that folder, for the owner alone to move out.
  function toldOf(v) {
    if (!v || typeof v !== 'object' || typeof v.entry !== 'string' || !v.entry) return null;
    var command = typeof v.mend === 'string' && v.mend ? v.mend : null;
    var inFolder = typeof v.folder === 'string' && !!v.folder && v.entry.indexOf(v.folder + '/') === 0;
    var told = { entry: v.entry, command: command, admin: !!command && v.mend_admin === true, inFolder: inFolder };
    if (v.entry_kind === 'another_identity' || v.entry_kind === 'stray') told.kind = v.entry_kind;
    return told;
  }
  // The text of a rejection: the text itself, or the "error" of a rejection that tells a file or folder (toldOf).
  function rejectionText(err) {
    if (typeof err === 'string') return err;
    if (err && typeof err === 'object' && typeof err.error === 'string') return err.error;
    return err && typeof err.message === 'string' ? err.message : String(err == null ? '' : err);
  }
  var TOLD = {
    what: 'Norvi will not use this file or folder of its own as it is now:',
    command: 'The command that mends it:',
    advice: 'Run the command above in a terminal, then try again. Nothing of yours is lost by it: whatever stands there is kept as it is.',
    admin: 'Only the administrator can run it: ask them to run the command above as root (in a root shell: su -, or sudo -i where they have sudo), then try again.',
    nothing: 'No command can mend it safely from here: ask someone who can help you with your computer, and give them the path above.',
    damaged: 'The damaged file:',
    aside: 'Move the damaged file aside with this command in a terminal, then go through core setup again:',
    // What a store keeps there, written under another identity of Norvi's on this computer.
    otherWhat: 'Norvi wrote this under another identity of its own on this computer, and cannot read it under the one it has now:',
    otherAdvice: 'Run the command above in a terminal, then try again. It sets this aside as it is, so nothing it holds is lost; Norvi then starts it anew, empty, and what it held stays in what was set aside, which Norvi does not read.',
    // Something Norvi never keeps in that folder.
    strayWhat: 'Something Norvi did not put there lies in a folder of Norvi\'s own:',
    strayAdvice: 'If it is yours, move it out of that folder into a folder of yours, then try again. Norvi moves nothing of it itself; what Norvi keeps in that folder waits as it is until then.'
  };
  // Adds below a refusal shown in `target` the entry and what mends it (`told`, from toldOf), once. `lines` may give
  // other words for the entry and the command ({ what, command }), and then nothing more is said after the command.
  function showTold(target, told, lines) {
    if (!told || target.querySelector('.told-mend')) return;
    var box = el('span', 'told-mend');
    var kind = lines ? null : told.kind;
    var what = kind === 'another_identity' ? TOLD.otherWhat : kind === 'stray' ? TOLD.strayWhat : TOLD.what;
    box.appendChild(el('span', 'told-line', lines ? lines.what : what));
    box.appendChild(nameNode('code', 'told-entry', told.entry, false, 'ltr'));
    if (told.command) {
      box.appendChild(el('span', 'told-line', lines ? lines.command : TOLD.command));
      box.appendChild(commandNode('code', 'told-command', told.command));
      var advice = told.admin ? TOLD.admin : kind === 'another_identity' ? TOLD.otherAdvice : TOLD.advice;
      if (!lines) box.appendChild(el('span', 'told-line', advice));
    } else {
      box.appendChild(el('span', 'told-line', kind === 'stray' ? TOLD.strayAdvice : TOLD.nothing));
    }
    target.appendChild(box);
    return box;
  }

  // ---- Asking again once the owner followed a mend ----
  // A refusal that tells a mend holds only until the owner follows it, and the words below it say "then try again".
  // The view that shows it gives its own way of asking its store again (`again`, a function): the told block offers
  // it as a button, and the view asks again by itself whenever the refusal comes back into view after it was out of
  // it (another view was shown in its place, or the window was hidden), so that what the owner then sees is the
  // store's answer now, never the refusal of before. One watch for the whole page; a refusal taken away or shown
  // anew ends its own.
  var AGAIN = 'Try again';
  var askers = typeof Map === 'function' ? new Map() : null;
  var seen = null;
  function askAgain(target, box, again) {
    if (!box || typeof again !== 'function') return;
    box.appendChild(button(AGAIN, 'told-again', function () { again(); }));
    if (!askers || typeof root.ResizeObserver !== 'function') return;
    if (!seen) {
      // A box that stops being drawn (its view put away) measures nothing, and something again once drawn again,
      // wherever it lies in a pane that scrolls.
      seen = new root.ResizeObserver(onSeen);
      if (root.document) root.document.addEventListener('visibilitychange', onWindowShown);
    }
    // Marked only once measured: a view may draw its refusal a moment after showing it told.
    askers.set(target, { again: again, out: false });
    seen.observe(target);
  }
  function drawn(target) { return target.isConnected && target.getClientRects().length > 0; }
  function stopAsking(target) {
    if (askers && askers.delete(target) && seen) seen.unobserve(target);
  }
  // Not drawn marks it; drawn again, it is asked again.
  function onSeen(entries) {
    var due = [];
    entries.forEach(function (e) {
      var w = askers.get(e.target);
      if (!w) return;
      if (!drawn(e.target)) {
        w.out = true;
      } else if (w.out) {
        w.out = false;
        due.push(w);
      }
    });
    due.forEach(function (w) { w.again(); });
  }
  function onWindowShown() {
    var due = [];
    askers.forEach(function (w, target) {
      if (root.document.hidden) { w.out = true; return; }
      if (w.out && drawn(target)) { w.out = false; due.push(w); }
    });
    due.forEach(function (w) { w.again(); });
  }

  // ---- A core setup state that cannot be read ----
  // Its folder or a file of it not as it must be (CORE_STATE_CUSTODY) or its record damaged (CORE_STATE_CORRUPT):
  // finishing setup cannot end either, the owner can. Every view says what holds it in its own sentence; what to do
  // is said here, once: the file or folder and the command the back end tells (core setup's refusal carries them,
  // toldOf), for the damaged record the command that moves it aside under a name that is free.
  var CORE_STATE = {
    CORE_STATE_CUSTODY: null,
    CORE_STATE_CORRUPT: { what: TOLD.damaged, command: TOLD.aside }
  };
  // Core setup's state refused for a file in its folder (its lock file, its record) rather than for the folder: the
  // folder is private, the file is what is wrong, and a view says so (`file`) in place of its sentence about the
  // folder (`folder`).
  function coreStateSentence(code, told, folder, file) {
    return code === 'CORE_STATE_CUSTODY' && told && told.inFolder ? file : folder;
  }
  // What a core setup refusal tells, as a view that was not told itself last had it: asked of core setup's status,
  // kept for a while (each ask makes the module boards read again, and they may meet the same state), so a command
  // shown is at most that old. A told command never replaces a name taken meanwhile, so an older one stops at it.
  var lastTold = null;
  var toldAt = null;
  var asking = null;
  var ASK_QUIET_MS = 10000;
  function coreToldNow() {
    if (toldAt !== null && Date.now() - toldAt < ASK_QUIET_MS) return asking || Promise.resolve(lastTold);
    var adapter = root.NorviAdapter;
    if (!adapter || !adapter.available()) return Promise.resolve(null);
    toldAt = Date.now();
    asking = adapter.invoke('norvi_core_request', { request: { action: 'status' } }).then(function (r) {
      lastTold = r && r.ok === false ? toldOf(r) : null;
    }, function () { lastTold = null; }).then(function () { asking = null; return lastTold; });
    return asking;
  }
  function withCoreTold(given, then) {
    if (given) { then(given); return; }
    coreToldNow().then(function (known) { if (known) then(known); });
  }
  // What core setup's status tells now (as withCoreTold has it), or null where it tells nothing, for a view that
  // chooses its words by it.
  function coreTold(then) { coreToldNow().then(then); }
  // Adds to a refusal shown in `target` what ends a core setup state of `code` that cannot be read: the file or
  // folder and the command (`told`, else what core setup's status tells) below the view's sentence, and where it is a
  // file in the folder that is wrong, the view's sentence for that (`fileText`, the text `target` starts with) in
  // place of its sentence about the folder. Nothing for another code, or once `target` shows another. `again` as
  // tellRefused takes it.
  function showCoreStateHelp(target, code, told, again, fileText) {
    if (!Object.prototype.hasOwnProperty.call(CORE_STATE, code)) return;
    withCoreTold(told, function (known) {
      if (target.getAttribute('data-code') !== code || target.querySelector('.told-mend')) return;
      // Told only now that a file in the folder is what is wrong: the view's sentence says so, where it has one.
      var first = target.firstChild;
      var file = fileText && coreStateSentence(code, known, null, fileText);
      if (file && first && first.nodeType === 3) first.nodeValue = file;
      var box = showTold(target, known, CORE_STATE[code] || undefined);
      if (box) box.classList.add('core-state-help');
      askAgain(target, box, again);
    });
  }
  // A state that is merely not set up yet, with its next step: a plain note (data-problem "note"), never red.
  function markNote(target, text, code) {
    forgetLine(target);
    target.textContent = text;
    keepCode(target, code);
    target.setAttribute('data-problem', 'note');
  }
  // Takes a refusal away; a field marked invalid by it (the field names it in aria-describedby) is unmarked too.
  function clearMark(target) {
    forgetLine(target);
    stopAsking(target);
    target.textContent = '';
    target.removeAttribute('data-code');
    target.removeAttribute('data-problem');
    unmarkFields(target);
  }
  function unmarkFields(target) {
    if (!target.id || !target.ownerDocument) return;
    var marked = target.ownerDocument.querySelectorAll('[aria-invalid][aria-describedby]');
    for (var i = 0; i < marked.length; i++) {
      if (marked[i].getAttribute('aria-describedby').split(/\s+/).indexOf(target.id) < 0) continue;
      marked[i].removeAttribute('aria-invalid');
      describedBy(marked[i], target.id, false);
    }
  }
  // A control's aria-describedby names every line about it (a refusal, a note): one is added or taken away, the
  // others stay.
  function describedBy(control, id, on) {
    var ids = (control.getAttribute('aria-describedby') || '').split(/\s+/).filter(function (x) { return x && x !== id; });
    if (on) ids.push(id);
    if (ids.length) control.setAttribute('aria-describedby', ids.join(' ')); else control.removeAttribute('aria-describedby');
  }

  // ---- A line about a field or a choice ----
  // A refusal about what the owner typed or chose (an address, a ticked box) is true only while that fault is
  // there, so it goes as soon as the owner mends it, not at the next attempt. `line` shows the refusal (shown
  // first, by markProblem or the surface's own way); `fields` are the controls it is about (an element holding
  // several, a group of choices, stands for every control inside it); `holds()` tells whether the fault is still
  // there, and is asked after each change the owner makes to one of them (typed, pasted, ticked, chosen; a field the
  // page fills itself is changed by dispatching "input" on it). Meanwhile the fields are marked invalid and name the
  // line in aria-describedby. When `holds()` turns false, `clear` takes the line away (clearMark when not given) and
  // the fields are unmarked. A line that is cleared or shows another refusal first is no longer watched.
  var watched = [];
  var watchedSeq = 0;
  function lineAbout(line, fields, holds, clear) {
    forgetLine(line);
    var list = (Array.isArray(fields) ? fields : [fields]).filter(Boolean);
    if (!list.length) return;
    if (!line.id) line.id = 'norvi-line-' + (++watchedSeq);
    list.forEach(function (f) {
      var controls = f.matches && f.matches('input, select, textarea') ? [f] : f.querySelectorAll('input, select, textarea');
      for (var i = 0; i < controls.length; i++) {
        controls[i].setAttribute('aria-invalid', 'true');
        describedBy(controls[i], line.id, true);
      }
    });
    watched.push({ line: line, fields: list, holds: holds, clear: clear || clearMark, code: line.getAttribute('data-code') });
  }
  function forgetLine(line) {
    watched = watched.filter(function (w) { return w.line !== line; });
  }
  function onFieldChange(e) {
    var t = e.target;
    if (!t || t.nodeType !== 1) return;
    watched.slice().forEach(function (w) {
      if (!w.line.isConnected || w.line.getAttribute('data-code') !== w.code) { forgetLine(w.line); return; }
      if (!w.fields.some(function (f) { return f === t || f.contains(t); })) return;
      if (w.holds()) return;
      forgetLine(w.line);
      w.clear(w.line);
      unmarkFields(w.line);
    });
  }

  // A refusal is about the attempt that got it. When the owner tries again (a button pressed, a form sent) every
  // refusal shown in that panel is taken away before the new attempt runs, and the panel shows what the new
  // attempt answers. A panel is the nearest element marked data-problem-scope, else the nearest form, card,
  // section or dialog around the control.
  var PANEL = '[data-problem-scope], form, article, section, dialog';
  function panelOf(node) {
    var n = node && node.nodeType === 1 ? node : node && node.parentElement;
    return n && n.closest ? n.closest(PANEL) : null;
  }
  function clearStale(panel) {
    if (!panel) return;
    var shown = panel.querySelectorAll('[data-problem="error"]');
    for (var i = 0; i < shown.length; i++) clearMark(shown[i]);
  }
  function onAttempt(e) {
    var t = e.target && e.target.closest ? e.target.closest('button, input[type="submit"], form') : null;
    if (!t || t.disabled) return;
    clearStale(panelOf(t));
  }
  if (typeof document !== 'undefined' && document.addEventListener) {
    document.addEventListener('click', onAttempt, true);
    document.addEventListener('submit', onAttempt, true);
    // After the field's own listeners, so `holds()` may read what they keep of it.
    document.addEventListener('input', onFieldChange);
    document.addEventListener('change', onFieldChange);
  }

  // An answer to the owner's action, brought where they look: the focus moves to it (or to `focusOn`, the control
  // that acts on it) without a jump, and the answer is brought to the middle of the view (at an edge the page's
  // header would cover it); a focused control the answer's middle leaves out of sight comes into view itself. An
  // answer that cannot take the focus takes it as a region of its own.
  function bringIntoView(answer, focusOn) {
    if (!answer || !answer.ownerDocument) return;
    var target = focusOn || answer;
    if (target.tabIndex < 0 && !target.hasAttribute('tabindex')) target.setAttribute('tabindex', '-1');
    target.focus({ preventScroll: true });
    if (typeof answer.scrollIntoView !== 'function') return;
    answer.scrollIntoView({ block: 'center' });
    if (target === answer) return;
    var r = target.getBoundingClientRect();
    var view = target.ownerDocument.defaultView;
    if (r.top < 0 || r.bottom > view.innerHeight) target.scrollIntoView({ block: 'center' });
  }

  // A line that answers the owner (a status) brought whole into the window, below the page's header, where it is not
  // already: to the middle of the view, the focus left where it is.
  function keepInView(line) {
    if (!line || !line.isConnected || typeof line.scrollIntoView !== 'function' || !line.getClientRects().length) return;
    var header = line.ownerDocument.getElementById('norvi-header');
    var top = header && !header.contains(line) ? Math.max(0, header.getBoundingClientRect().bottom) : 0;
    var r = line.getBoundingClientRect();
    if (r.top < top || r.bottom > line.ownerDocument.defaultView.innerHeight) line.scrollIntoView({ block: 'center' });
  }

  // ---- A written-out character kept on one line ----
  // A character written out ("\u3000", "\u{E0001}", "\xE3", "\n", a doubled backslash; in a shell word "\xe3") reads
  // as one sign: a line never ends inside it, wherever the text around it may wrap (a path between or inside its
  // names). Each is put in an element of its own (class shown-escape: an atomic inline that does not wrap, so that a
  // line may still end before or after it); the element's text, and what a selection of it copies, stay the same.
  var WRITTEN_OUT = /\\(?:u\{[0-9A-Fa-f]+\}|u[0-9A-Fa-f]{4}|x[0-9A-Fa-f]{2}|[\s\S])/g;
  function keepWrittenWhole(n, text) {
    var t = String(text == null ? '' : text);
    n.textContent = '';
    var at = 0;
    WRITTEN_OUT.lastIndex = 0;
    for (var m = WRITTEN_OUT.exec(t); m; m = WRITTEN_OUT.exec(t)) {
      if (m.index > at) n.appendChild(document.createTextNode(t.slice(at, m.index)));
      n.appendChild(el('span', 'shown-escape', m[0]));
      at = m.index + m[0].length;
    }
    if (at < t.length) n.appendChild(document.createTextNode(t.slice(at)));
    return n;
  }

  // ---- Names ----
  // How a name is shown, and a name as a word for bash: norvi-names.js.
  var names = typeof module === 'object' && module.exports ? require('./norvi-names.js') : root.NorviNames;
  var BLANK_SIGNS = names.BLANK_SIGNS;
  var HIDDEN = names.HIDDEN;
  var written = names.written;
  var shownName = names.shownName;
  var shownNames = names.shownNames;
  var listParts = names.listParts;
  var namesTogether = names.namesTogether;
  var shellWord = names.shellWord;
  // An element showing a name (shownName; as it is shown among `together`, the names shown with it, where given),
  // never translated; `dir` "ltr" for a path read from its root, else the name's own direction.
  function nameNode(tag, cls, name, raw, dir, together) {
    var n = keepWrittenWhole(own(tag, (cls ? cls + ' ' : '') + 'shown-name'), together ? together(name) : shownName(name, raw));
    n.setAttribute('dir', dir || 'auto');
    return n;
  }
  // An element showing a command for a terminal as it is to be typed or pasted: never translated, left to right,
  // every space kept. Words of a right-to-left script in it (the sentence a command says in Arabic, a name) are each
  // set apart in their own direction (a bdi element, isolated), so that they never carry the command's signs around
  // them into their own order ("' >&2;" after Arabic words would read "'2&< "); the text, and what a selection of it
  // copies, stay the same.
  var RIGHT_TO_LEFT = '\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFF\u{10800}-\u{10FFF}\u{1E800}-\u{1EFFF}';
  // A run: from a right-to-left character to the last of them before a quote, a line's end, a letter or digit of
  // another script; with the colon that ends its words.
  var RIGHT_TO_LEFT_RUN = new RegExp('[' + RIGHT_TO_LEFT + '](?:(?:[^\'\\n\\p{L}\\p{N}]|[' + RIGHT_TO_LEFT + '])*[' + RIGHT_TO_LEFT + '])?:?', 'gu');
  function isolateRightToLeft(n) {
    var doc = n.ownerDocument;
    var walker = doc.createTreeWalker(n, NodeFilter.SHOW_TEXT);
    var texts = [];
    for (var t = walker.nextNode(); t; t = walker.nextNode()) texts.push(t);
    texts.forEach(function (t) {
      var text = t.data;
      RIGHT_TO_LEFT_RUN.lastIndex = 0;
      if (!RIGHT_TO_LEFT_RUN.test(text)) return;
      var parts = doc.createDocumentFragment();
      var at = 0;
      RIGHT_TO_LEFT_RUN.lastIndex = 0;
      for (var m = RIGHT_TO_LEFT_RUN.exec(text); m; m = RIGHT_TO_LEFT_RUN.exec(text)) {
        if (m.index > at) parts.appendChild(doc.createTextNode(text.slice(at, m.index)));
        var run = doc.createElement('bdi');
        run.setAttribute('dir', 'rtl');
        run.textContent = m[0];
        parts.appendChild(run);
        at = m.index + m[0].length;
      }
      if (at < text.length) parts.appendChild(doc.createTextNode(text.slice(at)));
      t.parentNode.replaceChild(parts, t);
    });
    return n;
  }
  function commandNode(tag, cls, command) {
    var n = isolateRightToLeft(keepWrittenWhole(own(tag, (cls ? cls + ' ' : '') + 'shown-command'), command));
    n.setAttribute('dir', 'ltr');
    return n;
  }

  // Text from outside (mail, files, repositories, the hub) as it is: the sibling of shownName for free text. Every
  // control character, bidirectional control and other invisible format character is made visible in the same
  // notation, so an override cannot turn "invoice\u202Egpj.exe" into "invoiceexe.jpg" and nothing hides in a line.
  // Kept as they are: the two joiners (U+200C, U+200D), which shape Devanagari, Arabic and emoji, and, in text of
  // several lines (`lines`), the line break and the tab. Backslashes stay single: free text is read, not looked up.
  var JOINERS = { '\u200C': true, '\u200D': true };
  var LINE_BREAKS = { '\n': true, '\r': true, '\t': true };
  function shownText(text, lines) {
    return String(text == null ? '' : text).replace(HIDDEN, function (c) {
      if (JOINERS[c] || (lines && LINE_BREAKS[c])) return c;
      return written(c);
    });
  }
  // Text from outside put into a field the owner edits and then sends (a reply's subject). A field cannot show a
  // character written out without sending it so, and what is shown and what is sent must be the same: so the
  // characters shownText writes out are taken out here (a control character or a line or paragraph separator becomes
  // a space; the joiners stay, and in text of several lines the line break and the tab). Answers { value, changed }:
  // `changed` tells the view to say so beside the field.
  var CONTROL = /^[\p{Cc}\p{Zl}\p{Zp}]$/u;
  function fieldText(text, lines) {
    var given = String(text == null ? '' : text);
    var value = given.replace(HIDDEN, function (c) {
      if (JOINERS[c] || (lines && LINE_BREAKS[c])) return c;
      return CONTROL.test(c) ? ' ' : '';
    });
    return { value: value, changed: value !== given };
  }
  // A field that shows a stored text the owner may change and save again (a preference, a device's name, a mail
  // rule). It shows the text as fieldText leaves it, for what it shows is what is saved once changed, and a field
  // left as it was saves the stored text as it is, those characters with it (storedValue), so that nothing changes
  // unsaid. A form of such fields has one note (storedNote), put above its fields, so that it is read before them
  // and is in view when the form opens, never under a row kept on screen below them: it says so while any field of
  // the form (each filled with `note`) holds characters it does not show, and each such field is marked (the class
  // stored-text-held) and names the note in aria-describedby.
  var STORED_NOTES = {
    one: 'Characters that could hide or reorder text are not shown in the marked field. Left as it is, it keeps them; changed, it is saved as you see it.',
    many: 'Characters that could hide or reorder text are not shown in the marked fields. Each one left as it is keeps them; a changed one is saved as you see it.'
  };
  var storedNotes = 0;
  function storedNote() {
    var n = el('p', 'surface-note stored-text-note', STORED_NOTES.one);
    n.__line = STORED_NOTES.one;
    n.id = 'norvi-stored-note-' + (++storedNotes);
    n.hidden = true;
    n.__fields = [];
    return n;
  }
  function fillStored(input, stored, lines, note) {
    var given = String(stored == null ? '' : stored);
    var f = fieldText(given, lines);
    input.value = f.value;
    input.__stored = { stored: given, shown: f.value };
    if (note) {
      if (input.__storedNote && input.__storedNote !== note) describedBy(input, input.__storedNote.id, false);
      input.__storedNote = note;
      if (note.__fields.indexOf(input) < 0) note.__fields.push(input);
    }
    input.classList.toggle('stored-text-held', f.changed);
    if (input.__storedNote) {
      describedBy(input, input.__storedNote.id, f.changed);
      storedNoteAgain(input.__storedNote);
    }
    return f.changed;
  }
  // The note of a form drawn again in part (a row of a list taken away): shown while a field of it still holds
  // characters it does not show. Counted once what is being drawn is in the page: fields no longer there are left out.
  function storedNoteAgain(note) {
    Promise.resolve().then(function () { countHeld(note); });
  }
  function countHeld(note) {
    note.__fields = note.__fields.filter(function (f) { return f.isConnected; });
    var held = note.__fields.filter(function (f) { return f.__stored.shown !== f.__stored.stored; }).length;
    var line = held > 1 ? STORED_NOTES.many : STORED_NOTES.one;
    if (note.__line !== line) { note.__line = line; note.textContent = line; }
    note.hidden = held === 0;
  }
  // Brings a shown note into view, as little as it takes, in every box that scrolls it (a box with a row kept on
  // screen keeps that row's room in its scroll padding).
  function noteInView(note) {
    if (!note || !note.isConnected || typeof note.scrollIntoView !== 'function') return;
    Promise.resolve().then(function () { if (!note.hidden) note.scrollIntoView({ block: 'nearest' }); });
  }
  function storedUnchanged(input) { return !!input.__stored && input.value === input.__stored.shown; }
  function storedValue(input) { return storedUnchanged(input) ? input.__stored.stored : input.value; }
  // An element showing text from outside: shown as it is (shownText), never translated, in its own direction.
  function outside(tag, cls, text, lines) {
    var n = keepWrittenWhole(own(tag, cls), shownText(text, lines));
    n.setAttribute('dir', 'auto');
    return n;
  }

  // ---- A box that scrolls within the page ----
  // A list or text in a box of its own that scrolls (a note's lines, a list of mail) is cut where the box ends, and
  // the cut may fall cleanly between two lines while no scroll bar shows (the window's scroll bars appear only while
  // scrolling): what is in view then reads as all there is. So the box says it while more follows below: a line
  // right under it (its class more-below), shown as long as the box is not scrolled to its end, and gone once it is.
  // `box` is the box; `after` (the box when not given) the element the line is put after. Answers the line.
  var MORE_BELOW = 'More below. Scroll to read it all.';
  // The boxes told, each with its update; one that has left the page (a list drawn again) is dropped at the next look.
  var moreBoxes = [];
  var moreListening = false;
  function everyMoreBox() {
    moreBoxes = moreBoxes.filter(function (b) { return b.box.isConnected || !b.seen; });
    moreBoxes.forEach(function (b) { b.soon(); });
  }
  function moreBelow(box, after) {
    var line = el('p', 'more-below', MORE_BELOW);
    line.hidden = true;
    var anchor = after || box;
    var entry = { box: box, seen: false, queued: false, laidOut: true, soon: null, again: null };
    function update() {
      entry.queued = false;
      if (box.isConnected) entry.seen = true;
      if (!line.isConnected && anchor.parentNode) anchor.parentNode.insertBefore(line, anchor.nextSibling);
      // Inside text that is never translated (a mail's own), the line is put in the page's language here.
      var skipped = line.parentElement && line.parentElement.closest && line.parentElement.closest('[data-i18n-skip]');
      if (skipped) {
        line.setAttribute('data-i18n-skip', '');
        var words = root.NorviI18n ? root.NorviI18n.t(MORE_BELOW) : MORE_BELOW;
        if (line.textContent !== words) line.textContent = words;
      }
      var shown = box.isConnected && !box.hidden && box.getClientRects().length > 0;
      if (shown && entry.laidOut) endBetweenLines(box);
      entry.laidOut = false;
      // Whole pixels: a box scrolled to its end may stop a fraction short of it.
      var more = shown && box.scrollHeight - box.clientHeight - box.scrollTop > 1;
      if (line.hidden === more) line.hidden = !more;
    }
    entry.soon = function () {
      if (entry.queued) return;
      entry.queued = true;
      (root.requestAnimationFrame || setTimeout)(update);
    };
    // A change of the box's size, its content or the window's: the box's end is placed again.
    entry.again = function () { entry.laidOut = true; entry.soon(); };
    box.addEventListener('scroll', entry.soon, { passive: true });
    if (typeof root.ResizeObserver === 'function') new root.ResizeObserver(entry.again).observe(box);
    if (typeof root.MutationObserver === 'function') {
      new root.MutationObserver(function (records) {
        // The box's own height, set below, is no change of what it holds.
        if (records.some(function (r) { return !(r.target === box && r.attributeName === 'style'); })) entry.again();
      }).observe(box, { childList: true, subtree: true, characterData: true, attributes: true,
        attributeFilter: ['hidden', 'class', 'style', 'open'] });
    }
    if (!moreListening && root.addEventListener) {
      moreListening = true;
      root.addEventListener('resize', everyMoreBox);
      root.addEventListener('norvi-language', everyMoreBox);
    }
    moreBoxes.push(entry);
    update();
    return line;
  }
  // A box that shows part of what it holds ends between two lines of its text, never through one, where its height
  // is its own to give (it does not grow to fill what is left of its column): its height is taken back to the line
  // that its end would cut. Reckoned from the top of what it holds, as it is shown before any scrolling. A list's
  // item reaches from its own top, where its bullet stands (above its text where the item's line is taller than the
  // text's, as in Hindi), to the end of its first line: the box ends above it or after that line, never showing a
  // bullet without its text.
  function endBetweenLines(box) {
    box.style.maxHeight = '';
    var cs = getComputedStyle(box);
    if (Number(cs.flexGrow) > 0 || box.scrollHeight - box.clientHeight <= 1) return;
    var frame = box.getBoundingClientRect();
    var top = frame.top + box.clientTop - box.scrollTop;
    var end = box.clientHeight;
    var lines = [];
    var range = box.ownerDocument.createRange();
    var walker = box.ownerDocument.createTreeWalker(box, NodeFilter.SHOW_TEXT);
    var items = [];
    for (var n = walker.nextNode(); n; n = walker.nextNode()) {
      if (!n.data.trim()) continue;
      range.selectNodeContents(n);
      var rects = range.getClientRects();
      var item = n.parentElement && n.parentElement.closest('li');
      var first = item && box.contains(item) && items.indexOf(item) < 0;
      for (var i = 0; i < rects.length; i++) {
        if (!(rects[i].height > 0)) continue;
        var from = rects[i].top;
        if (first) {
          items.push(item);
          from = Math.min(from, item.getBoundingClientRect().top);
          first = false;
        }
        lines.push([from - top, rects[i].bottom - top]);
      }
    }
    for (var moved = true; moved;) {
      moved = false;
      for (var k = 0; k < lines.length; k++) {
        if (lines[k][0] < end - 0.5 && lines[k][1] > end + 0.5) { end = Math.max(0, Math.floor(lines[k][0])); moved = true; }
      }
    }
    var less = box.clientHeight - end;
    if (less <= 0.5 || end <= 0) return;
    var outer = frame.height - less;
    var extra = cs.boxSizing === 'border-box' ? 0 : parseFloat(cs.paddingTop) + parseFloat(cs.paddingBottom) +
      parseFloat(cs.borderTopWidth) + parseFloat(cs.borderBottomWidth);
    box.style.maxHeight = Math.max(0, outer - extra) + 'px';
  }

  // ---- Text that draws nothing ----
  // Text from outside (a subject, a title, a name or label of a thing) that holds only characters that draw nothing
  // as shownText shows them (spaces of any width, line breaks, fillers such as U+3164, joiners, variation selectors,
  // the graphic characters drawn blank, BLANK_SIGNS) reads as nothing at all: it is told as missing, in the view's
  // own words, as the same text left empty is. What shownText writes out ("\u200B") draws, so it is shown as it is.
  var DRAWS_NOTHING = new RegExp('^[\\p{White_Space}\\p{Default_Ignorable_Code_Point}' + BLANK_SIGNS + ']*$', 'u');
  function drawsNothing(text) { return DRAWS_NOTHING.test(shownText(text, true)); }
  // An element showing text from outside (`outside`), or, where it draws nothing, the view's words for its absence
  // (`missing`, translated like any line of the page; the element marked data-missing).
  function outsideOr(tag, cls, text, missing, lines) {
    if (!drawsNothing(text)) return outside(tag, cls, text, lines);
    var n = el(tag, cls, missing);
    n.setAttribute('data-missing', '');
    return n;
  }

  // What stays in a box once `sent` went out: the text typed after it while the answer was awaited. A box that
  // still starts with what was sent keeps the rest; a box the owner changed otherwise keeps all of it.
  function unsent(current, sent) {
    var now = String(current == null ? '' : current);
    var gone = String(sent == null ? '' : sent);
    if (!gone || now.indexOf(gone) !== 0) return now;
    return now.slice(gone.length).replace(/^\s+/, '');
  }

  var api = {
    unsent: unsent, shownName: shownName, shownText: shownText, fieldText: fieldText, storedNote: storedNote, fillStored: fillStored,
    storedUnchanged: storedUnchanged, storedValue: storedValue, STORED_NOTES: STORED_NOTES, noteInView: noteInView, storedNoteAgain: storedNoteAgain, outside: outside, el: el, own: own, button: button, field: field, refreshWhileInView: refreshWhileInView,
    refusalReader: refusalReader, markProblem: markProblem, markNote: markNote, clearMark: clearMark, lineAbout: lineAbout,
    CORE_STATE: CORE_STATE, TOLD: TOLD, shellWord: shellWord, toldOf: toldOf, rejectionText: rejectionText, showTold: showTold, tellRefused: tellRefused,
    showCoreStateHelp: showCoreStateHelp, coreStateSentence: coreStateSentence, coreTold: coreTold, AGAIN: AGAIN,
    nameNode: nameNode, commandNode: commandNode, keepWrittenWhole: keepWrittenWhole, shownNames: shownNames, namesTogether: namesTogether, listParts: listParts,
    panelOf: panelOf, clearStale: clearStale, bringIntoView: bringIntoView
  };
  api.drawsNothing = drawsNothing;
  api.keepInView = keepInView;
  api.moreBelow = moreBelow;
  api.MORE_BELOW = MORE_BELOW;
  api.outsideOr = outsideOr;
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviPageKit = api;
})(typeof window !== 'undefined' ? window : this);
