// JSROOT read-back of a tree as plain JSON: the library behind dump.mjs and
// compare.mjs.  See README.md for the format.

import { openFile } from 'jsroot/io';
import { TSelector, treeProcess } from 'jsroot/tree';

function describeLeaf(leaf) {
   const d = {
      name: leaf.fName,
      title: leaf.fTitle,
      class: leaf._typename,
      type: leafType(leaf),
      len: leaf.fLen
   };
   d.count = leaf.fLeafCount ? leaf.fLeafCount.fName : null;
   return d;
}

function describeBranch(br) {
   const d = {
      name: br.fName,
      title: br.fTitle,
      class: br._typename,
      basketSize: br.fBasketSize,
      entries: Number(br.fEntries),
      leaves: br.fLeaves.arr.map(describeLeaf)
   };
   if (br._typename === 'TBranchElement') {
      d.element = {
         className: br.fClassName,
         parentName: br.fParentName,
         clonesName: br.fClonesName,
         type: br.fType,
         streamerType: br.fStreamerType,
         id: br.fID,
         classVersion: br.fClassVersion,
         maximum: br.fMaximum,
         branchCount: br.fBranchCount ? br.fBranchCount.fName : null,
         branchCount2: br.fBranchCount2 ? br.fBranchCount2.fName : null
      };
   }
   d.branches = br.fBranches.arr.map(describeBranch);
   return d;
}

// One entry's value of a top-level branch, as plain JSON.
function entryValue(br, v) {
   const leaves = br.fLeaves.arr;
   if (br._typename === 'TBranch' && leaves.length > 1) {
      // JSROOT gives a leaf list of several leaves as an object by leaf name.
      const o = {};
      for (const leaf of leaves)
         o[leaf.fName] = plain(v[leaf.fName], leafType(leaf).toLowerCase() === 'l');
      return o;
   }
   const is64 = leaves.length === 1 && leaves[0]._typename === 'TLeafL';
   return plain(v, is64);
}

async function findTree(file, name) {
   if (name)
      return file.readObject(name);
   if (file.fKeys.some(k => k.fName === 'tree' && k.fClassName === 'TTree'))
      return file.readObject('tree');
   const key = file.fKeys.find(k => k.fClassName === 'TTree');
   if (!key)
      throw Error('no TTree in the file');
   return file.readObject(`${key.fName};${key.fCycle}`);
}

export async function dumpTree(fileName, treeName, withValues = true) {
   const file = await openFile(fileName);
   const tree = await findTree(file, treeName);
   if (!tree || tree._typename !== 'TTree')
      throw Error(`${treeName || 'tree'} is not a TTree`);
   const out = {
      file: fileName,
      tree: tree.fName,
      title: tree.fTitle,
      entries: Number(tree.fEntries),
      branches: tree.fBranches.arr.map(describeBranch)
   };
   if (!withValues)
      return out;

   const top = tree.fBranches.arr;
   const values = {};
   for (const br of top)
      values[br.fName] = [];
   if (top.length && out.entries > 0) {
      const sel = new TSelector();
      top.forEach((br, i) => sel.addBranch(br, `b${i}`));
      let expected = 0;
      let order = true;
      sel.Process = function(entry) {
         if (entry !== expected++)
            order = false;
         // Copied at once: JSROOT may reuse the target objects.
         top.forEach((br, i) => values[br.fName].push(entryValue(br, this.tgtobj[`b${i}`])));
      };
      let done = false;
      sel.Terminate = function(res) { done = res; };
      await treeProcess(tree, sel);
      if (!done)
         throw Error('JSROOT could not process every entry');
      if (!order || expected !== out.entries)
         throw Error(`JSROOT delivered ${expected} entries (of ${out.entries}) or out of order`);
   }
   out.values = values;
   return out;
}


// Leaf-list type letter of a leaf as in "name/T" (lower case: unsigned); for a
// TLeafElement the streamer type number as a string.
export function leafType(leaf) {
   const letters = { TLeafB: 'B', TLeafS: 'S', TLeafI: 'I', TLeafL: 'L', TLeafG: 'G',
                     TLeafF: 'F', TLeafD: 'D', TLeafO: 'O', TLeafC: 'C', TLeafF16: 'f',
                     TLeafD32: 'd' };
   const t = letters[leaf._typename];
   if (t === undefined)
      return String(leaf.fType ?? leaf._typename);
   return leaf.fIsUnsigned && 'BSILG'.includes(t) ? t.toLowerCase() : t;
}

function plainNumber(x, as64) {
   if (typeof x === 'bigint')
      return x.toString();
   if (typeof x !== 'number')
      return x;
   if (Number.isNaN(x))
      return 'NaN';
   if (!Number.isFinite(x))
      return x > 0 ? 'Infinity' : '-Infinity';
   return as64 ? String(x) : x;
}

// A JSROOT value as plain JSON: typed arrays become arrays, JSROOT's own
// bookkeeping members ($...) are dropped, 64-bit integers become decimal
// strings (all of them when as64, else those beyond 2^53).
export function plain(v, as64 = false) {
   if (v === null || v === undefined)
      return null;
   if (typeof v !== 'object')
      return plainNumber(v, as64);
   if (ArrayBuffer.isView(v) || Array.isArray(v))
      return Array.from(v, x => plain(x, as64));
   const o = {};
   for (const [k, x] of Object.entries(v)) {
      if (k.startsWith('$'))
         continue;
      o[k] = plain(x, false);
   }
   return o;
}
