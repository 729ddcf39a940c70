/* Recovery warning: turns a hub or migration alarm in the app state into the alarm view, and tells the owner
   once what the last start moved from the Free edition, or why the move stopped and what to do next. */
(function (root) {
  'use strict';

  var TOLD_KEY = 'norvi.migration-told.v1';

  function alarmText(state) {
    if (!state || typeof state !== 'object') return null;
    if (typeof state.alarm === 'string' && state.alarm) return state.alarm;
    if (state.migration && state.migration.recovery_required) return 'Moving your data from the Free edition needs your attention.';
    return null;
  }

  // What the free side's own stops mean and what the owner does about them.
  var SOURCE_STOPS = {
    SOURCE_CHANNEL_UNREADABLE: ['Your data from the Free edition was not moved yet: its data folder cannot be read.',
      'Make the folder readable by you alone, then start Norvi again.'],
    SOURCE_CHANNEL_LINK: ['Your data from the Free edition was not moved yet: its data folder is a link to another place.',
      'Put the real folder in its place, then start Norvi again.'],
    SOURCE_ENTRY_LINK: ['Your data from the Free edition was not moved yet: an entry in its data folder is a link.',
      'Replace the link with the file itself, or remove it, then start Norvi again.'],
    SOURCE_ENTRY_UNREADABLE: ['Your data from the Free edition was not moved yet: an entry in its data folder cannot be read.',
      'Make the entry readable and writable by you alone, or remove it, then start Norvi again.']
  };
  var COUNTS = [
    ['mail_items', 'mail items, under Recovered mail'],
    ['saved_conversations', 'saved conversations, under Saved conversations'],
    ['settings', 'settings, already in use']
  ];
  // A move that came after the owner's own use of Norvi names what it left where it lies, the owner's own kept.
  var NOT_MOVED = [
    ['not_moved', 'Not moved, because you already have your own here. They are still in the Free edition\'s data folder:'],
    ['not_moved_state', 'Not moved, because you already have your own here. They are still in the Free edition\'s state folder:']
  ];

  function count(value) { return typeof value === 'number' && value >= 0 && Math.floor(value) === value ? value : 0; }
  function names(value) { return Array.isArray(value) ? value.filter(function (n) { return typeof n === 'string' && n; }) : []; }

  // The note for the app state's "migration" member, or null:
  // { tone, lines: [{ text } | { count, text } | { text, entry } | { entries }] }.
  // `tone` is "done" or "note"; a stop the owner cannot mend is told by the alarm view as well.
  function migrationNote(state) {
    var m = state && typeof state === 'object' ? state.migration : null;
    if (!m || typeof m !== 'object') return null;
    if (m.outcome === 'MOVED') {
      var lines = [{ text: 'Your data from the Free edition was moved here.' }];
      COUNTS.forEach(function (c) { if (count(m[c[0]]) > 0) lines.push({ count: count(m[c[0]]), text: c[1] }); });
      NOT_MOVED.forEach(function (n) {
        var kept = names(m[n[0]]);
        if (kept.length) lines.push({ text: n[1] }, { entries: kept });
      });
      return { tone: 'done', lines: lines };
    }
    if (m.outcome === 'STOPPED' && m.owner_can_fix === true && SOURCE_STOPS[m.reason]) {
      var words = SOURCE_STOPS[m.reason];
      var stop = [{ text: words[0] }];
      if (typeof m.entry === 'string' && m.entry) stop.push({ text: 'The entry:', entry: m.entry });
      stop.push({ text: words[1] });
      return { tone: 'note', lines: stop };
    }
    if (m.outcome === 'UNFINISHED') {
      return { tone: 'note', lines: [{ text: 'Moving your data from the Free edition did not finish.' },
        { text: 'Close the Free edition if it is open. Norvi goes on with the move the next time it starts.' }] };
    }
    if (m.outcome === 'STOPPED') {
      return { tone: 'note', lines: [{ text: 'Your data from the Free edition was not moved.' },
        { text: 'Norvi stopped the move to keep your data safe. Nothing in the Free edition was changed.' }] };
    }
    return null;
  }

  function toldKey(state) { try { return JSON.stringify(state.migration); } catch (e) { return null; } }

  function storedTold() { try { return root.localStorage.getItem(TOLD_KEY); } catch (e) { return null; } }
  function storeTold(key) { try { root.localStorage.setItem(TOLD_KEY, key); } catch (e) { /* told for this page only */ } }

  function entryName(doc, name) {
    var code = doc.createElement('code');
    code.className = 'migration-note-entry';
    code.setAttribute('data-i18n-skip', '');
    code.setAttribute('dir', 'ltr');
    // As the back end escaped it, with what would hide or reorder it made visible.
    code.textContent = root.NorviPageKit.shownName(name);
    return code;
  }

  function renderNote(doc, note) {
    var box = doc.createElement('section');
    box.id = 'migration-note';
    box.className = 'migration-note migration-note-' + note.tone;
    box.setAttribute('role', 'status');
    box.setAttribute('aria-label', 'Moving from the Free edition');
    var list = null;
    note.lines.forEach(function (line) {
      if (line.entries) {
        var kept = doc.createElement('ul');
        kept.className = 'migration-note-entries';
        line.entries.forEach(function (name) {
          var item = doc.createElement('li');
          item.appendChild(entryName(doc, name));
          kept.appendChild(item);
        });
        box.appendChild(kept);
        return;
      }
      if (line.count !== undefined) {
        if (!list) { list = doc.createElement('ul'); box.appendChild(list); }
        var li = doc.createElement('li');
        var n = doc.createElement('span');
        n.className = 'migration-note-count';
        n.setAttribute('data-i18n-skip', '');
        n.textContent = String(line.count);
        var words = doc.createElement('span');
        words.textContent = line.text;
        li.appendChild(n);
        li.appendChild(doc.createTextNode(' '));
        li.appendChild(words);
        list.appendChild(li);
        return;
      }
      var p = doc.createElement('p');
      if (line.entry) {
        var label = doc.createElement('span');
        label.textContent = line.text;
        p.appendChild(label);
        p.appendChild(doc.createTextNode(' '));
        p.appendChild(entryName(doc, line.entry));
      } else {
        p.textContent = line.text;
      }
      box.appendChild(p);
    });
    var close = doc.createElement('button');
    close.type = 'button';
    close.className = 'migration-note-close';
    close.textContent = 'Close';
    close.addEventListener('click', function () { if (box.parentNode) box.parentNode.removeChild(box); });
    box.appendChild(close);
    return box;
  }

  // Shows the note unless this same account was told already (on this page or at an earlier start).
  var toldHere = null;
  function tellMigration(state, doc) {
    var note = migrationNote(state);
    if (!note) return false;
    var key = toldKey(state);
    if (!key || key === toldHere || key === storedTold()) return false;
    toldHere = key;
    storeTold(key);
    var old = doc.getElementById('migration-note');
    if (old && old.parentNode) old.parentNode.removeChild(old);
    var stage = doc.getElementById('stage');
    var box = renderNote(doc, note);
    if (stage && stage.parentNode) stage.parentNode.insertBefore(box, stage); else doc.body.appendChild(box);
    return true;
  }

  var api = { alarmText: alarmText, migrationNote: migrationNote, SOURCE_STOPS: SOURCE_STOPS, COUNTS: COUNTS, NOT_MOVED: NOT_MOVED };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviRecoveryWarning = api;

  root.addEventListener('norvi-app-state', function (e) {
    tellMigration(e.detail, root.document);
    var text = alarmText(e.detail);
    if (!text) return;
    var p = document.getElementById('alarm-text');
    if (p) p.textContent = text;
    if (root.NorviUiModel) root.NorviUiModel.showView('view-alarm');
  });
})(typeof window !== 'undefined' ? window : this);
