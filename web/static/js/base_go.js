// Start of the window page: header buttons, device selector, login,
// statistics, then the ready signal that lets the program start the device.
'use strict';

const KM_STATS_MS = 1000;

function km_showLoginState() {
  $('#km-btn-admin').toggle(!isLogged);
  $('#km-btn-live').toggle(isLogged);
}

// Shows or hides the admin-only controls and redraws the views.
function km_applyLogin() {
  $('.km-admin-only').toggle(isLogged);
  $('.km-routing').toggle(isLogged);
  if (!(parameters && parameters.AdminPassword)) $('#km-btn-admin, #km-btn-live').hide();
  else km_showLoginState();
  document.updateDisplay();
}

function km_openLogin() {
  const dlg = $('#km-dlg-admin');
  dlg.find('input').val('');
  dlg.find('.km-dialog-error').text('');
  const submit = function () {
    server_checkAdmin($('#km-admin-password').val())
      .then(() => {
        isLogged = true;
        dlg.dialog('close');
        km_applyLogin();
        server_updateLogInOut('admin').catch((e) => km_logError('server_updateLogInOut', e));
      })
      .catch(() => dlg.find('.km-dialog-error').text('The password is invalid!'));
  };
  km_openDialog(dlg, { title: 'Admin Configuration', buttons: [{ text: 'Ok', click: submit }, { text: 'Cancel', click: function () { $(this).dialog('close'); } }] });
  dlg.find('input').off('keydown.km').on('keydown.km', (ev) => { if (ev.key === 'Enter') submit(); });
}

function km_logout() {
  isLogged = false;
  km_applyLogin();
  server_updateLogInOut('live').catch((e) => km_logError('server_updateLogInOut', e));
}

function km_statsRow(row, s) {
  const cells = $(row).find('td');
  const p = s.Period;
  const vals = [
    km_formatPercent(s.Min, p), km_formatPercent(s.Avg, p), km_formatPercent(s.Dev, p), km_formatPercent(s.Max, p),
    km_formatMs(s.Min), km_formatMs(s.Avg), km_formatMs(s.Dev), km_formatMs(s.Max), km_formatMs(s.Period),
    km_formatElapsed(s.Total),
  ];
  vals.forEach((v, i) => $(cells[i]).text(v));
}

function km_statsTick() {
  if ($('#km-stats').prop('hidden')) return;
  let compute = null;
  server_GetComputeStats()
    .then((c) => { compute = c || {}; return server_GetSwitchStats(); })
    .then((sw) => {
      if (!(parameters && parameters.ShowStats) || !compute.Period) return;
      km_statsRow('#km-stats-compute', compute);
      km_statsRow('#km-stats-switch', sw || {});
    })
    .catch((e) => km_logError('server_GetComputeStats', e));
}

$(function () {
  km_bindDeviceBar();
  $('#km-btn-admin').on('click', km_openLogin);
  $('#km-btn-live').on('click', km_logout);
  $('#km-btn-setup').on('click', km_openSetup);
  $('#km-btn-resetstats').on('click', () => server_ResetStats().catch((e) => km_logError('server_ResetStats', e)));
  km_applyLogin();
  km_fillDeviceSelect();
  setTimeout(() => {
    if (parameters && parameters.IsInstalled === false) km_openInstall();
  }, 100);
  setInterval(km_statsTick, KM_STATS_MS);
  document.ReloadParameters().finally(() => {
    server_webview_ready().catch((e) => km_logError('server_webview_ready', e));
  });
});
