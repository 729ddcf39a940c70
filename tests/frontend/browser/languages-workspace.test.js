'use strict';
// The page in five languages: the workspace views (see lib/languages.js).
const { checkViews } = require('../lib/languages');

checkViews('workspace');
