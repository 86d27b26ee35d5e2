// Base of the widgets: an element with the class "km-link" names the values
// it shows in data-variable* attributes; the instance link hands it the value
// tree whenever one of them changes. Widgets never insert values as HTML.
'use strict';

const KM_LINK_ATTRS = [
  'data-variable', 'data-variable-bypass', 'data-variable-enable', 'data-variable-disable',
  'data-variable-show', 'data-variable-hide', 'data-variable-peak', 'data-variable-vu',
  'data-variable-gate', 'data-variable-items',
];

let km_nextElementId = 0;

class KmBase {
  constructor(el, link) {
    this.el = el;
    this.link = link; // the instance link that sends set commands, may be null
    if (!el.id) el.id = 'km' + (++km_nextElementId);
  }

  // The paths named by an attribute; several are separated by "|".
  paths(attr) {
    const text = this.el.getAttribute(attr);
    if (!text) return [];
    return text.split('|').map((s) => s.trim()).filter((s) => s !== '');
  }

  value(tree, attr) {
    const p = this.paths(attr);
    return p.length && tree ? tree.get(p[0]) : undefined;
  }

  // show/hide/enable/disable, shared by every widget
  refreshCommon(tree) {
    const $el = $(this.el);
    for (const p of this.paths('data-variable-show')) {
      const v = tree.get(p);
      if (v !== undefined) $el.toggleClass('km-hidden-by-value', !v);
    }
    for (const p of this.paths('data-variable-hide')) {
      const v = tree.get(p);
      if (v !== undefined) $el.toggleClass('km-hidden-by-value', !!v);
    }
    for (const p of this.paths('data-variable-enable')) {
      const v = tree.get(p);
      if (v !== undefined) $el.toggleClass('km-disabled-by-value', !v);
    }
    for (const p of this.paths('data-variable-disable')) {
      const v = tree.get(p);
      if (v !== undefined) $el.toggleClass('km-disabled-by-value', !!v);
    }
  }

  refresh(tree) {
    this.refreshCommon(tree);
  }

  destroy() {}
}

const KmWidgets = {
  kinds: {},
  register(kind, cls) {
    this.kinds[kind] = cls;
  },
  // The widget of an element, made on first use.
  of(el, link) {
    let w = $(el).data('km-widget');
    if (!w) {
      const Cls = this.kinds[el.getAttribute('data-km') || ''] || KmBase;
      w = new Cls(el, link);
      $(el).data('km-widget', w);
    }
    return w;
  },
  destroyIn(root) {
    $(root).find('.km-link').each(function () {
      const w = $(this).data('km-widget');
      if (w) w.destroy();
      $(this).removeData('km-widget');
    });
  },
};
