// Client layer of the network page: every server_* call is one request on the
// web socket at /wsvarno, {Cmd, Data, RefID}; the answer with the same RefID
// settles its promise. Messages without a RefID are the program's pushes.
// When the socket drops, pending requests are rejected and the page connects
// again; requests made while the new socket is still connecting wait in the
// queue and go out once it is open.
'use strict';

const KM_WS_QUEUE_MS = 50;
const KM_WS_RECONNECT_MS = [500, 1000, 2000, 4000];

class KmWsClient {
  constructor(url, WebSocketImpl) {
    this.url = url;
    this.WS = WebSocketImpl || (typeof WebSocket !== 'undefined' ? WebSocket : null);
    this.socket = null;
    this.isOpen = false; // marked open while a connection exists or is being made
    this.refId = 0;
    this.pending = new Map(); // RefID -> {resolve, reject, cmd}
    this.queue = [];
    this.queueTimer = null;
    this.reconnectTimer = null;
    this.attempt = 0;
    this.onopen = null;
    this.onpush = null;
    this.onrefused = null; // (text): the program refused or ended the connection

    this.closedByPage = false;
  }

  nextRefId() {
    this.refId = this.refId >= Number.MAX_SAFE_INTEGER ? 0 : this.refId + 1;
    return this.refId;
  }

  connect() {
    this.closedByPage = false;
    const ws = new this.WS(this.url);
    this.socket = ws;
    this.isOpen = true;
    let opened = false;
    ws.onopen = () => {
      if (ws !== this.socket) return;
      opened = true;
      this.attempt = 0;
      this.flush();
      if (this.onopen) this.onopen();
    };
    ws.onmessage = (ev) => {
      if (ws === this.socket) this.receive(ev.data);
    };
    ws.onclose = (ev) => {
      if (ws !== this.socket) return;
      const text = km_refusalText(opened, ev && ev.code, ev && ev.reason);
      if (text && this.onrefused) this.onrefused(text);
      this.dropped('websocket closed');
    };
    ws.onerror = () => {};
  }

  close() {
    this.closedByPage = true;
    if (this.reconnectTimer) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    const ws = this.socket;
    this.socket = null;
    this.dropped('websocket closed');
    if (ws) ws.close();
  }

  dropped(reason) {
    this.isOpen = false;
    this.socket = this.closedByPage ? null : this.socket;
    if (this.queueTimer) clearTimeout(this.queueTimer);
    this.queueTimer = null;
    this.queue = [];
    const pending = this.pending;
    this.pending = new Map();
    for (const p of pending.values()) p.reject(reason);
    if (!this.closedByPage && !this.reconnectTimer) {
      const wait = KM_WS_RECONNECT_MS[Math.min(this.attempt, KM_WS_RECONNECT_MS.length - 1)];
      this.attempt++;
      this.reconnectTimer = setTimeout(() => {
        this.reconnectTimer = null;
        this.connect();
      }, wait);
    }
  }

  request(cmd, data) {
    if (!this.isOpen || !this.socket) return Promise.reject('websocket not open');
    const refId = this.nextRefId();
    const text = JSON.stringify({ Cmd: cmd, Data: data === undefined ? null : data, RefID: refId });
    return new Promise((resolve, reject) => {
      this.pending.set(refId, { resolve, reject, cmd });
      if (this.socket.readyState === 1) this.socket.send(text);
      else {
        this.queue.push(text);
        this.scheduleFlush();
      }
    });
  }

  scheduleFlush() {
    if (this.queueTimer) return;
    this.queueTimer = setTimeout(() => {
      this.queueTimer = null;
      this.flush();
    }, KM_WS_QUEUE_MS);
  }

  flush() {
    if (!this.socket || this.queue.length === 0) return;
    if (this.socket.readyState !== 1) {
      if (this.socket.readyState === 0) this.scheduleFlush();
      return;
    }
    const q = this.queue;
    this.queue = [];
    for (const text of q) this.socket.send(text);
  }

  receive(text) {
    let msg = null;
    try {
      msg = JSON.parse(text);
    } catch (e) {
      console.error('websocket: invalid message: ' + text);
      return;
    }
    if (msg === null || typeof msg !== 'object') {
      console.error('websocket: empty message');
      return;
    }
    const cmd = msg.Cmd;
    if (!('RefID' in msg) && ['ReloadDevice', 'AsioReset', 'ReloadParameters', 'UpdateTheme'].includes(cmd)) {
      if (this.onpush) this.onpush(cmd, msg.Data);
      return;
    }
    const p = this.pending.get(msg.RefID);
    if (!p) return;
    this.pending.delete(msg.RefID);
    if (!msg.Error) p.resolve(msg.Data === undefined ? null : msg.Data);
    else p.reject(msg.Error);
  }
}

// What the page says when the program refuses its socket (no answer to the upgrade: the
// program has no room, or the page's address is refused) or ends it for want of a login;
// empty for other closes.
function km_refusalText(opened, code, reason) {
  if (!opened) return 'The program refused the connection (too many open pages?); trying again.';
  if (code === 1008) return 'The program closed the connection: ' + (reason || 'policy') + '. Log in again.';
  return '';
}

// Whether the page must log in: the server says so (LoginRequired, also when its stored
// password was lost), or the parameters show a stored password.
function km_loginNeeded(loginRequired, p) {
  return !!loginRequired || !!(p && p.AdminPassword);
}

// The page's one client and the pushes it hands to the page.
let km_ws = null;

function km_wsUrl() {
  return (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/wsvarno';
}

function km_wsStart(onopen, onrefused) {
  km_ws = new KmWsClient(km_wsUrl());
  km_ws.onopen = onopen;
  km_ws.onrefused = onrefused || null;
  km_ws.onpush = (cmd, data) => {
    if (cmd === 'ReloadDevice') document.ReloadDevice();
    else if (cmd === 'AsioReset') document.AsioReset();
    else if (cmd === 'ReloadParameters') document.ReloadParameters();
    else if (cmd === 'UpdateTheme') setActiveStyleSheet(data);
  };
  km_ws.connect();
  return km_ws;
}

function km_wsRequest(cmd, data) {
  if (!km_ws) return Promise.reject('websocket not open');
  return km_ws.request(cmd, data);
}

function km_notServed() {
  return Promise.reject('command not found');
}

function server_getAllParameters() { return km_wsRequest('GetAllParameters', null); }
function server_getCurrentDevice() { return km_wsRequest('GetCurrentDevice', null); }
function server_newClient(idx) { return km_wsRequest('NewClient', { Idx: idx }); }
function server_sendCommand(idx, cmd) { return km_wsRequest('SendCommand', { Idx: idx, Cmd: cmd }); }
function server_closeClient(idx) { return km_wsRequest('CloseClient', { Idx: idx }); }
function server_getDeviceParameters() { return km_wsRequest('GetDeviceParameters', null); }
function server_setProcessorName(idx, name) { return km_wsRequest('SetProcessorName', { Idx: idx, Name: name }); }
// The remote server's login: the administrator password, checked by the program.
function server_login(password) { return km_wsRequest('CheckAdmin', { Password: password }); }

// Commands that the program serves only to the window; the network page
// shows no control that calls them.
const server_setUsedInstances = km_notServed, server_getAllDevices = km_notServed,
  server_getIONamingList = km_notServed, server_getCurrentIONaming = km_notServed,
  server_updateDevicePort = km_notServed, server_loadDevice = km_notServed,
  server_controlPanel = km_notServed, server_loadIONaming = km_notServed,
  server_openIONamigDirectory = km_notServed, server_removeInput = km_notServed,
  server_addInput = km_notServed, server_removeOutput = km_notServed,
  server_addOutput = km_notServed, server_replaceOutput = km_notServed,
  server_reloadDriver = km_notServed, server_reloadReloadParameters = km_notServed,
  server_setupAdmin = km_notServed, server_RegisterEvent = km_notServed,
  server_updateLogInOut = km_notServed, server_GetComputeStats = km_notServed,
  server_GetSwitchStats = km_notServed, server_ResetStats = km_notServed,
  server_setAllParameters = km_notServed, server_restartServerWeb = km_notServed,
  server_openEventLog = km_notServed, server_openDevice = km_notServed,
  server_getAllIP = km_notServed, server_getProcessorName = km_notServed,
  server_setTheme = km_notServed;

// No admin check, elevation test, restarts or event viewer on the network.
function server_checkAdmin() { return Promise.reject('not available'); }
function server_isElevated() { return Promise.reject('not available'); }
function server_restartAsAdmin() { return Promise.reject('not available'); }
function server_restartApplication() { return Promise.reject('not available'); }

if (typeof module !== 'undefined' && module.exports) {
  module.exports = { KmWsClient };
}
