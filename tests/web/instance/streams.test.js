// The processing library's own page of an instance (on the first instance's port, which
// this test gives it), in headless chromium, while castplug inside the library is switched
// through the remote page's web socket: the page shows the plug-in's stream output going from Off to Running
// with its LED and bit rate, and back to Off.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { chromium } = require('playwright-core');
const { takePorts, INSTANCE_PORTS } = require('../server/ports.js');
const WebSocket = require('ws');

const AUDIOHOST = process.env.AUDIOHOST;
const CHROMIUM = process.env.KELMOR_CHROMIUM || execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();

function startAudiohost(home, instancePort) {
  const env = Object.assign({}, process.env, {
    KELMOR_INSTANCE_PORT: String(instancePort),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_STATE_HOME: path.join(home, 'state'),
    XDG_DATA_HOME: path.join(home, 'data'),
    HOME: home,
    KELMOR_REMOTE_WEB: '127.0.0.1:0',
    KELMOR_UPDATE_INFO_SERVER: 'http://127.0.0.1:9/',
  });
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(AUDIOHOST, ['-t', '-v', '-e', 'Software Test Driver'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  const address = new Promise((resolve, reject) => {
    child.stderr.on('data', (d) => {
      log += d;
      const m = /Remote web server on (127\.0\.0\.1:\d+)/.exec(log);
      if (m && /plug-in castplug hosted at OUTPUT/.test(log)) resolve(m[1]);
    });
    child.on('exit', (code) => reject(new Error('audiohost ended early (' + code + '):\n' + log)));
    setTimeout(() => reject(new Error('audiohost not ready after 60 s:\n' + log)), 60000).unref();
  });
  return {
    address,
    log: () => log,
    async stop() {
      if (child.exitCode !== null) return { code: child.exitCode };
      const ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
      child.kill('SIGTERM');
      return ended;
    },
  };
}

// One JSON client of instance 0 on the remote page's socket.
async function connect(address) {
  const ws = new WebSocket('ws://' + address + '/wsvarno');
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  let ref = 0;
  const ask = (cmd, data) => new Promise((resolve, reject) => {
    const id = ++ref;
    const timer = setTimeout(() => reject(new Error('no answer to ' + cmd)), 20000);
    const onMessage = (raw) => {
      const a = JSON.parse(raw.toString());
      if (a.RefID !== id) return;
      clearTimeout(timer);
      ws.off('message', onMessage);
      resolve(a);
    };
    ws.on('message', onMessage);
    ws.send(JSON.stringify({ RefId: id, Cmd: cmd, Data: data }));
  });
  const opened = await ask('NewClient', { Idx: 0 });
  assert.equal(opened.Error, '');
  return {
    async castplug(request) {
      const a = await ask('SendCommand', { Idx: 0, Cmd: JSON.stringify({ castplug: request }) });
      assert.equal(a.Error, '');
      return JSON.parse(a.Data);
    },
    close: () => ws.close(),
  };
}

// The page reloads itself every second; each look is a fresh load of it.
async function waitForRow(page, instancePage, predicate, what) {
  const end = Date.now() + 40000;
  let last = null;
  while (Date.now() < end) {
    await page.goto(instancePage);
    last = await page.evaluate(() => {
      const row = document.querySelector('#streams-castplug #stream-1');
      if (!row) return null;
      return {
        state: row.querySelector('.state').textContent,
        led: row.querySelector('.led').className,
        bitrate: row.querySelector('.bitrate').textContent,
      };
    });
    if (last && predicate(last)) return last;
    await new Promise((r) => setTimeout(r, 300));
  }
  throw new Error('the page never showed ' + what + '; last: ' + JSON.stringify(last));
}

test('the instance page follows the state of a castplug stream', { timeout: 120000 }, async () => {
  assert.ok(AUDIOHOST && fs.existsSync(AUDIOHOST), 'AUDIOHOST must name the built program');
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'audiohost-streams-'));
  const hls = path.join(home, 'hls');
  fs.mkdirSync(hls);
  const ports = await takePorts(INSTANCE_PORTS);
  const instancePage = 'http://127.0.0.1:' + ports.port + '/';
  const host = startAudiohost(home, ports.port);
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true });
  let socket = null;
  try {
    socket = await connect(await host.address);
    const page = await browser.newPage();
    const off = await waitForRow(page, instancePage, (r) => r.state === 'Off', 'stream 1 Off');
    assert.equal(off.led, 'led led-off');
    assert.equal(off.bitrate, '128 kb/s');
    assert.equal(await page.locator('#streams-castplug tr[id^="stream-"]').count(), 6);

    const on = { on: true, protocol: 'HLS_file', encoder: 'AAC', bitrate: 96, host: hls, mount: 'page' };
    assert.deepEqual(await socket.castplug({ set: { settings: { general: { on: true }, stream: { 0: on } } } }),
      { OK: { command: 'set' } });
    const running = await waitForRow(page, instancePage, (r) => r.state === 'Running', 'stream 1 Running');
    assert.equal(running.led, 'led led-ok');
    assert.equal(running.bitrate, '96 kb/s');

    assert.deepEqual(await socket.castplug({ set: { settings: { stream: { 0: { on: false } } } } }),
      { OK: { command: 'set' } });
    await waitForRow(page, instancePage, (r) => r.state === 'Off', 'stream 1 Off again');
    if (process.env.KELMOR_SCREENSHOT_DIR) {
      fs.mkdirSync(process.env.KELMOR_SCREENSHOT_DIR, { recursive: true });
      await page.screenshot({ path: path.join(process.env.KELMOR_SCREENSHOT_DIR, 'instance_streams.png') });
    }
  } finally {
    if (socket) socket.close();
    await browser.close();
    const r = await host.stop();
    ports.release();
    fs.rmSync(home, { recursive: true, force: true });
    assert.equal(r.code, 0, 'audiohost exit after SIGTERM:\n' + host.log().slice(-2000));
  }
});
