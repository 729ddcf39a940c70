'use strict';
// The hub client's error texts, read from its own sources (desktop/tarve-client/src), and what each tells the owner.
// A hub failure reaches the page as "KIND: detail" ("REVOKED" alone): in a family reply's policy sync or plan hold,
// in a held job, in a refusal. `hubTexts()` lists every kind of the client's word table with each detail its sources
// write (a literal, or the literal start of a detail made at run time), the refusal codes of its mail checks and of
// its guarded calls, the repair codes of a refused credential, its file layer's own failures (which reach the page
// as LOCAL details), and one example of each detail made wholly at run time (a transport's words, a hub's answer).
// `meaningOf(text)` says what the owner must be told of it, from where the text comes from; a text it cannot place
// is a new failure of the client that the page must learn to tell.
const fs = require('node:fs');
const path = require('node:path');

const SRC = path.join(__dirname, '..', '..', '..', 'desktop', 'tarve-client', 'src');
const read = (f) => fs.readFileSync(path.join(SRC, f), 'utf8');
const LITERAL = '"((?:[^"\\\\]|\\\\.)*)"';
const unescape = (s) => JSON.parse('"' + s + '"');

// The calls that make an error of each kind, as the client's files name them (their local shorthands included).
const MAKERS = {
  LOCAL: ['TarveError::local', 'local', 'local_failure'],
  REFUSED: ['TarveError::refused', 'refused', 'refuse'],
  FAKE_TARVE: ['TarveError::fake_tarve', 'fake'],
  PROTOCOL: ['TarveError::protocol', 'protocol']
};
// Details made wholly at run time: one example each.
const EXAMPLES = [
  { kind: 'TARVE_OFFLINE', detail: 'Failed to connect to 127.0.0.1 port 7433: Connection refused', from: 'transport' },
  { kind: 'REFUSED', detail: '409 {"error":"POLICY_REVISION_CHANGED"}', from: 'answer status' },
  { kind: 'REFUSED', detail: 'DEVICE_SIGNATURE_STALE', from: 'credential' }
];

// The name of the function a position of a file lies in: the last definition that starts a line before it.
function functionAt(text, at) {
  const before = text.slice(0, at).split('\n');
  for (let i = before.length - 1; i >= 0; i--) {
    const m = /^[A-Za-z].*?\b([a-z_]\w*)\([^;]*$/.exec(before[i]);
    if (m) return m[1];
  }
  return '';
}

function hubTexts() {
  const files = fs.readdirSync(SRC).filter((f) => /\.(cpp|hpp)$/.test(f)).sort();
  const out = [];
  const seen = new Set();
  const add = (kind, detail, from) => {
    const key = kind + '\u0000' + detail;
    if (seen.has(key)) return;
    seen.add(key);
    out.push({ kind, detail, from });
  };
  const words = [...read('desktop.cpp').matchAll(/\{TarveError::Kind::\w+, "([A-Z_]+)"\}/g)].map((m) => m[1]);
  if (words.length === 0) throw new Error('no kinds read from desktop.cpp');
  // The constants the client refuses with: named in a refusal, as a guarded call's code, or as what the address
  // check answers (which is refused as it is).
  const refusing = new Set();
  for (const f of files) {
    const text = read(f);
    for (const re of [/(?<![\w:])(?:TarveError::refused|refused|refuse)\(\s*(k\w+)\s*\)/g, /\bGuard \w+\{[^,}]+,\s*(k\w+)\}/g,
      /return std::string\((k\w+)\)/g]) {
      for (const m of text.matchAll(re)) {
        if (!re.source.startsWith('return') || functionAt(text, m.index) === 'hub_url_refusal') refusing.add(m[1]);
      }
    }
  }
  const constants = {};
  for (const f of files) {
    for (const m of read(f).matchAll(new RegExp('inline constexpr const char\\* (k\\w+) = ' + LITERAL + ';', 'g'))) {
      if (refusing.has(m[1])) constants[m[1]] = unescape(m[2]);
    }
  }
  for (const name of refusing) if (!(name in constants)) throw new Error('the refusal ' + name + ' was not read');
  for (const f of files) {
    const text = read(f);
    for (const [kind, makers] of Object.entries(MAKERS)) {
      const call = '(?<![\\w:])(?:' + makers.map((m) => m.replace(/:/g, '\\:')).join('|') + ')\\(\\s*(?:std::string\\(\\s*)?';
      for (const m of text.matchAll(new RegExp(call + LITERAL, 'g'))) {
        add(kind, unescape(m[1]), f + ' ' + functionAt(text, m.index));
      }
    }
  }
  for (const [name, value] of Object.entries(constants)) add('REFUSED', value, 'constant ' + name);
  const repair = /for \(std::string_view repair :\s*\{([^}]*)\}/.exec(read('desktop.cpp'));
  if (!repair) throw new Error('no repair codes read from desktop.cpp');
  for (const m of repair[1].matchAll(new RegExp(LITERAL, 'g'))) add('REPAIR_REQUIRED', unescape(m[1]), 'credential');
  // The file layer's own failures: its sentences (a name with a space), which reach the page as LOCAL details.
  const layer = read('unix_private.cpp');
  for (const m of layer.matchAll(new RegExp('constexpr const char\\* k\\w+ =\\s*((?:' + LITERAL + '\\s*)+);', 'g'))) {
    const value = [...m[1].matchAll(new RegExp(LITERAL, 'g'))].map((p) => unescape(p[1])).join('');
    if (/ /.test(value)) add('LOCAL', value, 'unix_private.cpp');
  }
  for (const e of EXAMPLES) add(e.kind, e.detail, e.from);
  if (words.includes('REVOKED')) add('REVOKED', '', 'revoked');
  for (const w of words) {
    if (!out.some((t) => t.kind === w)) throw new Error('no text of the kind ' + w);
  }
  return out.map((t) => Object.assign(t, { text: t.kind === 'REVOKED' ? 'REVOKED' : t.kind + ': ' + t.detail }));
}

// What the owner is told of each meaning, in the page's words.
const TOLD = {
  offline: 'Your Tarve did not answer. Check that it is running, then try again.',
  fake: 'The Tarve at this address could not prove who it is. Nothing was sent.',
  revoked: 'The Tarve revoked this computer. Pair it again to continue.',
  repair: 'The connection to your Tarve needs repair.',
  protocol: 'Your Tarve answered in a way Norvi does not understand.',
  refused: 'Your Tarve refused this request.',
  files: 'Norvi could not read or save its files on this computer.',
  unpaired: 'This computer is not paired with your Tarve yet.',
  pairAgain: 'This computer\u2019s pairing with your Tarve is not complete. Pair it again.',
  noPairing: 'No pairing is under way. Start pairing again.',
  pairingRecord: 'This computer\u2019s pairing record changed or cannot be read, so nothing was sent. Restart Norvi to read it again.',
  draftsFull: 'Your saved drafts are too large to keep another one, so this draft was not saved.',
  draftsUnreadable: 'Your saved drafts cannot be read.',
  superseded: 'Something changed while this waited, so Norvi did not send it to your Tarve. Try again.',
  noMail: 'Your Tarve cannot work with mail right now.',
  tooLarge: 'This is too large to send to your Tarve, so nothing was sent.',
  notSent: 'Norvi could not make this request of your Tarve, so nothing was sent.',
  answerChecked: 'Your Tarve\u2019s answer did not pass Norvi\u2019s checks, so Norvi did not act on it.',
  address: 'Norvi pairs only with the Tarve on this computer. Use the address http://127.0.0.1:7433.',
  update: 'Your Tarve needs the right-pane update before it can record decision context. Nothing ran.'
};
// LOCAL details by what they are about: the pairing's state, the pairing record (device.json and its folder), the
// saved drafts, or the client's files.
const LOCAL_MEANINGS = [
  ['unpaired', /^device not paired$/],
  ['pairAgain', /^(no Tarve address|no pinned Tarve|bad pin)$/],
  ['noPairing', /^not pairing$/],
  ['pairingRecord', /(identity|device key)\b|^Desktop directory changed/],
  ['draftsFull', /^drafts\.json would pass its .* limit/],
  ['draftsUnreadable', /^(invalid drafts\.json|legacy draft missing)/],
  ['files', /\bprivate (record|directory|root|lock|filename|initialization|update|target|publication)\b|^drafts\.json could not be written/]
];
function meaningOf(t) {
  switch (t.kind) {
    case 'TARVE_OFFLINE': return 'offline';
    case 'FAKE_TARVE': return 'fake';
    case 'REVOKED': return 'revoked';
    case 'REPAIR_REQUIRED': return 'repair';
    case 'PROTOCOL': return 'protocol';
    case 'LOCAL': {
      const found = LOCAL_MEANINGS.filter(([, re]) => re.test(t.detail));
      return found.length === 1 ? found[0][0] : null;
    }
    case 'REFUSED': {
      // The mail checks: the request's own (nothing sent), the answer's saying the Tarve refused it or has no mail
      // now, and every other check of an answer.
      if (/^mail_work\.cpp validate_request$/.test(t.from)) return t.detail === 'MAIL_REQUEST_TOO_LARGE' ? 'tooLarge' : 'notSent';
      if (/^mail_work\.cpp /.test(t.from)) {
        if (t.detail === 'MAIL_WORK_REFUSED') return 'refused';
        return t.detail === 'MAIL_AVAILABILITY_INVALID' ? 'noMail' : 'answerChecked';
      }
      if (t.detail === 'MAIL_UNAVAILABLE') return 'noMail';
      if (/AUTHORITY_CHANGED$/.test(t.detail)) return 'superseded';
      if (/^ROUTE_CLOSED_/.test(t.detail)) return 'address';
      if (t.detail === TOLD.update) return 'update';
      if (/^(answer status|credential)$/.test(t.from) || t.detail === 'The owner refused this device') return 'refused';
      return null;
    }
    default: return null;
  }
}

module.exports = { hubTexts, meaningOf, TOLD };
