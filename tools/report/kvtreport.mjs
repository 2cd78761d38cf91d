#!/usr/bin/env node
// Writes a one-page HTML report of a built run (see README.md).

import { writeFileSync, renameSync, unlinkSync, statSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { checkFileHead, openTree, collect, progressLine, InputError } from './collect.mjs';
import { renderPage, summary } from './page.mjs';
import { readLog } from './log.mjs';

const USAGE = `usage: kvtreport [-o OUT.html] [--log LOG] [--quiet] [--] FILE.root [REFERENCE.root]
       kvtreport --help | --version

Writes one self-contained HTML page about the events of FILE.root (the tree
"tree" written by EventBuilder_raw): a summary, hits per board and channel,
the energy spectra, the multiplicity, the time spread inside events, the
event rate and, when the file holds traces, the first traces of a few
channels.  The page goes next to the file (FILE.html) unless -o says where.
With a second file, the page also overlays the two runs' multiplicities,
event rates and energy spectra (per board), FILE against REFERENCE.

  -o OUT      where to write the page
  --log LOG   the program's log of the conversion (its standard output, as
              kvtconvert keeps it): the page shows the settings, the files
              and groups, and every loss, with a banner when data was lost
  --quiet     no progress line and no closing line on standard output
  --          what follows is the file, also a name that starts with '-'

Exit status: 0 page written (a tree of 0 entries gives a page that says so),
1 the file cannot be reported (not a ROOT file, no tree "tree", still being
written, damaged, branches of other types than the program writes), 2 usage,
the page would replace the input, the page cannot be written or JSROOT is
not installed.
`;

let name = 'kvtreport';
let finished = false;

function fail(status, msg) {
   process.stderr.write(`${name}: ${msg}\n`);
   finished = true;
   process.exit(status);
}

async function main() {
   const args = process.argv.slice(2);
   let out = null, quiet = false, logPath = null;
   const files = [];
   let optionsEnded = false;
   for (let i = 0; i < args.length; ++i) {
      const a = args[i];
      if (optionsEnded)
         files.push(a);
      else if (a === '--')
         optionsEnded = true;
      else if (a === '-h' || a === '--help') {
         process.stdout.write(USAGE);
         finished = true;
         return;
      } else if (a === '-o') {
         if (i + 1 >= args.length)
            fail(2, '-o needs a file name');
         out = args[++i];
      } else if (a === '--log') {
         if (i + 1 >= args.length)
            fail(2, '--log needs a file name');
         logPath = args[++i];
      } else if (a === '--quiet')
         quiet = true;
      else if (a.startsWith('-') && a !== '-')
         fail(2, `unknown option ${a}\n${USAGE}`);
      else
         files.push(a);
   }
   if (files.length !== 1 && files.length !== 2)
      fail(2, `one input file is needed (and a reference run, at most)\n${USAGE}`);
   const [file, referenceFile] = files;
   name = `kvtreport: ${file}`;
   out ??= file.replace(/\.root$/, '') + '.html';
   // The page must not take the place of the data it shows.
   for (const input of files) {
      try {
         const a = statSync(input), b = statSync(out);
         if (a.dev === b.dev && a.ino === b.ino)
            fail(2, `the page ${out} would replace the input file ${input}: give another -o`);
      } catch { /* one of them does not exist */ }
   }

   // The log first: a log of another output is the user's mistake (usage).
   let log = null;
   if (logPath !== null) {
      try {
         log = readLog(logPath);
      } catch (err) {
         fail(2, err.message);
      }
      const named = log.output ?? log.declared;
      if (basename(named) !== basename(file))
         fail(2, `the log ${logPath} is of the output ${named}, not of this file`);
   }

   checkFileHead(file);
   const { tree, hasTraces } = await openTree(file);
   const progress = progressLine(!quiet && process.stderr.isTTY);
   const stats = await collect(tree, hasTraces, { progress });
   if (log && log.events !== null && log.events !== stats.entries)
      fail(2, `the log ${logPath} tells of ${log.events} events, the file holds ${stats.entries}: ` +
              'it is the log of another conversion');
   let reference = null;
   if (referenceFile !== undefined) {
      name = `kvtreport: ${referenceFile}`;
      checkFileHead(referenceFile);
      const ref = await openTree(referenceFile);
      reference = { file: basename(referenceFile), stats: await collect(ref.tree, false, { progress }) };
      name = `kvtreport: ${file}`;
   }
   const html = await renderPage(stats, { file: basename(file), treeTitle: tree.fTitle, hasTraces, log, reference,
                                          made: new Date().toISOString().replace(/\.\d+Z$/, 'Z') });
   // Written aside and renamed, so that a page in place is always whole;
   // straight into what is not a plain file (a pipe, /dev/stdout).
   let special = false;
   try { special = !statSync(out).isFile(); } catch { /* a new file */ }
   // A short hidden name beside the page, within NAME_MAX however long the
   // page's own name is.
   const tmp = special ? out : join(dirname(out), `.kvtreport-${process.pid}.part`);
   try {
      writeFileSync(tmp, html);
      if (!special)
         renameSync(tmp, out);
   } catch (err) {
      if (!special)
         try { unlinkSync(tmp); } catch { /* never written */ }
      fail(2, `cannot write ${out}: ${err.message}`);
   }
   finished = true;
   if (!quiet) {
      const s = summary(stats);
      process.stdout.write(`report of ${file} (${s.entries} entries, ${s.hits} hits` +
                           `${s.entries ? '' : ': empty'}) written to ${out}\n`);
   }
}

// JSROOT can leave a failed read as a promise that never settles; node would
// then end with status 0 and no page.
process.on('exit', code => {
   if (!finished && code === 0) {
      process.stderr.write(`${name}: reading stopped inside the file (damaged or cut short?)\n`);
      process.exitCode = 1;
   }
});

main().catch(err => {
   if (err instanceof InputError)
      fail(1, err.message);
   // JSROOT's own messages for files it cannot parse.
   fail(1, `cannot read: ${err?.message ?? err}`);
});
