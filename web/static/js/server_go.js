// Client layer of the page in the native window: every server_* call is the
// window's go_* binding of the same suffix, which returns a promise.
'use strict';

function km_go(name) {
  return function (...args) {
    const fn = window['go_' + name];
    if (typeof fn !== 'function') return Promise.reject('go_' + name + ' is not bound');
    try {
      return Promise.resolve(fn(...args));
    } catch (e) {
      return Promise.reject(e);
    }
  };
}

const server_getAllParameters = km_go('getAllParameters'), server_getCurrentDevice = km_go('getCurrentDevice'),
  server_newClient = km_go('newClient'), server_sendCommand = km_go('sendCommand'),
  server_closeClient = km_go('closeClient'), server_getDeviceParameters = km_go('getDeviceParameters'),
  server_setProcessorName = km_go('setProcessorName'), server_getProcessorName = km_go('getProcessorName'),
  server_setUsedInstances = km_go('setUsedInstances'), server_getAllDevices = km_go('getAllDevices'),
  server_getAllIP = km_go('getAllIP'), server_getIONamingList = km_go('getIONamingList'),
  server_getCurrentIONaming = km_go('getCurrentIONaming'), server_updateDevicePort = km_go('updateDevicePort'),
  server_loadDevice = km_go('loadDevice'), server_controlPanel = km_go('controlPanel'),
  server_loadIONaming = km_go('loadIONaming'), server_openIONamigDirectory = km_go('openIONamigDirectory'),
  server_removeInput = km_go('removeInput'), server_addInput = km_go('addInput'),
  server_removeOutput = km_go('removeOutput'), server_addOutput = km_go('addOutput'),
  server_replaceOutput = km_go('replaceOutput'), server_reloadDriver = km_go('reloadDriver'),
  server_setAllParameters = km_go('setAllParameters'), server_setupAdmin = km_go('setupAdmin'),
  server_checkAdmin = km_go('checkAdmin'), server_openDevice = km_go('openDevice'),
  server_RegisterEvent = km_go('RegisterEvent'), server_updateLogInOut = km_go('updateLogInOut'),
  server_GetComputeStats = km_go('GetComputeStats'), server_GetSwitchStats = km_go('GetSwitchStats'),
  server_ResetStats = km_go('ResetStats'), server_webview_ready = km_go('webview_ready'),
  server_setTheme = km_go('setTheme'), server_isElevated = km_go('isElevated'),
  server_restartAsAdmin = km_go('restartAsAdmin'), server_restartApplication = km_go('restartApplication'),
  server_restartServerWeb = km_go('restartServerWeb'), server_openEventLog = km_go('openEventLog');
