// TBasket records: one branch's entries, written when its buffer is full and
// at Write.
//
//   key (always the 64-bit form, version 1004), then the basket header:
//   u16 version 3, i32 fBufferSize, i32 fNevBufSize, i32 fNevBuf, i32 fLast,
//   u8 0 -- all counted in fKeylen;
//   payload: the entries back to back, then for variable-size branches the
//   entry-offset table: i32 (fNevBuf + 1), the buffer position of each entry,
//   and one unused 0 slot.  Nothing may follow the table.
// fLast is the buffer position where the entries end.  A fixed-size branch has
// no table and fNevBufSize is the size of one entry: readers locate entry i at
// fKeylen + i * fNevBufSize.
#include <algorithm>

#include "RFileImpl.h"
#include "RTreeImpl.h"

namespace rootio {

namespace {
constexpr int kBasketHeaderExtra = 19;
}

int BasketKeyLength(const std::string& branch, const std::string& tree) {
  return KeyHeader::KeyLength(true, "TBasket", branch, tree) + kBasketHeaderExtra;
}

void WriteBasket(TBranch::Impl& b, const std::string& treeName, TFile::Impl& file) {
  const int n = b.EntriesInBasket();
  if (n <= 0) return;
  RBuffer& buf = b.basket;
  const int keylen = b.keyLength;
  const uint32_t last = static_cast<uint32_t>(buf.Size());
  int nevBufSize;
  if (b.variable) {
    uint8_t* t = buf.Extend(4 * (static_cast<size_t>(n) + 2));
    StoreBE32(t, static_cast<uint32_t>(n + 1));
    for (int i = 0; i < n; ++i) StoreBE32(t + 4 + 4 * i, static_cast<uint32_t>(b.entryOffsets[i]));
    StoreBE32(t + 4 + 4 * static_cast<size_t>(n), 0);
    // The length of the offset table ROOT would have allocated: it starts at
    // the branch's fEntryOffsetLen and doubles (at least to 10) when full.
    nevBufSize = b.entryOffsetLen;
    while (nevBufSize <= n) nevBufSize = std::max(10, 2 * nevBufSize);
  } else {
    nevBufSize = static_cast<int>((last - keylen) / static_cast<uint32_t>(n));
  }
  const size_t objlen = buf.Size() - keylen;

  size_t stored = file.compressor.Compress(buf.Data() + keylen, objlen, file.scratch, keylen);
  uint8_t* record = stored ? file.scratch.data() : buf.Data();
  if (!stored) stored = objlen;

  KeyHeader key;
  key.nbytes = static_cast<int32_t>(keylen + stored);
  key.objlen = static_cast<int32_t>(objlen);
  key.datime = DatimeNow();
  key.cycle = static_cast<int16_t>(b.basketBytes.size());
  key.seekKey = file.end;
  key.seekPdir = 100;
  key.big = true;
  key.className = "TBasket";
  key.name = b.name;
  key.title = treeName;
  key.extraLength = kBasketHeaderExtra;
  RBuffer head;
  head.Reserve(keylen);
  key.Write(head);
  head.U16(3);
  head.I32(static_cast<int32_t>(b.bufferSize));
  head.I32(nevBufSize);
  head.I32(n);
  head.U32(last);
  head.U8(0);
  std::memcpy(record, head.Data(), keylen);
  file.Append(record, keylen + stored);

  b.basketBytes.push_back(key.nbytes);
  b.basketEntry.push_back(b.basketFirstEntry);
  b.basketSeek.push_back(key.seekKey);
  b.totBytes += keylen + static_cast<int64_t>(objlen);
  b.zipBytes += key.nbytes;
  b.StartNextBasket();
  // ROOT fits the table of the next basket to this one's entries: shrunk
  // when a quarter of it was used, doubled when it overflowed.
  if (b.entryOffsetLen > 10 && 4 * n < b.entryOffsetLen)
    b.entryOffsetLen = n < 3 ? 10 : 4 * n;
  else if (b.entryOffsetLen && n > b.entryOffsetLen)
    b.entryOffsetLen = 2 * n;
}

}  // namespace rootio
