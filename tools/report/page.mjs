// The report page: figures drawn by JSROOT to SVG (embedded as images, so
// the page needs nothing but itself) and the tables behind them.

import { createHistogram, createTGraph, createTMultiGraph, create, gStyle, makeSVG } from 'jsroot';
import { TICK_NS, MAX_MULTI, ENERGY_BIN } from './collect.mjs';

gStyle.fOptStat = 0;
// Room at the bottom and on the left for the axis titles and the labels'
// exponents of the small figures (a title must not lose its descenders).
gStyle.fPadBottomMargin = 0.17;
gStyle.fPadLeftMargin = 0.15;
gStyle.fPadRightMargin = 0.12;
gStyle.fPadTopMargin = 0.13;

// Boards above which the per-channel spectra become a table per board (the
// 2-D figures stay): a run of many boards must not become hundreds of small
// figures.
export const SPECTRA_FIGURE_BOARDS = 4;
// A channel is noisy when its rate is above this many times the median rate
// of its board's channels with hits.
export const NOISY_FACTOR = 5;

// The colour scale is logarithmic where the counts span decades, so that one
// hot cell does not give every other the same colour.
function logScale(values) {
   let lo = Infinity, hi = 0;
   for (const v of values)
      if (v > 0) {
         if (v < lo) lo = v;
         if (v > hi) hi = v;
      }
   return hi > 0 && hi / lo >= 100;
}

// Every text that reaches the page goes through esc: values, captions,
// titles and names come from the file and its name.
const esc = s => String(s).replace(/[&<>"']/g, c => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
const fmt = (x, digits = 3) => !Number.isFinite(x) ? '-' :
   Math.abs(x) >= 1e4 ? Math.round(x).toLocaleString('en-US') : String(Number(x.toPrecision(digits)));
const int = x => Number(x).toLocaleString('en-US');

function hist1(name, title, nbins, xmin, xmax, contents) {
   const h = createHistogram('TH1F', nbins);
   titles(h, name, title);
   h.fXaxis.fXmin = xmin;
   h.fXaxis.fXmax = xmax;
   let sum = 0;
   for (let i = 0; i < nbins; ++i) {
      h.fArray[i + 1] = contents[i];
      sum += contents[i];
   }
   h.fEntries = sum;
   h.fLineColor = 4;
   h.fFillColor = 38;
   return h;
}

// "title;x title;y title" as in ROOT.
function titles(obj, name, title) {
   const [main, x, y] = title.split(';');
   obj.fName = name;
   obj.fTitle = main;
   if (obj.fXaxis) {
      obj.fXaxis.fTitle = x || '';
      obj.fYaxis.fTitle = y || '';
      obj.fXaxis.fTitleSize = obj.fYaxis.fTitleSize = 0.05;
      obj.fXaxis.fLabelSize = obj.fYaxis.fLabelSize = 0.045;
   }
}

function labels(names) {
   const list = create('THashList');
   names.forEach((n, i) => {
      const s = create('TObjString');
      s.fString = n;
      s.fUniqueID = i + 1;
      list.arr.push(s);
      list.opt.push('');
   });
   return list;
}

async function figure(object, option, width, height, alt, caption) {
   const svg = await makeSVG({ object, option, width, height });
   const src = `data:image/svg+xml;base64,${Buffer.from(svg).toString('base64')}`;
   return `<figure><img src="${src}" width="${width}" height="${height}" alt="${esc(alt)}">` +
          (caption ? `<figcaption>${esc(caption)}</figcaption>` : '') + '</figure>';
}

function table(id, head, rows, cls = '') {
   return `<table id="${esc(id)}"${cls ? ` class="${esc(cls)}"` : ''}><thead><tr>${head.map(h => `<th>${esc(h)}</th>`).join('')}` +
          `</tr></thead><tbody>${rows.map(r => `<tr>${r.map((c, i) =>
             i === 0 ? `<th>${esc(c)}</th>` : `<td>${esc(c)}</td>`).join('')}</tr>`).join('\n')}</tbody></table>`;
}

// The summary numbers, also printed by the command line.
export function summary(stats) {
   const boards = new Set([...stats.channels.values()].map(c => c.bd));
   const length = stats.hits ? (stats.tMax - stats.tMin) * TICK_NS * 1e-9 : 0;
   return {
      entries: stats.entries,
      hits: stats.hits,
      boards: boards.size,
      channels: stats.channels.size,
      first: stats.hits ? stats.tMin : null,
      last: stats.hits ? stats.tMax : null,
      seconds: length,
      meanMultiplicity: stats.entries ? stats.hits / stats.entries : 0,
      hitsPerSecond: length > 0 ? stats.hits / length : null,
      flags: stats.hits ? channelFlags(stats) : null
   };
}

function summaryTable(s) {
   const stamp = t => t === null ? '-' : `${int(t)} ticks (${fmt(t * TICK_NS * 1e-9, 6)} s)`;
   return table('summary', ['', ''], [
      ['entries', int(s.entries)],
      ['hits', int(s.hits)],
      ['boards', int(s.boards)],
      ['channels seen', int(s.channels)],
      ['first time stamp', stamp(s.first)],
      ['last time stamp', stamp(s.last)],
      ['run length', s.first === null ? '-' : `${fmt(s.seconds, 6)} s`],
      ['mean multiplicity', s.entries ? fmt(s.meanMultiplicity, 4) : '-'],
      ['hits per second', s.hitsPerSecond === null ? '-' : fmt(s.hitsPerSecond, 4)],
      ['dead channels', s.flags ? (s.flags.dead.join(', ') || 'none') : '-'],
      ['noisy channels', s.flags ? (s.flags.noisy.join(', ') || 'none') : '-']
   ].map(r => r), 'summary') +
   `<p class="note">Dead: a channel of a board with hits (channels 0 up to its highest with hits) that has none. ` +
   `Noisy: a channel with more than ${NOISY_FACTOR} times the median hits of its board's channels with hits.</p>`;
}

async function hitMap(stats) {
   const chans = [...stats.channels.values()];
   const boards = [...new Set(chans.map(c => c.bd))].sort((a, b) => a - b);
   const nch = Math.max(16, ...chans.map(c => c.ch + 1));
   const h = createHistogram('TH2F', nch, boards.length);
   titles(h, 'hits', 'hits per board and channel;channel;board');
   h.fMarkerSize = 0.7;
   h.fXaxis.fXmin = -0.5;
   h.fXaxis.fXmax = nch - 0.5;
   h.fYaxis.fXmin = 0;
   h.fYaxis.fXmax = boards.length;
   h.fYaxis.fLabels = labels(boards.map(b => `B${b}`));
   const row = new Map(boards.map((b, i) => [b, i]));
   for (const c of chans)
      h.fArray[(row.get(c.bd) + 1) * (nch + 2) + c.ch + 1] = c.hits;
   h.fEntries = stats.hits;
   const height = Math.min(1200, 140 + 28 * boards.length);
   const fig = await figure(h, logScale(chans.map(c => c.hits)) ? 'colz text;logz' : 'colz text', 900, height,
                            'hits per board and channel');
   const rows = boards.map(b => {
      const cells = [];
      let total = 0;
      for (let ch = 0; ch < nch; ++ch) {
         const c = stats.channels.get(b * 65536 + ch);
         cells.push(c ? int(c.hits) : '0');
         total += c ? c.hits : 0;
      }
      return [`B${b}`, ...cells, int(total)];
   });
   const head = ['board', ...Array.from({ length: nch }, (_, k) => `ch${k}`), 'total'];
   return fig + table('hits', head, rows, 'numbers');
}

// Dead and noisy channels, by the rule the page states: dead, a channel of a
// board with hits (channels 0 up to its highest with hits) that has none;
// noisy, one whose hits are more than NOISY_FACTOR times the median of its
// board's channels with hits.
export function channelFlags(stats) {
   const byBoard = new Map();
   for (const c of stats.channels.values()) {
      if (!byBoard.has(c.bd))
         byBoard.set(c.bd, []);
      byBoard.get(c.bd).push(c);
   }
   const dead = [], noisy = [];
   for (const [bd, list] of [...byBoard].sort((a, b) => a[0] - b[0])) {
      const top = Math.max(...list.map(c => c.ch));
      const seen = new Set(list.map(c => c.ch));
      for (let ch = 0; ch <= top; ++ch)
         if (!seen.has(ch))
            dead.push(`B${bd} ch${ch}`);
      const hits = list.map(c => c.hits).sort((a, b) => a - b);
      const median = hits.length % 2 ? hits[(hits.length - 1) / 2] : (hits[hits.length / 2 - 1] + hits[hits.length / 2]) / 2;
      for (const c of list.sort((a, b) => a.ch - b.ch))
         if (c.hits > NOISY_FACTOR * median)
            noisy.push(`B${bd} ch${c.ch}`);
   }
   return { dead, noisy };
}

// Energy against channel, one 2-D figure per board: its channels' spectra at
// a glance.
async function energyMaps(stats) {
   const boards = [...new Set([...stats.channels.values()].map(c => c.bd))].sort((a, b) => a - b);
   const out = [];
   for (const bd of boards) {
      const chans = [...stats.channels.values()].filter(c => c.bd === bd);
      const used = Math.floor(Math.max(...chans.map(c => c.eMax)) / ENERGY_BIN) + 1;
      const merge = Math.max(1, Math.ceil(used / 64));
      const ny = Math.ceil(used / merge);
      const nch = Math.max(16, ...chans.map(c => c.ch + 1));
      const h = createHistogram('TH2F', nch, ny);
      titles(h, `ech_${bd}`, `B${bd};channel;energy`);
      h.fYaxis.fLabelSize = 0.04;
      h.fYaxis.fTitleOffset = 1.45;  // clear of the 4-digit labels
      h.fXaxis.fXmin = -0.5;
      h.fXaxis.fXmax = nch - 0.5;
      h.fYaxis.fXmin = 0;
      h.fYaxis.fXmax = ny * merge * ENERGY_BIN;
      const cells = [];
      for (const c of chans)
         for (let k = 0; k < used; ++k)
            if (c.spectrum[k]) {
               const at = (Math.floor(k / merge) + 1) * (nch + 2) + c.ch + 1;
               h.fArray[at] += c.spectrum[k];
            }
      for (let i = 0; i < h.fArray.length; ++i)
         if (h.fArray[i]) cells.push(h.fArray[i]);
      h.fEntries = chans.reduce((n, c) => n + c.hits, 0);
      out.push(await figure(h, logScale(cells) ? 'colz;logz' : 'colz', 440, 300, `energy against channel of board ${bd}`,
                            `B${bd}: ${int(h.fEntries)} hits in ${chans.length} channels`));
   }
   return `<div class="grid">${out.join('\n')}</div>`;
}

// Each channel's hits over the run's time, one 2-D figure per board: a
// channel that dies or starts ringing mid-run shows as a changing row.
async function channelRateMaps(stats) {
   const r = stats.channelRates;
   const boards = [...new Set([...stats.channels.values()].map(c => c.bd))].sort((a, b) => a - b);
   let used = 0;
   for (const c of r.counts.values())
      for (let i = 0; i < c.length; ++i)
         if (c[i] && i + 1 > used) used = i + 1;
   const seconds = r.width * TICK_NS * 1e-9;
   const out = [];
   for (const bd of boards) {
      const chans = [...stats.channels.values()].filter(c => c.bd === bd);
      const nch = Math.max(16, ...chans.map(c => c.ch + 1));
      const h = createHistogram('TH2F', Math.max(used, 1), nch);
      titles(h, `rate_${bd}`, `B${bd};s since the first hit;channel`);
      h.fZaxis.fLabelSize = 0.035;
      h.fXaxis.fXmin = 0;
      h.fXaxis.fXmax = Math.max(used, 1) * seconds;
      h.fYaxis.fXmin = -0.5;
      h.fYaxis.fXmax = nch - 0.5;
      const cells = [];
      for (const c of chans) {
         const counts = r.counts.get(bd * 65536 + c.ch);
         if (!counts) continue;
         for (let i = 0; i < used; ++i)
            if (counts[i]) {
               h.fArray[(c.ch + 1) * (used + 2) + i + 1] = counts[i] / seconds;
               cells.push(counts[i]);
            }
      }
      h.fEntries = chans.reduce((n, c) => n + c.hits, 0);
      out.push(await figure(h, logScale(cells) ? 'colz;logz' : 'colz', 440, 300, `hit rate per channel of board ${bd}`,
                            `B${bd}: hits per second in bins of ${fmt(seconds, 4)} s`));
   }
   return `<div class="grid">${out.join('\n')}</div>`;
}

// Per board, a table of its channels: what the small spectra would show in
// numbers, for runs of many boards.
function spectraTables(stats) {
   const chans = [...stats.channels.values()].sort((a, b) => a.bd - b.bd || a.ch - b.ch);
   const boards = [...new Set(chans.map(c => c.bd))];
   return boards.map(bd => {
      const rows = chans.filter(c => c.bd === bd).map(c => {
         let sum = 0;
         for (let k = 0; k < c.spectrum.length; ++k) sum += c.spectrum[k] * (k + 0.5) * ENERGY_BIN;
         return [`ch${c.ch}`, int(c.hits), int(c.eMin), int(c.eMax), fmt(sum / c.hits, 4)];
      });
      return `<details class="board"><summary>B${esc(bd)}: ${rows.length} channels</summary>` +
             table(`spectra_B${bd}`, ['channel', 'hits', 'e min', 'e max', 'e mean (binned)'], rows, 'numbers') +
             '</details>';
   }).join('\n');
}

async function spectra(stats) {
   const chans = [...stats.channels.values()].sort((a, b) => a.bd - b.bd || a.ch - b.ch);
   const out = [];
   for (const c of chans) {
      // Shown up to the channel's largest energy in about 128 bins.
      const used = Math.floor(c.eMax / ENERGY_BIN) + 1;
      const merge = Math.max(1, Math.ceil(used / 128));
      const n = Math.ceil(used / merge);
      const contents = new Float64Array(n);
      for (let k = 0; k < used; ++k)
         contents[Math.floor(k / merge)] += c.spectrum[k];
      const h = hist1(`e_${c.bd}_${c.ch}`, `B${c.bd} ch${c.ch};energy;hits`, n, 0, n * merge * ENERGY_BIN, contents);
      out.push(await figure(h, 'hist', 280, 190, `energy spectrum of board ${c.bd} channel ${c.ch}`,
                            `B${c.bd} ch${c.ch}: ${int(c.hits)} hits, e ${int(c.eMin)}..${int(c.eMax)}`));
   }
   return `<div class="grid">${out.join('\n')}</div>`;
}

async function multiplicity(stats) {
   let top = 0;
   for (let m = 0; m < stats.multiplicity.length; ++m)
      if (stats.multiplicity[m])
         top = m;
   const n = top + 1;
   const h = hist1('multi', 'multiplicity;hits in the event;events', n, -0.5, n - 0.5, stats.multiplicity.slice(0, n));
   const fig = await figure(h, 'hist', 600, 320, 'multiplicity distribution');
   const rows = [];
   for (let m = 0; m < n; ++m)
      if (stats.multiplicity[m])
         rows.push([m > MAX_MULTI ? `more than ${MAX_MULTI}` : String(m), int(stats.multiplicity[m])]);
   return fig + table('multiplicity', ['hits', 'events'], rows, 'numbers');
}

async function timeSpread(stats) {
   const boards = [...stats.spread.keys()].sort((a, b) => a - b);
   if (!boards.length)
      return '<p>No event holds more than one hit.</p>';
   // The boards' bins on one width (the widest), shown from 0 to the
   // largest distance in at most 200 bins.
   let width = 1, hi = 0;
   for (const s of stats.spread.values()) {
      width = Math.max(width, s.width);
      hi = Math.max(hi, s.max);
   }
   const used = Math.floor(hi / width) + 1;
   const merge = Math.max(1, Math.ceil(used / 200));
   const n = Math.ceil(used / merge);
   const per = width * merge;
   const figs = [], rows = [];
   for (const b of boards) {
      const s = stats.spread.get(b);
      const contents = new Float64Array(n);
      const ratio = width / s.width;
      for (let k = 0; k < s.counts.length; ++k)
         if (s.counts[k])
            contents[Math.min(n - 1, Math.floor(Math.floor(k / ratio) / merge))] += s.counts[k];
      const h = hist1(`dt_${b}`, `B${b};ns after the event's first hit;hits`, n, 0, n * per * TICK_NS, contents);
      const below = s.below ? `; ${int(s.below)} before it` : '';
      figs.push(await figure(h, 'hist', 380, 220, `time spread of board ${b}`,
                             `B${b}: ${int(s.hits)} hits after the first${below}`));
      rows.push([`B${b}`, int(s.hits), fmt(s.sum / s.hits * TICK_NS, 4), int(s.max * TICK_NS)]);
   }
   return `<div class="grid">${figs.join('\n')}</div>` +
          table('spread', ['board', 'hits after the first', 'mean ns', 'largest ns'], rows, 'numbers');
}

async function eventRate(stats) {
   const r = stats.rate;
   let used = 0;
   for (let i = 0; i < r.counts.length; ++i)
      if (r.counts[i])
         used = i + 1;
   // At most 100 bins shown.
   const merge = Math.max(1, Math.ceil(used / 100)), n = Math.ceil(used / merge);
   const seconds = r.width * merge * TICK_NS * 1e-9;
   const contents = new Float64Array(n);
   for (let i = 0; i < used; ++i)
      contents[Math.floor(i / merge)] += r.counts[i] / seconds;
   const h = hist1('rate', 'event rate;s since the first event;events per second', n, 0, n * seconds, contents);
   const before = r.before ? `; ${int(r.before)} events start before the first one and are left out` : '';
   return figure(h, 'hist', 900, 300, 'event rate over the run',
                 `from the first hit of each event, bins of ${fmt(seconds, 4)} s${before}`);
}

async function traceFigures(stats) {
   const out = [];
   for (const t of stats.traces) {
      const graphs = t.samples.map((y, k) => {
         const g = createTGraph(y.length, Array.from(y, (_, i) => i), Array.from(y));
         g.fLineColor = [4, 2, 8][k % 3];
         g.fName = `tr${k}`;
         return g;
      });
      const mg = createTMultiGraph(...graphs);
      // The frame, with the axis titles, from a histogram of the graphs' range.
      const n = Math.max(...t.samples.map(y => y.length), 2);
      let lo = Infinity, hi = -Infinity;
      for (const y of t.samples)
         for (const v of y) {
            if (v < lo) lo = v;
            if (v > hi) hi = v;
         }
      if (!(hi > lo)) {
         lo -= 1;
         hi += 1;
      }
      const frame = hist1('frame', `B${t.bd} ch${t.ch};sample;ADC`, 100, 0, n - 1, new Float64Array(100));
      frame.fMinimum = lo - 0.05 * (hi - lo);
      frame.fMaximum = hi + 0.05 * (hi - lo);
      mg.fHistogram = frame;
      mg.fTitle = frame.fTitle;
      out.push(await figure(mg, 'l', 380, 240, `first traces of board ${t.bd} channel ${t.ch}`,
                            `B${t.bd} ch${t.ch}: first ${t.samples.length} traces, from entry ${t.entry}`));
   }
   return `<div class="grid">${out.join('\n')}</div>`;
}

// ---- a second run, for comparison ----

const THIS_COLOR = 2, REF_COLOR = 4;  // red: this run, blue: the reference

// Two histograms of the same binning drawn over each other.
function overlay(name, title, a, b) {
   const st = create('THStack');
   st.fName = name;
   st.fHists = create('TList');
   // The frame carries the titles ("title;x title;y title") and the range.
   const n = a.fXaxis.fNbins;
   const frame = hist1(`${name}_frame`, title, n, a.fXaxis.fXmin, a.fXaxis.fXmax, new Float64Array(n));
   let top = 0;
   for (const h of [a, b])
      for (let i = 1; i <= n; ++i) top = Math.max(top, h.fArray[i]);
   frame.fMinimum = 0;
   frame.fMaximum = top > 0 ? 1.1 * top : 1;
   frame.fYaxis.fLabelSize = 0.04;
   frame.fYaxis.fTitleOffset = 1.5;  // clear of the labels
   st.fHistogram = frame;
   st.fTitle = frame.fTitle;
   a.fLineColor = THIS_COLOR;
   b.fLineColor = REF_COLOR;
   a.fFillColor = b.fFillColor = 0;
   a.fLineWidth = b.fLineWidth = 2;
   st.fHists.Add(a, '');
   st.fHists.Add(b, '');
   return st;
}

function multiplicityShare(stats, n) {
   const c = new Float64Array(n);
   for (let m = 0; m < n && m < stats.multiplicity.length; ++m)
      c[m] = stats.entries ? stats.multiplicity[m] / stats.entries : 0;
   return c;
}

// Events per second over the run, in n bins of `seconds` from each run's
// first event.
function rateShape(r, seconds, n) {
   const c = new Float64Array(n);
   const per = r.width * TICK_NS * 1e-9;
   for (let i = 0; i < r.counts.length; ++i)
      if (r.counts[i]) {
         const k = Math.floor(i * per / seconds);
         if (k < n) c[k] += r.counts[i] / seconds;
      }
   return c;
}

// A board's spectrum, the sum of its channels, as a share of its hits.
function boardSpectrum(stats, bd, bins, merge) {
   const c = new Float64Array(bins);
   let hits = 0;
   for (const ch of stats.channels.values()) {
      if (ch.bd !== bd) continue;
      hits += ch.hits;
      for (let k = 0; k < ch.spectrum.length; ++k)
         if (ch.spectrum[k]) {
            const j = Math.floor(k / merge);
            if (j < bins) c[j] += ch.spectrum[k];
         }
   }
   if (hits) for (let j = 0; j < bins; ++j) c[j] /= hits;
   return c;
}

async function comparison(stats, file, ref) {
   const a = summary(stats), b = summary(ref.stats);
   const rows = [['entries', int(a.entries), int(b.entries)], ['hits', int(a.hits), int(b.hits)],
                 ['boards', int(a.boards), int(b.boards)], ['run length', `${fmt(a.seconds, 6)} s`, `${fmt(b.seconds, 6)} s`],
                 ['mean multiplicity', fmt(a.meanMultiplicity, 4), fmt(b.meanMultiplicity, 4)],
                 ['hits per second', a.hitsPerSecond === null ? '-' : fmt(a.hitsPerSecond, 4),
                  b.hitsPerSecond === null ? '-' : fmt(b.hitsPerSecond, 4)]];
   const parts = [`<p class="note">Red: this run (${esc(file)}); blue: the reference run (${esc(ref.file)}).</p>`,
                  table('comparison', ['', 'this run', 'reference'], rows, 'numbers')];
   const figs = [];
   // Multiplicity, as shares of each run's events.
   let top = 1;
   for (const s of [stats, ref.stats])
      for (let m = 0; m < s.multiplicity.length; ++m)
         if (s.multiplicity[m] && m + 1 > top) top = m + 1;
   figs.push(await figure(overlay('cmp_multi', 'multiplicity;hits in the event;share of events',
                                  hist1('m_a', 'this run', top, -0.5, top - 0.5, multiplicityShare(stats, top)),
                                  hist1('m_b', 'reference', top, -0.5, top - 0.5, multiplicityShare(ref.stats, top))),
                          'nostack hist', 440, 300, 'multiplicity of both runs', 'multiplicity, share of events'));
   // Event rate over each run's own time.
   const lengthOf = r => {
      let used = 0;
      for (let i = 0; i < r.counts.length; ++i) if (r.counts[i]) used = i + 1;
      return used * r.width * TICK_NS * 1e-9;
   };
   const span = Math.max(lengthOf(stats.rate), lengthOf(ref.stats.rate), 1e-9);
   const nRate = 100, seconds = span / nRate;
   figs.push(await figure(overlay('cmp_rate', 'event rate;s since the run\'s first event;events per second',
                                  hist1('r_a', 'this run', nRate, 0, span, rateShape(stats.rate, seconds, nRate)),
                                  hist1('r_b', 'reference', nRate, 0, span, rateShape(ref.stats.rate, seconds, nRate))),
                          'nostack hist', 440, 300, 'event rate of both runs', `bins of ${fmt(seconds, 4)} s`));
   // Energy spectra of the boards both runs have.
   const boardsOf = s => new Set([...s.channels.values()].map(c => c.bd));
   const refBoards = boardsOf(ref.stats);
   for (const bd of [...boardsOf(stats)].filter(x => refBoards.has(x)).sort((x, y) => x - y)) {
      let eMax = 0;
      for (const s of [stats, ref.stats])
         for (const c of s.channels.values()) if (c.bd === bd && c.eMax > eMax) eMax = c.eMax;
      const used = Math.floor(eMax / ENERGY_BIN) + 1, merge = Math.max(1, Math.ceil(used / 128)), n = Math.ceil(used / merge);
      figs.push(await figure(overlay(`cmp_e_${bd}`, `B${bd};energy;share of the board's hits`,
                                     hist1(`e_a_${bd}`, 'this run', n, 0, n * merge * ENERGY_BIN, boardSpectrum(stats, bd, n, merge)),
                                     hist1(`e_b_${bd}`, 'reference', n, 0, n * merge * ENERGY_BIN, boardSpectrum(ref.stats, bd, n, merge))),
                             'nostack hist', 440, 300, `energy spectrum of board ${bd} in both runs`,
                             `B${bd}: all channels, share of the board's hits`));
   }
   return parts.join('\n') + `<div class="grid">${figs.join('\n')}</div>`;
}

const STYLE = `body{font-family:sans-serif;margin:1.5em;color:#222;max-width:1400px}
h1{font-size:1.4em}h2{font-size:1.15em;margin-top:1.6em;border-bottom:1px solid #ccc}
table{border-collapse:collapse;margin:.6em 0;font-size:.85em}
th,td{border:1px solid #ccc;padding:2px 6px;text-align:right}thead th{background:#eee}
table.summary th{text-align:left}table.summary thead{display:none}
.grid{display:flex;flex-wrap:wrap;gap:6px}figure{margin:0}figcaption{font-size:.8em;color:#555}
.note{color:#555;font-size:.9em}
.lost{border:2px solid #c00;background:#fee;padding:.4em .8em;margin:.8em 0}
details.board{margin:.3em 0}details.board summary{cursor:pointer}
table.lines td{text-align:left}`;

// What the conversion's log says: a banner when data was lost (at the top),
// and a section with the settings, the files, the groups and every "####"
// line of the run.
function lossBanner(log) {
   if (!log || !log.lost.length)
      return '';
   return `<div id="lost" class="lost"><strong>This run lost data</strong> (from the conversion's log):<ul>` +
          log.lost.map(l => `<li>${esc(l)}</li>`).join('') + '</ul></div>';
}

function conversion(log, hasTraces) {
   if (!log)
      return '<p id="nolog" class="note">No conversion log was given (<code>kvtreport --log LOG</code>; kvtconvert ' +
             'passes it): what the run may have lost and how it was built are not known here.</p>';
   const rows = [
      ['time window', log.window === null ? '-' : `${int(log.window)} us`],
      ['traces', hasTraces ? 'stored' : 'not stored'],
      ['files given', int(log.given.length)],
      ['events built (log)', log.events === null ? '-' : int(log.events)],
      ['run complete', log.complete ? 'yes' : 'no: the log ends before the summary'],
   ];
   const parts = [table('settings', ['', ''], rows, 'summary')];
   parts.push(table('files', ['position', 'key', 'second number', 'file (sorted order)'],
                    log.sorted.map((f, i) => [String(i), String(f.key), String(f.num), f.file]), 'numbers'));
   parts.push(table('groups', ['group key', 'files'],
                    log.groups.map(g => [String(g.key), g.files.join(', ')]), 'numbers'));
   const lines = [...log.lost.map(l => ['lost', l]), ...log.notes.map(l => ['note', l])];
   parts.push(lines.length ? table('losses', ['', 'the program said'], lines, 'lines')
                           : '<p id="nolosses">The log reports nothing lost.</p>');
   return parts.join('\n');
}

export async function renderPage(stats, { file, treeTitle, hasTraces, made, log = null, reference = null }) {
   const s = summary(stats);
   const parts = [`<h1>Run report: ${esc(file)}</h1>`, lossBanner(log),
      `<p class="note">tree "tree" (title ${esc(treeTitle)}), made ${esc(made)}; time stamps in ticks of ${TICK_NS} ns</p>`,
      '<h2>Summary</h2>', summaryTable(s), '<h2>Conversion</h2>', conversion(log, hasTraces)];
   if (s.hits === 0) {
      parts.push(`<p id="empty">${s.entries ? 'The events hold no hits' : 'The tree holds no entries'}: nothing to draw.</p>`);
   } else {
      parts.push('<h2>Hits per board and channel</h2>', await hitMap(stats));
      const nBoards = s.boards;
      parts.push('<h2>Energy against channel</h2>', await energyMaps(stats));
      parts.push('<h2>Hit rate per channel over the run</h2>', await channelRateMaps(stats));
      parts.push('<h2>Energy spectra</h2>', nBoards <= SPECTRA_FIGURE_BOARDS ? await spectra(stats)
         : `<p class="note">${int(nBoards)} boards: the spectra of each channel are in the figures above; ` +
           'per board, its channels in numbers:</p>' + spectraTables(stats));
      parts.push('<h2>Multiplicity</h2>', await multiplicity(stats));
      parts.push('<h2>Time spread inside events</h2>',
                 '<p class="note">e_t of every hit after the first minus that of the event\'s first hit, per board of the later hit.</p>',
                 await timeSpread(stats));
      parts.push('<h2>Event rate</h2>', await eventRate(stats));
      if (hasTraces)
         parts.push('<h2>First traces</h2>', stats.traces.length ? await traceFigures(stats) : '<p>No traces stored.</p>');
      if (reference && reference.stats.hits)
         parts.push(`<h2>Compared with ${esc(reference.file)}</h2>`, await comparison(stats, file, reference));
   }
   return `<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8"><title>Run report: ${esc(file)}</title>` +
          `<style>${STYLE}</style></head><body>\n${parts.join('\n')}\n</body></html>\n`;
}
