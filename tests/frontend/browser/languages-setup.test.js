'use strict';
// The page in five languages: the core setup and preferences views (see lib/languages.js).
const { checkViews } = require('../lib/languages');

checkViews('setup');
