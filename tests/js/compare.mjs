// Reads a tree back with JSROOT and compares it with an expected description.
//
//   node compare.mjs FILE EXPECTED.json [TREE]
//
// Exit status 0 when the read-back matches, 1 when it differs (the first
// differences are printed, one per line, as "path: expected X, got Y"), 2 on
// a usage error or when the file cannot be read.
//
// EXPECTED.json has the form of dump.mjs's output, with everything optional
// (see README.md):
//   { "title": ..., "entries": N,
//     "branches": [ { "name": ..., "leaves": [ { "name", "title", "type" } ] } ],
//     "values": { "<branch>": [ entry 0, entry 1, ... ] } }
// Objects match when every key of the expected object matches (keys left
// out are not compared); arrays must have the same length and match element
// by element; numbers and strings must be equal.  64-bit integers are given
// as decimal strings (a safe integer number is accepted too).

import { readFileSync } from 'node:fs';
import { dumpTree } from './readback.mjs';
import { differences } from './match.mjs';

async function main() {
   const [fileName, expectedName, treeName] = process.argv.slice(2);
   if (!fileName || !expectedName) {
      process.stderr.write('usage: node compare.mjs FILE EXPECTED.json [TREE]\n');
      process.exit(2);
   }
   const expected = JSON.parse(readFileSync(expectedName, 'utf8'));
   if (typeof expected !== 'object' || expected === null || Array.isArray(expected) ||
       !Object.keys(expected).length) {
      process.stderr.write('compare.mjs: the expected description is not a non-empty object\n');
      process.exit(2);
   }
   const actual = await dumpTree(fileName, treeName, 'values' in expected);
   const diffs = differences(expected, actual, 10);
   if (!diffs.length)
      return;
   for (const d of diffs)
      process.stdout.write(d + '\n');
   process.exit(1);
}

// JSROOT may drop a failure on the floor and leave its promise pending; node
// would then end with status 0 as if everything had been read.
let finished = false;
process.on('exit', code => {
   if (!finished && code === 0) {
      process.stderr.write('compare.mjs: JSROOT stopped before the end of the read-back\n');
      process.exitCode = 2;
   }
});

main().then(() => { finished = true; }).catch(err => {
   process.stderr.write(`compare.mjs: ${err?.message ?? err}\n`);
   process.exit(2);
});
