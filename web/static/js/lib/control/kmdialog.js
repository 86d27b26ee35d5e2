// Dialog helpers over jQuery UI: the "not applied" question and simple
// password and number prompts.
'use strict';

// Asks whether changes that were not applied should be applied now; calls
// onYes, onNo or onCancel.
function km_askApply(onYes, onNo, onCancel) {
  const box = $('<div class="km-message"></div>');
  km_setLines(box, ['Changes have not been applied.', 'Do you want to apply them now?']);
  let answered = false;
  const done = (fn) => function () {
    answered = true;
    $(this).dialog('close');
    if (fn) fn();
  };
  box.dialog({
    modal: true,
    title: typeof TITLE !== 'undefined' ? TITLE : '',
    width: 420,
    buttons: [
      { text: 'Yes', click: done(onYes) },
      { text: 'No', click: done(onNo) },
      { text: 'Cancel', click: done(onCancel) },
    ],
    close: function () {
      $(this).dialog('destroy').remove();
      if (!answered && onCancel) onCancel();
    },
  });
  return box;
}
