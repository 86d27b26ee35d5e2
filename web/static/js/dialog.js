// Opening of the page's dialogs with jQuery UI.
'use strict';

function km_openDialog(sel, options) {
  const dlg = $(sel);
  dlg.prop('hidden', false);
  if (dlg.hasClass('ui-dialog-content')) {
    dlg.dialog('option', options || {});
    dlg.dialog('open');
  } else {
    dlg.dialog(Object.assign({ modal: true, width: 420 }, options || {}));
  }
  return dlg;
}
