// Prints the streamer infos of a ROOT file as JSON, the input of
// make_streamer_tables.py:
//
//   node dump_streamer_infos.mjs FILE > infos.json
// JSROOT is the one installed for the tests in tests/js.
const jsroot = await import(new URL('../../tests/js/node_modules/jsroot/modules/main.mjs', import.meta.url).href);
const f = await jsroot.openFile(process.argv[2]);
const out = [];
for (const si of f.fStreamerInfos.arr) {
  if (si._typename !== 'TStreamerInfo') continue;
  out.push({
    fName: si.fName, fCheckSum: si.fCheckSum, fClassVersion: si.fClassVersion,
    elements: (si.fElements ? si.fElements.arr : []).map(e => {
      const o = { _typename: e._typename };
      for (const k of ['fName', 'fTitle', 'fType', 'fSize', 'fArrayLength', 'fArrayDim', 'fMaxIndex', 'fTypeName',
                       'fBaseVersion', 'fCountVersion', 'fCountName', 'fCountClass', 'fSTLtype', 'fCtype'])
        if (e[k] !== undefined) o[k] = ArrayBuffer.isView(e[k]) ? Array.from(e[k]) : e[k];
      return o;
    })
  });
}
console.log(JSON.stringify(out, null, 1));
