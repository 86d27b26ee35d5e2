// The installation dialog: choose the device, then the instance count.
'use strict';

function km_fillInstallDevices() {
  const sel = $('#km-install-device').empty();
  sel.append(new Option('Select Device', '-1', true, true));
  for (const n of aAllDevices) sel.append(new Option(String(n), String(n)));
  if (currentdevice && currentdevice.Name) sel.val(currentdevice.Name);
}

// Later steps stay disabled until a device is loaded.
function km_installDeviceLoaded(loaded) {
  $('#km-dlg-install .km-install-step').each(function () {
    if (this.dataset.step !== '1') $(this).prop('disabled', !loaded);
  });
}

function km_updateInstallCount() {
  const used = (currentdevice && currentdevice.UsedInstances) | 0;
  const max = (currentdevice && currentdevice.MaxInstances) | 0;
  $('.km-install-count-title').text('2) Instances: ' + used + ' of ' + max);
  $('#km-install-count').attr('max', max).val(used || 1);
}

function km_openInstall() {
  km_fillInstallDevices();
  km_updateInstallCount();
  km_openDialog('#km-dlg-install', { title: 'Installation', width: 480, buttons: [{ text: 'Close', click: function () { $(this).dialog('close'); } }] });
}

$(function () {
  $('#km-install-device').on('change', function () {
    if (this.value === '-1') return;
    server_loadDevice(this.value).catch((e) => km_logError('server_loadDevice', e));
  });
  $('#km-install-apply').on('click', () => {
    const n = parseInt($('#km-install-count').val(), 10);
    const max = (currentdevice && currentdevice.MaxInstances) | 0;
    if (!(n >= 1 && n <= max)) { km_updateInstallCount(); return; }
    server_setUsedInstances(n).catch((e) => km_logError('server_setUsedInstances', e));
  });
});
