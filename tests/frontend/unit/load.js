'use strict';
// Loads a page script's pure part (the scripts export it when `module` exists).
const path = require('node:path');
const { FRONTEND, pagePath } = require('../lib/server');
module.exports = (rel) => require(pagePath(rel));
module.exports.FRONTEND = FRONTEND;

// The five locale packs as the page makes them, by language code.
module.exports.localePacks = () => {
  const i18n = module.exports('norvi-i18n.js');
  const packs = {};
  for (const c of ['en', 'zh', 'hi', 'es', 'ar']) packs[c] = i18n.makePack(module.exports(`locales/norvi-locale-${c}.js`));
  return packs;
};
