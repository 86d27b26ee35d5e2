// Start of the network page: the web socket, and the login gate of a remote
// server that asks a login (it says so in LoginRequired: a stored administrator
// password, or one lost with a damaged store).
'use strict';

const KM_REMOTE_OPEN_TEXT = 'Remote access is open: no administrator password is set.';
const KM_LOGIN_REQUIRED = document.body.dataset.loginRequired === 'true';
let km_remoteLogged = false;
let km_loginOpen = false;
// The password of this page's login, kept in the page's memory only, so that a new
// socket (after a reset of the program) logs in again without asking.
let km_remotePassword = null;

function km_loginRequired() {
  return km_loginNeeded(KM_LOGIN_REQUIRED, parameters);
}

// The status line under the header: open access and refusals are said plainly.
function km_remoteStatus(p) {
  const line = $('#km-remote-status');
  if (!km_loginNeeded(KM_LOGIN_REQUIRED, p)) {
    line.text(KM_REMOTE_OPEN_TEXT).addClass('km-warning').show();
    return false;
  }
  line.text('').removeClass('km-warning').hide();
  if (!km_remoteLogged) km_openRemoteLogin();
  return true;
}

function km_remoteRefused(text) {
  $('#km-remote-status').text(text).addClass('km-warning').show();
}

// A refused parameters request means the server wants a login first.
function km_remoteLoginNeeded(err) {
  if (String(err) === 'websocket not open' || String(err) === 'websocket closed') return;
  if (!km_remoteLogged) km_openRemoteLogin();
}

function km_loggedIn() {
  km_remoteLogged = true;
  $('#km-remote-status').text('').removeClass('km-warning').hide();
  document.ReloadParameters().then(() => document.ReloadDevice());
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
        km_remotePassword = pw;
        km_loginOpen = false;
        dlg.dialog('close');
        km_loggedIn();
      })
      .catch((e) => {
        km_logError('server_login', e);
        const text = String(e);
        dlg.find('.km-dialog-error').text(
          text === 'invalid admin password' ? 'The password is invalid!' : text);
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
    if (km_remotePassword !== null) {
      server_login(km_remotePassword)
        .then(() => km_loggedIn())
        .catch((e) => {
          km_logError('server_login', e);
          km_remotePassword = null;
          document.ReloadParameters();
        });
      return;
    }
    document.ReloadParameters().then(() => {
      if (!km_loginRequired() || km_remoteLogged) document.ReloadDevice();
    });
  }, km_remoteRefused);
});
