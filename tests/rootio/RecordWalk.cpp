/*
 * Checks a ROOT file from its raw bytes, without using ROOT, and stops at the first inconsistency.
 * WalkRecords loads the whole file, decodes the header and steps from byte 100 to fEND by the size
 * of each record, with Reader decoding the fields and Inflate unpacking the payload. It then finds
 * the keys list through the top directory and compares its entries with the records they point to.
 * A failure comes back in the error text beside the records gathered so far, so callers must look
 * at error first.
 */
#include "RecordWalk.h"

#include <libdeflate.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace rootio_test {

namespace {

// A cursor over big-endian data. A read past the end returns 0 or an empty string and clears ok,
// which stays false, so a caller can decode a run of fields and test ok once.
struct Reader {
  const std::vector<uint8_t>& d;
  size_t p;
  bool ok = true;
  uint64_t Get(int n) {
    if (p + n > d.size()) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | d[p++];
    return v;
  }
  // One length byte precedes the text; the value 255 announces a four-byte length instead. A
  // string of 255 characters thus starts with FF 00 00 00 FF.
  std::string Str() {
    size_t n = Get(1);
    if (n == 255) n = Get(4);
    if (p + n > d.size()) {
      ok = false;
      return "";
    }
    std::string s(d.begin() + p, d.begin() + p + n);
    p += n;
    return s;
  }
};

std::string Inflate(const std::vector<uint8_t>& d, Record& r, bool keep) {
  // Equal sizes mean that the payload is stored uncompressed, so a compressed one has to be
  // strictly shorter.
  const size_t stored = static_cast<size_t>(r.nbytes - r.keylen);
  if (stored == static_cast<size_t>(r.objlen)) {
    if (keep) r.payload.assign(d.begin() + r.pos + r.keylen, d.begin() + r.pos + r.nbytes);
    return "";
  }
  if (stored > static_cast<size_t>(r.objlen)) return "stored payload longer than fObjlen";
  libdeflate_decompressor* z = libdeflate_alloc_decompressor();
  std::vector<uint8_t> out(static_cast<size_t>(r.objlen));
  size_t in = static_cast<size_t>(r.pos + r.keylen), end = static_cast<size_t>(r.pos + r.nbytes), got = 0;
  std::string err;
  while (in < end && err.empty()) {
    const uint8_t* h = d.data() + in;
    // Block sizes are three bytes, low byte first: 00 10 00 is 4096. That limits a block to just
    // under 16 MiB, so a larger object spans several blocks and the loop adds them up in got.
    size_t c = h[3] | h[4] << 8 | h[5] << 16, u = h[6] | h[7] << 8 | h[8] << 16;
    size_t actual = 0;
    if (h[0] != 'Z' || h[1] != 'L' || h[2] != 8) err = "bad block header";
    else if (got + u > out.size()) err = "blocks longer than fObjlen";
    else if (libdeflate_zlib_decompress(z, h + 9, c, out.data() + got, u, &actual) != LIBDEFLATE_SUCCESS ||
             actual != u)
      err = "zlib stream does not inflate to its block length";
    got += u;
    in += 9 + c;
  }
  libdeflate_free_decompressor(z);
  if (err.empty() && (got != out.size() || in != end)) err = "blocks do not add up to the record";
  if (keep) r.payload = std::move(out);
  return err;
}

}  // namespace

FileLayout WalkRecords(const std::string& path, bool keepPayloads) {
  FileLayout L;
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto fail = [&](const std::string& why, int64_t at) {
    std::ostringstream s;
    s << why << " at " << at;
    L.error = s.str();
    return L;
  };
  // A file that cannot be opened reads as empty and ends here. The longest header form takes 53
  // bytes, so this minimum size makes testing h.ok unnecessary.
  if (d.size() < 100 || std::string(d.begin(), d.begin() + 4) != "root") return fail("no header", 0);
  Reader h{d, 4};
  L.version = static_cast<int32_t>(h.Get(4));
  L.big = L.version > 1000000;
  h.Get(4);  // fBEGIN
  int w = L.big ? 8 : 4;
  L.end = static_cast<int64_t>(h.Get(w));
  L.seekFree = static_cast<int64_t>(h.Get(w));
  h.Get(4);
  L.nfree = static_cast<int32_t>(h.Get(4));
  h.Get(4);
  h.Get(1);
  L.compress = static_cast<int32_t>(h.Get(4));
  L.seekInfo = static_cast<int64_t>(h.Get(w));
  if (L.end != static_cast<int64_t>(d.size())) return fail("fEND is not the file size", L.end);
  if (L.big != (L.end > 2000000000)) return fail("header form does not match fEND", L.end);
  for (int64_t pos = 100; pos < L.end;) {
    Reader r{d, static_cast<size_t>(pos)};
    Record k;
    k.pos = pos;
    k.nbytes = static_cast<int32_t>(r.Get(4));
    k.version = static_cast<int16_t>(r.Get(2));
    k.objlen = static_cast<int32_t>(r.Get(4));
    r.Get(4);
    k.keylen = static_cast<int16_t>(r.Get(2));
    k.cycle = static_cast<int16_t>(r.Get(2));
    int sw = k.version > 1000 ? 8 : 4;
    k.seekKey = static_cast<int64_t>(r.Get(sw));
    k.seekPdir = static_cast<int64_t>(r.Get(sw));
    k.className = r.Str();
    k.name = r.Str();
    k.title = r.Str();
    if (!r.ok || k.nbytes <= 0 || pos + k.nbytes > L.end) return fail("truncated record", pos);
    if (k.seekKey != pos) return fail("fSeekKey is not the record's position", pos);
    // The record at 100 is the top directory's own and has no parent; the others must belong to
    // it, so records in subdirectories are refused.
    if (k.seekPdir != (pos == 100 ? 0 : 100)) return fail("fSeekPdir", pos);
    // A basket's key length also covers its basket header: the 2-byte version and four 4-byte
    // fields read below, plus one more byte, make 19.
    size_t keyEnd = r.p - static_cast<size_t>(pos) + (k.className == "TBasket" ? 19 : 0);
    if (keyEnd != static_cast<size_t>(k.keylen)) return fail("fKeylen is not the key's length", pos);
    if (k.className == "TBasket" && k.version != 1004) return fail("basket key not in the 64-bit form", pos);
    if (k.className != "TBasket" && pos != 100 && (k.version > 1000) != (pos > 2000000000))
      return fail("key form does not match its position", pos);
    if (k.className == "TBasket") {
      r.Get(2);  // TBasket version
      k.bufferSize = static_cast<int32_t>(r.Get(4));
      k.nevBufSize = static_cast<int32_t>(r.Get(4));
      k.nevBuf = static_cast<int32_t>(r.Get(4));
      k.last = static_cast<int32_t>(r.Get(4));
    }
    // Comes after the key checks because Inflate relies on nbytes and keylen to locate the
    // payload.
    std::string zerr = Inflate(d, k, keepPayloads);
    if (!zerr.empty()) return fail(zerr, pos);
    L.records.push_back(k);
    pos += k.nbytes;
  }
  // The keys list (named by the top directory) holds exact copies of keys.
  Reader top{d, static_cast<size_t>(100 + L.records.at(0).keylen)};
  top.Str();
  top.Str();
  int dirVersion = static_cast<int>(top.Get(2));
  top.Get(4);
  top.Get(4);
  top.Get(4);
  top.Get(4);
  int dw = dirVersion > 1000 ? 8 : 4;
  top.Get(dw);
  top.Get(dw);
  int64_t seekKeys = static_cast<int64_t>(top.Get(dw));
  const Record* keys = nullptr;
  for (const Record& r : L.records)
    if (r.pos == seekKeys) keys = &r;
  if (!keys) return fail("fSeekKeys names no record", seekKeys);
  Reader kl{d, static_cast<size_t>(keys->pos + keys->keylen)};
  int n = static_cast<int>(kl.Get(4));
  for (int i = 0; i < n; ++i) {
    // A second cursor decodes the key, so kl.p stays at its first byte for the comparison and then
    // advances by keylen.
    Reader k{d, kl.p};
    k.Get(4);
    int version = static_cast<int>(k.Get(2));
    k.Get(8);
    int keylen = static_cast<int>(k.Get(2));
    k.Get(2);
    int64_t seek = static_cast<int64_t>(k.Get(version > 1000 ? 8 : 4));
    if (seek < 0 || seek + keylen > L.end ||
        !std::equal(d.begin() + kl.p, d.begin() + kl.p + keylen, d.begin() + seek))
      return fail("keys list entry is not a copy of its record's key", static_cast<int64_t>(kl.p));
    kl.p += keylen;
  }
  return L;
}

}  // namespace rootio_test
