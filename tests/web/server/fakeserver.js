// A small stand-in for audiohost's web server, for the page's browser tests:
// it renders the page templates with Mustache, serves the site's static
// files and answers the web-socket envelopes on /wsvarno with fixed but
// realistic data (a software device with instances whose meters move).
// The same state also backs the window bindings (go_*) that the browser
// tests expose to the window variant of the page.
'use strict';

const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const Mustache = require('mustache');
const { WebSocketServer } = require('ws');

const HIDDEN = '\u2461password hidden\u2461';
const TYPES = {
  '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png',
  '.ttf': 'font/ttf', '.xml': 'text/xml', '.xsl': 'text/xsl', '.json': 'application/json', '.txt': 'text/plain',
};

const SKELETON = JSON.stringify({
  processorname: null,
  settings: { general: { operate: null } },
  presetlist: null,
  presetinfo: { name: null },
  preset: { agc: { on: null }, bandprocess: { on: null } },
  status: { preset_changed: null },
  vu: {
    in: { standby: null, vu: { pk: null, hold: null, vu: null } },
    agc: { vu: { pk: null, hold: null } },
    bandprocess: { gated: null, gain: { pk: null, hold: null } },
    limiter: { gain: { pk: null, hold: null } },
    out: { vu: { pk: null, hold: null, vu: null } },
  },
}, null, '\t');

function vu(title, type, v, p, vv, gate, bypass, warn, min, max, stepMinor, stepMajor, dims) {
  return { Type: type, Variable: v, VariablePeak: p, VariableVu: vv, VariableGate: gate, VariableShow: '',
    InValueWarnth: String(warn), BypassVar: bypass, Min: String(min), Max: String(max), Precision: '1',
    StepMinor: String(stepMinor), StepMajor: String(stepMajor), Dims: dims, Title: title };
}

function templateData(isWeb, state) {
  return {
    Product: 'R7.ZQ',
    Title: 'KELMOR R7.ZQ (Asio Mode)',
    TitleAbout: 'KELMOR R7.ZQ<br>(Asio Mode)',
    Version: '2.0.1',
    Top: [{ ID: 'operate', Title: 'By-Pass', Type: 'boolean', Invert: true, Variable: 'settings.general.operate', VariableShow: '' }],
    Vu: [
      vu('Input', '', 'vu.in.vu.pk', 'vu.in.vu.hold', 'vu.in.vu.vu', '', '', -9, -60, 0, 15, 30, 'L|R'),
      vu('Wide AGC', 'att', 'vu.agc.vu.pk', 'vu.agc.vu.hold', '', 'vu.in.standby', 'preset.agc.on', 0, -30, 0, 7.5, 15, 'Att'),
      vu('3-Band Process', 'att', 'vu.bandprocess.gain.pk', 'vu.bandprocess.gain.hold', '', 'vu.bandprocess.gated', 'preset.bandprocess.on', 0, -40, 0, 10, 20, 'LO|M|HI'),
      vu('Limiter', 'att', 'vu.limiter.gain.pk', 'vu.limiter.gain.hold', '', '', '', 0, -10, 0, 2.5, 5, 'Lim'),
      vu('Output', '', 'vu.out.vu.pk', 'vu.out.vu.hold', 'vu.out.vu.vu', '', '', 0, -60, 0, 15, 30, 'L|R'),
    ],
    Button: [{ ID: 'operate', Title: 'Operate', Type: '', LabelOn: 'Operate', LabelOff: 'BYPASS', Invert: true, Variable: 'settings.general.operate', VariableShow: '' }],
    JSONVars: SKELETON,
    IsWeb: isWeb,
    JS: { LoginRequired: isWeb && (state.adminPassword || state.passwordLost) ? 'true' : 'false' },
    Theme: state.theme,
    IPAddr: isWeb ? [] : ['192.168.10.5', 'fe80::1'],
    Processes: [{ Name: 'R7.ZQ', Version: '7.2.0' }],
    Plugins: [{ Name: 'Tarvel.ZQ', Version: '1.4.0' }],
    Flashes: [],
  };
}

// State of the fake program: one device, its instances and the parameters.
function makeState(opts) {
  const o = opts || {};
  const used = o.used || 2;
  const max = o.max || 4;
  const instances = [];
  for (let i = 0; i < max; i++)
    instances.push({ UUID: '00000000-0000-4000-8000-00000000000' + i, HttpPort: 51001 + i, InputIdx: i, OutputsIdx: [i] });
  return {
    theme: '',
    adminPassword: o.adminPassword || '',
    // The program's store was damaged: it asks the login and accepts no password.
    passwordLost: !!o.passwordLost,
    parameters: { SSLCertificate: '', SSLPrivate: '', AdminPassword: '', IsInstalled: true, ShowStats: !!o.showStats, StartupCheckUpdate: true },
    device: {
      Name: o.deviceName || 'Software Test Driver',
      Param: { DisplayButtons: [{ ID: 'operate', Display: true }], WebHTTPPort: 51000, WebHTTPInterface: '', WebHTTPEnable: true, AllowPresetChange: false, AutoRun: false },
      MaxInstances: max, UsedInstances: used,
      Inputs: ['In 1-2', 'In 3-4', 'In 5-6', 'In 7-8'], Outputs: ['Out 1-2', 'Out 3-4', 'Out 5-6', 'Out 7-8'],
      AvailableOutputs: [], Instances: instances,
    },
    procs: instances.map((_, i) => ({ processorname: 'Studio ' + (i + 1), operate: true, preset: 'Rock', agc: true, band: true })),
    log: [], // every request: {conn, Cmd, Data}
    nextError: null, // {Cmd, Error}: answer the next request of that command with this error
    startError: o.startError || null, // window variant: the device task's start fails with it
    nextLibraryError: null, // an "ERROR" member for the next SendCommand of that library command
    started: Date.now(),
  };
}

function levels(state, i) {
  const t = (Date.now() - state.started) / 1000;
  const s = (f, ph) => Math.sin(t * f + ph + i);
  const lvl = (base, f, ph) => Math.round((base + 8 * s(f, ph)) * 10) / 10;
  const p = state.procs[i];
  return {
    in: { standby: false, vu: { pk: [lvl(-14, 3.1, 0), lvl(-15, 2.7, 1)], hold: [-6.2, -6.8], vu: [lvl(-18, 1.1, 0), lvl(-19, 1.3, 1)] } },
    agc: { vu: { pk: p.agc ? lvl(-9, 0.9, 2) : 0, hold: -14 } },
    bandprocess: { gated: s(0.5, 0) > 0.6, gain: { pk: [lvl(-10, 1.7, 0), lvl(-12, 2.3, 1), lvl(-9, 2.9, 2)], hold: [-18, -20, -17] } },
    limiter: { gain: { pk: Math.min(0, lvl(-3, 4.1, 3) / 2), hold: -6 } },
    out: { vu: { pk: [lvl(-6, 3.3, 0), lvl(-6.5, 3.0, 1)], hold: [-1, -1.2], vu: [lvl(-9, 1.0, 0), lvl(-9.5, 1.2, 1)] } },
  };
}

function libraryValues(state, i) {
  const p = state.procs[i];
  return {
    processorname: p.processorname,
    settings: { general: { operate: p.operate } },
    presetlist: ['Rock', 'Talk', 'Classic <b>&</b> "Jazz"'],
    presetinfo: { name: p.preset },
    preset: { agc: { on: p.agc }, bandprocess: { on: p.band } },
    status: { preset_changed: false },
    vu: levels(state, i),
  };
}

// The processing library's JSON entry of one instance.
function libraryCommand(state, i, text) {
  const req = JSON.parse(text);
  if (state.nextLibraryError && state.nextLibraryError.command in req) {
    const e = state.nextLibraryError;
    state.nextLibraryError = null;
    return JSON.stringify({ ERROR: { command: e.command, message: e.message } });
  }
  if ('get' in req) return JSON.stringify({ get: libraryValues(state, i) });
  if ('change' in req) return JSON.stringify({ change: libraryValues(state, i) });
  if ('set' in req) {
    const s = req.set || {};
    const p = state.procs[i];
    if (s.settings && s.settings.general && 'operate' in s.settings.general) p.operate = !!s.settings.general.operate;
    if (typeof s.processorname === 'string') p.processorname = s.processorname;
    if (s.presetinfo && typeof s.presetinfo.name === 'string') p.preset = s.presetinfo.name;
    return JSON.stringify({ set: {} });
  }
  return JSON.stringify({ ERROR: 'unknown' });
}

const PRIVILEGED_OPEN = new Set(['CheckAdmin', 'GetAllParameters']);

function webParameters(state) {
  return Object.assign({}, state.parameters, { AdminPassword: state.adminPassword ? HIDDEN : '' });
}

// One web-socket request: returns {Data, Error}.
function analyze(state, conn, cmd, data) {
  if (state.nextError && state.nextError.Cmd === cmd) {
    const e = state.nextError;
    state.nextError = null;
    return { Data: null, Error: e.Error };
  }
  if (!cmd) return { Data: null, Error: 'Invalid JSON: data missing cmd' };
  if ((state.adminPassword || state.passwordLost) && !conn.logged && !PRIVILEGED_OPEN.has(cmd)) return { Data: null, Error: 'login required' };
  const d = data || {};
  switch (cmd) {
    case 'CheckAdmin':
      if (state.passwordLost) return { Data: null, Error: 'administrator password lost: set a new one in the window' };
      if (d.Password === state.adminPassword) { conn.logged = true; return { Data: null, Error: '' }; }
      return { Data: null, Error: 'invalid admin password' };
    case 'GetAllParameters':
      return { Data: { Parameters: webParameters(state), DeviceParameters: state.device.Param, Error: '' }, Error: '' };
    case 'GetCurrentDevice':
      return { Data: state.device, Error: '' };
    case 'GetDeviceParameters':
      return { Data: state.device.Param, Error: '' };
    case 'NewClient':
      if (!(d.Idx >= 0 && d.Idx < state.device.UsedInstances)) return { Data: null, Error: 'NewClient Invalid instance index' };
      conn.clients.add(d.Idx);
      return { Data: null, Error: '' };
    case 'CloseClient':
      conn.clients.delete(d.Idx);
      return { Data: null, Error: '' };
    case 'SendCommand':
      if (!d.Cmd) return { Data: null, Error: 'SendCommand: invalid data' };
      if (!conn.clients.has(d.Idx)) return { Data: null, Error: 'SendCommand: Invalid instance index' };
      return { Data: libraryCommand(state, d.Idx, d.Cmd), Error: '' };
    case 'SetProcessorName':
      state.procs[d.Idx].processorname = d.Name;
      return { Data: null, Error: '' };
    default:
      return { Data: null, Error: 'command not found' };
  }
}

function start(opts) {
  const o = opts || {};
  const siteDir = o.siteDir;
  const state = makeState(o);
  const templates = {};
  for (const name of ['index', 'base', 'style', 'device'])
    templates[name] = fs.readFileSync(path.join(siteDir, 'templates', name + '.html'), 'utf8');
  const partials = { base: templates.base, style: templates.style, device: templates.device };
  for (const b of ['procerrordevice', 'procasioreset', 'procreloaddevice', 'procheader', 'procdeclaregeneral', 'procdeclareheader'])
    partials[b] = '<!---->';
  const render = (isWeb) => Mustache.render(templates.index, templateData(isWeb, state), partials);

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      return res.end(render(true));
    }
    // The window variant, as the local server renders it for the native window.
    if (url.pathname === '/window') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      return res.end(render(false));
    }
    if (url.pathname === '/index.html') {
      res.writeHead(301, { Location: '/' });
      return res.end();
    }
    const file = path.normalize(path.join(siteDir, 'static', decodeURIComponent(url.pathname)));
    if (!file.startsWith(path.join(siteDir, 'static') + path.sep) || file.endsWith('.html') || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404);
      return res.end('404 page not found');
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });

  const wss = new WebSocketServer({ noServer: true });
  const conns = new Set();
  server.on('upgrade', (req, socket, head) => {
    if (new URL(req.url, 'http://x').pathname !== '/wsvarno') return socket.destroy();
    wss.handleUpgrade(req, socket, head, (ws) => {
      const conn = { ws, clients: new Set(), logged: false, id: conns.size + state.log.length };
      conns.add(conn);
      ws.on('message', (raw) => {
        let req;
        try { req = JSON.parse(String(raw)); } catch (e) { return ws.terminate(); }
        const refKey = Object.keys(req).find((k) => k.toLowerCase() === 'refid');
        const cmd = req.Cmd || '';
        state.log.push({ conn: conn.id, Cmd: cmd, Data: req.Data });
        const a = analyze(state, conn, cmd, req.Data);
        const answer = { RefID: refKey ? req[refKey] : 0, Cmd: cmd, Data: a.Data === undefined ? null : a.Data, Error: a.Error || '' };
        const send = () => { if (ws.readyState === 1) ws.send(JSON.stringify(answer)); };
        if (o.answerDelayMs) setTimeout(send, o.answerDelayMs); else send();
      });
      ws.on('close', () => conns.delete(conn));
    });
  });

  return new Promise((resolve) => {
    server.listen(o.port || 0, '127.0.0.1', () => {
      const port = server.address().port;
      resolve({
        state,
        url: 'http://127.0.0.1:' + port,
        connections: () => conns.size,
        push(cmd, data) {
          for (const c of conns) c.ws.send(JSON.stringify({ Cmd: cmd, Data: data === undefined ? null : data }));
        },
        dropAll() {
          for (const c of conns) c.ws.terminate();
        },
        async close() {
          for (const c of conns) c.ws.terminate();
          wss.close();
          await new Promise((r) => server.close(r));
        },
        render,
      });
    });
  });
}

module.exports = { start, makeState, analyze, libraryCommand, HIDDEN };

if (require.main === module) {
  // node fakeserver.js <site folder> [port]: serve by hand for a look in a browser
  start({ siteDir: process.argv[2], port: parseInt(process.argv[3] || '8088', 10), showStats: true })
    .then((s) => console.log('serving ' + s.url));
}
