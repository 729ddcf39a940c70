'use strict';
// The family board's page logic: the requests it sends, how it reads refusals and replies, and its wording.
const test = require('node:test');
const assert = require('node:assert/strict');
const load = require('./load');

const family = load('velko-family.js');
const i18n = load('norvi-i18n.js');
const preview = load('preview.js');
const packs = load.localePacks();

test('requests: a read has no generation, a change carries the one of the last reply', () => {
  assert.deepEqual(family.familyRequest('get'), { request: { op: 'get' } });
  assert.deepEqual(family.familyRequest('approve', { id: 'family-work-1', token: 't' }, 4),
    { request: { op: 'approve', expected_generation: 4, id: 'family-work-1', token: 't' } });
  assert.deepEqual(family.familyRequest('learn_mail', {}, null), { request: { op: 'learn_mail' } });
  assert.deepEqual(family.familyRequest('queue', { action: 'JUNK', account_id: 'a', message_id: 'm', payload: {} }, 0).request,
    { op: 'queue', expected_generation: 0, action: 'JUNK', account_id: 'a', message_id: 'm', payload: {} });
});

test('refusals read as sentences with their code kept, and three of them lead somewhere', () => {
  const cases = [
    ['FAMILY_STALE_GENERATION', family.SENTENCES.FAMILY_STALE_GENERATION, 'FAMILY_STALE_GENERATION', 'reread'],
    ['FAMILY_SOURCE_CHANGED', family.SENTENCES.FAMILY_SOURCE_CHANGED, 'FAMILY_SOURCE_CHANGED', 'reread'],
    ['FAMILY_MAIL_STALE', family.SENTENCES.FAMILY_MAIL_STALE, 'FAMILY_MAIL_STALE', 'learn'],
    ['FAMILY_INVALID_EMAIL', 'Enter a valid e-mail address.', 'FAMILY_INVALID_EMAIL', null],
    ['FAMILY_SOMETHING_NEW', family.GENERAL, 'FAMILY_SOMETHING_NEW', null]
  ];
  for (const [raw, text, code, recovery] of cases) {
    assert.deepEqual(family.problemOf(raw), { text, code }, raw);
    assert.equal(family.recoveryOf(code), recovery, raw);
  }
  // Hub texts and sentences read as the page's adapter reads them.
  assert.deepEqual(family.problemOf('REFUSED: MAIL_WORK_REFUSED', preview.problemOf),
    { text: 'Your Tarve refused this request.', code: 'REFUSED: MAIL_WORK_REFUSED', unbuilt: false });
  assert.equal(family.problemOf('Native routing state is held. Your draft stays here.', preview.problemOf).text,
    'Native routing state is held. Your draft stays here.');
});

test('a local date and time becomes the UTC text the ledger keeps', () => {
  const expect = (y, mo, d, h, mi, s) => new Date(y, mo - 1, d, h, mi, s).toISOString().replace(/\.000Z$/, 'Z');
  assert.equal(family.utcStamp('2026-05-01T09:30'), expect(2026, 5, 1, 9, 30, 0));
  assert.equal(family.utcStamp('2026-05-01T09:30:15'), expect(2026, 5, 1, 9, 30, 15));
  assert.equal(family.utcStamp(' 2026-05-01 9:05 '), expect(2026, 5, 1, 9, 5, 0));
  assert.match(family.utcStamp('2026-05-01T09:30'), /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  assert.equal(family.utcStamp(''), '');
  assert.equal(family.utcStamp('tomorrow'), 'tomorrow');
});

test('blocked senders are one address a line', () => {
  assert.deepEqual(family.addressLines(' a@b.test \r\n\n c@d.test\n'), ['a@b.test', 'c@d.test']);
  assert.deepEqual(family.addressLines(''), []);
});

test('the view marks learned interests and tolerates missing lists', () => {
  const view = family.viewOf({ ok: true, data: { generation: 3, interests: [{ id: 'i1', status: 'INFERRED' }, { id: 'i2', status: 'USER' }],
    queue: 'not a list', mail_scope: 'scope-1' } });
  assert.equal(view.generation, 3);
  assert.deepEqual(view.interests.map((i) => i.learned), [true, false]);
  assert.deepEqual([view.queue, view.accounts, view.messages], [[], [], []]);
  assert.equal(view.mailScope, 'scope-1');
  assert.equal(family.viewOf(null).generation, null);
});

test('each job offers the steps its status allows', () => {
  const cases = [
    [{ status: 'AWAITING_REVIEW' }, ['approve', 'cancel']],
    [{ status: 'APPROVED_NEEDS_CONNECTOR', retry_available: true }, ['retry', 'cancel']],
    [{ status: 'APPROVED_NEEDS_CONNECTOR', retry_available: false }, ['cancel']],
    [{ status: 'COMPLETED_MARLIT' }, []],
    [{ status: 'INVALID_SCOPE' }, []],
    [{ status: 'CANCELLED' }, []]
  ];
  for (const [job, buttons] of cases) assert.deepEqual(family.jobButtons(job), buttons, job.status);
});

test('a job is summed up in the owner\'s or the mail\'s own words', () => {
  const view = family.viewOf({ data: { messages: [{ id: 'm1', source_account: 'a1', sender: 'Port News', recipient: 'news@port.test' }] } });
  assert.equal(family.jobSummary(view, { action: 'JUNK', message_id: 'm1', account_id: 'a1', payload: {} }), 'Port News');
  assert.equal(family.jobSummary(view, { action: 'WRITE_EMAIL', message_id: 'm1', account_id: 'a1', payload: { text: 'Thanks' } }), 'Port News \u00b7 Thanks');
  assert.equal(family.jobSummary(view, { action: 'JUNK', message_id: 'gone', account_id: 'a1', recipient: 'x@y.test', payload: {} }), 'x@y.test');
  // A date is a local one in the page's language, never the ledger's UTC text.
  const fmt = (d, o) => new Intl.DateTimeFormat('en-GB', Object.assign({ timeZone: 'UTC' }, o)).format(d);
  assert.equal(family.jobSummary(view, { action: 'CALENDAR_EVENT', payload: { title: 'Dentist', start: '2026-05-01T09:30:00Z' } }, fmt), 'Dentist \u00b7 1 May 2026, 09:30');
  assert.equal(family.jobSummary(view, { action: 'CALENDAR_EVENT', payload: { title: 'Dentist', start: 'soon' } }, fmt), 'Dentist \u00b7 soon');
  assert.equal(family.jobSummary(view, { action: 'MOBILE_SYNC', payload: { note: 'Milk' } }), 'Milk');
});

test('every fixed line of the board has a wording in every other language', () => {
  const lines = [...Object.values(family.SENTENCES), family.GENERAL, ...Object.values(family.STATUS_WORDS),
    ...Object.values(family.EXECUTION_WORDS), ...Object.values(family.STATUS_TIPS), ...Object.values(family.EXECUTION_TIPS), ...Object.values(family.ACTION_WORDS), ...family.CATEGORIES.map((c) => c[1]),
    ...family.POLICY_FLAGS.map((f) => f[1])];
  for (const lang of ['es', 'zh', 'hi', 'ar']) {
    for (const line of lines) assert.notEqual(i18n.lookup(packs, lang, line), null, `${lang}: ${line}`);
  }
});

test('addresses break only between their parts; a carried-out junk move leaves the list; event times in the page language', () => {
  assert.deepEqual(family.addressParts('kim.lee@mail.example.test'), ['kim.lee@', 'mail', '.example', '.test']);
  assert.deepEqual(family.addressParts('no-at-sign'), ['no-at-sign']);
  const view = family.viewOf({ ok: true, data: {
    messages: [{ id: 'm1', source_account: 'a1' }, { id: 'm2', source_account: 'a1' }, { id: 'm3', source_account: 'a1' }],
    queue: [{ id: 'j1', action: 'JUNK', message_id: 'm1', account_id: 'a1', execution_status: 'COMPLETED' },
      { id: 'j2', action: 'JUNK', message_id: 'm2', account_id: 'a1', status: 'AWAITING_REVIEW' },
      { id: 'j3', action: 'JUNK', message_id: 'm3', account_id: 'other', execution_status: 'COMPLETED' }] } });
  assert.deepEqual(family.messagesShown(view).map((m) => m.id), ['m2', 'm3']);
  const es = (d, o) => i18n.dateTimeIn('es', d, Object.assign({ timeZone: 'UTC' }, o));
  assert.equal(family.eventWhen('2026-05-01T09:30:00Z', '2026-05-01T10:00:00Z', es), '1 may 2026, 9:30 \u2013 1 may 2026, 10:00');
  assert.equal(family.eventWhen('soon', '', es), 'soon \u2013 ');
});
