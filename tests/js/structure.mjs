// Prints the structure of a ROOT file as JSON, as JSROOT reads it, so that a
// test can set our file beside a reference file written by ROOT.
//
//   node structure.mjs FILE [TREE]
//
// {
//   "version": file format version, "compress": compression setting,
//   "records": { "header": key, "directory": { name, title },
//                "keysList": key, "freeSegments": key, "streamerInfo": key },
//                (key = { className, name, title, cycle })
//   "keys": [ key of every object in the top directory ],
//   "streamerInfos": [ { name, version, checksum,
//                        elements: [ { name, class, typeName, type, title, count } ] } ],
//   "tree": { name, title, branches: [ { name, class, leaves: [class...],
//                                        branches: [...] } ] }  (when a tree is present)
// }
// The records give every name the file carries about itself: the file name in
// the header key, the top directory's TNamed, the keys list and the free
// segments list.

import { openFile, TBuffer } from 'jsroot/io';

async function readKeyAt(file, seek, extra = 0) {
   if (!seek)
      return null;
   const view = await file.readBuffer([seek, Math.min(1024, file.fEND - seek)]);
   const buf = new TBuffer(view, 0, file);
   const key = buf.readTKey();
   const out = { className: key.fClassName, name: key.fName, title: key.fTitle, cycle: key.fCycle };
   if (extra) {
      // The header record's object: TFile's TNamed part comes first.
      buf.locate(key.fKeylen);
      out.object = { name: buf.readTString(), title: buf.readTString() };
   }
   return out;
}

function branchShape(br) {
   return {
      name: br.fName,
      class: br._typename,
      leaves: br.fLeaves.arr.map(l => l._typename),
      branches: br.fBranches.arr.map(branchShape)
   };
}

async function main() {
   const [fileName, treeName] = process.argv.slice(2);
   if (!fileName) {
      process.stderr.write('usage: node structure.mjs FILE [TREE]\n');
      process.exit(2);
   }
   const file = await openFile(fileName);
   const header = await readKeyAt(file, file.fBEGIN, 1);
   const out = {
      version: file.fVersion,
      compress: file.fCompress,
      records: {
         header: { className: header.className, name: header.name, title: header.title,
                   cycle: header.cycle },
         directory: header.object,
         keysList: await readKeyAt(file, file.fSeekKeys),
         freeSegments: await readKeyAt(file, file.fSeekFree),
         streamerInfo: await readKeyAt(file, file.fSeekInfo)
      },
      keys: file.fKeys.map(k => ({ className: k.fClassName, name: k.fName, title: k.fTitle,
                                   cycle: k.fCycle })),
      streamerInfos: file.fStreamerInfos.arr
         .filter(si => si._typename === 'TStreamerInfo')
         .map(si => ({
            name: si.fName,
            version: si.fClassVersion,
            checksum: si.fCheckSum,
            elements: si.fElements.arr.map(e => ({
               name: e.fName,
               class: e._typename,
               typeName: e.fTypeName,
               type: e.fType,
               title: e.fTitle,
               count: e.fCountName ?? null
            }))
         }))
   };
   const treeKey = treeName
      ? { fName: treeName }
      : file.fKeys.find(k => k.fClassName === 'TTree');
   if (treeKey) {
      const tree = await file.readObject(treeKey.fName);
      out.tree = { name: tree.fName, title: tree.fTitle,
                   branches: tree.fBranches.arr.map(branchShape) };
   }
   process.stdout.write(JSON.stringify(out) + '\n');
}

// JSROOT may drop a failure on the floor and leave its promise pending; node
// would then end with status 0 as if everything had been read.
let finished = false;
process.on('exit', code => {
   if (!finished && code === 0) {
      process.stderr.write('structure.mjs: JSROOT stopped before the end of the read-back\n');
      process.exitCode = 1;
   }
});

main().then(() => { finished = true; }).catch(err => {
   process.stderr.write(`structure.mjs: ${err?.message ?? err}\n`);
   process.exit(1);
});
