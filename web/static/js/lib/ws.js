// Linking of page elements to an instance's value tree: every element of a
// view with the class "km-link" is linked to the paths in its data-variable*
// attributes, and told when one of them changes.
'use strict';

// Links every widget element of the view to the tree.
function km_linkView(view, tree, link) {
  $(view).find('.km-link').each(function () {
    const w = KmWidgets.of(this, link);
    for (const attr of KM_LINK_ATTRS) for (const p of w.paths(attr)) tree.link(p, this.id);
  });
}

// Tells the elements linked to the changed paths; meters only when their
// view is on screen (they catch up on the next answer once visible).
function km_notifyView(tree, changed, visible) {
  const ids = new Set();
  for (const p of changed) for (const id of tree.linked(p)) ids.add(id);
  for (const id of ids) {
    const el = document.getElementById(id);
    if (!el) continue;
    const w = $(el).data('km-widget');
    if (!w) continue;
    if (!visible && w instanceof KmVuMeter) continue;
    w.refresh(tree);
  }
}

function km_refreshAll(view, tree) {
  $(view).find('.km-link').each(function () {
    const w = $(this).data('km-widget');
    if (w) w.refresh(tree);
  });
}
