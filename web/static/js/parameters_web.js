// Parameters reload of the network page; the page never logs in as
// operator here, so buttons follow the device's display rights.
'use strict';

document.ReloadParameters = function () {
  return server_getAllParameters()
    .then((p) => {
      parameters = (p && p.Parameters) || {};
      deviceparameters = (p && p.DeviceParameters) || {};
      km_remoteStatus(parameters);
      document.updateDisplay();
    })
    .catch((e) => {
      km_logError('server_getAllParameters', e);
      km_remoteLoginNeeded(e);
    });
};
