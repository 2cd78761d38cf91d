// The matching rule of compare.mjs: expected objects are partial (their keys
// only), arrays and scalars exact.  64-bit integers travel as decimal strings.

function isIntegerString(s) {
   return typeof s === 'string' && /^-?[0-9]+$/.test(s);
}

function show(v) {
   const s = JSON.stringify(v);
   return s === undefined ? 'nothing' : (s.length > 80 ? s.slice(0, 77) + '...' : s);
}

function scalarEqual(exp, act) {
   if (exp === act)
      return true;
   // A safe integer stands for its decimal string (the 64-bit form).
   if (typeof exp === 'number' && Number.isSafeInteger(exp) && isIntegerString(act))
      return BigInt(act) === BigInt(exp);
   if (isIntegerString(exp) && typeof act === 'number' && Number.isSafeInteger(act))
      return BigInt(exp) === BigInt(act);
   return false;
}

function walk(exp, act, path, out, limit) {
   if (out.length >= limit)
      return;
   if (Array.isArray(exp)) {
      if (!Array.isArray(act)) {
         out.push(`${path}: expected an array of ${exp.length}, got ${show(act)}`);
         return;
      }
      if (exp.length !== act.length)
         out.push(`${path}: expected ${exp.length} elements, got ${act.length}`);
      const n = Math.min(exp.length, act.length);
      for (let i = 0; i < n && out.length < limit; ++i)
         walk(exp[i], act[i], `${path}[${i}]`, out, limit);
      return;
   }
   if (exp !== null && typeof exp === 'object') {
      if (act === null || typeof act !== 'object' || Array.isArray(act)) {
         out.push(`${path}: expected an object, got ${show(act)}`);
         return;
      }
      for (const k of Object.keys(exp)) {
         if (out.length >= limit)
            return;
         if (!(k in act))
            out.push(`${path}.${k}: expected ${show(exp[k])}, got nothing`);
         else
            walk(exp[k], act[k], `${path}.${k}`, out, limit);
      }
      return;
   }
   if (typeof exp === 'number' && !Number.isSafeInteger(exp) && Number.isInteger(exp) &&
       Math.abs(exp) > Number.MAX_SAFE_INTEGER) {
      out.push(`${path}: expected value ${exp} is not exact in JSON numbers; give it as a string`);
      return;
   }
   if (!scalarEqual(exp, act))
      out.push(`${path}: expected ${show(exp)}, got ${show(act)}`);
}

// The first `limit` differences between expected and actual, as text lines.
export function differences(expected, actual, limit = 10) {
   const out = [];
   walk(expected, actual, '$', out, limit);
   return out;
}
