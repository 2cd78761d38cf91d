// Fill: one entry of a branch appended to its basket buffer.
//
// This is the hot path of the whole program.  Invariants: the basket buffer
// is reserved once per entry for the entry's exact size, values are copied
// straight from the branch addresses with the byte swap, and nothing is
// allocated per entry once the buffers have reached their working size.
#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>

#include "RObjects.h"
#include "RTreeImpl.h"
#include "TClonesArray.h"
#include "TGraph.h"

namespace rootio {

namespace {

// Elements of a leaf in this entry: the fixed dimensions times the count.
inline size_t LeafElements(const Leaf& leaf) {
  size_t n = static_cast<size_t>(leaf.len);
  if (leaf.count) n *= leaf.count->countValue;
  return n;
}

size_t FillLeafList(TBranch::Impl& b) {
  size_t bytes = 0;
  for (Leaf* leaf : b.leaves) {
    leaf->fillElements = LeafElements(*leaf);
    bytes += leaf->fillElements * leaf->lenType;
  }
  uint8_t* out = b.basket.Extend(bytes);
  for (Leaf* leaf : b.leaves) {
    const size_t n = leaf->fillElements;
    if (leaf->address) CopyToBE(out, leaf->address, n, leaf->lenType);
    else std::memset(out, 0, n * leaf->lenType);
    out += n * leaf->lenType;
  }
  return bytes;
}

// A default-constructed graph stands for a slot that never held one.
const TGraph kEmptyGraph;

// The attribute values of a default-constructed TGraph; the graphs of this
// layer have no setters for them.
constexpr int16_t kLineColor = 1, kLineStyle = 1, kLineWidth = 1;
constexpr int16_t kFillColor = 0, kFillStyle = 1000;
constexpr int16_t kMarkerColor = 1, kMarkerStyle = 1;
constexpr float kMarkerSize = 1.0f;
constexpr double kMinMax = -1111.0;

// The empty TList a default graph owns as fFunctions, after its class tag:
// serialised once, copied per graph.
const RBuffer& EmptyTList() {
  static const RBuffer body = [] {
    RBuffer b;
    WriteEmptyTList(b);
    return b;
  }();
  return body;
}

// The elements of the clones array in this entry, for its member branches.
void GatherViews(TBranch::Impl& b, int m) {
  // Appended, not resized and then overwritten: a resize first writes each
  // new view as zeros, and reads that back through a store not yet done.
  b.views.clear();
  for (int k = 0; k < m; ++k) {
    const TObject* o = b.clones->At(k);
    const TGraph& g = o ? *static_cast<const TGraph*>(o) : kEmptyGraph;
    b.views.push_back(GraphView{&g, std::max(0, g.GetN()), g.YSamples(), g.XIsIndex()});
  }
}

// The same 2-, 4- or 8-byte value for each of m graphs.
inline void FillSame16(RBuffer& buf, size_t m, int16_t v) {
  uint8_t* out = buf.Extend(2 * m);
  for (size_t k = 0; k < m; ++k) StoreBE16(out + 2 * k, static_cast<uint16_t>(v));
}
inline void FillSame32(RBuffer& buf, size_t m, uint32_t v) {
  uint8_t* out = buf.Extend(4 * m);
  for (size_t k = 0; k < m; ++k) StoreBE32(out + 4 * k, v);
}
inline void FillSame64(RBuffer& buf, size_t m, double v) {
  uint64_t u;
  std::memcpy(&u, &v, 8);
  uint8_t* out = buf.Extend(8 * m);
  for (size_t k = 0; k < m; ++k) StoreBE64(out + 8 * k, u);
}

// A 32-bit value read from each graph.
template <class Get>
inline void FillEach32(RBuffer& buf, const std::vector<GraphView>& views, Get&& get) {
  uint8_t* out = buf.Extend(4 * views.size());
  for (const GraphView& v : views) {
    StoreBE32(out, get(v));
    out += 4;
  }
}

// The table of big-endian doubles 0, 1, ..., n - 1 (at least).
const uint8_t* IndexDoubles(std::vector<uint8_t>& table, size_t n) {
  size_t have = table.size() / 8;
  if (have < n) {
    table.resize(8 * n);
    for (; have < n; ++have) {
      const double v = static_cast<double>(have);
      CopyToBE(table.data() + 8 * have, &v, 1, 8);
    }
  }
  return table.data();
}

// fX or fY: per graph a flag byte, 1 followed by fNpoints doubles, or 0 alone.
void FillPoints(TBranch::Impl& b, const std::vector<GraphView>& views, bool x) {
  size_t bytes = views.size();
  for (const GraphView& v : views) bytes += 8 * static_cast<size_t>(v.points);
  uint8_t* out = b.basket.Extend(bytes);
  for (const GraphView& v : views) {
    const size_t n = static_cast<size_t>(v.points);
    *out++ = n > 0;
    if (n == 0) continue;
    if (x) {
      if (v.xIsIndex) std::memcpy(out, IndexDoubles(b.indexDoubles, n), 8 * n);
      else CopyToBE(out, v.graph->GetX(), n, 8);
    } else {
      if (v.samples) SamplesToBE(out, v.samples, n);
      else CopyToBE(out, v.graph->GetY(), n, 8);
    }
    out += 8 * n;
  }
}

// fFunctions: one new TList object per graph.  The class map restarts with
// every entry, so the first graph carries the class name and the others a tag
// pointing at it (a buffer position, valid as the entry never moves to
// another basket).
void FillFunctions(RBuffer& buf, size_t m) {
  const RBuffer& body = EmptyTList();
  const size_t firstSize = 4 + 4 + 6 + body.Size();
  const size_t nextSize = 4 + 4 + body.Size();
  const uint32_t tagPos = static_cast<uint32_t>(buf.Size()) + 4;
  uint8_t* out = buf.Extend(m ? firstSize + (m - 1) * nextSize : 0);
  for (size_t k = 0; k < m; ++k) {
    if (k == 0) {
      StoreBE32(out, static_cast<uint32_t>(firstSize - 4) | RBuffer::kByteCountMask);
      StoreBE32(out + 4, 0xFFFFFFFFu);
      std::memcpy(out + 8, "TList", 6);
      out += 14;
    } else {
      StoreBE32(out, static_cast<uint32_t>(nextSize - 4) | RBuffer::kByteCountMask);
      StoreBE32(out + 4, 0x80000000u | (tagPos + 2));
      out += 8;
    }
    std::memcpy(out, body.Data(), body.Size());
    out += body.Size();
  }
}

// `bytes` (a multiple of w) of the w-byte pattern over and over.  A basket
// of a constant member holds tens of MB of it: the pattern is doubled up to
// a block that stays in the first-level cache, and that block is copied on,
// instead of one small copy per element.
constexpr size_t kPatternBlock = 4096;
static_assert(kPatternBlock % 8 == 0, "a block holds whole elements of every width");

void FillPattern(uint8_t* out, size_t bytes, const uint8_t* pattern, size_t w) {
  assert(w > 0 && bytes % w == 0);
  size_t block = std::min(w, bytes);
  std::memcpy(out, pattern, block);
  while (block < kPatternBlock && block < bytes) {  // block stays a multiple of w
    const size_t more = std::min(block, bytes - block);
    std::memcpy(out + block, out, more);
    block += more;
  }
  for (size_t at = block; at < bytes; at += block) std::memcpy(out + at, out, std::min(block, bytes - at));
}

}  // namespace

int ConstantBytes(Member member, uint8_t pattern[8]) {
  auto be16 = [&](int16_t v) { StoreBE16(pattern, static_cast<uint16_t>(v)); return 2; };
  switch (member) {
    case Member::kName:
    case Member::kTitle:  // "" each
      pattern[0] = 0;
      return 1;
    case Member::kLineColor: return be16(kLineColor);
    case Member::kLineStyle: return be16(kLineStyle);
    case Member::kLineWidth: return be16(kLineWidth);
    case Member::kFillColor: return be16(kFillColor);
    case Member::kFillStyle: return be16(kFillStyle);
    case Member::kMarkerColor: return be16(kMarkerColor);
    case Member::kMarkerStyle: return be16(kMarkerStyle);
    case Member::kMarkerSize: {
      uint32_t u;
      std::memcpy(&u, &kMarkerSize, 4);
      StoreBE32(pattern, u);
      return 4;
    }
    case Member::kHistogram:  // a null pointer
      StoreBE32(pattern, 0);
      return 4;
    case Member::kMinimum:
    case Member::kMaximum: {
      uint64_t u;
      std::memcpy(&u, &kMinMax, 8);
      StoreBE64(pattern, u);
      return 8;
    }
    default: return 0;
  }
}

void MakeConstantBasket(TBranch::Impl& b) {
  TBranch::Impl& clones = *b.branchCount;
  const size_t n = static_cast<size_t>(b.EntriesInBasket());
  const size_t first = static_cast<size_t>(b.basketFirstEntry - clones.countsFirst);
  const size_t w = static_cast<size_t>(b.constantWidth);
  RBuffer& buf = b.basket;
  assert(buf.Size() == static_cast<size_t>(b.keyLength));
  // Every element holds the same bytes: the entries are the pattern over
  // and over, whatever their boundaries.
  uint8_t pattern[8];
  ConstantBytes(b.member, pattern);
  const size_t data = b.pendingSize - buf.Size();
  uint8_t* out = buf.Extend(data);
  FillPattern(out, data, pattern, w);
  b.entryOffsets.resize(n);
  int32_t at = b.keyLength;
  for (size_t i = 0; i < n; ++i) {
    b.entryOffsets[i] = at;
    at += static_cast<int32_t>(clones.counts[first + i] * w);
  }
  assert(static_cast<size_t>(at) == b.pendingSize);
}

namespace {
std::atomic<bool> gConstantsInBulk{true};
}  // namespace

void TEST_CountConstantsInBulk(bool use) { gConstantsInBulk.store(use); }

void AddBulkEntries(TBranch::Impl& clones) {
  if (clones.bulkEntries > 0) {
    for (TBranch::Impl* m : clones.constantMembers) {
      m->pendingSize += static_cast<size_t>(m->constantWidth) * clones.bulkElements;
      m->entries += clones.bulkEntries;
      // The bound kept the basket below its size, so no entry counted in
      // bulk grew the buffer (FillConstant's fBufferSize step).
      assert(m->pendingSize <= m->bufferSize);
    }
  }
  clones.bulkEntries = 0;
  clones.bulkElements = 0;
  clones.bulkGrowth = 0;
  clones.bulkRoom = 0;
}

void AddBulkEntries(TTree::Impl& tree) {
  for (TBranch::Impl* b : tree.branches)
    if (!b->constantMembers.empty()) AddBulkEntries(*b);
}

void MeasureBulkRoom(TBranch::Impl& clones) {
  assert(clones.bulkEntries == 0);
  if (!gConstantsInBulk.load(std::memory_order_relaxed)) return;
  int64_t least = INT64_MAX;
  for (const TBranch::Impl* m : clones.constantMembers) {
    const int64_t used = static_cast<int64_t>(m->pendingSize) + 8 * static_cast<int64_t>(m->EntriesInBasket());
    least = std::min(least, static_cast<int64_t>(m->basketSize) - used);
  }
  clones.bulkRoom = std::max<int64_t>(least, 0);
}

void ForgetCounts(TBranch::Impl& clones) {
  // The counts no member's open basket needs any more.
  int64_t keep = clones.entries;
  for (const TBranch::Impl* m : clones.constantMembers) keep = std::min(keep, m->basketFirstEntry);
  const size_t drop = static_cast<size_t>(keep - clones.countsFirst);
  if (drop < clones.counts.size() / 2 && drop < 4096) return;  // not worth the move yet
  clones.counts.erase(clones.counts.begin(), clones.counts.begin() + static_cast<long>(drop));
  clones.countsFirst = keep;
}

namespace {

// One entry of a clones sub-branch: its member of every graph in the array.
size_t FillMember(TBranch::Impl& b, const std::vector<GraphView>& views) {
  RBuffer& buf = b.basket;
  const size_t m = views.size();
  const size_t start = buf.Size();
  switch (b.member) {
    case Member::kUniqueID:
      FillEach32(buf, views, [](const GraphView& v) { return v.graph->GetUniqueID(); });
      break;
    case Member::kBits:  // never kIsReferenced: no process id follows
      FillEach32(buf, views, [](const GraphView& v) { return v.graph->TestBits(0xFFFFFFFFu) & ~0x10u; });
      break;
    case Member::kName:
    case Member::kTitle:
      std::memset(buf.Extend(m), 0, m);  // "" each
      break;
    case Member::kLineColor: FillSame16(buf, m, kLineColor); break;
    case Member::kLineStyle: FillSame16(buf, m, kLineStyle); break;
    case Member::kLineWidth: FillSame16(buf, m, kLineWidth); break;
    case Member::kFillColor: FillSame16(buf, m, kFillColor); break;
    case Member::kFillStyle: FillSame16(buf, m, kFillStyle); break;
    case Member::kMarkerColor: FillSame16(buf, m, kMarkerColor); break;
    case Member::kMarkerStyle: FillSame16(buf, m, kMarkerStyle); break;
    case Member::kMarkerSize: {
      uint32_t u;
      std::memcpy(&u, &kMarkerSize, 4);
      FillSame32(buf, m, u);
      break;
    }
    case Member::kNpoints:
      FillEach32(buf, views, [](const GraphView& v) { return static_cast<uint32_t>(v.points); });
      break;
    case Member::kX:
    case Member::kY: FillPoints(b, views, b.member == Member::kX); break;
    case Member::kFunctions:
      FillFunctions(buf, m);
      // An entry holding a list uses the object map: kDoNotUseBufferMap goes.
      if (m) b.bits &= ~0x00400000u;
      break;
    case Member::kHistogram: FillSame32(buf, m, 0); break;  // null pointer
    case Member::kMinimum:
    case Member::kMaximum: FillSame64(buf, m, kMinMax); break;
    case Member::kNone: break;
  }
  return buf.Size() - start;
}

}  // namespace

// Every kind of branch; out of line, so that the common case of FillBranch
// does not pay for its frame.
[[gnu::noinline]] bool FillBranchAny(TBranch::Impl& b) {
  RBuffer& buf = b.basket;
  if (b.variable) b.entryOffsets.push_back(static_cast<int32_t>(buf.Size()));
  size_t bytes = 0;
  switch (b.kind) {
    case TBranch::Impl::Kind::kLeafList:
      bytes = FillLeafList(b);
      break;
    case TBranch::Impl::Kind::kClones: {
      const int m = b.clones ? b.clones->GetEntriesFast() : 0;
      buf.I32(m);
      b.maximum = std::max(b.maximum, m);
      bytes = 4;
      if (b.clones) GatherViews(b, m);
      break;
    }
    case TBranch::Impl::Kind::kClonesMember:
      // The clones branch is filled before its members.
      if (b.branchCount && b.branchCount->clones) bytes = FillMember(b, b.branchCount->views);
      break;
  }
  ++b.entries;
  if (buf.Size() > b.bufferSize) b.bufferSize = buf.Size();
  return b.BasketFull(bytes);
}

}  // namespace rootio
