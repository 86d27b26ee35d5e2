// A selector whose items come from a list value (the preset list) and whose
// choice is a value of its own (the preset name).
'use strict';

class KmCombo extends KmBase {
  constructor(el, link) {
    super(el, link);
    $(el).on('change.km', () => {
      const path = this.paths('data-variable')[0];
      if (path && this.link) this.link.setValue(path, el.value);
    });
  }

  static itemName(item) {
    if (item !== null && typeof item === 'object') return String(item.name !== undefined ? item.name : JSON.stringify(item));
    return String(item);
  }

  refresh(tree) {
    this.refreshCommon(tree);
    const items = this.value(tree, 'data-variable-items');
    const current = this.value(tree, 'data-variable');
    if (Array.isArray(items)) {
      const names = items.map(KmCombo.itemName);
      const have = Array.from(this.el.options).map((o) => o.value);
      if (names.join('\u0000') !== have.join('\u0000')) {
        $(this.el).empty();
        for (const n of names) this.el.add(new Option(n, n));
      }
    }
    if (current !== undefined && current !== null) {
      const name = String(current);
      if (!Array.from(this.el.options).some((o) => o.value === name)) this.el.add(new Option(name, name));
      this.el.value = name;
    }
  }

  destroy() {
    $(this.el).off('.km');
  }
}
KmWidgets.register('combo', KmCombo);
