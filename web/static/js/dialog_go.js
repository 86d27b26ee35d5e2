// Dialogs of the window page: setup with its tabs, administrator password,
// HTTP port range and the set-up of one instance.
'use strict';

let km_setupDirty = false;
let km_setupTabsMade = false;

function km_maxInstances() {
  return (currentdevice && currentdevice.MaxInstances) | 0;
}

function km_usedInstances() {
  return (currentdevice && currentdevice.UsedInstances) | 0;
}

function km_instancesTitle() {
  return 'Instances used: ' + km_usedInstances() + ' of ' + km_maxInstances();
}

// Controls of every tab from the last parameters.
function km_fillSetup() {
  const p = parameters || {};
  const dp = deviceparameters || {};
  const themeSel = $('#km-theme-select').empty();
  for (const t of km_themeList()) themeSel.append(new Option(t.name, t.path));
  themeSel.val(km_currentTheme());
  $('#km-autorun').prop('checked', !!dp.AutoRun);
  $('#km-webhttp-enable').prop('checked', !!dp.WebHTTPEnable);
  $('#km-webhttp-port').val(dp.WebHTTPPort || '');
  const ifSel = $('#km-webhttp-interface').empty().append(new Option('Any', ''));
  for (const a of aIPAddr) ifSel.append(new Option(a, a));
  ifSel.val(dp.WebHTTPInterface || '');
  $('#km-showstats').prop('checked', !!p.ShowStats);
  $('.km-instances-title, .km-tab-instances-title').text(km_instancesTitle());
  $('#km-usedinstances').attr('max', km_maxInstances()).val(km_usedInstances());
  $('#km-btn-setpassword').text(p.AdminPassword ? 'Change' : 'Set');
  $('#km-allowpreset').prop('checked', !!dp.AllowPresetChange);
  $('.km-rights-button').each(function () {
    const e = (dp.DisplayButtons || []).find((x) => x.ID === this.dataset.id);
    $(this).prop('checked', e ? !!e.Display : true);
  });
  km_setupDirty = false;
}

function km_saveAll(p, dp) {
  return server_setAllParameters(p, dp).then(() => {
    parameters = p;
    deviceparameters = dp;
    document.updateDisplay();
  });
}

// Applies the controls of one tab; a failure returns them to the stored values.
function km_applyTab(tabId) {
  const p = Object.assign({}, parameters || {});
  const dp = JSON.parse(JSON.stringify(deviceparameters || {}));
  let done;
  if (tabId === 'km-tab-general') {
    dp.AutoRun = $('#km-autorun').prop('checked');
    p.ShowStats = $('#km-showstats').prop('checked');
    dp.WebHTTPEnable = $('#km-webhttp-enable').prop('checked');
    dp.WebHTTPPort = parseInt($('#km-webhttp-port').val(), 10) || dp.WebHTTPPort || 0;
    dp.WebHTTPInterface = $('#km-webhttp-interface').val() || '';
    done = km_saveAll(p, dp)
      .then(() => { $('#km-stats').prop('hidden', !p.ShowStats); return server_restartServerWeb(); });
  } else if (tabId === 'km-tab-rights') {
    dp.AllowPresetChange = $('#km-allowpreset').prop('checked');
    dp.DisplayButtons = (dp.DisplayButtons || []).map((e) => ({ ID: e.ID, Display: e.Display }));
    $('.km-rights-button').each(function () {
      const id = this.dataset.id;
      const e = dp.DisplayButtons.find((x) => x.ID === id);
      if (e) e.Display = this.checked;
      else dp.DisplayButtons.push({ ID: id, Display: this.checked });
    });
    done = km_saveAll(p, dp);
  } else if (tabId === 'km-tab-instances') {
    const n = parseInt($('#km-usedinstances').val(), 10);
    if (!(n >= 1 && n <= km_maxInstances())) {
      $('#km-usedinstances').val(km_usedInstances());
      km_setupDirty = false;
      return Promise.resolve();
    }
    done = server_setUsedInstances(n);
  } else {
    done = Promise.resolve();
  }
  return done
    .then(() => { km_setupDirty = false; })
    .catch((e) => {
      km_logError('server_setAllParameters', e);
      km_fillSetup();
    });
}

function km_activeTabId() {
  const tabs = $('#km-setup-tabs');
  const i = tabs.tabs('option', 'active');
  return tabs.find('.km-tab').eq(i).attr('id');
}

function km_openSetup() {
  const dlg = $('#km-dlg-setup');
  if (!km_setupTabsMade) {
    km_setupTabsMade = true;
    $('#km-setup-tabs').tabs({
      beforeActivate: function (ev, ui) {
        if (!km_setupDirty) return true;
        const from = ui.oldPanel.attr('id');
        const to = $('#km-setup-tabs .km-tab').index(ui.newPanel);
        km_askApply(
          () => km_applyTab(from).then(() => $('#km-setup-tabs').tabs('option', 'active', to)),
          () => { km_fillSetup(); $('#km-setup-tabs').tabs('option', 'active', to); },
          null);
        return false;
      },
    });
    dlg.on('change input', 'input, select', function () {
      if (this.id === 'km-theme-select') return;
      km_setupDirty = true;
    });
    $('#km-theme-select').on('change', function () { setActiveStyleSheet(this.value); });
    dlg.find('.km-apply').on('click', function () { km_applyTab($(this).closest('.km-tab').attr('id')); });
    $('#km-btn-setpassword').on('click', km_openSetPassword);
    $('#km-btn-httpportrange').on('click', km_openHttpPort);
  }
  km_fillSetup();
  km_openDialog(dlg, {
    title: 'Setup', width: 800, height: 600, resizable: true, modal: true,
    beforeClose: function () {
      if (!km_setupDirty) return true;
      const tab = km_activeTabId();
      km_askApply(
        () => km_applyTab(tab).then(() => dlg.dialog('close')),
        () => { km_setupDirty = false; dlg.dialog('close'); },
        null);
      return false;
    },
  });
}

function km_openSetPassword() {
  const dlg = $('#km-dlg-setpassword');
  dlg.find('input').val('');
  km_openDialog(dlg, {
    title: 'Administrator - Set Password',
    buttons: [
      { text: 'Ok', click: function () {
        const a = $('#km-setpw-1').val(), b = $('#km-setpw-2').val();
        if (a !== b) { km_messageBox(['The password is invalid!']); return; }
        const p = Object.assign({}, parameters || {}, { AdminPassword: a });
        dlg.dialog('close');
        server_setAllParameters(p, deviceparameters || {})
          .then(() => server_setupAdmin(a))
          .then(() => document.ReloadParameters())
          .catch((e) => km_messageBox(['Failed to update Admin Password', String(e)]));
      } },
      { text: 'Cancel', click: function () { $(this).dialog('close'); } },
    ],
  });
}

// Gives every instance view its port, counting up from the first one.
function km_applyPortRange(first) {
  const n = aUsedDevices.length;
  const limit = km_portRangeLimit(first, n);
  if (limit !== null) {
    km_messageBox(['Invalid Port Number', 'You have ' + n + ' instances.', 'The first port must be less than or equal to ' + limit]);
    return Promise.resolve(false);
  }
  let chain = Promise.resolve();
  aUsedDevices.forEach((d, i) => {
    chain = chain.then(() => server_updateDevicePort(first + i, d.index));
  });
  return chain
    .then(() => document.ReloadDevice())
    .then(() => true)
    .catch((e) => { km_messageBox(['Failed to update HTTP port ', ' ' + String(e)]); return false; });
}

function km_openHttpPort() {
  const dlg = $('#km-dlg-httpport');
  const field = $('#km-httpport-first');
  const first = aUsedDevices.length && currentdevice && currentdevice.Instances ? currentdevice.Instances[0].HttpPort : '';
  field.val(first || '');
  field.off('input.km').on('input.km', function () {
    // digits with an optional leading minus, never above 65535
    let v = this.value.replace(/(?!^)-/g, '').replace(/[^0-9-]/g, '');
    if (parseInt(v, 10) > KM_PORT_MAX) v = v.slice(0, -1);
    this.value = v;
  });
  km_openDialog(dlg, {
    title: 'HTTP Port',
    buttons: [
      { text: 'Ok', click: function () {
        const port = km_parsePort(field.val());
        if (port === null) { km_messageBox(['Missing or invalid paramaters']); return; }
        km_applyPortRange(port).then((ok) => { if (ok) dlg.dialog('close'); });
      } },
      { text: 'Cancel', click: function () { $(this).dialog('close'); } },
    ],
  });
}

function km_openInstanceSetup(idx) {
  const d = aUsedDevices.find((x) => x.index === idx);
  if (!d) return;
  const dlg = $('#km-dlg-instance');
  const oldName = d.link.tree ? String(d.link.tree.get('processorname') || '') : '';
  const oldPort = ((currentdevice && currentdevice.Instances) || [])[idx] ? currentdevice.Instances[idx].HttpPort : 0;
  $('#km-inst-name').val(oldName);
  $('#km-inst-port').val(oldPort);
  km_openDialog(dlg, {
    title: 'Setup Instance',
    buttons: [
      { text: 'Ok', click: function () {
        const name = $('#km-inst-name').val();
        const port = km_parsePort($('#km-inst-port').val());
        if (name === '' || port === null) { km_messageBox(['Missing or invalid paramaters']); return; }
        dlg.dialog('close');
        if (name !== oldName) d.link.setValue('processorname', name);
        if (port !== oldPort)
          server_updateDevicePort(port, idx)
            .then(() => document.ReloadDevice())
            .catch((e) => km_messageBox(['Failed to update HTTP port ', ' ' + String(e)]));
      } },
      { text: 'Cancel', click: function () { $(this).dialog('close'); } },
    ],
  });
}
