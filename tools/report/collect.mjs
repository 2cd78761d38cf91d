// Reads an output file of the event builder once and keeps only what the
// report shows: counts, histograms with a fixed number of bins, and the first
// few traces.  Nothing grows with the number of entries, so a file of any
// size is read in the memory of JSROOT's read bunches plus these tables.

import { openSync, readSync, closeSync, fstatSync } from 'node:fs';
import { openFile } from 'jsroot/io';
import { TSelector, treeProcess } from 'jsroot/tree';

export const TICK_NS = 4;          // one time-stamp tick of the digitizers
export const MAX_MULTI = 100;      // hits an event can hold
export const ENERGY_BIN = 16;      // energy channels per stored spectrum bin
const ENERGY_BINS = 65536 / ENERGY_BIN;
const RATE_BINS = 1024;            // time bins of the event rate, widened as needed
const SPREAD_BINS = 4096;          // tick bins of a board's time spread, widened as needed

// A problem with the input that the report cannot get past: one line for
// the user, no stack.
export class InputError extends Error {}

// What is left of a file before JSROOT sees it: whether it is a ROOT file at
// all and whether its writer has finished it.  Our writer reserves the header
// with zeros when it opens the file and writes it, with the end of the file,
// only when it closes it.
export function checkFileHead(path) {
   let fd;
   try {
      fd = openSync(path, 'r');
   } catch (err) {
      throw new InputError(`cannot open: ${err.code === 'ENOENT' ? 'no such file' : err.message}`);
   }
   try {
      const st = fstatSync(fd);
      if (st.isDirectory())
         throw new InputError('is a directory');
      const size = st.size;
      if (size === 0)
         throw new InputError('empty file (still being written?)');
      const head = Buffer.alloc(Math.min(size, 64));
      readSync(fd, head, 0, head.length, 0);
      if (head.length >= 4 && head.readUInt32LE(0) === 0)
         throw new InputError('the ROOT header is not written yet: the file is still being written ' +
                              '(or its writer stopped before closing it)');
      if (head.length < 4 || head.toString('latin1', 0, 4) !== 'root')
         throw new InputError('not a ROOT file');
      if (head.length < 20)
         throw new InputError(`cut short: ${size} bytes, less than a ROOT header`);
      const version = head.readInt32BE(4);
      const end = version >= 1000000 ? Number(head.readBigInt64BE(12)) : head.readInt32BE(12);
      if (end > size)
         throw new InputError(`cut short: the header says ${end} bytes, the file has ${size} ` +
                              '(still being written or copied?)');
      return size;
   } finally {
      closeSync(fd);
   }
}

export async function openTree(path, treeName = 'tree') {
   const file = await openFile(path);
   const keys = file.fKeys || [];
   const key = keys.find(k => k.fName === treeName);
   if (!key) {
      const names = [...new Set(keys.map(k => `${k.fName} (${k.fClassName})`))];
      throw new InputError(`no tree "${treeName}" in the file` +
                           (names.length ? `; it holds ${names.join(', ')}` : '; it holds no objects'));
   }
   if (key.fClassName !== 'TTree')
      throw new InputError(`"${treeName}" is a ${key.fClassName}, not a TTree`);
   const tree = await file.readObject(treeName);
   if (!tree || tree._typename !== 'TTree')
      throw new InputError(`"${treeName}" cannot be read as a TTree`);
   const names = tree.fBranches.arr.map(b => b.fName);
   for (const b of ['multi_evt', 'bd', 'ch', 'e', 'e_t'])
      if (!names.includes(b))
         throw new InputError(`tree "${treeName}" has no branch "${b}" (it has ${names.join(', ') || 'none'})`);
   checkBranchTypes(tree);
   return { file, tree, hasTraces: names.includes('trace') };
}

// The branches the report reads, as EventBuilder_raw writes them: one
// unsigned integer leaf each (a count, or an array counted by multi_evt),
// and the traces as a clones array of TGraph.  Anything else (strings,
// floats, objects of other classes) is no output of this program, and its
// values would be shown as what they are not.
const BRANCH_TYPES = {
   multi_evt: { leaf: 'TLeafS', counted: false },
   bd: { leaf: 'TLeafS', counted: true },
   ch: { leaf: 'TLeafS', counted: true },
   e: { leaf: 'TLeafS', counted: true },
   e_t: { leaf: 'TLeafL', counted: true }
};

function checkBranchTypes(tree) {
   const notOurs = what => new InputError(`${what}: not an output of this program`);
   for (const br of tree.fBranches.arr) {
      const want = BRANCH_TYPES[br.fName];
      if (want) {
         const leaves = br.fLeaves?.arr ?? [];
         const leaf = leaves[0];
         const type = leaf ? `${leaf.fIsUnsigned ? 'unsigned ' : ''}${leaf._typename}` : 'no leaf';
         if (br._typename !== 'TBranch' || leaves.length !== 1 || leaf._typename !== want.leaf ||
             !leaf.fIsUnsigned || leaf.fLen !== 1 || Boolean(leaf.fLeafCount) !== want.counted ||
             (want.counted && leaf.fLeafCount.fName !== 'multi_evt'))
            throw notOurs(`branch "${br.fName}" is a ${br._typename} of ${type}` +
                          (leaves.length > 1 ? ` and ${leaves.length - 1} more leaves` : '') +
                          `, not unsigned ${want.leaf}${want.counted ? '[multi_evt]' : ''}`);
      } else if (br.fName === 'trace') {
         if (br._typename !== 'TBranchElement' || br.fClassName !== 'TClonesArray' || br.fClonesName !== 'TGraph')
            throw notOurs(`branch "trace" is a ${br._typename} of ${br.fClonesName || br.fClassName || 'unknown class'}, ` +
                          'not a clones array of TGraph');
      }
   }
}

// Compressed bytes of the baskets of the given branches (sub-branches included).
export function branchBytes(tree, names) {
   let total = 0;
   const add = br => {
      for (let k = 0; k < br.fWriteBasket && k < br.fBasketBytes.length; ++k)
         total += br.fBasketBytes[k];
      br.fBranches.arr.forEach(add);
   };
   tree.fBranches.arr.filter(b => names.includes(b.fName)).forEach(add);
   return total;
}

// The histograms below keep a fixed number of bins of `width` ticks: a value
// beyond the last bin merges the bins in pairs and doubles the width, as
// often as needed, so that memory never grows with the data.  Returns the bin
// of d >= 0 in `h` (whose `width` it updates), merging every array of
// `arrays`; the callers test the common case, a bin that fits, first.
function binWidened(h, d, bins, arrays) {
   let i = Math.floor(d / h.width);
   while (i >= bins) {
      for (const c of arrays) {
         for (let k = 0; k < bins / 2; ++k)
            c[k] = c[2 * k] + c[2 * k + 1];
         c.fill(0, bins / 2);
      }
      h.width *= 2;
      i = Math.floor(d / h.width);
   }
   return i;
}

// Event rate: counts of event starts in bins of `width` ticks from `t0`; when
// the run outgrows the bins they are merged in pairs and the width doubled.
class RateHist {
   constructor() {
      this.t0 = null;
      this.width = 1;
      this.counts = new Float64Array(RATE_BINS);
      this.before = 0; // events that start before the first event's seed
   }

   add(t) {
      if (this.t0 === null)
         this.t0 = t;
      const d = t - this.t0;
      if (d < 0) {
         ++this.before;
         return;
      }
      let i = Math.floor(d / this.width);
      if (i >= RATE_BINS) i = binWidened(this, d, RATE_BINS, [this.counts]);
      this.counts[i]++;
   }
}

// Time spread of one board: counts of each tick distance after the event's
// first hit in SPREAD_BINS bins of `width` ticks from 0; when a wider window
// outgrows the bins they are merged in pairs and the width doubled, so the
// memory is the same for any window.  Distances below 0 (the builder puts
// none there) are counted apart.
export class SpreadHist {
   constructor() {
      this.width = 1;
      this.counts = new Float64Array(SPREAD_BINS);
      this.hits = 0;
      this.sum = 0;       // of the distances, for the mean
      this.max = -Infinity;
      this.below = 0;     // distances below 0
   }

   add(d) {
      this.hits++;
      this.sum += d;
      if (d > this.max) this.max = d;
      if (d < 0) {
         ++this.below;
         return;
      }
      let i = Math.floor(d / this.width);
      if (i >= SPREAD_BINS) i = binWidened(this, d, SPREAD_BINS, [this.counts]);
      this.counts[i]++;
   }
}

// Hits per board and channel over the run's time: counts in RATE_TIME_BINS
// bins of `width` ticks from the first hit's stamp, the same bins for every
// channel; when the run outgrows them they are merged in pairs and the width
// doubled (for all channels at once), so memory is bounded by the channels.
export const RATE_TIME_BINS = 128;
export class ChannelRates {
   constructor() {
      this.t0 = null;
      this.width = 1;
      this.counts = new Map();  // board * 65536 + channel -> Float64Array(RATE_TIME_BINS)
      this.before = 0;          // hits before the first hit's stamp (not binned)
   }

   add(key, t) {
      if (this.t0 === null)
         this.t0 = t;
      const d = t - this.t0;
      if (d < 0) {
         ++this.before;
         return;
      }
      let i = Math.floor(d / this.width);
      if (i >= RATE_TIME_BINS) i = binWidened(this, d, RATE_TIME_BINS, [...this.counts.values()]);
      let c = this.counts.get(key);
      if (!c)
         this.counts.set(key, c = new Float64Array(RATE_TIME_BINS));
      c[i]++;
   }
}

export class RunStats {
   constructor() {
      this.entries = 0;
      this.hits = 0;
      this.multiplicity = new Float64Array(MAX_MULTI + 2); // last bin: above MaxMulti
      this.channels = new Map();  // board * 65536 + channel -> { hits, spectrum, eMin, eMax }
      this.spread = new Map();    // board -> SpreadHist of ticks after the event's first hit
      this.tMin = Infinity;
      this.tMax = -Infinity;
      this.rate = new RateHist();
      this.channelRates = new ChannelRates();
      this.traces = [];           // { bd, ch, entry, samples: [Float64Array...] }
      this.traceEntriesRead = 0;
   }

   channel(bd, ch) {
      const key = bd * 65536 + ch;
      let c = this.channels.get(key);
      if (!c) {
         c = { bd, ch, hits: 0, spectrum: new Float64Array(ENERGY_BINS), eMin: Infinity, eMax: -Infinity };
         this.channels.set(key, c);
      }
      return c;
   }

   addEvent(m, bd, ch, e, et) {
      this.entries++;
      this.hits += m;
      this.multiplicity[Math.min(m, MAX_MULTI + 1)]++;
      if (m === 0)
         return;
      const t0 = Number(et[0]);
      this.rate.add(t0);
      for (let i = 0; i < m; ++i) {
         const c = this.channel(bd[i], ch[i]);
         const energy = e[i];
         c.hits++;
         c.spectrum[energy >>> 4]++;
         if (energy < c.eMin) c.eMin = energy;
         if (energy > c.eMax) c.eMax = energy;
         const t = Number(et[i]);
         this.channelRates.add(bd[i] * 65536 + ch[i], t);
         if (t < this.tMin) this.tMin = t;
         if (t > this.tMax) this.tMax = t;
         if (i > 0) {
            let s = this.spread.get(bd[i]);
            if (!s)
               this.spread.set(bd[i], s = new SpreadHist());
            s.add(t - t0);
         }
      }
   }
}

// Progress on a terminal: one line, rewritten in place.
export function progressLine(enabled) {
   if (!enabled)
      return { show() {}, done() {} };
   let last = 0, shown = false;
   return {
      show(text) {
         const now = Date.now();
         if (now - last < 200)
            return;
         last = now;
         shown = true;
         process.stderr.write(`\r${text}\x1b[K`);
      },
      done() {
         if (shown)
            process.stderr.write('\r\x1b[K');
      }
   };
}

// Runs one JSROOT pass over the given branches; `each(entry, values)` sees
// every entry.  JSROOT may leave a failed read as a promise that never
// settles; the caller's exit check reports that.
async function pass(tree, branches, each, { numentries, label, progress, bytes, stop } = {}) {
   const sel = new TSelector();
   for (const [alias, name] of Object.entries(branches))
      sel.addBranch(name, alias);
   let done = false, next = 0, ordered = true;
   const start = Date.now();
   sel.Process = function(entry) {
      if (entry !== next++)
         ordered = false;
      each(entry, this.tgtobj);
   };
   sel.Terminate = function(res) { done = res; };
   sel.ShowProgress = function(portion) {
      if (portion !== undefined && progress) {
         const s = (Date.now() - start) / 1000;
         const mb = portion * bytes / 1e6;
         progress.show(`${label}: ${(100 * portion).toFixed(0)}%  ${mb.toFixed(0)} of ` +
                       `${(bytes / 1e6).toFixed(0)} MB  ${s > 0 ? (mb / s).toFixed(0) : '-'} MB/s`);
      }
      return stop && stop() ? 'break' : undefined;
   };
   const args = {};
   if (numentries !== undefined)
      args.numentries = numentries;
   await treeProcess(tree, sel, args);
   if (!done && !(stop && stop()))
      throw new InputError('JSROOT could not read every entry (damaged baskets?)');
   if (!ordered)
      throw new InputError('entries came back out of order');
   return next;
}

export const TRACE_CHANNELS = 8;   // channels whose first traces are shown
export const TRACES_EACH = 3;      // traces per channel
const TRACE_ENTRIES = 20000;       // entries searched for them at most

export async function collect(tree, hasTraces, { progress } = {}) {
   const stats = new RunStats();
   const entries = Number(tree.fEntries);
   if (entries === 0)
      return stats;
   const names = ['multi_evt', 'bd', 'ch', 'e', 'e_t'];
   const n = await pass(tree, { m: 'multi_evt', bd: 'bd', ch: 'ch', e: 'e', et: 'e_t' },
      (entry, v) => stats.addEvent(v.m, v.bd, v.ch, v.e, v.et),
      { label: 'reading hits', progress, bytes: branchBytes(tree, names) });
   if (n !== entries)
      throw new InputError(`JSROOT delivered ${n} of ${entries} entries`);

   if (hasTraces && stats.hits > 0) {
      // A few channels, spread over the boards: each board's lowest channels
      // in turn.
      const byBoard = new Map();
      for (const c of [...stats.channels.values()].sort((a, b) => a.bd - b.bd || a.ch - b.ch)) {
         if (!byBoard.has(c.bd))
            byBoard.set(c.bd, []);
         byBoard.get(c.bd).push(c);
      }
      const wanted = new Map(); // key -> trace record
      for (let round = 0; wanted.size < TRACE_CHANNELS && round < 16; ++round)
         for (const list of byBoard.values())
            if (round < list.length && wanted.size < TRACE_CHANNELS)
               wanted.set(list[round].bd * 65536 + list[round].ch,
                          { bd: list[round].bd, ch: list[round].ch, entry: null, samples: [] });
      const full = () => [...wanted.values()].every(t => t.samples.length >= Math.min(TRACES_EACH, stats.channel(t.bd, t.ch).hits));
      stats.traceEntriesRead = await pass(tree, { bd: 'bd', ch: 'ch', tr: 'trace' }, (entry, v) => {
         const graphs = v.tr || [];
         for (let i = 0; i < graphs.length && i < v.bd.length; ++i) {
            const t = wanted.get(v.bd[i] * 65536 + v.ch[i]);
            if (t && t.samples.length < TRACES_EACH) {
               const g = graphs[i];
               t.entry ??= entry;
               t.samples.push(Float64Array.from((g.fY || []).slice(0, g.fNpoints)));
            }
         }
      }, { numentries: Math.min(entries, TRACE_ENTRIES), stop: full, label: 'reading traces',
           progress, bytes: branchBytes(tree, ['bd', 'ch', 'trace']) * Math.min(1, TRACE_ENTRIES / entries) });
      stats.traces = [...wanted.values()].filter(t => t.samples.length).sort((a, b) => a.bd - b.bd || a.ch - b.ch);
   }
   progress?.done();
   return stats;
}
