// Start of the network page: the web socket, and the login gate of a remote
// server that has an administrator password.
'use strict';

const KM_REMOTE_OPEN_TEXT = 'Remote access is open: no administrator password is set.';
let km_remoteLogged = false;
let km_loginOpen = false;

// The status line under the header: open access is said plainly.
function km_remoteStatus(p) {
  const protectedAccess = !!(p && p.AdminPassword);
  const line = $('#km-remote-status');
  if (!protectedAccess) {
    line.text(KM_REMOTE_OPEN_TEXT).addClass('km-warning').show();
    return false;
  }
  line.text('').removeClass('km-warning').hide();
  if (!km_remoteLogged) km_openRemoteLogin();
  return true;
}

// A refused parameters request means the server wants a login first.
function km_remoteLoginNeeded(err) {
  if (String(err) === 'websocket not open' || String(err) === 'websocket closed') return;
  if (!km_remoteLogged) km_openRemoteLogin();
}

function km_openRemoteLogin() {
  if (km_loginOpen) return;
  km_loginOpen = true;
  const dlg = $('#km-dlg-login');
  dlg.find('.km-dialog-error').text('');
  dlg.find('input').val('');
  const submit = function () {
    const pw = $('#km-login-password').val();
    server_login(pw)
      .then(() => {
        km_remoteLogged = true;
        km_loginOpen = false;
        dlg.dialog('close');
        document.ReloadParameters().then(() => document.ReloadDevice());
      })
      .catch((e) => {
        km_logError('server_login', e);
        dlg.find('.km-dialog-error').text('The password is invalid!');
      });
  };
  dlg.prop('hidden', false).dialog({
    modal: true,
    width: 380,
    closeOnEscape: false,
    buttons: [{ text: 'Ok', click: submit }],
    close: function () { km_loginOpen = false; },
  });
  dlg.find('input').off('keydown.km').on('keydown.km', (ev) => { if (ev.key === 'Enter') submit(); });
}

$(function () {
  km_wsStart(() => {
    km_remoteLogged = false; // a new connection logs in again
    document.ReloadParameters().then(() => {
      const p = parameters || {};
      if (!p.AdminPassword || km_remoteLogged) document.ReloadDevice();
    });
  });
});
