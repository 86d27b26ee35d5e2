// Icons of an instance's top line: "boolean" (on/off, inverted look when
// Invert) and "dominate".
'use strict';

class KmIconState extends KmBase {
  refresh(tree) {
    this.refreshCommon(tree);
    const v = this.value(tree, 'data-variable');
    if (v === undefined) return;
    const invert = this.el.getAttribute('data-invert') === '1';
    const type = this.el.getAttribute('data-type');
    const lit = type === 'dominate' ? !!v : !!v !== invert;
    $(this.el).toggleClass('km-lit', lit);
  }
}
KmWidgets.register('iconstate', KmIconState);
