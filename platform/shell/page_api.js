// The global page API: invoke back-end commands and listen to back-end events.
(function () {
  'use strict';
  if (window.top !== window) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.norvi;
  if (!channel || window.__WEVRA__) return;
  var post = channel.postMessage.bind(channel);
  var token = '@BRIDGE_TOKEN@';
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var listeners = Object.create(null);
  var nextListener = 1;
  var callbacks = Object.create(null);
  var nextCallback = 1;

  function invoke(cmd, args) {
    var text;
    try {
      // The page's language goes with each invocation: what the back end words itself (a told command's sentence) is
      // said in it.
      var lang = document.documentElement && document.documentElement.lang;
      text = stringify({ cmd: String(cmd), args: args === undefined ? {} : args, token: token, lang: typeof lang === 'string' ? lang : '' });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return post(text).then(function (reply) {
      var envelope = parse(reply);
      if (envelope.k === 'resolve') return envelope.v;
      throw envelope.v;
    });
  }

  function listen(name, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    var key = String(name);
    var id = nextListener++;
    (listeners[key] = listeners[key] || Object.create(null))[id] = handler;
    return Promise.resolve(function unlisten() {
      if (listeners[key]) delete listeners[key][id];
    });
  }

  // A handler the shell's "event|listen" command can name by the id answered here.
  function registerCallback(handler) {
    if (typeof handler !== 'function') throw 'registerCallback needs a function';
    var id = nextCallback++;
    callbacks[id] = handler;
    return id;
  }

  // Called by the shell for "event|listen" and "event|unlisten": the listener joins or leaves the same table
  // that back-end events are delivered from.
  function listenFor(name, listenerId, callbackId) {
    var handler = callbacks[callbackId];
    if (!handler) throw 'unknown handler';
    (listeners[name] = listeners[name] || Object.create(null))['shell-' + listenerId] = handler;
  }
  function unlistenFor(name, listenerId) {
    if (listeners[name]) delete listeners[name]['shell-' + listenerId];
  }

  // Called by the back end (and by "emit" below) with an event name and its payload.
  function deliver(name, payload) {
    var set = listeners[name];
    if (!set) return;
    Object.keys(set).forEach(function (id) {
      try {
        set[id]({ event: name, payload: payload });
      } catch (error) {
        setTimeout(function () { throw error; });
      }
    });
  }

  var api = Object.freeze({
    core: Object.freeze({ invoke: invoke, registerCallback: registerCallback }),
    event: Object.freeze({
      listen: listen,
      emit: function (name, payload) {
        return invoke('plugin:event|emit', { event: String(name), payload: payload === undefined ? null : payload });
      },
      __emit: deliver,
      __listen: listenFor,
      __unlisten: unlistenFor
    })
  });
  Object.defineProperty(window, '__WEVRA__', { value: api, writable: false, configurable: false, enumerable: false });
})();
