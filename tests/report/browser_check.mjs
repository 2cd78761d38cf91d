// Opens a report page in headless Chromium, as a reader would, and checks
// it: no console error, no uncaught exception and no failed load while it
// loads; no script in it and none that ran; every figure decodes as an image and has something drawn in it; and
// a screenshot of the whole page is not blank.  Drives the browser over its
// DevTools pipe, so it needs nothing but node and the browser.
//
//   node browser_check.mjs PAGE.html SCREENSHOT.png [--clip Y HEIGHT]
//
// The browser is $CHROMIUM, else chromium (or chromium-browser,
// google-chrome) on PATH.  Exit status 0 when every check passes, 1 with the
// reasons on standard error otherwise, 77 when no browser is found.

import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, existsSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, delimiter } from 'node:path';
import { pathToFileURL } from 'node:url';
import { inflateSync } from 'node:zlib';

function findBrowser() {
   if (process.env.CHROMIUM)
      return process.env.CHROMIUM;
   for (const dir of (process.env.PATH || '').split(delimiter))
      for (const n of ['chromium', 'chromium-browser', 'google-chrome'])
         if (dir && existsSync(join(dir, n)) && statSync(join(dir, n)).isFile())
            return join(dir, n);
   return null;
}

// The DevTools protocol over --remote-debugging-pipe: JSON messages ended by
// a NUL byte, written to the browser's fd 3 and read from its fd 4.
function devtools(browser, profile) {
   const flags = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                  '--disable-background-networking', '--disable-component-update', '--disable-sync',
                  '--hide-scrollbars', `--user-data-dir=${profile}`, '--remote-debugging-pipe'];
   // The sandbox cannot start as root; users are not root and keep it.
   if (process.getuid?.() === 0)
      flags.push('--no-sandbox');
   const proc = spawn(browser, [...flags, 'about:blank'], { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
   let stderr = '';
   proc.stdio[2].on('data', d => { stderr = (stderr + d).slice(-4000); });
   const pending = new Map(), listeners = [];
   let id = 0, buf = Buffer.alloc(0);
   proc.stdio[4].on('data', chunk => {
      buf = Buffer.concat([buf, chunk]);
      let end;
      while ((end = buf.indexOf(0)) >= 0) {
         const msg = JSON.parse(buf.subarray(0, end).toString());
         buf = buf.subarray(end + 1);
         if (msg.id !== undefined && pending.has(msg.id)) {
            const { ok, bad } = pending.get(msg.id);
            pending.delete(msg.id);
            if (msg.error)
               bad(new Error(`${msg.error.message} (${JSON.stringify(msg.error.data ?? '')})`));
            else
               ok(msg.result);
         } else
            listeners.forEach(f => f(msg));
      }
   });
   const exited = new Promise(res => proc.on('exit', res));
   return {
      send(method, params = {}, sessionId) {
         const msg = { id: ++id, method, params };
         if (sessionId)
            msg.sessionId = sessionId;
         proc.stdio[3].write(JSON.stringify(msg) + '\0');
         return new Promise((ok, bad) => pending.set(msg.id, { ok, bad }));
      },
      on(f) { listeners.push(f); },
      async close() {
         proc.stdio[3].end();
         const t = setTimeout(() => proc.kill('SIGKILL'), 5000);
         await exited;
         clearTimeout(t);
      },
      stderr: () => stderr,
      exited
   };
}

// Decodes an 8-bit RGB or RGBA PNG (what the browser writes) to pixel rows.
export function decodePng(png) {
   if (png.subarray(0, 8).toString('latin1') !== '\x89PNG\r\n\x1a\n')
      throw Error('not a PNG');
   let pos = 8, width = 0, height = 0, channels = 0;
   const idat = [];
   while (pos < png.length) {
      const len = png.readUInt32BE(pos), type = png.toString('latin1', pos + 4, pos + 8);
      const data = png.subarray(pos + 8, pos + 8 + len);
      if (type === 'IHDR') {
         width = data.readUInt32BE(0);
         height = data.readUInt32BE(4);
         const depth = data[8], color = data[9], interlace = data[12];
         if (depth !== 8 || (color !== 2 && color !== 6) || interlace)
            throw Error(`PNG form not handled: depth ${depth} color ${color} interlace ${interlace}`);
         channels = color === 2 ? 3 : 4;
      } else if (type === 'IDAT')
         idat.push(data);
      pos += 12 + len;
   }
   const raw = inflateSync(Buffer.concat(idat)), stride = width * channels;
   const px = Buffer.alloc(stride * height);
   for (let y = 0; y < height; ++y) {
      const f = raw[y * (stride + 1)], src = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
      const row = px.subarray(y * stride, (y + 1) * stride), up = y ? px.subarray((y - 1) * stride, y * stride) : null;
      for (let x = 0; x < stride; ++x) {
         const a = x >= channels ? row[x - channels] : 0, b = up ? up[x] : 0, c = up && x >= channels ? up[x - channels] : 0;
         let v = src[x];
         if (f === 1) v += a;
         else if (f === 2) v += b;
         else if (f === 3) v += (a + b) >> 1;
         else if (f === 4) {
            const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
            v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
         }
         row[x] = v & 255;
      }
   }
   return { width, height, channels, px };
}

// Share of the pixels that differ from the page's background (top-left
// pixel), and how many colours there are.
function inkOf({ width, height, channels, px }) {
   const bg = px.subarray(0, 3);
   let ink = 0;
   const colours = new Set();
   for (let i = 0; i < width * height; ++i) {
      const o = i * channels;
      if (px[o] !== bg[0] || px[o + 1] !== bg[1] || px[o + 2] !== bg[2])
         ++ink;
      if (colours.size < 1000)
         colours.add((px[o] << 16) | (px[o + 1] << 8) | px[o + 2]);
   }
   return { share: ink / (width * height), colours: colours.size };
}

// Runs in the page: every image decoded, and the pixels of each drawn onto
// a canvas, counted where they are not white or transparent.
const FIGURE_CHECK = `(() => Array.from(document.images, img => {
   const r = { alt: img.alt, complete: img.complete, w: img.naturalWidth, h: img.naturalHeight, ink: -1 };
   if (!img.complete || !img.naturalWidth) return r;
   const c = document.createElement('canvas');
   c.width = img.naturalWidth; c.height = img.naturalHeight;
   const g = c.getContext('2d');
   g.drawImage(img, 0, 0);
   const d = g.getImageData(0, 0, c.width, c.height).data;
   let ink = 0;
   for (let i = 0; i < d.length; i += 4)
      if (d[i + 3] > 0 && (d[i] < 250 || d[i + 1] < 250 || d[i + 2] < 250)) ++ink;
   r.ink = ink / (c.width * c.height);
   return r;
}))()`;

async function main() {
   const [page, shot, ...rest] = process.argv.slice(2);
   if (!page || !shot) {
      process.stderr.write('usage: node browser_check.mjs PAGE.html SCREENSHOT.png [--clip Y HEIGHT]\n');
      process.exit(2);
   }
   const clip = rest[0] === '--clip' ? { y: Number(rest[1]), height: Number(rest[2]) } : null;
   const browser = findBrowser();
   if (!browser) {
      process.stderr.write('browser_check: no chromium on PATH (set CHROMIUM)\n');
      process.exit(77);
   }
   const profile = mkdtempSync(join(tmpdir(), 'browser-check-'));
   const dt = devtools(browser, profile);
   const problems = [];
   const timer = setTimeout(() => {
      process.stderr.write(`browser_check: no answer from the browser in 60 s\n${dt.stderr()}\n`);
      process.exit(1);
   }, 60000);
   try {
      const { targetId } = await dt.send('Target.createTarget', { url: 'about:blank' });
      const { sessionId } = await dt.send('Target.attachToTarget', { targetId, flatten: true });
      let loaded;
      const loadedP = new Promise(res => { loaded = res; });
      dt.on(msg => {
         if (msg.sessionId !== sessionId)
            return;
         const p = msg.params;
         if (msg.method === 'Runtime.consoleAPICalled' && (p.type === 'error' || p.type === 'assert'))
            problems.push(`console ${p.type}: ${p.args.map(a => a.value ?? a.description).join(' ')}`);
         else if (msg.method === 'Runtime.exceptionThrown')
            problems.push(`exception: ${p.exceptionDetails.exception?.description ?? p.exceptionDetails.text}`);
         else if (msg.method === 'Log.entryAdded' && p.entry.level === 'error')
            problems.push(`log error: ${p.entry.text} ${p.entry.url ?? ''}`);
         else if (msg.method === 'Page.loadEventFired')
            loaded();
      });
      for (const m of ['Runtime.enable', 'Log.enable', 'Page.enable'])
         await dt.send(m, {}, sessionId);
      await dt.send('Emulation.setDeviceMetricsOverride',
                    { width: 1400, height: 1000, deviceScaleFactor: 1, mobile: false }, sessionId);
      const nav = await dt.send('Page.navigate', { url: pathToFileURL(resolve(page)).href }, sessionId);
      if (nav.errorText)
         problems.push(`navigation: ${nav.errorText}`);
      await loadedP;
      // Let late errors arrive.
      await new Promise(res => setTimeout(res, 300));

      // The page is made to run no script: none in it, and none of the
      // markup a hostile file or name could bring (an onerror handler sets
      // window.kvtInjected in the tests' crafted names).
      const scripts = await dt.send('Runtime.evaluate', {
         expression: '({ scripts: document.scripts.length, injected: window.kvtInjected ?? null, ' +
                     'handlers: document.querySelectorAll("[onerror],[onload],[onclick]").length })',
         returnByValue: true }, sessionId);
      const sv = scripts.result.value;
      if (sv.scripts || sv.injected !== null || sv.handlers)
         problems.push(`the page runs script: ${JSON.stringify(sv)}`);
      const { result } = await dt.send('Runtime.evaluate', { expression: FIGURE_CHECK, returnByValue: true }, sessionId);
      const figures = result.value || [];
      for (const f of figures) {
         if (!f.complete || !f.w || !f.h)
            problems.push(`figure "${f.alt}" is not a valid image`);
         else if (!(f.ink > 0.002))
            problems.push(`figure "${f.alt}" is blank (${(100 * f.ink).toFixed(2)}% drawn)`);
      }
      const { contentSize } = await dt.send('Page.getLayoutMetrics', {}, sessionId);
      const area = clip ? { x: 0, y: clip.y, width: 1400, height: clip.height, scale: 1 }
                        : { x: 0, y: 0, width: 1400, height: Math.min(Math.ceil(contentSize.height), 16000), scale: 1 };
      const { data } = await dt.send('Page.captureScreenshot',
                                     { format: 'png', clip: area, captureBeyondViewport: true }, sessionId);
      const png = Buffer.from(data, 'base64');
      writeFileSync(shot, png);
      const ink = inkOf(decodePng(png));
      if (ink.share < 0.01 || ink.colours < 16)
         problems.push(`the screenshot is blank: ${(100 * ink.share).toFixed(2)}% drawn, ${ink.colours} colours`);
      process.stdout.write(JSON.stringify({ figures: figures.length, screenshot: shot,
                                            height: area.height, drawn: Number(ink.share.toFixed(4)),
                                            colours: ink.colours, problems: problems.length }) + '\n');
      await dt.send('Browser.close').catch(() => {});
   } finally {
      clearTimeout(timer);
      await dt.close();
      rmSync(profile, { recursive: true, force: true });
   }
   if (problems.length) {
      process.stderr.write(problems.map(p => `browser_check: ${p}\n`).join(''));
      process.exit(1);
   }
}

main().catch(err => {
   process.stderr.write(`browser_check: ${err.message}\n`);
   process.exit(1);
});
