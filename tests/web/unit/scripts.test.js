// Unit tests of the page scripts' logic, loaded into one context in page order.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const JS = path.join(__dirname, '..', '..', '..', 'web', 'static', 'js');
function load() {
  const ctx = vm.createContext({ console, setTimeout, clearTimeout, JSON });
  for (const f of ['lib/script.js', 'lib/wsjquery-class.js', 'server_ws.js'])
    vm.runInContext(fs.readFileSync(path.join(JS, f), 'utf8'), ctx, { filename: f });
  return (expr) => vm.runInContext(expr, ctx);
}
const js = load();

test('elapsed time', () => {
  const f = js('km_formatElapsed');
  for (const [ms, text] of [[0, '00'], [45999, '45'], [60000, '01:00'], [3723000, '01:02:03'], [86400000, '1:00:00:00'], [90061000, '1:01:01:01']])
    assert.equal(f(ms), text, String(ms));
});

test('percent of the period with one decimal', () => {
  const f = js('km_formatPercent');
  assert.equal(f(1.25, 5.333), '23.4');
  assert.equal(f(1, 0), '');
});

test('port field and port range rule', () => {
  const parse = js('km_parsePort'), limit = js('km_portRangeLimit');
  assert.equal(parse('51001'), 51001);
  assert.equal(parse('-5'), -5);
  assert.equal(parse('65536'), null);
  assert.equal(parse('12a'), null);
  assert.equal(parse(''), null);
  assert.equal(limit(65534, 3), 65532);
  assert.equal(limit(65532, 3), null);
});

test('value tree: paths, diff and nested set object', () => {
  const tree = js('new KmValueTree({a:{b:1,c:[1,2]},d:"x"})');
  assert.deepEqual(Array.from(tree.paths()), ['a', 'a.b', 'a.c', 'a.c[0]', 'a.c[1]', 'd']);
  assert.equal(tree.get('a.c[1]'), 2);
  assert.deepEqual(Array.from(tree.merge({ a: { b: 1, c: [1, 3] } })), ['a.c', 'a.c[0]', 'a.c[1]', 'a']);
  assert.deepEqual(Array.from(tree.merge({ a: { b: 1 } })), []);
  assert.equal(JSON.stringify(js('km_nestedObject("settings.general.operate", false)')), '{"settings":{"general":{"operate":false}}}');
});

test('incremental updates of lists and maps', () => {
  const tree = js('new KmValueTree({log:[1,2,3,4],m:{a:1,b:2}})');
  tree.merge({ log: { 'kelmo\u2461_class': true, name: 'stack', prune: 1, pop: 1, push: [9] } });
  assert.equal(JSON.stringify(tree.get('log')), '[2,3,9]');
  tree.merge({ m: { 'kelmo\u2461_class': true, name: 'map', remove: ['a'], set: { c: 3 } } });
  assert.equal(JSON.stringify(tree.get('m')), '{"b":2,"c":3}');
  tree.merge({ m: { 'kelmo\u2461_class': true, name: 'map', prune: true } });
  assert.equal(JSON.stringify(tree.get('m')), '{}');
});

test('web-socket client: promise map, RefID, pushes and "websocket not open"', async () => {
  const sentTexts = [];
  class FakeWS { constructor() { this.readyState = 1; } send(t) { sentTexts.push(JSON.parse(t)); } close() {} }
  const client = new (js('KmWsClient'))('ws://x/wsvarno', FakeWS);
  await assert.rejects(client.request('GetCurrentDevice', null), (e) => e === 'websocket not open');
  client.connect();
  const pushes = [];
  client.onpush = (c, d) => pushes.push([c, d]);
  const a = client.request('GetCurrentDevice', null);
  const b = client.request('NewClient', { Idx: 0 });
  assert.deepEqual(sentTexts.map((m) => [m.Cmd, m.RefID]), [['GetCurrentDevice', 1], ['NewClient', 2]]);
  client.receive(JSON.stringify({ RefID: 2, Cmd: 'NewClient', Data: null, Error: 'NewClient Invalid instance index' }));
  client.receive(JSON.stringify({ RefID: 99, Cmd: 'X', Data: 1, Error: '' }));
  client.receive(JSON.stringify({ Cmd: 'UpdateTheme', Data: 'square_dark' }));
  client.receive(JSON.stringify({ RefID: 1, Cmd: 'GetCurrentDevice', Data: { Name: 'D' }, Error: '' }));
  assert.deepEqual(await a, { Name: 'D' });
  await assert.rejects(b, (e) => e === 'NewClient Invalid instance index');
  assert.deepEqual(pushes, [['UpdateTheme', 'square_dark']]);
  assert.equal(client.pending.size, 0);
  client.close();
});

test('login gate: the server\'s LoginRequired decides, a stored password too', () => {
  const cases = [
    [false, {}, false],
    [false, { AdminPassword: '' }, false],
    [true, {}, true], // a password lost with a damaged store: the server asks, the parameters show none
    [true, { AdminPassword: '' }, true],
    [false, { AdminPassword: '<hidden>' }, true],
    [false, null, false],
  ];
  for (const [required, p, want] of cases) {
    assert.equal(js('km_loginNeeded')(required, p), want, JSON.stringify([required, p]));
  }
});

test('web-socket client: a refused or login-less close is said, other closes are not', () => {
  const cases = [
    [false, 1006, '', 'The program refused the connection (too many open pages?); trying again.'],
    [true, 1008, 'login required', 'The program closed the connection: login required. Log in again.'],
    [true, 1001, 'server stopping', ''],
    [true, 1006, '', ''],
  ];
  for (const [opened, code, reason, want] of cases) {
    assert.equal(js('km_refusalText')(opened, code, reason), want, JSON.stringify([opened, code]));
  }
  const sockets = [];
  class FakeWS { constructor() { this.readyState = 0; sockets.push(this); } send() {} close() {} }
  const client = new (js('KmWsClient'))('ws://x/wsvarno', FakeWS);
  const said = [];
  client.onrefused = (t) => said.push(t);
  client.connect();
  sockets[0].onclose({ code: 1006, reason: '' }); // the upgrade was refused (503)
  assert.deepEqual(said, ['The program refused the connection (too many open pages?); trying again.']);
  client.close();
});
