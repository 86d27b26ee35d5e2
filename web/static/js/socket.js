// The instance link: one per instance view. It opens a command client on the
// instance, polls the skeleton's values with {"change": ...} 250 ms after
// each answer, applies the answers to the view and sends the operator's
// changes as {"set": ...}.
'use strict';

const KM_POLL_MS = 250;
const KM_POLL_RETRY_MS = 1000;

class KmInstanceLink {
  constructor(index, view) {
    this.index = index;
    this.view = view;
    this.isOpen = false;
    this.timer = null;
    this.tree = null;
    this.visible = true;
    this.stopped = false;
  }

  skeleton() {
    try { return JSON.parse(JSONVars); } catch (e) { return null; }
  }

  open() {
    this.stopped = false;
    return server_newClient(this.index)
      .then(() => {
        this.isOpen = true;
        this.refresh();
      })
      .catch((e) => km_logError('server_newClient', e));
  }

  refresh() {
    this.send({ change: this.skeleton() }, true);
  }

  get() {
    this.send({ get: this.skeleton() }, true);
  }

  send(obj, poll) {
    if (!this.isOpen) return Promise.resolve();
    return server_sendCommand(this.index, JSON.stringify(obj))
      .then((answer) => this.apply(answer))
      .catch((e) => {
        km_logError('server_sendCommand', e);
        if (poll) this.schedule(KM_POLL_RETRY_MS);
      });
  }

  schedule(ms) {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    if (!this.isOpen || this.stopped) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.refresh();
    }, ms);
  }

  apply(answer) {
    if (!this.isOpen) return;
    let msg = answer;
    if (typeof answer === 'string') {
      try {
        msg = JSON.parse(answer);
      } catch (e) {
        console.error('socket: answer of instance ' + this.index + ' is not JSON: ' + answer);
        this.stopped = true; // until the next device reload
        return;
      }
    }
    if (msg === null || typeof msg !== 'object') {
      console.error('socket: answer of instance ' + this.index + ' is not an object');
      this.stopped = true;
      return;
    }
    let polled = false;
    for (const kind of ['get', 'change']) {
      if (!(kind in msg)) continue;
      polled = true;
      this.take(msg[kind]);
    }
    if ('ERROR' in msg) {
      const err = msg.ERROR;
      const command = err !== null && typeof err === 'object' ? String(err.command || '') : String(err || '');
      const message = err !== null && typeof err === 'object' ? String(err.message || '') : '';
      if (command === 'get' || command === 'change') {
        polled = true;
        this.showError('Internal error (server sent invalid data)');
      } else if (command !== '') {
        km_messageBox(['Unknow error:' + command, message]);
      }
    }
    if (polled) this.schedule(KM_POLL_MS);
  }

  take(content) {
    if (content === null || typeof content !== 'object') return;
    if (!this.tree) {
      this.tree = new KmValueTree(content);
      km_linkView(this.view, this.tree, this);
      km_refreshAll(this.view, this.tree);
      this.showError('');
      return;
    }
    const changed = this.tree.merge(content);
    if (changed.length) km_notifyView(this.tree, changed, this.visible);
    this.showError('');
  }

  showError(text) {
    $(this.view).find('.km-instance-error').first().text(text).toggle(text !== '');
  }

  // A control changed by the operator: keep it and send it nested along its path.
  setValue(path, value) {
    if (this.tree) {
      this.tree.set(path, value);
      km_notifyView(this.tree, [path], true);
    }
    return this.send({ set: km_nestedObject(path, value) }, false);
  }

  close() {
    const wasOpen = this.isOpen;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.isOpen = false;
    KmWidgets.destroyIn(this.view);
    if (wasOpen) return server_closeClient(this.index).catch((e) => km_logError('server_closeClient', e));
    return Promise.resolve();
  }
}
