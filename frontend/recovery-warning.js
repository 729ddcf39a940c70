/* Recovery warning: turns a hub or migration alarm in the app state into the alarm view, and tells the owner
   once what the last start moved from the Free edition, or, at every start while it lasts, why the move stopped,
   what it has moved so far and what to do next. */
(function (root) {
  'use strict';

  var TOLD_KEY = 'norvi.migration-told.v1';
  var kit = typeof module === 'object' && module.exports ? require('./norvi-page-kit.js') : root.NorviPageKit;

  function alarmText(state) {
    if (!state || typeof state !== 'object') return null;
    if (typeof state.alarm === 'string' && state.alarm) return state.alarm;
    if (state.migration && state.migration.recovery_required) return 'Moving your data from the Free edition needs your attention.';
    return null;
  }

  // What the free side's own stops mean and what the owner does about them.
  var SOURCE_STOPS = {
    SOURCE_CHANNEL_UNREADABLE: ['Your data from the Free edition was not moved yet: its data folder cannot be read.',
      'Make the folder readable by you alone, then start Norvi again.'],
    SOURCE_CHANNEL_LINK: ['Your data from the Free edition was not moved yet: its data folder is a link to another place.',
      'Put the real folder in its place, then start Norvi again.'],
    SOURCE_ENTRY_LINK: ['Your data from the Free edition was not moved yet: an entry in its data folder is a link.',
      'Replace the link with the file itself, or remove it, then start Norvi again.'],
    SOURCE_ENTRY_UNREADABLE: ['Your data from the Free edition was not moved yet: an entry in its data folder cannot be read.',
      'Make the entry readable and writable by you alone, or remove it, then start Norvi again.']
  };
  // A named entry the move could not take, by what is wrong with it ("entry_kind"), whatever the step that met it.
  var ENTRY_KINDS = {
    special: ['Your data from the Free edition was not moved yet: an entry there is neither a file nor a folder (a socket, a pipe or a device).',
      'Remove it, then start Norvi again.'],
    link: ['Your data from the Free edition was not moved yet: an entry there is a link.', SOURCE_STOPS.SOURCE_ENTRY_LINK[1]],
    other_owner: ['Your data from the Free edition was not moved yet: a file there belongs to another user.',
      'Move the file out of the Free edition\'s folder, or make it yours, then start Norvi again.'],
    hard_link: ['Your data from the Free edition was not moved yet: a file there has a second name (a hard link) in another place.',
      'Remove the file\'s other name, or move the file out of the Free edition\'s folder, then start Norvi again.'],
    too_large: ['Your data from the Free edition was not moved yet: a file there is too large to move.',
      'Move the file out of the Free edition\'s folder, then start Norvi again. It stays as it is where you put it, and the rest of your data moves.'],
    unreadable: ['Your data from the Free edition was not moved yet: a file or folder there cannot be opened.',
      'Make it readable by you, or move it out of the Free edition\'s folder, then start Norvi again.'],
    folder: ['Your data from the Free edition was not moved yet: a folder there holds data that Norvi cannot move.',
      'Move the folder out of the Free edition\'s folder, then start Norvi again. It stays as it is where you put it, and the rest of your data moves.'],
    damaged: ['Your data from the Free edition was not moved yet: a file there is damaged and cannot be read.',
      'Move it out of the Free edition\'s data folder, then start Norvi again. It stays as it is where you put it, and the rest of your data moves.'],
    unknown: ['Your data from the Free edition was not moved yet: a file in one of its folders is not part of the data Norvi moves.',
      'Move the file out of the Free edition\'s folder, then start Norvi again. It stays as it is where you put it, and the rest of your data moves.']
  };
  // The same for an entry of the Free edition's mail stores, whose advice never drops a mail item unsaid: what is
  // moved out of the Free folder stays behind, and of a file with a second name only the other name may go.
  var MAIL_KINDS = Object.assign({}, ENTRY_KINDS, {
    special: [ENTRY_KINDS.special[0], 'It holds no mail. Remove it, then start Norvi again.'],
    link: [SOURCE_STOPS.SOURCE_ENTRY_LINK[0],
      'Put what the link leads to in its place, then start Norvi again. Or move the link out of the Free edition\'s data folder: the mail it leads to then stays behind and is not moved.'],
    other_owner: [ENTRY_KINDS.other_owner[0],
      'Make the file yours, then start Norvi again. Or move it out of the Free edition\'s data folder: the mail it holds then stays behind and is not moved.'],
    hard_link: [ENTRY_KINDS.hard_link[0],
      'Remove the file\'s other name, in that other place, and keep this one, then start Norvi again. Removing this name instead would leave the mail it holds behind.'],
    too_large: [ENTRY_KINDS.too_large[0],
      'Move the file out of the Free edition\'s data folder, then start Norvi again. The mail it holds then stays behind where you put it, and the rest of your data moves.'],
    unreadable: ['Your data from the Free edition was not moved yet: a file of its mail is not readable and writable by you alone.',
      'Make the file readable and writable by you alone, then start Norvi again. Or move it out of the Free edition\'s data folder: the mail it holds then stays behind and is not moved.'],
    unknown: ['Your data from the Free edition was not moved yet: a file in its mail folder is not part of its mail.',
      'Move the file out of the Free edition\'s data folder, then start Norvi again.'],
    damaged: ['Your data from the Free edition was not moved yet: part of its mail is damaged and cannot be read.',
      'Move it out of the Free edition\'s data folder, then start Norvi again. The mail it holds then stays behind where you put it, and the rest of your data moves.']
  });
  // A mail store's lock file holds no mail: removed, the store is read without it (held by its folder).
  var LOCK_ADVICE = MAIL_KINDS.special[1];
  // A file that binds its whole mail store (the owner and session of the outgoing journal, the principal that
  // approves the native drafts): without it none of that folder's mail can move, so what moves out is the folder.
  var MOVE_STORE = 'Or move the folder that holds it out of the Free edition\'s data folder: the mail in that folder then stays behind and is not moved.';
  var BINDING_KINDS = {
    other_owner: 'Make the file yours, then start Norvi again. ' + MOVE_STORE,
    unreadable: 'Make the file readable and writable by you alone, then start Norvi again. ' + MOVE_STORE,
    link: 'Put what the link leads to in its place, then start Norvi again. ' + MOVE_STORE,
    hard_link: MAIL_KINDS.hard_link[1]
  };
  var BINDING_OTHER = 'Norvi cannot move the mail of that folder without this file. Move the folder that holds it out of the Free edition\'s data folder, then start Norvi again: the mail in that folder then stays behind where you put it, and the rest of your data moves.';
  // The mail stores' own folders, where a folder's words differ from a file's.
  var MAIL_FOLDER_KINDS = Object.assign({}, MAIL_KINDS, {
    other_owner: ['Your data from the Free edition was not moved yet: a folder of its mail belongs to another user.',
      'Make the folder yours, then start Norvi again. Or move it out of the Free edition\'s data folder: the mail in it then stays behind and is not moved.'],
    unreadable: ['Your data from the Free edition was not moved yet: a folder of its mail is not openable by you alone.',
      'Make the folder openable by you alone, then start Norvi again.']
  });
  // A folder of another user, or the Free edition's owner record of another user, which only the administrator can
  // give back: what the owner is told besides the entry, its owner and the command.
  var ADMIN = {
    what: 'Your data from the Free edition was not moved yet: an entry there belongs to another user.',
    owner: 'It belongs to the user:',
    command: 'The command:',
    advice: 'Only the administrator can give it back to you: ask them to run the command above as root (in a root shell: su -, or sudo -i where they have sudo), then start Norvi again.',
    // A folder the move cannot carry whoever owns it ("entry_then": "folder"): given back, it is moved out too.
    thenFolder: 'Only the administrator can give it back to you: ask them to run the command above as root (in a root shell: su -, or sudo -i where they have sudo). Then move the folder out of the Free edition\'s folder, and start Norvi again. It stays as it is where you put it, and the rest of your data moves.',
    // What the move cannot carry lies inside the folder given back ("entry_then_entry"): only that is moved out,
    // the folder staying where it is with the rest of what it holds.
    thenWhat: 'Once it is given back, move this out of the Free edition\'s folder (the folder itself stays where it is):',
    thenEntry: 'Only the administrator can give it back to you: ask them to run the command above as root (in a root shell: su -, or sudo -i where they have sudo). Then move out what is named above, and start Norvi again. It stays as it is where you put it, and the rest of your data moves.'
  };
  // One of the Free edition's two folders itself, named by its full path.
  var ITSELF_KINDS = {
    link: ['Your data from the Free edition was not moved yet: one of its folders is a link to another place.',
      SOURCE_STOPS.SOURCE_CHANNEL_LINK[1]],
    unreadable: ['Your data from the Free edition was not moved yet: one of its folders cannot be opened.',
      'Make the folder openable by you alone with this command in a terminal, then start Norvi again:'],
    unknown: ['Your data from the Free edition was not moved yet: a file stands where one of its folders belongs.',
      'Move the file out of that place, then start Norvi again.'],
    special: ENTRY_KINDS.special,
    other_owner: ['Your data from the Free edition was not moved yet: one of its folders belongs to another user.', ADMIN.advice]
  };
  // The kinds of such a stop that the back end ends with a command of the owner's ("entry_command": it pins the folder
  // that holds the Free folder and changes that folder alone, never what a link put there leads to).
  var ITSELF_COMMANDED = ['unreadable'];
  var ITSELF_FOLDERS = {
    data: 'The Free edition\'s data folder:',
    state: 'The Free edition\'s state folder:',
    lite: 'Norvi\'s data folder:'
  };
  // The mail stores in the Free edition's data folder: "state" (the Transmit draft store) and "gmail" with all
  // below them; these are the stores' own folders, anything else there is a file of a store.
  var MAIL_FOLDERS = ['state', 'gmail', 'gmail/transmit-native-drafts', 'gmail/outgoing-v1'];
  var LOCK_FILES = ['state/.transmit.lock', 'gmail/transmit-native-drafts/.transmit.lock', 'gmail/outgoing-v1/.outgoing.lock'];
  var BINDING_FILES = ['gmail/transmit-native-drafts/.legacy-principal-v1', 'gmail/outgoing-v1/.outgoing-owner-v1',
    'gmail/outgoing-v1/.outgoing-session-v1'];
  // The hub client's files at the top of the data folder, which the move takes only as the owner's alone (readable
  // and writable by them, by no one else): its owner record, without which nothing moves, and its lock files.
  var OWNER_RECORD = 'device.json';
  var HUB_LOCKS = ['.device.lock', '.drafts.lock'];
  var OWNER_RECORD_UNREADABLE = 'Make the file readable and writable by you alone, then start Norvi again: without it nothing from the Free edition can be moved.';
  // What stands where the owner record belongs, or its place empty, by what it is ("entry_kind"): the record is put
  // back (from where it went, or from a backup), after what stands in its place is moved out as it is.
  var OWNER_RECORD_BACK = 'Put the Free edition\'s own device.json back in its place (from where it went, or from a backup), then start Norvi again: without it, Norvi cannot tell that the Free edition\'s mail and settings are yours.';
  var OWNER_RECORD_OUT = 'Move it out of the Free edition\'s data folder and put the Free edition\'s own device.json back in its place (from where it went, or from a backup), then start Norvi again: without it, Norvi cannot tell that the Free edition\'s mail and settings are yours.';
  var OWNER_RECORD_KINDS = {
    missing: ['Your data from the Free edition was not moved yet: its owner record, device.json, is missing.', OWNER_RECORD_BACK],
    special: ['Your data from the Free edition was not moved yet: its owner record, device.json, is neither a file nor a folder (a socket, a pipe or a device).', OWNER_RECORD_OUT],
    folder: ['Your data from the Free edition was not moved yet: a folder stands where its owner record, device.json, belongs.', OWNER_RECORD_OUT],
    link: ['Your data from the Free edition was not moved yet: its owner record, device.json, is a link to something that is not a file.', OWNER_RECORD_OUT],
    too_large: ['Your data from the Free edition was not moved yet: its owner record, device.json, is larger than an owner record can be.', OWNER_RECORD_OUT],
    damaged: ['Your data from the Free edition was not moved yet: its owner record, device.json, is damaged and holds no owner record.', OWNER_RECORD_OUT],
    other_record: ['Your data from the Free edition was not moved yet: its owner record, device.json, is not the one its mail and settings were written for.', OWNER_RECORD_OUT]
  };
  // The kind a source stop that names its entry without a kind means, wherever the entry lies.
  var SOURCE_KINDS = { SOURCE_ENTRY_LINK: 'link', SOURCE_ENTRY_UNREADABLE: 'unreadable' };
  // Which of the Free edition's folders a named entry lies in ("entry_folder"), where the folder's path is not told.
  var ENTRY_FOLDERS = {
    data: 'The entry, in the Free edition\'s data folder:',
    state: 'The entry, in the Free edition\'s state folder:',
    lite: 'The entry, in Norvi\'s data folder:'
  };
  // Entries of one Free folder told together ("entries"), every one of them a stray there: in a folder of its mail
  // (the mail stores' folders, "state" with its drafts among them) or in any other folder the move reads.
  var TOGETHER = {
    mail: ['Your data from the Free edition was not moved yet: a folder of its mail holds entries that are not part of its mail.',
      'Move those entries out of the Free edition\'s data folder, then start Norvi again. None of them is part of its mail.'],
    other: ['Your data from the Free edition was not moved yet: a folder there holds entries that Norvi cannot move.',
      'Move those entries out of the Free edition\'s folder, then start Norvi again. They stay as they are where you put them, and the rest of your data moves.'],
    named: 'The entries, in that folder:',
    more: 'More such entries there, not named here:'
  };
  // The same entries where the Free folder's path is not told, by the folder they lie in.
  var TOGETHER_FOLDERS = {
    data: 'The entries, in the Free edition\'s data folder:',
    state: 'The entries, in the Free edition\'s state folder:'
  };
  // A folder of its mail that holds more entries than Norvi reads in one folder ("over_full"): how many against
  // that limit, the entries in it that are not part of its mail, and the store's own leftovers of saves cut short,
  // whose names begin as its store's leftovers do.
  var OVER_FULL = {
    what: 'Your data from the Free edition was not moved yet: a folder of its mail holds more entries than Norvi reads in one folder.',
    count: 'Entries in that folder:',
    limit: 'Norvi reads at most this many in one folder:',
    strays: 'Entries in it that are not part of its mail:',
    leftovers: 'Files in it left over from saves the Free edition did not finish:',
    prefix: 'Their names begin with:',
    advice: {
      strays: TOGETHER.mail[1],
      leftovers: 'Move those leftover files out of the Free edition\'s data folder, then start Norvi again. None of them is part of its mail.',
      both: 'Move those entries and those leftover files out of the Free edition\'s data folder, then start Norvi again. None of them is part of its mail.'
    }
  };
  var LEFTOVER_PREFIXES = { 'gmail/outgoing-v1': '.tmp-', 'gmail/transmit-native-drafts': '.transmit-' };
  // A file or folder of the Free edition, as it must be, that the system failed to open, list or read ("entry_kind":
  // "failing"): nothing the owner mends in it, and the disk may be failing; or that the system refuses the owner
  // though it is theirs ("refused"): a policy or mount that lasts, which whoever manages it mends.
  var FAILING = {
    what: 'Moving your data from the Free edition did not finish: the system failed to read a file or folder there.',
    disk: 'The disk that holds it may be failing: copy the Free edition\'s folders to a safe place.',
    refused: 'The system refuses you access to it, though it is yours alone as it must be: a security policy (such as AppArmor or SELinux) or the network mount that holds it. Ask whoever manages that policy or mount to let you read it.'
  };
  // A file or folder of Norvi's own that the move could not use ("entry_folder": "lite"), such as the spool it could
  // not read back: nothing in the Free edition is at fault.
  var OWN_FILE = 'Moving your data from the Free edition did not finish: Norvi could not use a file or folder of its own. Nothing in the Free edition is at fault.';
  // A file or folder of Norvi's own that is not as Norvi keeps it, with the command that mends it ("own_command", the
  // administrator's with "own_admin"): told with LOCK's lines for the command.
  var OWN = {
    what: 'Moving your data from the Free edition did not finish: a file or folder in Norvi\'s own data folder is not as Norvi keeps it. Nothing in the Free edition is at fault.',
    advice: 'Run the command above in a terminal, then start Norvi again. Whatever stood where Norvi keeps its own file or folder is kept as it is.'
  };
  // A link that leads nowhere ("entry_target", where it leads): one of the Free edition's folders itself, its owner
  // record, or a folder of Norvi's own. What it leads to is brought back, never replaced by something else.
  var NOWHERE = {
    folder: 'Your data from the Free edition was not moved yet: one of its folders is a link to a place where nothing is.',
    record: 'Your data from the Free edition was not moved yet: its owner record, device.json, is a link to a place where nothing is.',
    own: 'Moving your data from the Free edition did not finish: a folder of Norvi\'s own is a link to a place where nothing is.',
    leads: 'The link leads to this place, where nothing is now:',
    advice: 'Bring back what the link leads to (mount the disk that holds it, or put it back where it was), then start Norvi again.',
    ownerRecord: 'Bring back what the link leads to (mount the disk that holds it, or put it back where it was), then start Norvi again. If it is gone for good, put device.json back from a backup: without it, nothing from the Free edition can be moved.'
  };
  // A named entry below the line that names its folder by its path ("free_folder").
  var IN_FOLDER = 'The entry, in that folder:';
  // A failure that came back at this start as at the one before ("repeated"), which the owner cannot end by its own
  // words: it is a stop, and someone who can help is given the details.
  var AGAIN = {
    same: 'The same happened the last time Norvi started, so starting it again will not end it.',
    help: 'Ask someone who can help you with your computer, and give them these details:',
    copy: 'Copy',
    copied: 'Copied.',
    selected: 'The text is selected. Press Ctrl+C to copy it.'
  };
  // Norvi's own lock file for the move, which is not the empty file, the owner's alone, that it must be ("lock_file"),
  // with the command that mends it where there is one ("lock_command", the administrator's with "lock_admin").
  var LOCK = {
    what: 'Moving your data from the Free edition did not finish: Norvi\'s lock file for the move, in its own data folder, is not the empty file, yours alone, that it must be.',
    file: 'Norvi\'s lock file:',
    command: 'The command that mends it:',
    advice: 'Run the command above in a terminal, then start Norvi again. Nothing of yours is lost by it: whatever stood where Norvi keeps its lock file is moved aside, kept as it is.',
    admin: 'Only the administrator can run it: ask them to run the command above as root (in a root shell: su -, or sudo -i where they have sudo), then start Norvi again.'
  };
  // Stops without an entry that the owner can end.
  var BUSY = ['Moving your data from the Free edition did not finish: the Free edition is using its mail.',
    'Close the Free edition if it is open. Norvi goes on with the move the next time it starts.'];
  // A disk too full, by which of Norvi's folders lies on it ("space_in"), or the owner's disk quota there used up.
  var SPACE = {
    what: 'Your data from the Free edition was not moved yet: the disk that holds Norvi\'s data folder is too full.',
    whatState: 'Your data from the Free edition was not moved yet: the disk that holds Norvi\'s state folder is too full.',
    quota: 'Your data from the Free edition was not moved yet: your disk quota is used up on the disk that holds Norvi\'s data folder.',
    quotaState: 'Your data from the Free edition was not moved yet: your disk quota is used up on the disk that holds Norvi\'s state folder.',
    needed: 'The move needs this much free space there:',
    free: 'Free there now:',
    folder: 'Norvi\'s data folder:',
    folderState: 'Norvi\'s state folder:',
    advice: 'Make room on that disk, then start Norvi again.',
    quotaAdvice: 'Remove files of yours from that disk, or ask its administrator to raise your quota there, then start Norvi again.'
  };
  // Stops the owner cannot end: what happened, where it is known, and that the Free edition was left as it was.
  var FINAL_STOPS = {
    JOURNAL_AND_RECEIPT_UNAVAILABLE: 'Your data from the Free edition was not moved: Norvi\'s record of the move is damaged, and Norvi already holds data of its own.',
    TYPED_STORE_IMPORT_REQUIRED: 'Your data from the Free edition was not moved: it holds data that this version of Norvi cannot move.',
    SOURCE_CHANNEL_UNAVAILABLE: 'Your data from the Free edition was not moved: its data folder was gone before the move finished.',
    TYPED_CHANNEL_BINDING_CHANGED: 'Your data from the Free edition was not moved: what the move began with is not as it was.'
  };
  // A move whose records no longer name what it began with, by what differs ("binding_change"), and that it goes on
  // once that is back as it was.
  var BINDING_CHANGES = {
    own_device: 'Your data from the Free edition was not moved: Norvi\'s identity record on this computer, device.json, names another device than the one the move began with.',
    own_record: 'Your data from the Free edition was not moved: Norvi\'s identity record on this computer, device.json, names the same device as when the move began, but its content is different.',
    free_device: 'Your data from the Free edition was not moved: its owner record, device.json, names another device than the one the move began with.',
    free_record: 'Your data from the Free edition was not moved: its owner record, device.json, names the same device as when the move began, but its content is different.',
    free_record_gone: 'Your data from the Free edition was not moved: its owner record, device.json, is gone, and the move began with it.',
    free_record_new: 'Your data from the Free edition was not moved: it now has an owner record, device.json, that it did not have when the move began.',
    folders: 'Your data from the Free edition was not moved: its data folder is not the one the move began with.',
    records: 'Your data from the Free edition was not moved: the folders of your saved conversations are not the ones the move began with.'
  };
  var BINDING_BACK = 'Once what the move began with is back as it was, Norvi goes on with the move the next time it starts.';
  var FINAL = ['Your data from the Free edition was not moved.',
    'Norvi stopped the move to keep your data safe. Nothing in the Free edition was changed.'];
  // A run left to go on at the next start.
  var UNFINISHED_STOPS = {
    TYPED_STORE_IMPORT_REQUIRED: 'Your saved conversations from the Free edition were not moved yet.',
    TWIN_MIGRATION_SAVE_FAILED: 'Moving your data from the Free edition did not finish: Norvi could not write into its own data folder.'
  };
  var UNFINISHED = ['Moving your data from the Free edition did not finish.',
    'Norvi goes on with the move the next time it starts. Nothing in the Free edition was changed.'];
  // What has moved before a stop, and the first line of the stop then said of the rest.
  var PART_MOVED = 'Part of your data from the Free edition was already moved here:';
  var REST = [['Your data from the Free edition was not moved yet: ', 'The rest was not moved yet: '],
    ['Your data from the Free edition was not moved: ', 'The rest was not moved: '],
    ['Your data from the Free edition was not moved.', 'The rest was not moved.']];
  var COUNTS = [
    ['mail_items', 'mail items, under Recovered mail'],
    ['saved_conversations', 'saved conversations, under Saved conversations'],
    ['settings', 'settings, already in use']
  ];
  // A move that came after the owner's own use of Norvi names what it left where it lies, the owner's own kept.
  // Each list sorted, then how many more there are than named, and that folder's path where the back end names it.
  var NOT_MOVED = [
    ['not_moved', 'Not moved, because you already have your own here. They are still in the Free edition\'s data folder:', 'free_folder', 'not_moved_more'],
    ['not_moved_state', 'Not moved, because you already have your own here. They are still in the Free edition\'s state folder:', 'free_state_folder', 'not_moved_state_more']
  ];
  var KEPT_FOLDER = 'That folder is:';
  // A fixed order (by the names' code units), the same at every start whatever order the move met them in.
  function inFixedOrder(a, b) { return a < b ? -1 : a > b ? 1 : 0; }

  function count(value) { return typeof value === 'number' && value >= 0 && Math.floor(value) === value ? value : 0; }
  function names(value) { return Array.isArray(value) ? value.filter(function (n) { return typeof n === 'string' && n; }) : []; }
  function bytes(value) { return typeof value === 'number' && value >= 0 && Math.floor(value) === value ? value : null; }
  function entryOf(m) { return typeof m.entry === 'string' && m.entry ? m.entry : null; }

  // A size in the language's own digits and unit: megabytes (gigabytes from 1,000 MB) to one decimal, rounded up
  // for what is needed and down for what is free, so that the figures never promise more room than there is.
  function sizeText(tag, value, up) {
    var giga = value >= 1e9;
    var scaled = value / (giga ? 1e9 : 1e6) * 10;
    var rounded = (up ? Math.ceil(scaled) : Math.floor(scaled)) / 10;
    try {
      return new Intl.NumberFormat(tag, { style: 'unit', unit: giga ? 'gigabyte' : 'megabyte', maximumFractionDigits: 1 }).format(rounded);
    } catch (e) {
      return String(rounded) + (giga ? ' GB' : ' MB');
    }
  }

  // The tag of the page's language, for its number formats.
  function pageTag() {
    var i18n = root.NorviI18n;
    if (!i18n) return 'en';
    var code = i18n.language();
    var found = i18n.languages().filter(function (l) { return l.code === code; })[0];
    return found ? found.tag : 'en';
  }

  // Where a named entry lies: "folder" for a mail store's own folder, "lock" for its lock file, "binding" for a
  // file that binds the whole store, "file" for anything else in a mail store, null outside the mail stores.
  function mailPlace(m, entry) {
    if (!entry || m.entry_folder === 'state') return null;
    var top = entry.split('/')[0];
    if (top !== 'state' && top !== 'gmail') return null;
    if (MAIL_FOLDERS.indexOf(entry) >= 0) return 'folder';
    if (LOCK_FILES.indexOf(entry) >= 0) return 'lock';
    return BINDING_FILES.indexOf(entry) >= 0 ? 'binding' : 'file';
  }

  // A named entry that is one of the Free edition's folders itself: its full path.
  function itself(entry) { return !!entry && entry.charAt(0) === '/'; }
  // An entry of another user, told with its owner and the administrator's command.
  function forAdmin(m) {
    return m.entry_kind === 'other_owner' && typeof m.entry_command === 'string' && !!m.entry_command;
  }
  // What is to be moved out once the administrator has given the entry back, where it lies inside it.
  function thenEntryOf(m) {
    return typeof m.entry_then_entry === 'string' && m.entry_then_entry ? m.entry_then_entry : null;
  }

  // What happened and what ends it, for a stop the owner can end: by the entry's kind where it is named (a mail
  // store's entry by the mail words, a Free folder itself by its own), else by the reason.
  function fixWords(m) {
    var entry = entryOf(m);
    var place = mailPlace(m, entry);
    var kind = entry && ENTRY_KINDS[m.entry_kind] ? m.entry_kind : (entry ? SOURCE_KINDS[m.reason] : null);
    if (kind && itself(entry) && ITSELF_KINDS[kind]) return ITSELF_KINDS[kind];
    if (kind && forAdmin(m)) {
      return [place === 'folder' ? MAIL_FOLDER_KINDS.other_owner[0] : ADMIN.what,
        thenEntryOf(m) ? ADMIN.thenEntry : m.entry_then === 'folder' ? ADMIN.thenFolder : ADMIN.advice];
    }
    // A folder in a lock file's place is moved out like any folder.
    if (kind && place === 'lock' && kind !== 'folder') return [MAIL_KINDS[kind][0], LOCK_ADVICE];
    if (kind && place === 'binding') return [MAIL_KINDS[kind][0], BINDING_KINDS[kind] || BINDING_OTHER];
    if (m.entry_folder !== 'state' && entry === OWNER_RECORD && OWNER_RECORD_KINDS[m.entry_kind]) return OWNER_RECORD_KINDS[m.entry_kind];
    if (kind === 'unreadable' && m.entry_folder !== 'state' && entry === OWNER_RECORD) return [ENTRY_KINDS.unreadable[0], OWNER_RECORD_UNREADABLE];
    if (kind === 'unreadable' && m.entry_folder !== 'state' && HUB_LOCKS.indexOf(entry) >= 0) return [ENTRY_KINDS.unreadable[0], SOURCE_STOPS.SOURCE_ENTRY_UNREADABLE[1]];
    if (kind) return (place === 'folder' ? MAIL_FOLDER_KINDS : place ? MAIL_KINDS : ENTRY_KINDS)[kind];
    if (SOURCE_STOPS[m.reason]) return SOURCE_STOPS[m.reason];
    if (m.reason === 'MAIL_TRANSFER_SOURCE_BUSY') return BUSY;
    return null;
  }

  // The lines of a disk too full: which of Norvi's folders lies on it, the figures that could be counted (never
  // the disk's free room for a quota, which says nothing of it), and where to make room.
  function spaceLines(m) {
    var state = m.space_in === 'state';
    var quota = m.space_quota === true;
    var lines = [{ text: quota ? (state ? SPACE.quotaState : SPACE.quota) : (state ? SPACE.whatState : SPACE.what) }];
    if (bytes(m.space_needed) !== null) lines.push({ text: SPACE.needed, bytes: bytes(m.space_needed), up: true });
    if (!quota && bytes(m.space_free) !== null) lines.push({ text: SPACE.free, bytes: bytes(m.space_free), up: false });
    lines.push({ text: state ? SPACE.folderState : SPACE.folder, entry: m.space_folder });
    lines.push({ text: quota ? SPACE.quotaAdvice : SPACE.advice });
    return lines;
  }

  function folderOf(m) {
    var folder = m.entry_folder === 'lite' ? m.lite_folder : m.free_folder;
    return typeof folder === 'string' && folder ? folder : null;
  }
  // Which folder a named entry lies in: one of the Free edition's two, or Norvi's own.
  function sideOf(m) { return m.entry_folder === 'state' || m.entry_folder === 'lite' ? m.entry_folder : 'data'; }

  // Where a stop lies: the Free folder by its path, once, then the entry in it; one of the folders itself by its
  // path alone.
  function placeLines(m, entry) {
    var lines = [];
    var folder = folderOf(m);
    var state = sideOf(m);
    if (folder && !itself(entry)) lines.push({ text: ITSELF_FOLDERS[state], entry: folder });
    if (entry) lines.push({ text: itself(entry) ? ITSELF_FOLDERS[state] : folder ? IN_FOLDER : ENTRY_FOLDERS[state], entry: entry });
    return lines;
  }

  // What someone who helps needs: the failure's code and the entry (or Norvi's lock file) by its whole path.
  function details(m, entry) {
    var out = [typeof m.reason === 'string' && m.reason ? m.reason : '?'];
    var folder = folderOf(m);
    if (entry) out.push(folder && !itself(entry) ? folder + '/' + entry : entry);
    if (lockOf(m)) out.push(lockOf(m));
    return out;
  }

  function lockOf(m) { return typeof m.lock_file === 'string' && m.lock_file ? m.lock_file : null; }
  function ownCommandOf(m) { return sideOf(m) === 'lite' && typeof m.own_command === 'string' && m.own_command ? m.own_command : null; }
  function targetOf(m) { return typeof m.entry_target === 'string' && m.entry_target ? m.entry_target : null; }

  // A file or folder of Norvi's own, and the command that mends it with who runs it.
  function ownLines(m, entry) {
    return [{ text: OWN.what }].concat(placeLines(m, entry), [{ text: LOCK.command, command: ownCommandOf(m) },
      { text: m.own_admin === true ? LOCK.admin : OWN.advice }]);
  }

  // A link that leads nowhere: where it is, where it leads, and that what it leads to is brought back.
  function nowhereLines(m, entry) {
    var record = sideOf(m) === 'data' && entry === OWNER_RECORD;
    var what = sideOf(m) === 'lite' ? NOWHERE.own : record ? NOWHERE.record : NOWHERE.folder;
    return [{ text: what }].concat(placeLines(m, entry), [{ text: NOWHERE.leads, entry: targetOf(m) },
      { text: record ? NOWHERE.ownerRecord : NOWHERE.advice }]);
  }

  // Norvi's lock file, and the command that mends it with what to do, where one does.
  function lockLines(m) {
    var lines = [{ text: LOCK.file, entry: lockOf(m) }];
    if (typeof m.lock_command !== 'string' || !m.lock_command) return lines;
    return lines.concat([{ text: LOCK.command, command: m.lock_command }, { text: m.lock_admin === true ? LOCK.admin : LOCK.advice }]);
  }

  function numberOf(value) { return typeof value === 'number' && value >= 0 && Math.floor(value) === value ? value : null; }
  function namedOf(m) { return names(m.entries); }

  // The entries that are strays of one folder, by their names, and how many more there are than named.
  function strayLines(m, label) {
    var lines = [];
    var named = namedOf(m);
    if (named.length) lines.push({ text: label }, { entries: named });
    if (numberOf(m.entries_more)) lines.push({ text: TOGETHER.more, number: m.entries_more });
    return lines;
  }

  // Strays of one folder told together: what happened, the folder, every one of them, and what ends it.
  function togetherLines(m) {
    var words = mailPlace(m, entryOf(m)) ? TOGETHER.mail : TOGETHER.other;
    var folder = folderOf(m);
    var lines = [{ text: words[0] }];
    if (folder) lines.push({ text: ITSELF_FOLDERS[sideOf(m)], entry: folder });
    return lines.concat(strayLines(m, folder ? TOGETHER.named : TOGETHER_FOLDERS[sideOf(m)] || TOGETHER.named),
      [{ text: words[1] }]);
  }

  // A folder of its mail over the entries Norvi reads: the folder, its count against the limit, what in it is not
  // part of its mail, and what ends it.
  function overFullLines(m) {
    var entry = entryOf(m);
    var lines = [{ text: OVER_FULL.what }].concat(placeLines(m, entry));
    if (numberOf(m.entry_count) !== null) lines.push({ text: OVER_FULL.count, number: m.entry_count });
    if (numberOf(m.entry_limit) !== null) lines.push({ text: OVER_FULL.limit, number: m.entry_limit });
    var strays = namedOf(m).length > 0 || numberOf(m.entries_more) > 0;
    lines = lines.concat(strayLines(m, OVER_FULL.strays));
    var leftovers = numberOf(m.entry_leftovers) > 0;
    if (leftovers) {
      lines.push({ text: OVER_FULL.leftovers, number: m.entry_leftovers });
      if (LEFTOVER_PREFIXES[entry]) lines.push({ text: OVER_FULL.prefix, entry: LEFTOVER_PREFIXES[entry] });
    }
    var advice = OVER_FULL.advice[strays && leftovers ? 'both' : leftovers ? 'leftovers' : 'strays'];
    return lines.concat([{ text: advice }]);
  }

  // The lines of a stop: what happened, the entry by its name and folder, and what ends it.
  function stopLines(m) {
    var entry = entryOf(m);
    var words = null;
    if (lockOf(m) && m.owner_can_fix === true) return [{ text: LOCK.what }].concat(lockLines(m));
    if (m.owner_can_fix === true) {
      if (entry && ownCommandOf(m)) return ownLines(m, entry);
      if (entry && targetOf(m)) return nowhereLines(m, entry);
      if (entry && m.entry_kind === 'over_full') return overFullLines(m);
      if (entry && !forAdmin(m) && (namedOf(m).length > 1 || numberOf(m.entries_more) > 0)) return togetherLines(m);
      words = fixWords(m);
      if (typeof m.space_folder === 'string' && m.space_folder) return spaceLines(m);
    }
    if (words) {
      var lines = [{ text: words[0] }].concat(placeLines(m, entry));
      if (entry && forAdmin(m)) {
        if (typeof m.entry_owner === 'string' && m.entry_owner) lines.push({ text: ADMIN.owner, entry: m.entry_owner });
        lines.push({ text: ADMIN.command, command: m.entry_command });
        if (thenEntryOf(m)) lines.push({ text: ADMIN.thenWhat, entry: thenEntryOf(m) });
      }
      lines.push({ text: words[1] });
      ITSELF_COMMANDED.forEach(function (k) {
        if (itself(entry) && words === ITSELF_KINDS[k] && typeof m.entry_command === 'string' && m.entry_command) {
          lines.push({ command: m.entry_command });
        }
      });
      return lines;
    }
    // A stop someone must help with: one that came back ("repeated"), or one no later start could tell came back
    // (its failure could not be kept), which is not the move's final stop.
    var repeated = m.repeated === true;
    var failing = !!entry && sideOf(m) !== 'lite' && (m.entry_kind === 'failing' || m.entry_kind === 'refused');
    var unfinished = entry && sideOf(m) === 'lite' ? OWN_FILE : failing ? FAILING.what : UNFINISHED_STOPS[m.reason] || UNFINISHED[0];
    var disk = failing ? [{ text: m.entry_kind === 'refused' ? FAILING.refused : FAILING.disk }] : [];
    if (m.outcome === 'STOPPED' && (repeated || (m.recovery_required === false && m.owner_can_fix !== true))) {
      var help = [{ text: unfinished }].concat(repeated ? [{ text: AGAIN.same }] : []);
      var place = lockOf(m) ? lockLines(m) : placeLines(m, entry);
      return help.concat(place, disk, [{ text: AGAIN.help }, { details: details(m, entry) }]);
    }
    if (m.outcome === 'STOPPED' && m.reason === 'TYPED_CHANNEL_BINDING_CHANGED') {
      var change = typeof m.binding_change === 'string' && BINDING_CHANGES.hasOwnProperty(m.binding_change) ? BINDING_CHANGES[m.binding_change] : FINAL_STOPS[m.reason];
      return [{ text: change }].concat(placeLines(m, entry), [{ text: FINAL[1] }, { text: BINDING_BACK }]);
    }
    if (m.outcome === 'STOPPED') return [{ text: FINAL_STOPS[m.reason] || FINAL[0] }].concat(placeLines(m, entry), [{ text: FINAL[1] }]);
    return [{ text: unfinished }].concat(placeLines(m, entry), disk, [{ text: UNFINISHED[1] }]);
  }

  // The count lines of what has moved, each above 0.
  function countLines(m) {
    return COUNTS.filter(function (c) { return count(m[c[0]]) > 0; }).map(function (c) { return { count: count(m[c[0]]), text: c[1] }; });
  }

  // A stop's first line said of what is left, once part of the data has moved.
  function restOf(text) {
    for (var i = 0; i < REST.length; i++) {
      if (text.indexOf(REST[i][0]) === 0) return REST[i][1] + text.slice(REST[i][0].length);
    }
    return text;
  }

  // The note for the app state's "migration" member, or null:
  // { tone, lines: [{ text } | { count, text } | { text, entry } | { text, command } | { command } | { text, bytes, up }
  // | { text, number } | { entries } | { details }] }.
  // `tone` is "done" or "note"; a stop the owner cannot mend is told by the alarm view as well.
  function migrationNote(state) {
    var m = state && typeof state === 'object' ? state.migration : null;
    if (!m || typeof m !== 'object') return null;
    if (m.outcome === 'MOVED') {
      var lines = [{ text: 'Your data from the Free edition was moved here.' }].concat(countLines(m));
      NOT_MOVED.forEach(function (n) {
        var kept = names(m[n[0]]).sort(inFixedOrder);
        var more = numberOf(m[n[3]]);
        if (!kept.length && !more) return;
        lines.push({ text: n[1] });
        if (kept.length) lines.push({ entries: kept });
        if (more) lines.push({ text: TOGETHER.more, number: more });
        if (typeof m[n[2]] === 'string' && m[n[2]]) lines.push({ text: KEPT_FOLDER, entry: m[n[2]] });
      });
      return { tone: 'done', lines: lines };
    }
    if (m.outcome === 'STOPPED' || m.outcome === 'UNFINISHED') {
      var stop = stopLines(m);
      var moved = countLines(m);
      if (!moved.length) return { tone: 'note', lines: stop };
      stop[0] = { text: restOf(stop[0].text) };
      return { tone: 'note', lines: [{ text: PART_MOVED }].concat(moved, stop) };
    }
    return null;
  }

  function toldKey(state) { try { return JSON.stringify(state.migration); } catch (e) { return null; } }

  function storedTold() { try { return root.localStorage.getItem(TOLD_KEY); } catch (e) { return null; } }
  function storeTold(key) { try { root.localStorage.setItem(TOLD_KEY, key); } catch (e) { /* told for this page only */ } }

  // A name as the back end escaped it, with whatever would hide it or make it look like another made visible, as it
  // is shown among the names of its note (`together`).
  function entryName(doc, name, together) { return kit.nameNode('code', 'migration-note-entry', name, false, 'ltr', together); }
  // Every name a note shows (its entries, folders and lists, the details' path): shown together, so that two of them
  // that read alike are shown apart.
  function noteNames(note) {
    var out = [];
    note.lines.forEach(function (line) {
      if (line.entries) out = out.concat(line.entries);
      if (line.details) out = out.concat(line.details);
      if (line.entry) out.push(line.entry);
    });
    return kit.namesTogether(out, false);
  }

  // The details someone who helps needs, as one block of text to copy, with the page's own copy command inside the
  // click; where that is refused the text stays selected for Ctrl+C, and the line under it says which.
  function detailsBlock(doc, lines, together) {
    var block = doc.createElement('div');
    block.className = 'migration-note-details';
    var text = doc.createElement('pre');
    text.className = 'migration-note-details-text';
    text.setAttribute('data-i18n-skip', '');
    text.setAttribute('dir', 'ltr');
    text.setAttribute('tabindex', '0');
    kit.keepWrittenWhole(text, lines.map(function (l) { return together(l); }).join('\n'));
    var said = doc.createElement('p');
    said.className = 'migration-note-copied';
    said.setAttribute('role', 'status');
    var copy = doc.createElement('button');
    copy.type = 'button';
    copy.className = 'migration-note-copy';
    copy.textContent = AGAIN.copy;
    copy.addEventListener('click', function () {
      var range = doc.createRange();
      range.selectNodeContents(text);
      var selection = doc.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      var copied = false;
      try { copied = doc.execCommand('copy') === true; } catch (e) { copied = false; }
      said.textContent = copied ? AGAIN.copied : AGAIN.selected;
    });
    block.appendChild(text);
    block.appendChild(copy);
    block.appendChild(said);
    return block;
  }

  // The note: its lines in a body of their own, which scrolls within the note when they are more than it shows,
  // so that the note never takes the window's height from the view under it, and Close below them, always in
  // reach. While more lines follow below what it shows, a line under them says so (NorviPageKit.moreBelow). A mark
  // after the last line tells when the end has been in view (watchShown).
  function renderNote(doc, note) {
    var box = doc.createElement('section');
    box.id = 'migration-note';
    box.className = 'migration-note migration-note-' + note.tone;
    box.setAttribute('role', 'status');
    box.setAttribute('aria-label', 'Moving from the Free edition');
    var lines = doc.createElement('div');
    lines.className = 'migration-note-lines';
    // Readable with the keyboard's arrows where it scrolls.
    lines.setAttribute('tabindex', '0');
    box.appendChild(lines);
    var list = null;
    var together = noteNames(note);
    note.lines.forEach(function (line) {
      if (line.details) {
        lines.appendChild(detailsBlock(doc, line.details, together));
        return;
      }
      if (line.entries) {
        var kept = doc.createElement('ul');
        kept.className = 'migration-note-entries';
        line.entries.forEach(function (name) {
          var item = doc.createElement('li');
          item.appendChild(entryName(doc, name, together));
          kept.appendChild(item);
        });
        lines.appendChild(kept);
        return;
      }
      if (line.count !== undefined) {
        if (!list) { list = doc.createElement('ul'); lines.appendChild(list); }
        var li = doc.createElement('li');
        var n = doc.createElement('span');
        n.className = 'migration-note-count';
        n.setAttribute('data-i18n-skip', '');
        n.textContent = String(line.count);
        var words = doc.createElement('span');
        words.textContent = line.text;
        li.appendChild(n);
        li.appendChild(doc.createTextNode(' '));
        li.appendChild(words);
        list.appendChild(li);
        return;
      }
      var p = doc.createElement('p');
      if (line.number !== undefined) {
        var caption = doc.createElement('span');
        caption.textContent = line.text;
        var figure = doc.createElement('span');
        figure.className = 'migration-note-number';
        figure.setAttribute('data-i18n-skip', '');
        figure.textContent = String(line.number);
        p.appendChild(caption);
        p.appendChild(doc.createTextNode(' '));
        p.appendChild(figure);
      } else if (line.bytes !== undefined) {
        var what = doc.createElement('span');
        what.textContent = line.text;
        var size = doc.createElement('span');
        size.className = 'migration-note-size';
        size.setAttribute('data-i18n-skip', '');
        size.setAttribute('data-bytes', String(line.bytes));
        size.setAttribute('data-round', line.up ? 'up' : 'down');
        size.textContent = sizeText(pageTag(), line.bytes, line.up);
        p.appendChild(what);
        p.appendChild(doc.createTextNode(' '));
        p.appendChild(size);
      } else if (line.entry || line.command) {
        if (line.text) {
          var label = doc.createElement('span');
          label.textContent = line.text;
          p.appendChild(label);
          p.appendChild(doc.createTextNode(' '));
        }
        p.appendChild(line.entry ? entryName(doc, line.entry, together) : kit.commandNode('code', 'migration-note-command', line.command));
      } else {
        p.textContent = line.text;
      }
      lines.appendChild(p);
    });
    var end = doc.createElement('span');
    end.className = 'migration-note-end';
    end.setAttribute('aria-hidden', 'true');
    lines.appendChild(end);
    // While the lines go on below what the note shows, the note says so under them.
    if (kit.moreBelow) kit.moreBelow(lines);
    var close = doc.createElement('button');
    close.type = 'button';
    close.className = 'migration-note-close';
    close.textContent = 'Close';
    close.addEventListener('click', function () { if (box.parentNode) box.parentNode.removeChild(box); });
    box.appendChild(close);
    return box;
  }

  // Shows the note unless this same account was told already: a stop once on each page, so at every start while it
  // lasts; a finished move until the owner has had its note in view (watchShown), then never again; `again` shows it
  // whether told or not.
  var toldHere = null;
  function tellMigration(state, doc, again) {
    var note = migrationNote(state);
    if (!note) return null;
    var key = toldKey(state);
    var once = note.tone === 'done';
    // Shown at an earlier start that ended before the back end recorded it: recorded now, not shown again.
    if (once && key && key === storedTold()) { sayShown(state.migration, key); return null; }
    if (!again && (!key || key === toldHere)) return null;
    toldHere = key;
    var old = doc.getElementById('migration-note');
    if (old && old.parentNode) old.parentNode.removeChild(old);
    var stage = doc.getElementById('stage');
    var box = renderNote(doc, note);
    if (stage && stage.parentNode) stage.parentNode.insertBefore(box, stage); else doc.body.appendChild(box);
    if (once && key) watchShown(doc, box, state.migration, key);
    return box;
  }

  // A finished move's note has been read once its end has been in view (its last line scrolled into the note's
  // view, and the note on the page, never while core setup hides it) on a page the owner sees (never while the page
  // is hidden); then the page keeps that it was shown, and tells the back end, which stops telling the move at later
  // starts ("moveSeen" of app_state). Close alone tells nothing: a note closed before its end was in view (its names
  // beyond the first few never shown) is told again at the next start.
  function watchShown(doc, box, account, key) {
    var view = doc.defaultView;
    var end = box.querySelector('.migration-note-end');
    var observer = null;
    var inView = false;
    var done = false;
    function shown() {
      if (done) return;
      done = true;
      if (observer) observer.disconnect();
      doc.removeEventListener('visibilitychange', check);
      storeTold(key);
      sayShown(account, key);
    }
    function check() { if (inView && !doc.hidden && box.isConnected) shown(); }
    if (!view || typeof view.IntersectionObserver !== 'function' || !end) return;
    observer = new view.IntersectionObserver(function (entries) {
      inView = entries[entries.length - 1].isIntersecting;
      check();
    }, { threshold: [0, 1] });
    observer.observe(end);
    doc.addEventListener('visibilitychange', check);
  }
  var shownSaid = null;
  function sayShown(account, key) {
    var adapter = root.NorviAdapter;
    if (shownSaid === key || !adapter || (adapter.available && !adapter.available())) return;
    shownSaid = key;
    adapter.invoke('app_state', { moveSeen: account }).then(null, function () { shownSaid = null; });
  }

  // A move that needs the owner's attention, when no alarm of the hub comes first.
  function moveAlarm(state) {
    return !!(state && typeof state === 'object' && !(typeof state.alarm === 'string' && state.alarm) &&
      state.migration && state.migration.recovery_required);
  }

  var api = { alarmText: alarmText, migrationNote: migrationNote, moveAlarm: moveAlarm, sizeText: sizeText,
    SOURCE_STOPS: SOURCE_STOPS, ENTRY_KINDS: ENTRY_KINDS, ENTRY_FOLDERS: ENTRY_FOLDERS, ADMIN: ADMIN,
    MAIL_KINDS: MAIL_KINDS, MAIL_FOLDER_KINDS: MAIL_FOLDER_KINDS, BINDING_KINDS: BINDING_KINDS,
    BINDING_OTHER: BINDING_OTHER, MAIL_FOLDERS: MAIL_FOLDERS, LOCK_FILES: LOCK_FILES, BINDING_FILES: BINDING_FILES,
    OWNER_RECORD: OWNER_RECORD, HUB_LOCKS: HUB_LOCKS, OWNER_RECORD_UNREADABLE: OWNER_RECORD_UNREADABLE,
    OWNER_RECORD_KINDS: OWNER_RECORD_KINDS,
    ITSELF_KINDS: ITSELF_KINDS, ITSELF_FOLDERS: ITSELF_FOLDERS, OWN_FILE: OWN_FILE, TOGETHER: TOGETHER,
    TOGETHER_FOLDERS: TOGETHER_FOLDERS, OVER_FULL: OVER_FULL, LEFTOVER_PREFIXES: LEFTOVER_PREFIXES, IN_FOLDER: IN_FOLDER,
    AGAIN: AGAIN, BUSY: BUSY, SPACE: SPACE, LOCK: LOCK, FAILING: FAILING, OWN: OWN, NOWHERE: NOWHERE,
    FINAL_STOPS: FINAL_STOPS, BINDING_CHANGES: BINDING_CHANGES, BINDING_BACK: BINDING_BACK, FINAL: FINAL, UNFINISHED_STOPS: UNFINISHED_STOPS, UNFINISHED: UNFINISHED,
    COUNTS: COUNTS, NOT_MOVED: NOT_MOVED };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.NorviRecoveryWarning = api;

  // The alarm card offers what ends the alarm: the move's own note for a move, the pairing view for the hub.
  var lastState = null;
  function alarmActions(state) {
    var move = moveAlarm(state);
    var repair = document.getElementById('btn-repair');
    var note = document.getElementById('btn-migration-note');
    if (repair) repair.hidden = move;
    if (note) note.hidden = !move;
  }
  var noteButton = document.getElementById('btn-migration-note');
  if (noteButton) {
    noteButton.addEventListener('click', function () {
      var box = tellMigration(lastState, root.document, true);
      if (!box) return;
      box.setAttribute('tabindex', '-1');
      box.scrollIntoView({ block: 'nearest' });
      box.focus();
    });
  }

  // Sizes follow the page's language, as its words do.
  root.addEventListener('norvi-language', function () {
    var sizes = document.querySelectorAll('#migration-note .migration-note-size');
    for (var i = 0; i < sizes.length; i++) {
      var value = bytes(Number(sizes[i].getAttribute('data-bytes')));
      if (value !== null) sizes[i].textContent = sizeText(pageTag(), value, sizes[i].getAttribute('data-round') === 'up');
    }
  });

  root.addEventListener('norvi-app-state', function (e) {
    lastState = e.detail;
    tellMigration(e.detail, root.document);
    var text = alarmText(e.detail);
    if (!text) return;
    var p = document.getElementById('alarm-text');
    if (p) p.textContent = text;
    alarmActions(e.detail);
    if (root.NorviUiModel) root.NorviUiModel.showView('view-alarm');
  });
})(typeof window !== 'undefined' ? window : this);
