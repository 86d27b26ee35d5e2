// The value tree of one instance: the last values the processing library
// reported, by member path ("vu.in.vu.pk", "presetlist[0]"), and the ids of
// the page elements linked to each path. Answers to {"change": ...} carry
// only what changed; merge() takes them over and tells which paths changed.
'use strict';

const KM_INCREMENTAL = 'kelmo\u2461_class';

function km_isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function km_deepEqual(a, b) {
  if (a === b) return true;
  if (typeof a !== typeof b || a === null || b === null || typeof a !== 'object') return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a), kb = Object.keys(b);
  if (ka.length !== kb.length) return false;
  for (const k of ka) if (!Object.prototype.hasOwnProperty.call(b, k) || !km_deepEqual(a[k], b[k])) return false;
  return true;
}

function km_clone(v) {
  return v === undefined ? undefined : JSON.parse(JSON.stringify(v));
}

function km_isIncremental(v) {
  return km_isPlainObject(v) && Object.prototype.hasOwnProperty.call(v, KM_INCREMENTAL);
}

// Applies an incremental update to the kept value. The update names its kind
// in "name" ("stack" for a list, "map" for an object), either beside the
// marker member or inside it.
function km_applyIncremental(kept, update) {
  const marker = update[KM_INCREMENTAL];
  const op = km_isPlainObject(marker) ? Object.assign({}, update, marker) : update;
  const name = typeof marker === 'string' ? marker : op.name;
  if (name === 'stack') {
    let list = Array.isArray(kept) ? kept.slice() : [];
    if (Array.isArray(op.set)) list = km_clone(op.set);
    const prune = op.prune | 0, pop = op.pop | 0;
    if (prune > 0) list.splice(0, prune);
    if (pop > 0) list.splice(Math.max(0, list.length - pop), pop);
    if (Array.isArray(op.push)) for (const e of op.push) list.push(km_clone(e));
    return list;
  }
  if (name === 'map') {
    let map = km_isPlainObject(kept) ? Object.assign({}, kept) : {};
    if (op.prune) map = {};
    if (Array.isArray(op.remove)) for (const k of op.remove) delete map[k];
    else if (km_isPlainObject(op.remove)) for (const k of Object.keys(op.remove)) delete map[k];
    else if (typeof op.remove === 'string') delete map[op.remove];
    if (km_isPlainObject(op.set)) for (const k of Object.keys(op.set)) map[k] = km_clone(op.set[k]);
    return map;
  }
  return kept;
}

class KmValueTree {
  constructor(content) {
    this.root = {};
    this.links = new Map(); // path -> Set of element ids
    if (content !== undefined) this.merge(content);
  }

  // The value at a path, undefined when absent.
  get(path) {
    let node = this.root;
    for (const step of km_splitPath(path)) {
      if (node === null || typeof node !== 'object') return undefined;
      node = node[step];
    }
    return node;
  }

  has(path) {
    return this.get(path) !== undefined;
  }

  // Every path of the tree, inner nodes included, in document order.
  paths() {
    const out = [];
    const walk = (v, prefix) => {
      if (v === null || typeof v !== 'object') return;
      const keys = Array.isArray(v) ? v.map((_, i) => i) : Object.keys(v);
      for (const k of keys) {
        const p = km_joinPath(prefix, k);
        out.push(p);
        walk(v[k], p);
      }
    };
    walk(this.root, '');
    return out;
  }

  // Takes over the members of content; returns the paths whose value changed
  // (a changed leaf also marks its parents as changed).
  merge(content) {
    const changed = [];
    if (km_isPlainObject(content)) this._merge(this.root, content, '', changed);
    return changed;
  }

  _merge(target, src, prefix, changed) {
    let any = false;
    for (const key of Object.keys(src)) {
      const path = km_joinPath(prefix, key);
      const v = src[key];
      if (km_isIncremental(v)) {
        const next = km_applyIncremental(target[key], v);
        if (!km_deepEqual(next, target[key])) {
          target[key] = next;
          changed.push(path);
          any = true;
        }
      } else if (km_isPlainObject(v) && km_isPlainObject(target[key])) {
        if (this._merge(target[key], v, path, changed)) {
          changed.push(path);
          any = true;
        }
      } else if (!km_deepEqual(target[key], v)) {
        target[key] = km_clone(v);
        changed.push(path);
        this._collect(v, path, changed);
        any = true;
      }
    }
    return any;
  }

  _collect(v, prefix, out) {
    if (v === null || typeof v !== 'object') return;
    const keys = Array.isArray(v) ? v.map((_, i) => i) : Object.keys(v);
    for (const k of keys) {
      const p = km_joinPath(prefix, k);
      out.push(p);
      this._collect(v[k], p, out);
    }
  }

  // Sets one value at a path, making the members on the way.
  set(path, value) {
    const steps = km_splitPath(path);
    let node = this.root;
    for (let i = 0; i < steps.length - 1; i++) {
      const s = steps[i];
      if (node[s] === null || typeof node[s] !== 'object') node[s] = typeof steps[i + 1] === 'number' ? [] : {};
      node = node[s];
    }
    node[steps[steps.length - 1]] = km_clone(value);
  }

  link(path, id) {
    if (!this.links.has(path)) this.links.set(path, new Set());
    this.links.get(path).add(id);
  }

  linked(path) {
    return this.links.has(path) ? Array.from(this.links.get(path)) : [];
  }
}

if (typeof module !== 'undefined' && module.exports) {
  module.exports = { KmValueTree, km_applyIncremental, km_deepEqual, km_isIncremental, KM_INCREMENTAL };
}
