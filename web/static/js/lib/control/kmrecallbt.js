// A button that sends a fixed value (data-value, JSON) to its variable, e.g.
// to recall a preset by name.
'use strict';

class KmRecallButton extends KmBase {
  constructor(el, link) {
    super(el, link);
    $(el).on('click.km', () => {
      const path = this.paths('data-variable')[0];
      if (!path || !this.link) return;
      let v = el.getAttribute('data-value');
      try { v = JSON.parse(v); } catch (e) { /* plain text value */ }
      this.link.setValue(path, v);
    });
  }

  destroy() {
    $(this.el).off('.km');
  }
}
KmWidgets.register('recall', KmRecallButton);
