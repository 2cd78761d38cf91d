// Reads a tree back with JSROOT and prints it as JSON on standard output.
//
//   node dump.mjs FILE [TREE] [--no-values]
//
// TREE defaults to "tree", or to the first TTree key when there is no "tree".
// The JSON (see README.md for the exact format):
//   { "file": ..., "tree": ..., "title": ..., "entries": N,
//     "branches": [ { name, title, class, basketSize, entries,
//                     leaves: [ { name, title, class, type, len, count } ],
//                     element: {...}  (TBranchElement only),
//                     branches: [ ...sub-branches, same form ] } ],
//     "values": { "<top-level branch>": [ value of entry 0, entry 1, ... ] } }
//
// Values come from JSROOT's TSelector / treeProcess, so every basket is really
// decoded by JSROOT.  64-bit integers of leaf-list leaves (TLeafL) are always
// printed as decimal strings, other integers beyond 2^53 (BigInt in JSROOT)
// too; NaN and infinities as the strings "NaN", "Infinity", "-Infinity".
// On any failure the reason goes to standard error and the exit status is 1.

import { dumpTree } from './readback.mjs';

async function main() {
   const args = process.argv.slice(2);
   const withValues = !args.includes('--no-values');
   const pos = args.filter(a => !a.startsWith('--'));
   if (pos.length < 1 || pos.length > 2) {
      process.stderr.write('usage: node dump.mjs FILE [TREE] [--no-values]\n');
      process.exit(2);
   }
   const out = await dumpTree(pos[0], pos[1], withValues);
   process.stdout.write(JSON.stringify(out) + '\n');
}

// JSROOT may drop a failure on the floor and leave its promise pending; node
// would then end with status 0 as if everything had been read.
let finished = false;
// A reader that stops early (| head) ends the dump quietly, as for any
// command-line tool.
process.stdout.on('error', err => {
   if (err.code !== 'EPIPE')
      throw err;
   finished = true;
   process.exit(0);
});
process.on('exit', code => {
   if (!finished && code === 0) {
      process.stderr.write('dump.mjs: JSROOT stopped before the end of the read-back\n');
      process.exitCode = 1;
   }
});

main().then(() => { finished = true; }).catch(err => {
   process.stderr.write(`dump.mjs: ${err?.message ?? err}\n`);
   process.exit(1);
});
