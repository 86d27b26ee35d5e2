// Ports of a test's own for the audiohost it starts: a block of consecutive free ports,
// held by tests/e2e/testports.py (the same lock files every audiohost test takes) until
// release() or the end of this process.
'use strict';
const path = require('node:path');
const { spawn } = require('node:child_process');

const HELPER = path.join(__dirname, '..', '..', 'e2e', 'testports.py');

function takePorts(count) {
  const child = spawn('python3', [HELPER, String(count)], { stdio: ['pipe', 'pipe', 'inherit'] });
  child.unref();
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^(\d+)\n/.exec(out);
      if (m) resolve({ port: Number(m[1]), release: () => child.stdin.end() });
    });
    child.on('exit', (code) => reject(new Error('testports.py ended (' + code + '): ' + out)));
  });
}

module.exports = { takePorts, INSTANCE_PORTS: 8 };
