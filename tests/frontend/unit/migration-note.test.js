'use strict';
// What the move's note tells of a stop: advice that ends it, never one that drops a mail item unsaid, and what
// has moved before it.
const test = require('node:test');
const assert = require('node:assert/strict');
const load = require('./load');

const warning = load('recovery-warning.js');
const i18n = load('norvi-i18n.js');
const packs = load.localePacks();

const fix = { outcome: 'STOPPED', owner_can_fix: true, recovery_required: false };
const texts = (m) => warning.migrationNote({ migration: { ...fix, ...m } }).lines.filter((l) => l.text).map((l) => l.text);
const advice = (m) => texts(m).slice(-1)[0];

// Every kind the back end names, and the two source stops that may come without one.
const STOPS = Object.keys(warning.ENTRY_KINDS).map((kind) => ({ reason: 'R', entry_kind: kind }))
  .concat([{ reason: 'SOURCE_ENTRY_LINK' }, { reason: 'SOURCE_ENTRY_UNREADABLE' }]);
const MAIL = {
  'an outgoing record': 'gmail/outgoing-v1/0123456789abcdef0123456789abcdef.json',
  'the native drafts file': 'gmail/transmit-native-drafts/transmit-drafts-v1.json',
  'the Transmit drafts file': 'state/transmit-drafts-v1.json',
  'the outgoing folder': 'gmail/outgoing-v1',
  'the native drafts folder': 'gmail/transmit-native-drafts',
  'the mail folder': 'gmail',
  'the state sub-folder': 'state',
  'the outgoing journal\'s lock': 'gmail/outgoing-v1/.outgoing.lock',
  'the native drafts\' principal': 'gmail/transmit-native-drafts/.legacy-principal-v1',
  'the outgoing journal\'s session': 'gmail/outgoing-v1/.outgoing-session-v1'
};
const PLAIN = [['data', 'notes.txt'], ['data', 'onboarding-v1/extra.json'], ['state', 'window.json'], ['state', 'gmail/x']];

test('every stop in every place is told in all five languages, and a mail store\'s never drops mail unsaid', () => {
  const cells = [];
  for (const stop of STOPS) {
    for (const [place, entry] of Object.entries(MAIL)) cells.push([place, true, { ...stop, entry, entry_folder: 'data' }]);
    for (const [folder, entry] of PLAIN) cells.push([`${folder}: ${entry}`, false, { ...stop, entry, entry_folder: folder }]);
  }
  for (const [place, mail, m] of cells) {
    const what = `${place}, ${m.entry_kind || m.reason}`;
    for (const line of texts(m)) {
      for (const c of ['zh', 'hi', 'es', 'ar']) assert.ok(i18n.lookup(packs, c, line) !== null, `${what}, ${c}: "${line}"`);
    }
    if (!mail) continue;
    const said = advice(m);
    // Removing or moving out what holds mail is offered only with what then happens to that mail.
    if (/\bremove\b/i.test(said)) assert.match(said, /holds no mail|other name|stays behind/, what);
    if (/\bmove (it|the file|the link|the folder) out\b/i.test(said) && m.entry_kind !== 'unknown') {
      assert.match(said, /stays (behind|as it is)/, what);
    }
  }
});

test('each kind of mail store entry gets the advice that ends it', () => {
  const record = MAIL['an outgoing record'];
  const cases = [
    // Only the other name may go: this one holds the mail.
    [{ reason: 'SOURCE_ENTRY_UNREADABLE', entry_kind: 'hard_link', entry: record },
      'Remove the file\'s other name, in that other place, and keep this one, then start Norvi again. Removing this name instead would leave the mail it holds behind.'],
    [{ reason: 'SOURCE_ENTRY_UNREADABLE', entry_kind: 'other_owner', entry: record },
      'Make the file yours, then start Norvi again. Or move it out of the Free edition\'s data folder: the mail it holds then stays behind and is not moved.'],
    [{ reason: 'SOURCE_ENTRY_UNREADABLE', entry_kind: 'unreadable', entry: record },
      'Make the file readable and writable by you alone, then start Norvi again. Or move it out of the Free edition\'s data folder: the mail it holds then stays behind and is not moved.'],
    // A stop of an older start that named no kind.
    [{ reason: 'SOURCE_ENTRY_UNREADABLE', entry: record },
      'Make the file readable and writable by you alone, then start Norvi again. Or move it out of the Free edition\'s data folder: the mail it holds then stays behind and is not moved.'],
    [{ reason: 'SOURCE_ENTRY_UNREADABLE', entry_kind: 'unreadable', entry: 'gmail/outgoing-v1' },
      'Make the folder openable by you alone, then start Norvi again.'],
    [{ reason: 'SOURCE_ENTRY_UNREADABLE', entry: 'gmail/outgoing-v1' },
      'Make the folder openable by you alone, then start Norvi again.'],
    [{ reason: 'TWIN_MIGRATION_UNSAFE', entry_kind: 'other_owner', entry: 'gmail' },
      'Make the folder yours, then start Norvi again. Or move it out of the Free edition\'s data folder: the mail in it then stays behind and is not moved.'],
    [{ reason: 'TYPED_STORE_IMPORT_REQUIRED', entry_kind: 'special', entry: 'state/free.fifo' },
      'It holds no mail. Remove it, then start Norvi again.'],
    [{ reason: 'SOURCE_ENTRY_LINK', entry: 'gmail' },
      'Put what the link leads to in its place, then start Norvi again. Or move the link out of the Free edition\'s data folder: the mail it leads to then stays behind and is not moved.'],
    // Outside the mail stores the words stay those of the plain copy.
    [{ reason: 'SOURCE_ENTRY_LINK', entry: 'notes.txt' },
      'Replace the link with the file itself, or remove it, then start Norvi again.'],
    [{ reason: 'TYPED_STORE_IMPORT_REQUIRED', entry_kind: 'unknown', entry: 'onboarding-v1/extra.json' },
      'Move the file out of the Free edition\'s folder, then start Norvi again. It stays as it is where you put it, and the rest of your data moves.'],
    [{ reason: 'TWIN_MIGRATION_UNSAFE', entry_kind: 'hard_link', entry: 'gmail', entry_folder: 'state' },
      'Remove the file\'s other name, or move the file out of the Free edition\'s folder, then start Norvi again.'],
    // The hub client's owner record and locks are taken only as the owner's alone; the record cannot go.
    [{ reason: 'SOURCE_ENTRY_UNREADABLE', entry_kind: 'unreadable', entry: 'device.json' },
      'Make the file readable and writable by you alone, then start Norvi again: without it nothing from the Free edition can be moved.'],
    [{ reason: 'SOURCE_ENTRY_UNREADABLE', entry_kind: 'unreadable', entry: '.drafts.lock' },
      'Make the entry readable and writable by you alone, or remove it, then start Norvi again.'],
    [{ reason: 'SOURCE_ENTRY_UNREADABLE', entry_kind: 'unreadable', entry: 'device.json', entry_folder: 'state' },
      'Make it readable by you, or move it out of the Free edition\'s folder, then start Norvi again.'],
    // What stands where the owner record belongs is moved out, never removed or taken for it, and the record put
    // back; a record that is gone is put back.
    ...['special', 'folder', 'link', 'too_large', 'damaged', 'other_record'].map((kind) => [
      { reason: 'SOURCE_ENTRY_UNREADABLE', entry_kind: kind, entry: 'device.json' },
      'Move it out of the Free edition\'s data folder and put the Free edition\'s own device.json back in its place (from where it went, or from a backup), then start Norvi again: without it, Norvi cannot tell that the Free edition\'s mail and settings are yours.']),
    [{ reason: 'TWIN_TYPED_MAIL_SOURCE_OWNER_REQUIRED', entry_kind: 'missing', entry: 'device.json' },
      'Put the Free edition\'s own device.json back in its place (from where it went, or from a backup), then start Norvi again: without it, Norvi cannot tell that the Free edition\'s mail and settings are yours.']
  ];
  for (const [m, want] of cases) assert.equal(advice({ entry_folder: 'data', ...m }), want, JSON.stringify(m));
  assert.equal(texts({ reason: 'TYPED_STORE_IMPORT_REQUIRED', entry_kind: 'unknown', entry: 'onboarding-v1/extra.json' })[0],
    'Your data from the Free edition was not moved yet: a file in one of its folders is not part of the data Norvi moves.');
  // A link named in the Free state folder is not said to lie in its data folder.
  assert.deepEqual(texts({ reason: 'SOURCE_ENTRY_LINK', entry: 'free.link', entry_folder: 'state' }), [
    'Your data from the Free edition was not moved yet: an entry there is a link.', 'The entry, in the Free edition\'s state folder:',
    'Replace the link with the file itself, or remove it, then start Norvi again.']);
});

test('a stop after part of the data moved says what moved and never that nothing did', () => {
  const moved = { mail_items: 3, saved_conversations: 0, settings: 2 };
  const cases = [
    [{ reason: 'TWIN_MIGRATION_UNSAFE', entry: 'extra-notes.txt', entry_folder: 'data', entry_kind: 'other_owner' },
      ['Part of your data from the Free edition was already moved here:', 'mail items, under Recovered mail', 'settings, already in use',
        'The rest was not moved yet: a file there belongs to another user.', 'The entry, in the Free edition\'s data folder:',
        'Move the file out of the Free edition\'s folder, or make it yours, then start Norvi again.']],
    [{ reason: 'SOURCE_CHANNEL_UNAVAILABLE', entry: null, owner_can_fix: false, recovery_required: true },
      ['Part of your data from the Free edition was already moved here:', 'mail items, under Recovered mail', 'settings, already in use',
        'The rest was not moved: its data folder was gone before the move finished.',
        'Norvi stopped the move to keep your data safe. Nothing in the Free edition was changed.']],
    // An owner record gone: what is bound to it waits for it, whatever moved before it.
    [{ reason: 'TWIN_TYPED_MAIL_SOURCE_OWNER_REQUIRED', entry: 'device.json', entry_folder: 'data', entry_kind: 'missing' },
      ['Part of your data from the Free edition was already moved here:', 'mail items, under Recovered mail', 'settings, already in use',
        'The rest was not moved yet: its owner record, device.json, is missing.', 'The entry, in the Free edition\'s data folder:',
        'Put the Free edition\'s own device.json back in its place (from where it went, or from a backup), then start Norvi again: without it, Norvi cannot tell that the Free edition\'s mail and settings are yours.']],
    [{ outcome: 'UNFINISHED', reason: 'TWIN_MIGRATION_SAVE_FAILED', entry: null, owner_can_fix: false },
      ['Part of your data from the Free edition was already moved here:', 'mail items, under Recovered mail', 'settings, already in use',
        'Moving your data from the Free edition did not finish: Norvi could not write into its own data folder.',
        'Norvi goes on with the move the next time it starts. Nothing in the Free edition was changed.']]
  ];
  for (const [m, want] of cases) {
    const note = warning.migrationNote({ migration: { ...fix, ...m, ...moved } });
    assert.deepEqual(note.lines.map((l) => l.text), want, m.reason);
    assert.deepEqual(note.lines.filter((l) => l.count !== undefined).map((l) => l.count), [3, 2]);
  }
  // Nothing moved yet: the stop alone.
  assert.equal(texts({ reason: 'TWIN_MIGRATION_UNSAFE', entry: 'x', entry_kind: 'other_owner', mail_items: 0 })[0],
    'Your data from the Free edition was not moved yet: a file there belongs to another user.');
});

test('a disk too full is told with its figures whichever step met it', () => {
  const space = { entry: null, space_needed: 5712345, space_free: 1098765, space_folder: '/home/owner/.local/share/org.velko.norvi.lite' };
  for (const reason of ['MAIL_TRANSFER_INSUFFICIENT_SPACE', 'TWIN_MIGRATION_INSUFFICIENT_SPACE']) {
    const lines = warning.migrationNote({ migration: { ...fix, reason, ...space } }).lines;
    assert.deepEqual(lines.map((l) => [l.text, l.bytes, l.entry]), [
      ['Your data from the Free edition was not moved yet: the disk that holds Norvi\'s data folder is too full.', undefined, undefined],
      ['The move needs this much free space there:', 5712345, undefined], ['Free there now:', 1098765, undefined],
      ['Norvi\'s data folder:', undefined, space.space_folder], ['Make room on that disk, then start Norvi again.', undefined, undefined]], reason);
  }
});

// Every line of a note, with nothing moved yet and with part moved, has its wording in the four other languages.
const inEveryLanguage = (m, what) => {
  for (const moved of [{}, { mail_items: 2 }]) {
    for (const line of texts({ ...m, ...moved })) {
      for (const c of ['zh', 'hi', 'es', 'ar']) assert.ok(i18n.lookup(packs, c, line) !== null, `${what}, ${c}: "${line}"`);
    }
  }
};

test('a Free folder itself is named by its full path with the advice that ends its fault', () => {
  const folders = { data: '/home/owner/.local/share/org.velko.norvi.free', state: '/home/owner/.local/state/velko-norvi/free' };
  const want = {
    link: 'Put the real folder in its place, then start Norvi again.',
    unreadable: 'Make the folder openable by you alone with this command in a terminal, then start Norvi again:',
    unknown: 'Move the file out of that place, then start Norvi again.',
    special: 'Remove it, then start Norvi again.'
  };
  for (const [folder, entry] of Object.entries(folders)) {
    for (const [kind, said] of Object.entries(want)) {
      // The back end's command that ends it, where one does: the owner's chmod of that folder alone, pinned.
      const parent = entry.slice(0, entry.lastIndexOf('/'));
      const name = entry.slice(entry.lastIndexOf('/') + 1);
      const command = `cd -P -- ${parent} && { test "$PWD" = ${parent} || false; } && { test ! -L ${name} || false; } && chmod 700 -- ${name}`;
      const m = { reason: 'SOURCE_CHANNEL_UNREADABLE', entry, entry_folder: folder, entry_kind: kind, ...(kind === 'unreadable' ? { entry_command: command } : {}) };
      const lines = warning.migrationNote({ migration: { ...fix, ...m } }).lines;
      assert.deepEqual(lines[1], { text: warning.ITSELF_FOLDERS[folder], entry }, `${folder}, ${kind}`);
      assert.equal(advice(m), said, `${folder}, ${kind}`);
      // The command, on its own line below the advice, as the back end gave it.
      assert.deepEqual(lines.filter((l) => l.command), kind === 'unreadable' ? [{ command }] : [], `${folder}, ${kind}`);
      inEveryLanguage(m, `${folder}, ${kind}`);
    }
  }
});

test('a folder of another user, or the owner record, is told with its owner and the administrator\'s command, wherever it lies', () => {
  const command = "chown -R -h owner: '/home/owner/.local/share/org.velko.norvi.free/gmail/outgoing-v1' && chmod -R u=rw,go=,u+X '/home/owner/.local/share/org.velko.norvi.free/gmail/outgoing-v1'";
  const places = [['data', 'gmail/outgoing-v1', 'a folder of its mail'], ['data', 'onboarding-v1', 'an entry there'],
    ['state', 'route-receipts', 'an entry there'], ['data', 'device.json', 'an entry there'], ['data', '/home/owner/.local/share/org.velko.norvi.free', 'one of its folders'],
    ['state', '/home/owner/.local/state/velko-norvi/free', 'one of its folders']];
  for (const [folder, entry, what] of places) {
    const m = { reason: 'SOURCE_ENTRY_UNREADABLE', entry, entry_folder: folder, entry_kind: 'other_owner', entry_owner: 'nobody', entry_command: command };
    const lines = warning.migrationNote({ migration: { ...fix, ...m } }).lines;
    assert.equal(lines[0].text, `Your data from the Free edition was not moved yet: ${what} belongs to another user.`, entry);
    assert.deepEqual(lines.slice(2), [{ text: 'It belongs to the user:', entry: 'nobody' }, { text: 'The command:', command },
      { text: 'Only the administrator can give it back to you: ask them to run the command above as root (in a root shell: su -, or sudo -i where they have sudo), then start Norvi again.' }], entry);
    inEveryLanguage(m, entry);
  }
  // A folder the move cannot carry whoever owns it: given back, it is to be moved out as well, told at once.
  for (const [folder, entry] of [['data', 'photos'], ['data', 'gmail/outgoing-v1/photos'], ['state', 'photos']]) {
    const m = { reason: 'TYPED_STORE_IMPORT_REQUIRED', entry, entry_folder: folder, entry_kind: 'other_owner', entry_owner: 'nobody', entry_command: command, entry_then: 'folder' };
    assert.equal(advice(m), 'Only the administrator can give it back to you: ask them to run the command above as root (in a root shell: su -, or sudo -i where they have sudo). Then move the folder out of the Free edition\'s folder, and start Norvi again. It stays as it is where you put it, and the rest of your data moves.', entry);
    inEveryLanguage(m, entry);
  }
  // A file of another user can still be moved out by its owner, and is told so.
  assert.equal(advice({ reason: 'TWIN_MIGRATION_UNSAFE', entry: 'notes.txt', entry_folder: 'data', entry_kind: 'other_owner' }),
    'Move the file out of the Free edition\'s folder, or make it yours, then start Norvi again.');
});

test('a lock file is told to hold no mail, and a file that binds its store offers to move that store\'s folder', () => {
  const lock = { reason: 'SOURCE_ENTRY_UNREADABLE', entry_folder: 'data' };
  for (const entry of ['state/.transmit.lock', 'gmail/transmit-native-drafts/.transmit.lock', 'gmail/outgoing-v1/.outgoing.lock']) {
    for (const kind of Object.keys(warning.ENTRY_KINDS)) {
      const want = kind === 'folder' ? warning.ENTRY_KINDS.folder[1] : 'It holds no mail. Remove it, then start Norvi again.';
      assert.equal(advice({ ...lock, entry, entry_kind: kind }), want, `${entry} ${kind}`);
    }
  }
  const folder = 'Or move the folder that holds it out of the Free edition\'s data folder: the mail in that folder then stays behind and is not moved.';
  const bound = [
    ['other_owner', 'Make the file yours, then start Norvi again. ' + folder],
    ['unreadable', 'Make the file readable and writable by you alone, then start Norvi again. ' + folder],
    ['link', 'Put what the link leads to in its place, then start Norvi again. ' + folder],
    ['hard_link', 'Remove the file\'s other name, in that other place, and keep this one, then start Norvi again. Removing this name instead would leave the mail it holds behind.']
  ];
  const without = 'Norvi cannot move the mail of that folder without this file. Move the folder that holds it out of the Free edition\'s data folder, then start Norvi again: the mail in that folder then stays behind where you put it, and the rest of your data moves.';
  for (const entry of ['gmail/transmit-native-drafts/.legacy-principal-v1', 'gmail/outgoing-v1/.outgoing-owner-v1', 'gmail/outgoing-v1/.outgoing-session-v1']) {
    for (const kind of Object.keys(warning.ENTRY_KINDS)) {
      const want = (bound.find(([k]) => k === kind) || [kind, without])[1];
      assert.equal(advice({ ...lock, entry, entry_kind: kind }), want, `${entry} ${kind}`);
    }
  }
  // Damaged mail names what stays behind; a damaged file outside the mail stores is not called mail.
  assert.deepEqual(texts({ reason: 'MAIL_TRANSFER_JOURNAL_RECORD_BINDING', entry: 'gmail/outgoing-v1/0123456789abcdef0123456789abcdef.json', entry_folder: 'data', entry_kind: 'damaged' }), [
    'Your data from the Free edition was not moved yet: part of its mail is damaged and cannot be read.', 'The entry, in the Free edition\'s data folder:',
    'Move it out of the Free edition\'s data folder, then start Norvi again. The mail it holds then stays behind where you put it, and the rest of your data moves.']);
  assert.equal(texts({ reason: 'FAMILY_LEDGER_BINDING', entry: 'family.json', entry_folder: 'data', entry_kind: 'damaged' })[0],
    'Your data from the Free edition was not moved yet: a file there is damaged and cannot be read.');
});

test('a disk too full names which of Norvi\'s folders lies on it, tells a quota as the quota and leaves out figures not counted', () => {
  const at = (m) => warning.migrationNote({ migration: { ...fix, reason: 'TWIN_MIGRATION_INSUFFICIENT_SPACE', entry: null, ...m } }).lines
    .map((l) => [l.text, l.bytes, l.entry]);
  const state = '/home/owner/.local/state/velko-norvi/lite';
  const data = '/home/owner/.local/share/org.velko.norvi.lite';
  assert.deepEqual(at({ space_in: 'state', space_folder: state, space_needed: 3000000, space_free: 4096 }), [
    ['Your data from the Free edition was not moved yet: the disk that holds Norvi\'s state folder is too full.', undefined, undefined],
    ['The move needs this much free space there:', 3000000, undefined], ['Free there now:', 4096, undefined],
    ['Norvi\'s state folder:', undefined, state], ['Make room on that disk, then start Norvi again.', undefined, undefined]]);
  // The disk's free room says nothing of a quota: it is never shown with one.
  assert.deepEqual(at({ space_in: 'data', space_folder: data, space_needed: 5000000, space_free: 40e9, space_quota: true }), [
    ['Your data from the Free edition was not moved yet: your disk quota is used up on the disk that holds Norvi\'s data folder.', undefined, undefined],
    ['The move needs this much free space there:', 5000000, undefined], ['Norvi\'s data folder:', undefined, data],
    ['Remove files of yours from that disk, or ask its administrator to raise your quota there, then start Norvi again.', undefined, undefined]]);
  assert.deepEqual(at({ space_in: 'state', space_folder: state, space_quota: true }).map((l) => l[0]), [
    'Your data from the Free edition was not moved yet: your disk quota is used up on the disk that holds Norvi\'s state folder.',
    'Norvi\'s state folder:', 'Remove files of yours from that disk, or ask its administrator to raise your quota there, then start Norvi again.']);
  // Room that could not be counted: the folder and what to do, without figures.
  assert.deepEqual(at({ space_in: 'data', space_folder: data }).map((l) => l[0]), [
    'Your data from the Free edition was not moved yet: the disk that holds Norvi\'s data folder is too full.',
    'Norvi\'s data folder:', 'Make room on that disk, then start Norvi again.']);
  // Each in all five languages, alone and after part of the data moved.
  for (const m of [{ space_in: 'state' }, { space_in: 'data', space_quota: true }, { space_in: 'state', space_quota: true }]) {
    for (const moved of [{}, { mail_items: 2 }]) {
      const note = warning.migrationNote({ migration: { ...fix, reason: 'MAIL_TRANSFER_INSUFFICIENT_SPACE', space_folder: '/x', space_needed: 1, ...m, ...moved } });
      for (const line of note.lines.filter((l) => l.text)) {
        for (const c of ['zh', 'hi', 'es', 'ar']) assert.ok(i18n.lookup(packs, c, line.text) !== null, `${c}: "${line.text}"`);
      }
    }
  }
});

test('every stop names the Free folder by its path once, and the entry in it; one of the folders itself only once', () => {
  const folders = { data: '/home/owner/.local/share/org.velko.norvi.free', state: '/home/owner/.local/state/velko-norvi/free' };
  const cells = [];
  // Every stop the page can tell with an entry (each kind, the source stops, the hub client's locks, every mail
  // store's lock and file), in either folder, and those without one (final, not finished, a failure that came back).
  const entries = Object.values(MAIL).concat(warning.HUB_LOCKS, warning.LOCK_FILES, [warning.OWNER_RECORD, 'notes.txt']);
  for (const stop of STOPS) {
    for (const entry of entries) for (const entry_folder of ['data', 'state']) cells.push({ ...fix, ...stop, entry, entry_folder });
  }
  for (const reason of Object.keys(warning.FINAL_STOPS)) cells.push({ outcome: 'STOPPED', owner_can_fix: false, recovery_required: true, reason });
  for (const reason of Object.keys(warning.UNFINISHED_STOPS)) cells.push({ outcome: 'UNFINISHED', owner_can_fix: false, reason });
  cells.push({ outcome: 'STOPPED', owner_can_fix: false, repeated: true, reason: 'R', entry: 'notes.txt', entry_folder: 'data' });
  assert.ok(cells.length > 100, 'the table selects its cells');
  for (const m of cells) {
    const folder = folders[m.entry_folder || 'data'];
    const lines = warning.migrationNote({ migration: { ...m, free_folder: folder } }).lines;
    const what = JSON.stringify(m);
    assert.deepEqual(lines.filter((l) => l.entry === folder).map((l) => l.text), [warning.ITSELF_FOLDERS[m.entry_folder || 'data']], what);
    if (m.entry) assert.deepEqual(lines.find((l) => l.entry === m.entry), { text: warning.IN_FOLDER, entry: m.entry }, what);
  }
  // A Free folder itself is its own path: told once, without a second line for its folder.
  for (const [folder, path] of Object.entries(folders)) {
    const lines = warning.migrationNote({ migration: { ...fix, reason: 'SOURCE_CHANNEL_UNREADABLE', entry: path, entry_folder: folder,
      entry_kind: 'unreadable', free_folder: path } }).lines;
    assert.equal(lines.filter((l) => l.entry === path).length, 1, folder);
  }
});

test('a failure that came back at this start is a stop that asks for help with the details, never one that goes on next time', () => {
  const free = '/home/owner/.local/share/org.velko.norvi.free';
  const again = { outcome: 'STOPPED', owner_can_fix: false, recovery_required: false, repeated: true, free_folder: free };
  const goesOn = warning.UNFINISHED[1];
  const cases = [
    // Words of its own where the code has them, the entry it was carrying, and what to give a helper.
    [{ reason: 'TWIN_MIGRATION_SAVE_FAILED', entry: 'notes.txt', entry_folder: 'data' },
      [warning.UNFINISHED_STOPS.TWIN_MIGRATION_SAVE_FAILED, warning.AGAIN.same, warning.ITSELF_FOLDERS.data, warning.IN_FOLDER, warning.AGAIN.help],
      ['TWIN_MIGRATION_SAVE_FAILED', `${free}/notes.txt`]],
    // A code the page has no words for, without an entry.
    [{ reason: 'TWIN_TYPED_RESOURCE_EXTRA_ENTRY', entry: null },
      [warning.UNFINISHED[0], warning.AGAIN.same, warning.ITSELF_FOLDERS.data, warning.AGAIN.help], ['TWIN_TYPED_RESOURCE_EXTRA_ENTRY']],
    // A name that is not UTF-8 stays written out in the details.
    [{ reason: 'R', entry: 'caf\\xE9.txt', entry_folder: 'data' },
      [warning.UNFINISHED[0], warning.AGAIN.same, warning.ITSELF_FOLDERS.data, warning.IN_FOLDER, warning.AGAIN.help], ['R', `${free}/caf\\xE9.txt`]]
  ];
  for (const [m, want, details] of cases) {
    for (const moved of [{}, { mail_items: 2 }]) {
      const lines = warning.migrationNote({ migration: { ...again, ...m, ...moved } }).lines.filter((l) => l.count === undefined);
      const said = lines.filter((l) => l.text).map((l) => l.text);
      // What moved before it is said first.
      if (moved.mail_items) assert.equal(said.shift(), 'Part of your data from the Free edition was already moved here:');
      assert.deepEqual(said, want, m.reason);
      assert.ok(!said.includes(goesOn), m.reason);
      assert.deepEqual(lines[lines.length - 1], { details }, m.reason);
    }
  }
  // The first start that meets a failure may still say the next start goes on.
  assert.equal(texts({ outcome: 'UNFINISHED', owner_can_fix: false, reason: 'R' }).slice(-1)[0], goesOn);
});

test('a Free entry the system failed to read is told as a disk that may be failing, one it refuses the owner as a policy or mount to ask about', () => {
  const free = '/home/owner/.local/share/org.velko.norvi.free';
  for (const [kind, said] of [['failing', warning.FAILING.disk], ['refused', warning.FAILING.refused]]) {
    const m = { outcome: 'STOPPED', owner_can_fix: false, recovery_required: false, repeated: true, free_folder: free,
      reason: 'SOURCE_ENTRY_UNREADABLE', entry: 'family.json', entry_folder: 'data', entry_kind: kind };
    const lines = warning.migrationNote({ migration: m }).lines.filter((l) => l.text).map((l) => l.text);
    assert.deepEqual(lines, [warning.FAILING.what, warning.AGAIN.same, warning.ITSELF_FOLDERS.data, warning.IN_FOLDER, said,
      warning.AGAIN.help], kind);
    for (const c of ['zh', 'hi', 'es', 'ar']) assert.ok(i18n.lookup(packs, c, said) !== null, `${kind}, ${c}`);
  }
  assert.doesNotMatch(warning.FAILING.refused, /disk/);
});

test('Norvi\'s own lock file is named with the command that mends it, in every language, never as the Free folder\'s', () => {
  const lock = '/home/owner/.local/share/org.velko.norvi.lite/.channel-migration-v1.lock';
  const base = { outcome: 'STOPPED', recovery_required: false, reason: 'TWIN_MIGRATION_LEASE_UNSAFE', entry: null, lock_file: lock };
  const cases = [
    [{ owner_can_fix: true, lock_command: `mv -n -T ${lock} ${lock}.aside && test ! -e ${lock} && test ! -L ${lock}` }, warning.LOCK.advice],
    [{ owner_can_fix: true, lock_command: `chown owner: ${lock}`, lock_admin: true }, warning.LOCK.admin],
    // No command mends it: someone who helps gets the code and the file.
    [{ owner_can_fix: false, repeated: true }, warning.AGAIN.help]
  ];
  for (const [m, last] of cases) {
    const lines = warning.migrationNote({ migration: { ...base, ...m } }).lines;
    const said = lines.filter((l) => l.text).map((l) => l.text);
    assert.equal(said.slice(-1)[0], last);
    assert.deepEqual(lines.filter((l) => l.entry).map((l) => l.entry), [lock]);
    assert.deepEqual(lines.filter((l) => l.command).map((l) => l.command), m.lock_command ? [m.lock_command] : []);
    if (!m.lock_command) assert.deepEqual(lines[lines.length - 1], { details: ['TWIN_MIGRATION_LEASE_UNSAFE', lock] });
    for (const line of said) {
      for (const c of ['zh', 'hi', 'es', 'ar']) assert.ok(i18n.lookup(packs, c, line) !== null, `${c}: "${line}"`);
    }
  }
});

test('a file of Norvi\'s own that could not be read back is told in Norvi\'s data folder, never the Free edition\'s', () => {
  const lite = '/home/owner/.local/share/org.velko.norvi.lite';
  const entry = '.channel-upgrade-v1/mail/0123456789abcdef0123456789abcdef.json';
  const own = { owner_can_fix: false, reason: 'MAIL_TRANSFER_SOURCE_READ_FAILED', entry, entry_folder: 'lite', lite_folder: lite };
  for (const [m, last] of [[{ outcome: 'UNFINISHED' }, warning.UNFINISHED[1]],
    [{ outcome: 'STOPPED', recovery_required: false, repeated: true }, warning.AGAIN.help]]) {
    const lines = warning.migrationNote({ migration: { ...own, ...m } }).lines;
    const said = lines.filter((l) => l.text);
    assert.equal(said[0].text, warning.OWN_FILE, m.outcome);
    assert.deepEqual(said.filter((l) => l.entry), [{ text: warning.ITSELF_FOLDERS.lite, entry: lite }, { text: warning.IN_FOLDER, entry }]);
    assert.equal(said[said.length - 1].text, last, m.outcome);
    assert.ok(!said.some((l) => /Free edition's (data|state) folder/.test(l.text)), m.outcome);
    if (m.repeated) assert.deepEqual(lines[lines.length - 1], { details: ['MAIL_TRANSFER_SOURCE_READ_FAILED', `${lite}/${entry}`] });
  }
});

test('a folder of Norvi\'s own is told with the command that mends it and who runs it, and a link that leads nowhere with where it leads, to be brought back', () => {
  const lite = '/home/owner/.local/share/org.velko.norvi.lite';
  const gone = '/media/disk/gone';
  const inLite = { entry_folder: 'lite', lite_folder: lite };
  const cases = [];
  for (const entry of ['.channel-upgrade-v1', 'recovered-mail-v1']) {
    const command = `mv -n -T ${lite}/${entry} ${lite}/${entry}.aside && test ! -e ${lite}/${entry}`;
    cases.push([{ ...inLite, reason: 'TWIN_DIRECTORY_REQUIRED', entry, own_command: command }, command, warning.OWN.advice]);
    cases.push([{ ...inLite, reason: 'MAIL_TRANSFER_PRIVATE_ROOT_CUSTODY', entry, own_command: `chown -R owner: ${lite}/${entry}`, own_admin: true },
      `chown -R owner: ${lite}/${entry}`, warning.LOCK.admin]);
    cases.push([{ ...inLite, reason: 'TWIN_SYMLINK_DIRECTORY_REFUSED', entry, entry_target: gone }, null, warning.NOWHERE.advice]);
  }
  for (const [entry, entry_folder, reason] of [['/home/owner/.local/share/org.velko.norvi.free', 'data', 'SOURCE_CHANNEL_LINK'],
    ['/home/owner/.local/state/velko-norvi/free', 'state', 'SOURCE_ENTRY_LINK']]) {
    cases.push([{ reason, entry, entry_folder, entry_kind: 'link', entry_target: gone }, null, warning.NOWHERE.advice]);
  }
  cases.push([{ reason: 'SOURCE_ENTRY_LINK', entry: warning.OWNER_RECORD, entry_folder: 'data', free_folder: '/home/owner/free', entry_target: gone },
    null, warning.NOWHERE.ownerRecord]);
  for (const [m, command, last] of cases) {
    const what = `${m.entry} ${m.reason}`;
    const lines = warning.migrationNote({ migration: { ...fix, ...m } }).lines;
    const said = lines.filter((l) => l.text);
    assert.equal(said.slice(-1)[0].text, last, what);
    assert.deepEqual(lines.filter((l) => l.command).map((l) => l.command), command ? [command] : [], what);
    // A link is told with where it leads; the entry named by its folder, Norvi's own never as the Free edition's.
    assert.equal(said.filter((l) => l.entry === gone).length, m.entry_target ? 1 : 0, what);
    assert.ok(said.some((l) => l.entry === m.entry), what);
    if (m.entry_folder === 'lite') assert.ok(!said.some((l) => /Free edition's (data|state) folder/.test(l.text)), what);
    for (const line of said) {
      for (const c of ['zh', 'hi', 'es', 'ar']) assert.ok(i18n.lookup(packs, c, line.text) !== null, `${what}, ${c}: "${line.text}"`);
    }
  }
});

test('strays of one folder are named together, and a mail folder over the entries Norvi reads tells its count, what to move and how', () => {
  const free = '/home/owner/.local/share/org.velko.norvi.free';
  const at = { free_folder: free, entry_folder: 'data', reason: 'R' };
  // Together: every name, the folder once, and advice for all of them; words of the mail where the folder is the mail's.
  for (const [entries, mail] of [[['state/a.txt', 'state/b.txt'], true], [['gmail/outgoing-v1/a', 'gmail/outgoing-v1/b'], true],
    [['photos', 'videos'], false]]) {
    const lines = warning.migrationNote({ migration: { ...fix, ...at, entry: entries[0], entry_kind: 'unknown', entries, entries_more: 2 } }).lines;
    const words = mail ? warning.TOGETHER.mail : warning.TOGETHER.other;
    assert.deepEqual(lines, [{ text: words[0] }, { text: warning.ITSELF_FOLDERS.data, entry: free }, { text: warning.TOGETHER.named },
      { entries }, { text: warning.TOGETHER.more, number: 2 }, { text: words[1] }], entries[0]);
  }
  // One stray alone keeps the words of its kind.
  assert.equal(advice({ ...at, entry: 'state/a.txt', entry_kind: 'unknown', entries: ['state/a.txt'] }), warning.MAIL_KINDS.unknown[1]);
  // Over the limit: the folder, its count against the limit, and the advice for what it holds.
  const over = { ...at, reason: 'MAIL_TRANSFER_SOURCE_ENTRY_LIMIT', entry_kind: 'over_full', entry_count: 5003, entry_limit: 4096 };
  const cases = [[{ entries: ['x'] }, 'strays'], [{ entry_leftovers: 5000 }, 'leftovers'], [{ entries: ['x'], entry_leftovers: 1 }, 'both'],
    [{ entries_more: 5000 }, 'strays']];
  for (const entry of Object.keys(warning.LEFTOVER_PREFIXES)) {
    for (const [held, want] of cases) {
      const lines = warning.migrationNote({ migration: { ...fix, ...over, entry, ...held } }).lines;
      const what = `${entry} ${JSON.stringify(held)}`;
      assert.equal(lines[0].text, warning.OVER_FULL.what, what);
      assert.deepEqual(lines.filter((l) => l.entry !== undefined).slice(0, 2), [{ text: warning.ITSELF_FOLDERS.data, entry: free },
        { text: warning.IN_FOLDER, entry }], what);
      assert.deepEqual(lines.filter((l) => l.number !== undefined).slice(0, 2), [{ text: warning.OVER_FULL.count, number: 5003 },
        { text: warning.OVER_FULL.limit, number: 4096 }], what);
      if (held.entries) assert.ok(lines.some((l) => l.entries && l.entries.join() === held.entries.join()), what);
      const prefix = lines.find((l) => l.text === warning.OVER_FULL.prefix);
      assert.deepEqual(prefix && prefix.entry, held.entry_leftovers ? warning.LEFTOVER_PREFIXES[entry] : undefined, what);
      assert.equal(lines[lines.length - 1].text, warning.OVER_FULL.advice[want], what);
    }
  }
});
