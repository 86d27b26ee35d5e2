// A value shown as text (the processor name).
'use strict';

class KmText extends KmBase {
  refresh(tree) {
    this.refreshCommon(tree);
    const v = this.value(tree, 'data-variable');
    if (v !== undefined) this.el.textContent = v === null ? '' : String(v);
  }
}
KmWidgets.register('text', KmText);
