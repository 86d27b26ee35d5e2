// Browser tests of the operator page: headless Debian chromium driven by
// playwright-core against the test server (both page variants).
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { chromium } = require('playwright-core');
const fake = require('../server/fakeserver.js');

const SITE = process.env.KELMOR_SITE_DIR;
const SHOTS = process.env.KELMOR_SCREENSHOT_DIR || path.join(__dirname, '..', 'screenshots');
const CHROMIUM = process.env.KELMOR_CHROMIUM || execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();

let browser;

before(async () => {
  assert.ok(SITE && fs.existsSync(path.join(SITE, 'templates', 'index.html')), 'KELMOR_SITE_DIR must name the built site folder');
  fs.mkdirSync(SHOTS, { recursive: true });
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true });
});

after(async () => {
  if (browser) await browser.close();
});

// A fresh page on a fresh server; collects script errors and console errors.
async function open(opts, variant) {
  const server = await fake.start(Object.assign({ siteDir: SITE }, opts || {}));
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const errors = [], consoleErrors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  if (variant === 'window') await exposeBindings(page, server);
  await page.goto(server.url + (variant === 'window' ? '/window' : '/'));
  return { server, page, errors, consoleErrors, async close() { await page.close(); await server.close(); } };
}

const sent = (server, cmd) => server.state.log.filter((r) => r.Cmd === cmd);

const waitFor = async (fn, what, ms = 8000) => {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
};

test('network page loads, opens a client per instance and polls them', async () => {
  const t = await open({ used: 2, max: 4 });
  try {
    await t.page.waitForSelector('#instance1 .km-vumeter canvas');
    assert.equal(await t.page.locator('.km-instance').count(), 2);
    await waitFor(() => sent(t.server, 'NewClient').length === 2, 'two NewClient');
    assert.deepEqual(sent(t.server, 'NewClient').map((r) => r.Data.Idx).sort(), [0, 1]);
    // polled with {"change": skeleton}, again and again
    await waitFor(() => sent(t.server, 'SendCommand').filter((r) => r.Data.Idx === 1).length >= 4, 'polls of instance 1');
    const poll = JSON.parse(sent(t.server, 'SendCommand')[0].Data.Cmd);
    assert.deepEqual(Object.keys(poll), ['change']);
    assert.ok('vu' in poll.change && 'processorname' in poll.change);
    await t.page.waitForFunction(() => document.querySelector('#instance0 .km-processorname')?.textContent === 'Studio 1');
    assert.equal(await t.page.locator('#instance0 .km-vumeter').count(), 5);
    assert.deepEqual(await t.page.locator('#instance0 .km-vu-title').allTextContents(), ['Input', 'Wide AGC', '3-Band Process', 'Limiter', 'Output']);
    // Every title is shown whole: none is cut by its meter's width or height.
    const cut = await t.page.$$eval('#instance0 .km-vu-title', (titles) => titles
      .filter((e) => e.scrollWidth > e.clientWidth || e.scrollHeight > e.clientHeight)
      .map((e) => e.textContent));
    assert.deepEqual(cut, []);
    assert.match(await t.page.locator('#km-remote-status').textContent(), /Remote access is open/);
    // preset names are shown as text, never as markup
    assert.equal(await t.page.locator('#instance0 .km-preset option').nth(2).textContent(), 'Classic <b>&</b> "Jazz"');
    assert.equal(await t.page.locator('#instance0 .km-preset b').count(), 0);
    assert.deepEqual(t.errors, []);
  } finally {
    await t.close();
  }
});

test('meters move with the levels and peak hold is drawn', async () => {
  const t = await open();
  try {
    await t.page.waitForFunction(() => ((e) => e !== null && e.textContent !== '-99.9')(document.querySelector('#instance0 .km-vu-values span')));
    const read = () => t.page.locator('#instance0 .km-vumeter').first().locator('.km-vu-values span').first().textContent();
    const seen = new Set();
    await waitFor(async () => { seen.add(await read()); return seen.size >= 3; }, 'three different input levels');
    const pixels = () => t.page.evaluate(() => {
      const c = document.querySelector('#instance0 .km-vu-canvas');
      return Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data.filter((_, i) => i % 97 === 0)).join(',');
    });
    const a = await pixels();
    await waitFor(async () => (await pixels()) !== a, 'the meter drawing to change');
    assert.equal(await t.page.evaluate(() => KmMeterLoop.meters.size), 10);
    assert.deepEqual(t.errors, []);
  } finally {
    await t.close();
  }
});

test('a button click reaches the instance and its new state comes back', async () => {
  const t = await open();
  try {
    const button = t.page.locator('#instance0 .km-button-operate');
    await t.page.waitForFunction(() => document.querySelector('#instance0 .km-button-operate')?.textContent === 'Operate');
    await button.click();
    await waitFor(() => sent(t.server, 'SendCommand').some((r) => r.Data.Idx === 0 && r.Data.Cmd.startsWith('{"set"')), 'the set command');
    const set = sent(t.server, 'SendCommand').find((r) => r.Data.Cmd.startsWith('{"set"'));
    assert.deepEqual(JSON.parse(set.Data.Cmd), { set: { settings: { general: { operate: false } } } });
    assert.equal(t.server.state.procs[0].operate, false);
    await t.page.waitForFunction(() => document.querySelector('#instance0 .km-button-operate')?.textContent === 'BYPASS');
    assert.ok(await button.evaluate((b) => b.classList.contains('km-on')));
    // the other instance is untouched
    assert.equal(await t.page.locator('#instance1 .km-button-operate').textContent(), 'Operate');
  } finally {
    await t.close();
  }
});

test('error answers: an envelope error is logged, a library error shows a message box', async () => {
  const t = await open();
  try {
    await t.page.waitForFunction(() => document.querySelector('#instance0 .km-button-operate')?.textContent === 'Operate');
    t.server.state.nextError = { Cmd: 'SendCommand', Error: 'SendCommand: Invalid instance index' };
    await waitFor(() => t.consoleErrors.some((e) => e.includes('server_sendCommand: SendCommand: Invalid instance index')), 'the console error');
    t.server.state.nextLibraryError = { command: 'set', message: 'value <i>out</i> of range' };
    await t.page.locator('#instance1 .km-button-operate').click();
    const box = t.page.locator('.km-message');
    await box.waitFor();
    assert.equal(await box.innerText(), 'Unknow error:set\nvalue <i>out</i> of range');
    assert.equal(await box.locator('i').count(), 0);
    // polling goes on after the errors
    const n = sent(t.server, 'SendCommand').length;
    await waitFor(() => sent(t.server, 'SendCommand').length > n + 4, 'more polls');
    assert.deepEqual(t.errors, []);
  } finally {
    await t.close();
  }
});

test('the page connects again after the socket drops and reopens its clients', async () => {
  const t = await open();
  try {
    await waitFor(() => sent(t.server, 'NewClient').length === 2, 'two NewClient');
    // while no socket is open every request is refused at once
    const refused = await t.page.evaluate(async () => {
      const keep = km_ws.socket;
      km_ws.isOpen = false;
      const r = await server_getCurrentDevice().then(() => 'resolved', (e) => String(e));
      km_ws.isOpen = true;
      km_ws.socket = keep;
      return r;
    });
    assert.equal(refused, 'websocket not open');
    t.server.dropAll();
    await waitFor(() => sent(t.server, 'NewClient').length === 4, 'NewClient again for both instances', 10000);
    const before = sent(t.server, 'SendCommand').length;
    await waitFor(() => sent(t.server, 'SendCommand').length > before + 4, 'polls on the new socket');
    assert.equal(t.server.connections(), 1);
    assert.equal(await t.page.locator('.km-instance').count(), 2);
    assert.equal(await t.page.evaluate(() => KmMeterLoop.meters.size), 10);
    // a request made while the new socket is still connecting waits in the queue
    const queued = await t.page.evaluate(async () => {
      const old = km_ws.socket;
      km_ws.connect();
      const p = server_getCurrentDevice();
      const waiting = km_ws.queue.length;
      old.close();
      const d = await p;
      return { waiting: waiting, name: d.Name, left: km_ws.queue.length };
    });
    assert.deepEqual(queued, { waiting: 1, name: 'Software Test Driver', left: 0 });
    assert.deepEqual(t.errors, []);
  } finally {
    await t.close();
  }
});

test('pushes: ReloadDevice reopens the clients without leaking meters, UpdateTheme switches the theme', async () => {
  const t = await open();
  try {
    await waitFor(() => sent(t.server, 'NewClient').length === 2, 'two NewClient');
    t.server.push('ReloadDevice');
    await waitFor(() => sent(t.server, 'NewClient').length === 4, 'NewClient after the push');
    assert.ok(sent(t.server, 'CloseClient').length >= 2);
    await t.page.waitForSelector('#instance1 .km-vumeter');
    assert.equal(await t.page.evaluate(() => KmMeterLoop.meters.size), 10);
    t.server.push('AsioReset');
    await waitFor(async () => (await t.page.locator('.km-instance').count()) === 0, 'views removed');
    assert.equal(await t.page.evaluate(() => KmMeterLoop.meters.size), 0);
    t.server.push('ReloadDevice');
    await t.page.waitForSelector('#instance1 .km-vumeter');
    for (const theme of ['square_white', 'square_dark', 'round_white', 'round_dark']) {
      t.server.push('UpdateTheme', theme);
      await t.page.waitForFunction((th) => !document.querySelector('link.km-theme[data-theme="' + th + '"]').disabled, theme);
      assert.equal(await t.page.locator('link.km-theme:not([disabled])').count(), 1);
      assert.equal(await t.page.evaluate(() => localStorage.getItem('theme')), theme);
      await t.page.waitForSelector('#instance1 .km-vumeter');
      await t.page.waitForFunction(() => ((e) => e !== null && e.textContent !== '')(document.querySelector('#instance1 .km-processorname')));
      await t.page.waitForTimeout(400);
      await t.page.screenshot({ path: path.join(SHOTS, 'theme-' + theme + '.png') });
    }
    assert.deepEqual(t.errors, []);
  } finally {
    await t.close();
  }
});

test('a remote server with an administrator password asks for the login first', async () => {
  const t = await open({ adminPassword: 's3cret' });
  try {
    const dlg = t.page.locator('#km-dlg-login');
    await dlg.waitFor({ state: 'visible' });
    assert.equal(sent(t.server, 'NewClient').length, 0);
    await t.page.fill('#km-login-password', 'wrong');
    await t.page.getByRole('button', { name: 'Ok' }).click();
    await t.page.waitForFunction(() => document.querySelector('#km-dlg-login .km-dialog-error')?.textContent === 'The password is invalid!');
    assert.equal(await t.page.locator('.km-instance').count(), 0);
    await t.page.fill('#km-login-password', 's3cret');
    await t.page.getByRole('button', { name: 'Ok' }).click();
    await t.page.waitForSelector('#instance1 .km-vumeter');
    await waitFor(() => sent(t.server, 'NewClient').length === 2, 'NewClient after the login');
    assert.equal(sent(t.server, 'CheckAdmin').length, 2);
    assert.equal(await t.page.locator('#km-remote-status').isVisible(), false);
    assert.deepEqual(t.errors, []);
  } finally {
    await t.close();
  }
});

test('a remote server whose password was lost asks the login and says why it fails', async () => {
  const t = await open({ passwordLost: true });
  try {
    const dlg = t.page.locator('#km-dlg-login');
    await dlg.waitFor({ state: 'visible' });
    assert.doesNotMatch((await t.page.locator('#km-remote-status').textContent()) || '', /Remote access is open/);
    await t.page.fill('#km-login-password', 'anything');
    await t.page.getByRole('button', { name: 'Ok' }).click();
    await t.page.waitForFunction(() => document.querySelector('#km-dlg-login .km-dialog-error')?.textContent === 'administrator password lost: set a new one in the window');
    assert.equal(await t.page.locator('.km-instance').count(), 0);
    assert.equal(sent(t.server, 'NewClient').length, 0);
    assert.deepEqual(t.errors, []);
  } finally {
    await t.close();
  }
});

test('after a reset of the program the page logs in again by itself', async () => {
  const t = await open({ adminPassword: 's3cret' });
  try {
    await t.page.locator('#km-dlg-login').waitFor({ state: 'visible' });
    await t.page.fill('#km-login-password', 's3cret');
    await t.page.getByRole('button', { name: 'Ok' }).click();
    await t.page.waitForSelector('#instance1 .km-vumeter');
    assert.equal(sent(t.server, 'CheckAdmin').length, 1);
    t.server.push('AsioReset');
    t.server.dropAll();
    await waitFor(() => sent(t.server, 'CheckAdmin').length === 2, 'the second login');
    await waitFor(() => sent(t.server, 'NewClient').length >= 4, 'the clients again');
    assert.equal(await t.page.locator('#km-dlg-login').isVisible(), false);
    assert.deepEqual(t.errors, []);
  } finally {
    await t.close();
  }
});

// The window's bindings, backed by the test server's state.
async function exposeBindings(page, server) {
  const st = server.state;
  const conn = { clients: new Set(), logged: true };
  const call = (cmd, data) => {
    st.log.push({ conn: 'window', Cmd: cmd, Data: data });
    const a = fake.analyze(st, conn, cmd, data);
    if (a.Error) throw new Error(a.Error);
    return a.Data;
  };
  const b = {
    getAllParameters: () => call('GetAllParameters'),
    getCurrentDevice: () => call('GetCurrentDevice'),
    newClient: (i) => call('NewClient', { Idx: i }),
    closeClient: (i) => call('CloseClient', { Idx: i }),
    sendCommand: (i, c) => call('SendCommand', { Idx: i, Cmd: c }),
    getAllDevices: () => ['Software Test Driver', 'JACK'],
    getIONamingList: () => ['default.json', 'studio.json', ''],
    getCurrentIONaming: () => 'studio.json',
    // the device task starts the device and tells the window to reload it
    webview_ready: () => {
      st.log.push({ Cmd: 'webview_ready' });
      const push = st.startError ? 'document.ErrorStartDevice(' + JSON.stringify(st.startError) + ')'
        : 'document.ReloadDevice()';
      setTimeout(() => page.evaluate(push).catch(() => {}), 10);
      return null;
    },
    GetComputeStats: () => ({ Min: 0.5, Avg: 1.25, Dev: 0.1, Max: 2.5, Period: 5.333, Total: 3723000 }),
    GetSwitchStats: () => ({ Min: 0.01, Avg: 0.02, Dev: 0.001, Max: 0.05, Period: 5.333, Total: 90061000 }),
    ResetStats: () => null,
    checkAdmin: (pw) => { if (pw !== st.adminPassword) throw new Error('invalid admin password'); return null; },
    updateLogInOut: (p) => { st.log.push({ Cmd: 'updateLogInOut', Data: p }); return null; },
    setTheme: (th) => { st.theme = th; return null; },
    setAllParameters: (p, dp) => { st.log.push({ Cmd: 'setAllParameters', Data: [p, dp] }); st.device.Param = dp; return null; },
    restartServerWeb: () => null,
    setUsedInstances: (n) => { st.log.push({ Cmd: 'setUsedInstances', Data: n }); return null; },
    updateDevicePort: (port, i) => { st.log.push({ Cmd: 'updateDevicePort', Data: [port, i] }); return port; },
    removeInput: (i) => { st.log.push({ Cmd: 'removeInput', Data: i }); return null; },
    addInput: (i, n) => { st.log.push({ Cmd: 'addInput', Data: [i, n] }); return null; },
  };
  for (const [name, fn] of Object.entries(b)) await page.exposeFunction('go_' + name, fn);
}

test('window page: a device that does not start stays selected, its error shown', async () => {
  const t = await open({ deviceName: 'JACK', startError: 'Failed to load ASIO device "JACK"<br>no server' }, 'window');
  try {
    await t.page.locator('.km-device-error').waitFor();
    assert.deepEqual(await t.page.locator('.km-device-error').allInnerTexts(), ['Failed to load ASIO device "JACK"\nno server']);
    await t.page.waitForFunction(() => document.querySelector('#km-device-select').value === 'JACK');
    assert.equal(await t.page.locator('#km-btn-setup').isDisabled(), true);
    assert.equal(await t.page.locator('.km-instance').count(), 0);
    assert.deepEqual(t.errors, []);
  } finally {
    await t.close();
  }
});

test('window page: device bar, statistics, routing and the setup dialog with its tabs', async () => {
  const t = await open({ used: 2, max: 4, showStats: true }, 'window');
  try {
    await t.page.waitForSelector('#instance1 .km-vumeter');
    await waitFor(() => sent(t.server, 'webview_ready').length === 1, 'the ready signal');
    assert.deepEqual(await t.page.locator('#km-device-select option').allTextContents(), ['Select Device', 'Software Test Driver', 'JACK']);
    assert.equal(await t.page.locator('#km-device-select').inputValue(), 'Software Test Driver');
    assert.deepEqual(await t.page.locator('#km-ionaming-select option').allTextContents(), ['default', 'studio']);
    // no password stored: logged in, neither "Admin" nor "Live"
    assert.equal(await t.page.locator('#km-btn-admin').isVisible(), false);
    assert.equal(await t.page.locator('#km-btn-live').isVisible(), false);
    assert.equal(await t.page.locator('#instance0 .km-routing-in').isVisible(), true);
    // statistics once a second
    await t.page.waitForFunction(() => ((e) => e !== null && e.textContent !== '')(document.querySelector('#km-stats-compute td')));
    assert.deepEqual((await t.page.locator('#km-stats-compute td').allTextContents()).slice(0, 10),
      ['9.4', '23.4', '1.9', '46.9', '0.500', '1.250', '0.100', '2.500', '5.333', '01:02:03']);
    assert.equal((await t.page.locator('#km-stats-switch td').allTextContents())[9], '1:01:01:01');
    // routing: disconnecting the input
    await t.page.locator('#instance0 .km-routing-input').selectOption('-1');
    await waitFor(() => sent(t.server, 'removeInput').length === 1, 'removeInput');
    await t.page.waitForFunction(() => document.querySelector('#instance0 .km-routing-state')?.textContent === 'Disconnected');
    // setup dialog
    await t.page.click('#km-btn-setup');
    await t.page.locator('#km-dlg-setup').waitFor({ state: 'visible' });
    assert.deepEqual(await t.page.locator('#km-setup-tabs > ul a').allTextContents(), ['Display', 'General', 'Instances used: 2 of 4', 'Rights', 'Tools']);
    assert.deepEqual(await t.page.locator('#km-theme-select option').allTextContents(), ['Round Dark ', 'Round White', 'Square Dark', 'Square White']);
    assert.deepEqual(await t.page.locator('#km-webhttp-interface option').allTextContents(), ['Any', '192.168.10.5', 'fe80::1']);
    await t.page.click('a[href="#km-tab-general"]');
    await t.page.locator('#km-showstats').uncheck();
    await t.page.click('a[href="#km-tab-rights"]');
    const ask = t.page.locator('.km-message', { hasText: 'Changes have not been applied.' });
    await ask.waitFor();
    assert.equal(await ask.innerText(), 'Changes have not been applied.\nDo you want to apply them now?');
    await t.page.getByRole('button', { name: 'Yes' }).click();
    await waitFor(() => sent(t.server, 'setAllParameters').length === 1, 'setAllParameters');
    assert.equal(sent(t.server, 'setAllParameters')[0].Data[0].ShowStats, false);
    await t.page.waitForFunction(() => document.querySelector('#km-tab-rights')?.getAttribute('aria-hidden') === 'false');
    // the port range rule
    await t.page.click('a[href="#km-tab-tools"]');
    await t.page.click('#km-btn-httpportrange');
    await t.page.fill('#km-httpport-first', '65534');
    await t.page.locator('#km-dlg-httpport').locator('xpath=..').getByRole('button', { name: 'Ok' }).click();
    const box = t.page.locator('.km-message', { hasText: 'Invalid Port Number' });
    await box.waitFor();
    assert.equal(await box.innerText(), 'Invalid Port Number\nYou have 2 instances.\nThe first port must be less than or equal to 65533');
    assert.equal(sent(t.server, 'updateDevicePort').length, 0);
    await t.page.screenshot({ path: path.join(SHOTS, 'window-setup.png') });
    assert.deepEqual(t.errors, []);
  } finally {
    await t.close();
  }
});
