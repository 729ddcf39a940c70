'use strict';
// The keyring's texts as the Gmail back end answers them, read from its headers: the credential store's sentences
// (src/gmail/mac_gmail.hpp) and its held text (mac_gmail.cpp) with every status number the system keyring layer gives
// (platform/secret_store.hpp) and one it does not. `locked` marks those a locked login keyring gives, whose words
// must say how to unlock it on this desktop.
const fs = require('node:fs');
const path = require('node:path');
const { FRONTEND } = require('./server');

const ROOT = path.join(FRONTEND, '..');
const read = (rel) => fs.readFileSync(path.join(ROOT, rel), 'utf8');

function keyringTexts() {
  const store = read('src/gmail/mac_gmail.hpp');
  const texts = [];
  for (const m of store.matchAll(/constexpr char k\w+Text\[\] =\s*((?:"(?:[^"\\]|\\.)*"\s*)+);/g)) {
    const raw = [...m[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((p) => JSON.parse('"' + p[1] + '"')).join('');
    texts.push({ raw, locked: /unavailable/.test(raw) });
  }
  const held = /"(Mac Gmail Keychain access held \(status )" \+ std::to_string\(status\) \+ "(\)\. [^"]*)"/
    .exec(read('src/gmail/mac_gmail.cpp'));
  const statuses = [...read('platform/secret_store.hpp').matchAll(/kStatus\w+ = (-\d+);\s*\/\/ (.*)/g)];
  for (const [, n, what] of [...statuses, [null, '-25299', 'a number the keyring layer never gives']]) {
    texts.push({ raw: held[1] + n + held[2], locked: /locked/.test(what) });
  }
  return texts;
}

// How this desktop's keyring manager and its unlock are named in each language's words.
const UNLOCK_WORDS = {
  en: ['Passwords and Keys', 'Unlock'],
  es: ['Contraseñas y claves', 'Desbloque'],
  zh: ['密码和密钥', '解锁'],
  hi: ['पासवर्ड और कुंजियाँ', 'अनलॉक'],
  ar: ['كلمات السر والمفاتيح', 'افتح القفل']
};

module.exports = { keyringTexts, UNLOCK_WORDS };
