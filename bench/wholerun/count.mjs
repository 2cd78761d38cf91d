// Count-only read-back of a (large) output file with JSROOT: every basket of
// the branches "evID" and "multi_evt" is read and decoded, wherever in the
// file it lies (beyond 4 GB too), and the totals are checked.
//
//   node count.mjs FILE EVENTS HITS [--all]
//
// Exit status 0 when the tree has EVENTS entries, evID counts 0, 1, 2, ... and
// the multi_evt values add up to HITS, and, for a file beyond 4 GB, when baskets
// of these branches lie beyond 4 GB; 1 otherwise (reason on standard error).
// --all reads and decodes every hit branch too (bd, ch, e, e_t, e_f), each
// value of each entry, and checks that each holds multi_evt values.
import { createRequire } from 'node:module';
import { statSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

// JSROOT comes with the test read-back scripts.
const require = createRequire(new URL('../../tests/js/package.json', import.meta.url));
const { openFile } = await import(pathToFileURL(require.resolve('jsroot/io')));
const { TSelector, treeProcess } = await import(pathToFileURL(require.resolve('jsroot/tree')));

const [fileName, wantEvents, wantHits, allFlag] = process.argv.slice(2);
const all = allFlag === '--all';
const hitBranches = all ? ['bd', 'ch', 'e', 'e_t', 'e_f'] : [];
if (!wantHits) {
   process.stderr.write('usage: node count.mjs FILE EVENTS HITS\n');
   process.exit(2);
}

let finished = false;
process.on('exit', code => {
   if (!finished && code === 0) {
      process.stderr.write('count.mjs: JSROOT stopped before the end of the read-back\n');
      process.exitCode = 1;
   }
});

const file = await openFile(fileName);
const tree = await file.readObject('tree');
const sel = new TSelector();
sel.addBranch('evID', 'id');
sel.addBranch('multi_evt', 'm');
for (const b of hitBranches) sel.addBranch(b, b);
let entries = 0n, hits = 0n, inOrder = true, done = false, sized = true, sum = 0;
sel.Process = function() {
   if (BigInt(this.tgtobj.id) !== entries) inOrder = false;
   entries += 1n;
   hits += BigInt(this.tgtobj.m);
   for (const b of hitBranches) {
      const v = this.tgtobj[b];
      if (v.length !== this.tgtobj.m) sized = false;
      for (let k = 0; k < v.length; k++) sum += Number(v[k]) & 1;
   }
};
sel.Terminate = function(res) { done = res; };
await treeProcess(tree, sel);
finished = true;
// Where the baskets that were read lie: beyond 4 GB in a file of that size.
const branch = tree.fBranches.arr.find(b => b.fName === 'multi_evt');
let lastSeek = 0n;
for (let i = 0; i < branch.fWriteBasket; i++)
   if (BigInt(branch.fBasketSeek[i]) > lastSeek) lastSeek = BigInt(branch.fBasketSeek[i]);
const beyond4G = BigInt(statSync(fileName).size) <= 1n << 32n || lastSeek > 1n << 32n;
const msg = `count.mjs: ${entries} entries, ${hits} hits, evID ${inOrder ? 'in order' : 'OUT OF ORDER'}, ` +
   `last multi_evt basket at byte ${lastSeek}` + (all ? `, every hit branch ${sized ? 'read' : 'MISSIZED'}` : '');
if (!done || !inOrder || !sized || !beyond4G || entries !== BigInt(wantEvents) || hits !== BigInt(wantHits) ||
    BigInt(tree.fEntries) !== entries) {
   process.stderr.write(`${msg}; expected ${wantEvents} entries, ${wantHits} hits\n`);
   process.exit(1);
}
process.stdout.write(`${msg}\n`);
