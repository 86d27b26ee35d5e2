// Parameters reload of the window page.
'use strict';

document.ReloadParameters = function () {
  return server_getAllParameters()
    .then((p) => {
      parameters = (p && p.Parameters) || {};
      deviceparameters = (p && p.DeviceParameters) || {};
      $('#km-stats').prop('hidden', !parameters.ShowStats);
      if (parameters.AdminPassword) {
        $('#km-btn-setpassword').text('Change');
        km_showLoginState();
      } else {
        isLogged = true;
        $('#km-btn-admin, #km-btn-live').hide();
        $('#km-btn-setpassword').text('Set');
        km_applyLogin();
      }
      document.updateDisplay();
    })
    .catch((e) => km_logError('server_getAllParameters', e));
};
