// Device bar and routing lines of the window page.
'use strict';

function km_reloadIONaming() {
  const sel = $('#km-ionaming-select');
  return server_getIONamingList()
    .then((list) => {
      sel.empty();
      for (const f of list || []) {
        if (!f) continue;
        const shown = String(f).replace(/\.[^./]*$/, '');
        sel.append(new Option(shown, f));
      }
      return server_getCurrentIONaming();
    })
    .then((cur) => { if (cur) sel.val(cur); })
    .catch((e) => km_logError('server_getIONamingList', e));
}

function km_deviceSelected(name) {
  const sel = $('#km-device-select');
  if (!Array.from(sel[0].options).some((o) => o.value === name)) sel.append(new Option(name, name));
  sel.val(name);
  $('#km-ionaming-select, #km-btn-setup, #km-btn-controlpanel, #km-btn-folder').prop('disabled', false);
  km_installDeviceLoaded(true);
}

function km_deviceMissing() {
  $('#km-device-select').val('-1');
  $('#km-ionaming-select').empty();
  $('#km-ionaming-select, #km-btn-setup, #km-btn-controlpanel, #km-btn-folder').prop('disabled', true);
  if ($('#km-dlg-setup').hasClass('ui-dialog-content') && $('#km-dlg-setup').dialog('isOpen')) $('#km-dlg-setup').dialog('close');
  km_installDeviceLoaded(false);
}

function km_routingError(name) {
  return (e) => {
    km_logError(name, e);
    km_messageBox([String(e)]);
    document.UpdateRouting();
  };
}

function km_routingInputLine(idx) {
  const dev = currentdevice || {};
  const inst = (dev.Instances || [])[idx] || {};
  const line = $('<div class="km-routing km-routing-in km-admin-only"></div>');
  const sel = $('<select class="km-routing-input"></select>');
  sel.append(new Option('Disconnect', '-1'));
  (dev.Inputs || []).forEach((name, i) => sel.append(new Option(String(name), String(i))));
  sel.val(String(inst.InputIdx === undefined ? -1 : inst.InputIdx));
  const state = $('<span class="km-routing-state"></span>').text(inst.InputIdx >= 0 ? '' : 'Disconnected');
  sel.on('change', () => {
    const v = parseInt(sel.val(), 10);
    if (v === -1) server_removeInput(idx).then(() => state.text('Disconnected')).catch(km_routingError('server_removeInput'));
    else server_addInput(idx, v).then(() => state.text('')).catch(km_routingError('server_addInput'));
  });
  line.append($('<span class="km-routing-label"></span>').text('In'), sel, state);
  line.toggle(isLogged);
  return line;
}

function km_routingOutputLines(idx) {
  const dev = currentdevice || {};
  const inst = (dev.Instances || [])[idx] || {};
  const outputs = dev.Outputs || [];
  const available = dev.AvailableOutputs || [];
  const box = $('<div class="km-routing km-routing-out km-admin-only"></div>').attr('data-index', idx);
  for (const out of inst.OutputsIdx || []) {
    const sel = $('<select class="km-routing-output"></select>');
    sel.append(new Option(String(outputs[out] === undefined ? out : outputs[out]), String(out)));
    sel.append(new Option('Disconnect', '-1'));
    for (const a of available) sel.append(new Option(String(outputs[a] === undefined ? a : outputs[a]), String(a)));
    sel.val(String(out));
    sel.on('change', () => {
      const v = parseInt(sel.val(), 10);
      const p = v === -1 ? server_removeOutput(idx, out) : server_replaceOutput(idx, out, v);
      p.then(() => document.UpdateRouting()).catch(km_routingError(v === -1 ? 'server_removeOutput' : 'server_replaceOutput'));
    });
    box.append($('<div class="km-routing-line"></div>').append($('<span class="km-routing-label"></span>').text('Out'), sel));
  }
  if (available.length) {
    const sel = $('<select class="km-routing-connect"></select>');
    sel.append(new Option('Connect Output', '-1'));
    for (const a of available) sel.append(new Option(String(outputs[a] === undefined ? a : outputs[a]), String(a)));
    sel.on('change', () => {
      const v = parseInt(sel.val(), 10);
      if (v === -1) return;
      server_addOutput(idx, v).then(() => document.UpdateRouting()).catch(km_routingError('server_addOutput'));
    });
    box.append($('<div class="km-routing-line"></div>').append($('<span class="km-routing-label"></span>').text('Out'), sel));
  }
  box.toggle(isLogged);
  return box;
}

// New routing from the program: rebuild the output lines of every view.
document.UpdateRouting = function () {
  return server_getCurrentDevice()
    .then((dev) => {
      currentdevice = dev || currentdevice;
      for (const d of aUsedDevices) $(d.view).find('.km-routing-out').replaceWith(km_routingOutputLines(d.index));
    })
    .catch((e) => km_logError('server_getCurrentDevice', e));
};

// The device could not start: the text is shown in the device list.
document.ErrorStartDevice = function (text) {
  document.DeleteDevice();
  $('#km-ionaming-select, #km-btn-setup, #km-btn-controlpanel, #km-btn-folder').prop('disabled', true);
  km_installDeviceLoaded(false);
  // The device that failed stays selected: the program holds its name also when it did
  // not start (the page may not have seen it start yet).
  const select = (name) => {
    if (!name) return;
    const sel = $('#km-device-select');
    if (!Array.from(sel[0].options).some((o) => o.value === name)) sel.append(new Option(name, name));
    sel.val(name);
  };
  if (currentdevice && currentdevice.Name) select(currentdevice.Name);
  server_getCurrentDevice()
    .then((dev) => select(dev && dev.Name))
    .catch((e) => km_logError('server_getCurrentDevice', e));
  const line = $('<div class="km-device-error"></div>');
  km_setLines(line, String(text === undefined || text === null ? '' : text).split('<br>'));
  $('#km-devicelist').append(line);
};

function km_bindDeviceBar() {
  $('#km-device-select').on('change', function () {
    if (this.value === '-1') return;
    server_loadDevice(this.value).catch((e) => km_logError('server_loadDevice', e));
  });
  $('#km-ionaming-select').on('change', function () {
    server_loadIONaming(this.value).catch((e) => km_logError('server_loadIONaming', e));
  });
  $('#km-btn-folder').on('click', () => server_openIONamigDirectory().catch((e) => km_logError('server_openIONamigDirectory', e)));
  $('#km-btn-controlpanel').on('click', () => server_controlPanel().catch((e) => km_logError('server_controlPanel', e)));
  $('#km-btn-log').on('click', () => server_openEventLog().catch((e) => km_logError('server_openEventLog', e)));
}

function km_fillDeviceSelect() {
  const sel = $('#km-device-select').empty();
  sel.append(new Option('Select Device', '-1', true, true));
  return server_getAllDevices()
    .then((list) => {
      aAllDevices = list || [];
      for (const n of aAllDevices) sel.append(new Option(String(n), String(n)));
      if (currentdevice && currentdevice.Name) sel.val(currentdevice.Name);
      km_fillInstallDevices();
    })
    .catch((e) => km_logError('server_getAllDevices', e));
}
