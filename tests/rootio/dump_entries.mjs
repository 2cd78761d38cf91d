// Prints every entry of a tree as JSON, read by JSROOT: one object per entry
// mapping each top-level branch name to its value (numbers, arrays, and for a
// clones branch of TGraph a list of {n, x, y, ...members}).  64-bit integers
// are printed as decimal strings, to keep their exact value.
//
//   node dump_entries.mjs FILE [TREE] [JSROOT_MODULE]
import { pathToFileURL } from 'node:url';

const [file, treeName = 'tree', jsrootPath] = process.argv.slice(2);
const jsroot = await import(jsrootPath ? pathToFileURL(jsrootPath).href : 'jsroot');

function plain(v) {
  if (typeof v === 'bigint') return v.toString();
  if (v === null || typeof v !== 'object') return v;
  if (ArrayBuffer.isView(v) || Array.isArray(v)) return Array.from(v, plain);
  if (v._typename === 'TGraph') {
    const o = {};
    for (const k of ['fUniqueID', 'fBits', 'fName', 'fTitle', 'fLineColor', 'fLineStyle', 'fLineWidth',
                     'fFillColor', 'fFillStyle', 'fMarkerColor', 'fMarkerStyle', 'fMarkerSize',
                     'fNpoints', 'fMinimum', 'fMaximum'])
      o[k] = plain(v[k]);
    o.fX = Array.from(v.fX ?? []);
    o.fY = Array.from(v.fY ?? []);
    o.fFunctions = v.fFunctions ? v.fFunctions._typename + ':' + (v.fFunctions.arr?.length ?? 0) : null;
    o.fHistogram = v.fHistogram ?? null;
    return o;
  }
  const o = {};
  for (const [k, x] of Object.entries(v)) o[k] = plain(x);
  return o;
}

const f = await jsroot.openFile(file);
const t = await f.readObject(treeName);
const names = t.fBranches.arr.map(b => b.fName);
const out = { entries: Number(t.fEntries), branches: names, values: [] };
if (out.entries > 0) {
  const sel = new jsroot.TSelector();
  for (const n of names) sel.addBranch(n);
  sel.Process = function () {
    const e = {};
    for (const n of names) e[n] = plain(this.tgtobj[n]);
    out.values.push(e);
  };
  await jsroot.treeProcess(t, sel);
}
console.log(JSON.stringify(out));
