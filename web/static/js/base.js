// Page state and the page functions shared by both variants.
'use strict';

var isLogged = false;
var parameters = null;
var deviceparameters = null;
var currentdevice = null;
var aUsedDevices = [];
var aAllDevices = [];

// Inserts one of the product's page fragments at the end of the device list.
function km_insertBlock(name) {
  const t = document.getElementById('km-block-' + name);
  if (t && t.content) document.getElementById('km-devicelist').appendChild(t.content.cloneNode(true));
}

// Meters are redrawn only while their view is on screen.
let km_observer = null;
function km_observeVisibility() {
  if (typeof IntersectionObserver === 'undefined') return;
  if (km_observer) km_observer.disconnect();
  km_observer = new IntersectionObserver((entries) => {
    for (const e of entries) {
      const d = aUsedDevices.find((x) => x.view === e.target);
      if (!d) continue;
      d.link.visible = e.isIntersecting;
      $(d.view).find('.km-vumeter').each(function () {
        const w = $(this).data('km-widget');
        if (w) w.visible = e.isIntersecting;
      });
      if (e.isIntersecting && d.link.tree) km_refreshAll(d.view, d.link.tree);
    }
  });
  for (const d of aUsedDevices) km_observer.observe(d.view);
}

document.Error = function (text) {
  if (text !== undefined && text !== null && String(text) !== '') km_messageBox([String(text)]);
};

document.ServerWebStatus = function (status) {
  const s = status || {};
  $('#km-webhttp-status').text(s.Message === undefined ? '' : String(s.Message)).toggleClass('km-error', !!s.IsError);
};

// The About dialog title: the application title, one line per " - " part.
function km_openAbout() {
  const title = $('#km-dlg-about .km-about-title');
  km_setLines(title, TITLE_ABOUT.split('<br>'));
  $('#km-dlg-about .km-about-options').toggle($('#km-dlg-about .km-about-plugins tr').length > 0);
  $('#km-dlg-about').prop('hidden', false).dialog({ modal: true, width: 420, buttons: [{ text: 'Ok', click: function () { $(this).dialog('close'); } }] });
}

$(function () {
  $('#km-btn-about').on('click', km_openAbout);
});
