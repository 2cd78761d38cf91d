// Reads back, with JSROOT, a file made by rootio_write and checks every value
// of the entries read against the values rootio_write puts there.  For the
// manual checks of large files; prints a summary, exit status 1 on a mismatch.
//
//   node check_written.mjs FILE [FIRST COUNT]...   (default: every entry)
const [file, ...ranges] = process.argv.slice(2);
const jsroot = await import(new URL('../js/node_modules/jsroot/modules/main.mjs', import.meta.url).href);

const f = await jsroot.openFile(file);
const t = await f.readObject('tree');
const total = Number(t.fEntries);
const names = t.fBranches.arr.map(b => b.fName);
const pairs = [];
for (let i = 0; i + 1 < ranges.length; i += 2) pairs.push([Number(ranges[i]), Number(ranges[i + 1])]);
if (!pairs.length) pairs.push([0, total]);

let bad = 0, checked = 0, hits = 0, points = -1;
function expect(cond, entry, what) {
  if (!cond && bad++ < 10) console.error(`entry ${entry}: ${what}`);
}
for (let [first, count] of pairs) {
  if (first < 0) first += total;
  const sel = new jsroot.TSelector();
  for (const n of names) sel.addBranch(n);
  let entry = first;
  sel.Process = function () {
    const v = this.tgtobj, i = entry++, m = i % 6;
    expect(Number(v.evID) === i, i, `evID ${v.evID}`);
    expect(v.multi_evt === m, i, `multi_evt ${v.multi_evt}`);
    for (const [b, fn] of [['bd', k => k % 4], ['ch', k => k], ['e', k => 1000 + k],
                           ['e_t', k => i * 1000 + k], ['e_f', k => (i + k) & 1023]]) {
      const a = v[b];
      expect(a.length === m, i, `${b} has ${a.length} values`);
      for (let k = 0; k < a.length; ++k) expect(Number(a[k]) === fn(k), i, `${b}[${k}] = ${a[k]}`);
    }
    if (v.trace) {
      expect(v.trace.length === m, i, `trace has ${v.trace.length} graphs`);
      for (let k = 0; k < v.trace.length; ++k) {
        const g = v.trace[k], n = v.traceLength[k];
        if (points < 0) points = n - k;
        expect(n === points + k && g.fNpoints === n, i, `graph ${k}: ${g.fNpoints} points, traceLength ${n}`);
        for (let p = 0; p < g.fNpoints; ++p)
          expect(g.fX[p] === p && g.fY[p] === ((i + p) & 0x3fff), i, `graph ${k} point ${p}`);
      }
    }
    hits += m;
    ++checked;
  };
  await jsroot.treeProcess(t, sel, { firstentry: first, numentries: count });
  expect(entry === Math.min(first + count, total), first, `read ${entry - first} entries`);
}
console.log(JSON.stringify({ file, entries: total, checked, hits, traces: names.includes('trace'), mismatches: bad }));
process.exit(bad ? 1 : 0);
