import { openFile } from '/work/main/tests/js/node_modules/jsroot/modules/main.mjs';
const f = await openFile(process.argv[2]);
const out = [];
for (const si of f.fStreamerInfos.arr) {
  if (si._typename !== 'TStreamerInfo') { console.error('skip', si._typename, si.fName); continue; }
  out.push({fName: si.fName, fCheckSum: si.fCheckSum, fClassVersion: si.fClassVersion,
    elements: (si.fElements ? si.fElements.arr : []).map(e => { const o = {_typename: e._typename}; for (const k of ['fName','fTitle','fType','fSize','fArrayLength','fArrayDim','fMaxIndex','fTypeName','fBaseVersion','fCountVersion','fCountName','fCountClass','fSTLtype','fCtype']) if (e[k] !== undefined) o[k] = e[k]; return o; })});
}
console.log(JSON.stringify(out, null, 1));
