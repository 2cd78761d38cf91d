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
//
// A full basket goes through three steps: sealed (the table appended, the
// header values fixed) by the filling thread, compressed, and written, which
// gives it its key, its place in the file and its entry in the branch's
// basket tables.  Without workers the filling thread does all three at once.
// With workers a worker compresses it, and whichever thread (a worker or the
// filling thread) finds the oldest basket compressed writes it, one thread
// at a time and in the order the baskets were sealed, so the file is the
// same either way (RWorkers.h).
#include <algorithm>
#include <cassert>
#include <utility>

#include "RFileImpl.h"
#include "RTreeImpl.h"

namespace rootio {

namespace {

constexpr int kBasketHeaderExtra = 19;

// Appends the offset table and fixes the header values in `job`; the branch's
// bookkeeping moves on to the next basket (its buffer is the caller's).
void SealBasket(TBranch::Impl& b, const std::string& treeName, BasketJob& job) {
  const int n = b.EntriesInBasket();
  RBuffer& buf = b.basket;
  const int keylen = b.keyLength;
  const uint32_t last = static_cast<uint32_t>(buf.Size());
  int nevBufSize;
  if (b.variable) {
    uint8_t* t = buf.Extend(4 * (static_cast<size_t>(n) + 2));
    StoreBE32(t, static_cast<uint32_t>(n + 1));
    // From a local pointer: the table's bytes could alias the branch, which
    // would have the vector's data reloaded for every entry.
    const int32_t* offsets = b.entryOffsets.data();
    uint8_t* out = t + 4;
    for (int i = 0; i < n; ++i) StoreBE32(out + 4 * i, static_cast<uint32_t>(offsets[i]));
    StoreBE32(t + 4 + 4 * static_cast<size_t>(n), 0);
    // The length of the offset table ROOT would have allocated: it starts at
    // the branch's fEntryOffsetLen and doubles (at least to 10) when full.
    nevBufSize = b.entryOffsetLen;
    while (nevBufSize <= n) nevBufSize = std::max(10, 2 * nevBufSize);
  } else {
    nevBufSize = static_cast<int>((last - keylen) / static_cast<uint32_t>(n));
  }
  job.branch = &b;
  job.treeName = &treeName;
  job.keyLength = keylen;
  job.entries = n;
  job.nevBufSize = nevBufSize;
  job.last = last;
  job.bufferSize = static_cast<int32_t>(b.bufferSize);
  job.firstEntry = b.basketFirstEntry;
  // Its bytes as ROOT's fTotBytes will count them, and its codec: ROOT's own
  // until the tree's first cluster is complete.
  const int64_t tot = static_cast<int64_t>(buf.Size());  // the key, the entries, the table
  b.sealedTotBytes += tot;
  b.treeBytes->sealedTot += tot;
  job.codec = b.treeBytes->rootCodecs ? Codec::kZlib : b.codec;
  job.partCache = b.partCache.get();
  job.aheadParts = b.aheadParts.get();
  b.entryOffsets.clear();
  b.basketFirstEntry = b.entries;
  // ROOT fits the table of the next basket to this one's entries: shrunk
  // when a quarter of it was used, doubled when it overflowed.
  if (b.entryOffsetLen > 10 && 4 * n < b.entryOffsetLen)
    b.entryOffsetLen = n < 3 ? 10 : 4 * n;
  else if (b.entryOffsetLen && n > b.entryOffsetLen)
    b.entryOffsetLen = 2 * n;
}

// Writes a sealed and compressed basket at fEND and enters it in its
// branch's tables.
void CommitBasket(TFile::Impl& file, BasketJob& job) REQUIRES(file.turn) {
  TBranch::Impl& b = *static_cast<TBranch::Impl*>(job.branch);
  // The branch's tables are guarded by its file's turn, held here.
  assert(b.turn == &file.turn);
  b.turn->AssertTaken();
  const int keylen = job.keyLength;
  const size_t objlen = job.ObjLen();
  uint8_t* record = job.stored ? job.zipped.Data() : job.data.Data();
  const size_t stored = job.stored ? job.stored : objlen;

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
  key.title = *job.treeName;
  key.extraLength = kBasketHeaderExtra;
  RBuffer head;
  head.Reserve(keylen);
  key.Write(head);
  head.U16(3);
  head.I32(job.bufferSize);
  head.I32(job.nevBufSize);
  head.I32(job.entries);
  head.U32(job.last);
  head.U8(0);
  // Every allocation comes before the write, so that a shortage leaves the
  // file and the tables as they were.
  b.basketBytes.reserve(b.basketBytes.size() + 1);
  b.basketEntry.reserve(b.basketEntry.size() + 1);
  b.basketSeek.reserve(b.basketSeek.size() + 1);
  std::memcpy(record, head.Data(), keylen);
  file.Append(record, keylen + stored);

  b.basketBytes.push_back(key.nbytes);
  b.basketEntry.push_back(job.firstEntry);
  b.basketSeek.push_back(key.seekKey);
  b.totBytes += keylen + static_cast<int64_t>(objlen);
  b.zipBytes += key.nbytes;
  // Zip before tot: see TreeBytes.
  b.treeBytes->writtenZip.fetch_add(key.nbytes);
  b.treeBytes->writtenTot.fetch_add(keylen + static_cast<int64_t>(objlen));
}

}  // namespace

size_t BasketRoom(size_t expected) {
  const size_t bytes = expected + expected / 8;
  constexpr size_t kGranule = 64 * 1024;
  if (bytes <= 16 * kGranule) return (bytes + kGranule - 1) / kGranule * kGranule;
  const int k = 63 - __builtin_clzll(bytes);  // 2^k <= bytes < 2^(k + 1), k >= 20
  const size_t step = size_t(1) << (k - 2);
  return (bytes + step - 1) / step * step;
}

// The pool calls this for the job it is writing, one job at a time and in
// ring order: that writing is the file's write turn.
void CommitBasketTo(void* file, BasketJob& job) {
  TFile::Impl& f = *static_cast<TFile::Impl*>(file);
  f.turn.AssertTaken();
  CommitBasket(f, job);
}

int BasketKeyLength(const std::string& branch, const std::string& tree) {
  return KeyHeader::KeyLength(true, "TBasket", branch, tree) + kBasketHeaderExtra;
}

void SendBasket(TBranch::Impl& b, const std::string& treeName, TFile::Impl& file) {
  if (b.EntriesInBasket() <= 0) return;
  if (b.constantWidth) MakeConstantBasket(b);
  if (!file.workers) {
    // Compressed here: the basket buffer goes through the job and back.
    BasketJob& job = file.serialJob;
    SealBasket(b, treeName, job);
    std::swap(job.data, b.basket);
    CompressBasket(job, file.compressor);
    // Without workers nothing else writes: the turn is this thread's.
    file.turn.Take();
    CommitBasket(file, job);
    file.turn.Give();
    std::swap(job.data, b.basket);
    b.basket.Truncate(static_cast<size_t>(b.keyLength));
    b.pendingSize = static_cast<size_t>(b.keyLength);
    if (b.constantWidth) ForgetCounts(*b.branchCount);
    return;
  }
  CompressionWorkers& workers = *file.workers;
  BasketJob* job;
  while (!(job = workers.Reserve(b.basket.Size()))) file.FlushBaskets(FlushWait::kOldest);
  SealBasket(b, treeName, *job);
  std::swap(job->data, b.basket);
  // The branch fills on in buffers kept from an earlier basket, or new ones,
  // with room for a basket like the larger of the last two it sealed (an
  // eighth more), so that the buffer is seldom grown and copied while it
  // fills.  Not the basket size: once the first cluster has fitted the
  // sizes, a branch of one basket per cluster fills far less than its size
  // before the cluster ends.  The last two: a branch of several baskets per
  // cluster seals a short one at each cluster's end, and its next basket is
  // a full one again.  Rooms come in a few sizes (BasketRoom), so that the
  // buffers of one branch's baskets fit each other.
  const size_t keylen = static_cast<size_t>(b.keyLength);
  const size_t like = std::max(job->ObjLen(), b.previousObjLen);
  b.previousObjLen = job->ObjLen();
  const size_t room = BasketRoom(keylen + like);
  BasketBuffers next = workers.Take(room);
  b.basket = std::move(next.data);
  job->zipped = std::move(next.zipped);
  b.basket.Truncate(0);
  b.basket.Extend(keylen);
  b.basket.Reserve(room - keylen);
  b.pendingSize = keylen;
  if (b.constantWidth) ForgetCounts(*b.branchCount);
  // Its parts are offered ahead as it fills, where they can be: in our own
  // codecs (zlib's baskets stay whole), and not for a branch whose parts
  // repeat (its cache serves them) or whose basket is made when sealed.
  const bool ahead = CompressAheadInUse() && b.codec != Codec::kZlib && !b.partCache && !b.constantWidth;
  b.aheadAt = ahead ? keylen + kPartBytes : SIZE_MAX;
  b.aheadNext = 0;
  workers.Submit();
}

void OfferPartAhead(TBranch::Impl& b, TFile::Impl& file) {
  const int k = b.aheadNext++;
  b.aheadAt += kPartBytes;
  // A basket open before the tree's first cluster is complete is sealed in
  // ROOT's codec, whole (the cluster's end seals every open basket).
  if (!file.workers || k >= AheadParts::kParts || b.treeBytes->rootCodecs) {
    b.aheadAt = SIZE_MAX;
    return;
  }
  if (!b.aheadParts) b.aheadParts = std::make_shared<AheadParts>();
  const uint8_t* part = b.basket.Data() + b.keyLength + static_cast<size_t>(k) * kPartBytes;
  file.workers->Ahead(b.aheadParts, k, b.codec, part, kPartBytes);
}

}  // namespace rootio
