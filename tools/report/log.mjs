// Reads what the report shows of EventBuilder_raw's log (its standard
// output, as kvtconvert keeps it): the settings, the files in the order given
// and sorted, the groups, the output it names, and every "####" line that
// reports trouble.  Lines it does not know (kvtconvert's own, the verbose
// diagnostics) are passed over.

import { readFileSync } from 'node:fs';
import { InputError } from './collect.mjs';

// The "####" lines that mean data was lost, as against notes.
const LOST = [
   /^#### \d+ hits dropped/,
   /^#### \d+ hits passed over/,
   /^#### \d+ board aggregates malformed or truncated/,
   /^#### \d+ bytes of input left unread/,
   /^#### (Truncated board aggregate|No board aggregate header|Incomplete board aggregate header|Board aggregate of size 0) in /,
];

export function readLog(path) {
   let text;
   try {
      text = readFileSync(path, 'latin1');
   } catch (err) {
      throw new InputError(`cannot read the log ${path}: ${err.code === 'ENOENT' ? 'no such file' : err.message}`);
   }
   return parseLog(text);
}

export function parseLog(text) {
   const log = { window: null, given: [], sorted: [], groups: [], output: null, events: null,
                 complete: false, lost: [], notes: [] };
   const lines = text.split('\n');
   let section = null, group = null;
   for (const line of lines) {
      let m;
      if ((m = /^-------> Out file name : (.*) $/.exec(line)))
         log.declared = m[1];
      else if (/^ Number of Files : \d+ $/.test(line))
         section = 'given';
      else if ((m = /^ Time Window = (\d+) $/.exec(line))) {
         log.window = Number(m[1]);
         section = 'sorted';
      } else if (section === 'given' && (m = /^ \d+ \| (.*) $/.exec(line)))
         log.given.push(m[1]);
      else if (section === 'sorted' && (m = /^\d+ \| +(-?\d+) \| +(-?\d+) \| (.*) $/.exec(line)))
         log.sorted.push({ key: Number(m[1]), num: Number(m[2]), file: m[3] });
      else if ((m = /^\.\.\.\.\.\.\.\.\.\.\.\. (-?\d+) $/.exec(line))) {
         section = 'groups';
         group = { key: Number(m[1]), files: [] };
         log.groups.push(group);
      } else if (section === 'groups' && group && (m = /^(.*) \| (-?\d+)$/.exec(line)))
         group.files.push(m[1]);
      else if (line.startsWith('##############################################'))
         section = null;
      else if ((m = /^total events built = (\d+) $/.exec(line)))
         log.events = Number(m[1]);
      else if ((m = /^=======> saved to (.*) $/.exec(line))) {
         log.output = m[1];
         log.complete = true;
      } else if (line.startsWith('#### ') && !line.startsWith('#### number of files:'))
         (LOST.some(r => r.test(line)) ? log.lost : log.notes).push(line.slice(5));
   }
   if (!log.declared && !log.output)
      throw new InputError('the log holds no output of EventBuilder_raw (no "Out file name" line)');
   return log;
}
