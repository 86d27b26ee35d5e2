// Theme redraw: after a theme change the views are rebuilt with the new
// colours (the meters read them from the style sheet once per theme).
'use strict';

function km_redrawTheme(path) {
  if (typeof document.ProcessActiveStyleSheet === 'function') document.ProcessActiveStyleSheet(path);
  document.DeleteDevice();
  km_clearStyleCache();
  document.activeStyleSheet(path);
  setTimeout(() => document.ReloadDevice(), 100);
}

function km_themeList() {
  return Array.from(document.querySelectorAll('link.km-theme'), (l) => ({ name: l.dataset.name, path: l.dataset.theme }))
    .sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
}

function km_currentTheme() {
  const l = document.querySelector('link.km-theme:not([disabled])');
  const on = Array.from(document.querySelectorAll('link.km-theme')).find((x) => !x.disabled);
  return (on || l || { dataset: { theme: 'round_dark' } }).dataset.theme;
}
