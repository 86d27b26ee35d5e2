// The operator page served by the real audiohost (headless, software test driver,
// stand-in processing library), in headless chromium: the instance shows up, its
// meters follow the test tone, and the Operate button reaches the library and back.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { chromium } = require('playwright-core');
const { takePorts, INSTANCE_PORTS } = require('../server/ports.js');

const AUDIOHOST = process.env.AUDIOHOST;
const CHROMIUM = process.env.KELMOR_CHROMIUM || execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();

async function startAudiohost() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'audiohost-page-'));
  const ports = await takePorts(INSTANCE_PORTS);
  const env = Object.assign({}, process.env, {
    KELMOR_INSTANCE_PORT: String(ports.port),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_STATE_HOME: path.join(home, 'state'),
    XDG_DATA_HOME: path.join(home, 'data'),
    KELMOR_REMOTE_WEB: '127.0.0.1:0',
  });
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(AUDIOHOST, ['-t', '-v', '-e', 'Software Test Driver'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  const address = new Promise((resolve, reject) => {
    child.stderr.on('data', (d) => {
      log += d;
      const m = /Remote web server on (127\.0\.0\.1:\d+)/.exec(log);
      if (m) resolve(m[1]);
    });
    child.on('exit', (code) => reject(new Error('audiohost ended early (' + code + '):\n' + log)));
    setTimeout(() => reject(new Error('no remote web server after 60 s:\n' + log)), 60000).unref();
  });
  return {
    address,
    log: () => log,
    async stop() {
      const ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
      child.kill('SIGTERM');
      const r = await ended;
      ports.release();
      fs.rmSync(home, { recursive: true, force: true });
      return r;
    },
  };
}

test('the real program serves a working page', { timeout: 90000 }, async () => {
  assert.ok(AUDIOHOST && fs.existsSync(AUDIOHOST), 'AUDIOHOST must name the built program');
  const host = await startAudiohost();
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true });
  try {
    const address = await host.address;
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto('http://' + address + '/');
    // The instance's own name comes from the library, and the meters move off their floor.
    await page.waitForFunction(() => document.querySelector('#instance0 .km-processorname')?.textContent === 'Varno', null, { timeout: 30000 });
    await page.waitForFunction(() => ((e) => e !== null && e.textContent !== '-99.9')(document.querySelector('#instance0 .km-vu-values span')), null, { timeout: 30000 });
    assert.equal(await page.locator('#instance0 .km-error').filter({ hasText: 'invalid data' }).count(), 0);
    const button = page.locator('#instance0 .km-button-operate');
    await page.waitForFunction(() => document.querySelector('#instance0 .km-button-operate')?.textContent === 'Operate');
    await button.click();
    // The library takes the bypass and the next poll brings it back.
    await page.waitForFunction(() => document.querySelector('#instance0 .km-button-operate')?.textContent === 'BYPASS', null, { timeout: 15000 });
    if (process.env.KELMOR_SCREENSHOT_DIR) {
      fs.mkdirSync(process.env.KELMOR_SCREENSHOT_DIR, { recursive: true });
      await page.screenshot({ path: path.join(process.env.KELMOR_SCREENSHOT_DIR, 'audiohost_page.png') });
    }
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    const r = await host.stop();
    assert.equal(r.code, 0, 'audiohost exit after SIGTERM:\n' + host.log().slice(-2000));
    assert.match(host.log().trimEnd().split('\n').pop(), /End\.\.\.$/);
  }
});
