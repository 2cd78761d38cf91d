// Prints, as JSON, the structure of every TTree in a ROOT file: the tree's,
// branches' and leaves' class names and fields (arrays shortened to their
// length), and the class version and checksum of each streamer info.
//
// For setting the objects of our files beside those of files written by ROOT:
// same classes, same class versions, same fields of the same kinds.
//
//   node dump_structure.mjs FILE
// JSROOT is the one installed for the read-back harness in ../js.
const [file] = process.argv.slice(2);
const jsroot = await import(new URL('../js/node_modules/jsroot/modules/main.mjs', import.meta.url).href);

function fieldsOf(obj) {
  const out = { _typename: obj._typename };
  for (const [k, v] of Object.entries(obj)) {
    if (k === '_typename' || k === 'fBranches' || k === 'fLeaves' || k === 'fBaskets') continue;
    if (v === null || typeof v !== 'object') out[k] = v;
    else if (ArrayBuffer.isView(v) || Array.isArray(v)) out[k] = { length: v.length };
    else if (v._typename) out[k] = { _typename: v._typename, fName: v.fName };
    else out[k] = typeof v;
  }
  return out;
}

function branchOf(b) {
  const out = fieldsOf(b);
  out.fLeaves = (b.fLeaves?.arr ?? []).map(fieldsOf);
  out.fBranches = (b.fBranches?.arr ?? []).map(branchOf);
  return out;
}

const f = await jsroot.openFile(file);
const result = { streamerInfos: {}, trees: {} };
for (const si of f.fStreamerInfos.arr)
  if (si._typename === 'TStreamerInfo')
    result.streamerInfos[si.fName] = { version: si.fClassVersion, checksum: si.fCheckSum };
for (const key of f.fKeys) {
  if (key.fClassName !== 'TTree') continue;
  const t = await f.readObject(key.fName + ';' + key.fCycle);
  const tree = fieldsOf(t);
  tree.fBranches = t.fBranches.arr.map(branchOf);
  tree.fLeaves = t.fLeaves.arr.map(l => l.fName);
  result.trees[key.fName] = tree;
}
console.log(JSON.stringify(result, null, 1));
