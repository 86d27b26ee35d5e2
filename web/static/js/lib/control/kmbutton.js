// An on/off button: shows LabelOn or LabelOff and sends the other state.
// "Invert" swaps which state is marked active (a by-pass button lights when
// its value is false).
'use strict';

class KmButton extends KmBase {
  constructor(el, link) {
    super(el, link);
    this.state = undefined;
    $(el).on('click.km', () => {
      if (this.state === undefined || !this.link) return;
      const path = this.paths('data-variable')[0];
      if (path) this.link.setValue(path, !this.state);
    });
  }

  refresh(tree) {
    this.refreshCommon(tree);
    const v = this.value(tree, 'data-variable');
    if (v === undefined) return;
    this.state = !!v;
    const invert = this.el.getAttribute('data-invert') === '1';
    this.el.textContent = this.state ? this.el.getAttribute('data-label-on') : this.el.getAttribute('data-label-off');
    $(this.el).toggleClass('km-on', this.state !== invert).toggleClass('km-off', this.state === invert);
  }

  destroy() {
    $(this.el).off('.km');
  }
}
KmWidgets.register('button', KmButton);
