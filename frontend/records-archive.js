/* Local records archive: the catalogue, conversation list and file text of the local records store. */
(function (root) {
  'use strict';

  var LIST_LIMIT = 50;
  var READ_LIMIT = 200;

  function listArgs(after) { return { limit: LIST_LIMIT, after: after == null ? null : String(after) }; }
  function readArgs(conversationId, offset) { return { conversationId: String(conversationId), offset: offset || 0, limit: READ_LIMIT }; }

  var api = { listArgs: listArgs, readArgs: readArgs };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviRecordsArchive = api;

  var panel = document.getElementById('panel-norvi');
  if (!panel) return;
  var box = document.createElement('section');
  box.className = 'board records-archive';
  var h = document.createElement('h3');
  h.className = 'board-title';
  h.textContent = 'Records archive';
  var list = document.createElement('ul');
  list.className = 'records-list';
  var text = document.createElement('pre');
  text.className = 'records-file-text';
  text.hidden = true;
  box.appendChild(h);
  box.appendChild(list);
  box.appendChild(text);
  panel.appendChild(box);

  function say(t) { list.textContent = ''; var li = document.createElement('li'); li.className = 'surface-note'; li.textContent = t; list.appendChild(li); }
  var adapter = root.NorviAdapter;
  if (!adapter || !adapter.available()) { say('Native bridge unavailable.'); return; }
  function err(e) { say(''); adapter.showProblem(list.firstChild, e); }

  adapter.invoke('norvi_local_records_catalog', {}).then(function () {
    return adapter.invoke('norvi_local_records_list', listArgs(null)).then(function (r) {
      var items = r && Array.isArray(r.conversations) ? r.conversations : [];
      list.textContent = '';
      if (!items.length) { say('No local records yet.'); return; }
      items.forEach(function (c) {
        var li = document.createElement('li');
        var b = document.createElement('button');
        b.type = 'button';
        b.textContent = String(c.title || c.id);
        b.setAttribute('data-i18n-skip', '');
        b.addEventListener('click', function () {
          adapter.invoke('norvi_local_records_read', readArgs(c.id, 0)).then(function (doc) {
            text.hidden = false;
            text.textContent = String(doc && doc.text || '');
          }, err);
        });
        li.appendChild(b);
        list.appendChild(li);
      });
    });
  }).then(null, err);
})(typeof window !== 'undefined' ? window : this);
