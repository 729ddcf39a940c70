'use strict';
// The page in five languages: the Mail and recovered mail views (see lib/languages.js).
const { checkViews } = require('../lib/languages');

checkViews('mail');
