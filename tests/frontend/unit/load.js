'use strict';
// Loads a page script's pure part (the scripts export it when `module` exists).
const path = require('node:path');
const FRONTEND = path.resolve(__dirname, '..', '..', '..', 'frontend');
module.exports = (rel) => require(path.join(FRONTEND, rel));
module.exports.FRONTEND = FRONTEND;
