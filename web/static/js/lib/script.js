// Helpers shared by every page script: number and time formatting, the port
// rule, safe message boxes and console reporting. Loaded in the browser as a
// plain script; Node's test runner loads it through module.exports.
'use strict';

// Whole seconds of a millisecond count as [d:]hh:mm:ss, leaving out the
// leading parts that are zero (45 s -> "45", 2 min -> "02:00").
function km_formatElapsed(ms) {
  let s = Math.floor(Math.max(0, Number(ms) || 0) / 1000);
  let m = 0, h = 0, d = 0;
  if (s >= 60) { m = Math.floor(s / 60); s %= 60; }
  if (m >= 60) { h = Math.floor(m / 60); m %= 60; }
  if (h >= 24) { d = Math.floor(h / 24); h %= 24; }
  const two = (n) => String(n).padStart(2, '0');
  let text = '';
  if (d > 0) text += d + ':';
  if (d > 0 || h > 0) text += two(h) + ':';
  if (d > 0 || h > 0 || m > 0) text += two(m) + ':';
  return text + two(s);
}

// A duration as percent of the period with one decimal; "" without a period.
function km_formatPercent(value, period) {
  if (!period) return '';
  return (100 * Number(value) / Number(period)).toFixed(1);
}

function km_formatMs(value) {
  return Number(value || 0).toFixed(3);
}

const KM_PORT_MAX = 65535;

// The HTTP port dialog field: digits with an optional leading minus, at most
// 65535. Returns the number, or null when the text is not such a number.
function km_parsePort(text) {
  const t = String(text === undefined || text === null ? '' : text).trim();
  if (!/^-?[0-9]+$/.test(t)) return null;
  const n = parseInt(t, 10);
  if (n > KM_PORT_MAX) return null;
  return n;
}

// Instances take consecutive ports from the first one: the first port plus
// the instance count may not pass the largest port. Returns null when the
// range fits, else the largest first port allowed.
function km_portRangeLimit(firstPort, instanceCount) {
  if (firstPort + instanceCount > KM_PORT_MAX) return KM_PORT_MAX - instanceCount;
  return null;
}

// Builds {"a":{"b":value}} from "a.b"; array steps "list[2]" become arrays
// holding the value at that index.
function km_nestedObject(path, value) {
  const steps = km_splitPath(path);
  let result = value;
  for (let i = steps.length - 1; i >= 0; i--) {
    const step = steps[i];
    if (typeof step === 'number') {
      const arr = [];
      arr[step] = result;
      result = arr;
    } else {
      result = { [step]: result };
    }
  }
  return result;
}

// "a.b[2].c" -> ["a", "b", 2, "c"]
function km_splitPath(path) {
  const steps = [];
  for (const part of String(path).split('.')) {
    if (part === '') continue;
    const re = /([^[\]]+)|\[(\d+)\]/g;
    let m;
    while ((m = re.exec(part)) !== null) {
      if (m[1] !== undefined) steps.push(m[1]);
      else steps.push(parseInt(m[2], 10));
    }
  }
  return steps;
}

function km_joinPath(prefix, key) {
  if (typeof key === 'number') return prefix + '[' + key + ']';
  return prefix === '' ? key : prefix + '.' + key;
}

// Errors of client calls go to the console with the client function's name.
function km_logError(name, err) {
  const text = err && err.message ? err.message : String(err);
  console.error(name + ': ' + text);
}

// A message box whose lines are set as text, never parsed as HTML: texts from
// the program or the processing library may hold any characters.
function km_messageBox(lines, title) {
  if (typeof document === 'undefined' || typeof $ === 'undefined') return null;
  const box = $('<div class="km-message"></div>');
  (Array.isArray(lines) ? lines : [lines]).forEach((line, i) => {
    if (i > 0) box.append($('<br>'));
    box.append(document.createTextNode(line === undefined || line === null ? '' : String(line)));
  });
  box.dialog({
    modal: true,
    title: title || (typeof TITLE !== 'undefined' ? TITLE : ''),
    width: 420,
    buttons: [{ text: 'Ok', click: function () { $(this).dialog('close'); } }],
    close: function () { $(this).dialog('destroy').remove(); },
  });
  return box;
}

// Fills an element with lines of text separated by line breaks.
function km_setLines(el, lines) {
  const $el = $(el).empty();
  lines.forEach((line, i) => {
    if (i > 0) $el.append($('<br>'));
    $el.append(document.createTextNode(String(line)));
  });
  return $el;
}

if (typeof module !== 'undefined' && module.exports) {
  module.exports = {
    km_formatElapsed, km_formatPercent, km_formatMs, km_parsePort, km_portRangeLimit,
    km_nestedObject, km_splitPath, km_joinPath, km_logError, KM_PORT_MAX,
  };
}
