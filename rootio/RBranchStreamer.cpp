// Serialisation of branches and leaves inside the TTree record.
//
// TBranch (version 13) is followed, for a TBranchElement (version 10), by the
// element's own members.  Leaves are TLeaf (version 2) inside the typed leaf
// class (version 1).  Pointers between them (fLeafCount, fBranchCount) go
// through the record's object map, so the first place an object is reached is
// where it is written in full; later places hold a reference.
#include <algorithm>

#include "RObjectWriter.h"
#include "RObjects.h"
#include "RTreeImpl.h"

namespace rootio {

namespace {

void WriteLeafMinMax(RObjectWriter& w, const Leaf& leaf) {
  int64_t max = leaf.maximum;
  switch (leaf.type) {
    case 'B': case 'b': w.U8(0); w.U8(static_cast<uint8_t>(max)); break;
    case 'O': w.U8(0); w.U8(max != 0); break;
    case 'S': case 's': w.I16(0); w.I16(static_cast<int16_t>(max)); break;
    case 'I': case 'i': w.I32(0); w.I32(static_cast<int32_t>(max)); break;
    case 'L': case 'l': w.I64(0); w.I64(max); break;
    case 'F': w.F32(0); w.F32(static_cast<float>(max)); break;
    case 'D': w.F64(0); w.F64(static_cast<double>(max)); break;
    default: break;
  }
}

// TBranch v13 arrays fBasketBytes/Entry/Seek have fMaxBaskets slots: at least
// 10, and one more than the baskets written (fBasketEntry[n] = fEntries).
int MaxBaskets(const TBranch::Impl& b) REQUIRES(b.turn) {
  return std::max<int>(10, static_cast<int>(b.basketBytes.size()) + 1);
}

void WriteTBranchPart(RObjectWriter& w, const TBranch::Impl& b) REQUIRES(b.turn) {
  size_t at = w.BeginCount(13);
  WriteTNamed(w, b.name, b.title, b.bits);
  WriteTAttFill(w, 0, 1001);
  const int nBaskets = static_cast<int>(b.basketBytes.size());
  const int maxBaskets = MaxBaskets(b);
  w.I32(b.compress);
  w.I32(b.basketSize);
  w.I32(b.entryOffsetLen);       // non-zero exactly for variable-size entries
  w.I32(nBaskets);               // fWriteBasket
  w.I64(b.entries);              // fEntryNumber
  WriteTIOFeatures(w);
  w.I32(b.offset);
  w.I32(maxBaskets);
  w.I32(b.splitLevel);
  w.I64(b.entries);
  w.I64(0);                      // fFirstEntry
  w.I64(b.totBytes);
  w.I64(b.zipBytes);
  WriteTObjArray(w, static_cast<int>(b.subBranches.size()), kBitsDefault, [&](int i) {
    const TBranch::Impl* sub = b.subBranches[i];
    w.Object(sub, "TBranchElement", [&] {
      InTurnOf(b, *sub);
      WriteBranch(w, *sub);
    });
  });
  WriteTObjArray(w, static_cast<int>(b.leaves.size()), kBitsDefault, [&](int i) {
    const Leaf* leaf = b.leaves[i];
    w.Object(leaf, leaf->className.c_str(), [&] { WriteLeaf(w, *leaf); });
  });
  // fBaskets: baskets in memory; all are written, so empty slots (ROOT leaves
  // fWriteBasket + 1 of them, none for a branch that never filled).
  WriteTObjArray(w, b.entries ? nBaskets + 1 : 0, kBitsDefault, [&](int) { w.U32(0); });
  w.U8(1);
  for (int i = 0; i < maxBaskets; ++i) w.I32(i < nBaskets ? b.basketBytes[i] : 0);
  w.U8(1);
  for (int i = 0; i < maxBaskets; ++i)
    w.I64(i < nBaskets ? b.basketEntry[i] : (i == nBaskets ? b.entries : 0));
  w.U8(1);
  for (int i = 0; i < maxBaskets; ++i) w.I64(i < nBaskets ? b.basketSeek[i] : 0);
  w.String("");  // fFileName: baskets are in this file
  w.EndCount(at);
}

}  // namespace

void WriteLeaf(RObjectWriter& w, const Leaf& leaf) {
  size_t at = w.BeginCount(1);
  size_t base = w.BeginCount(2);  // TLeaf
  WriteTNamed(w, leaf.name, leaf.title);
  w.I32(leaf.len);
  w.I32(leaf.lenType);
  w.I32(leaf.offset);
  w.U8(leaf.isRange);
  w.U8(leaf.isUnsigned);
  const Leaf* count = leaf.count;
  w.Object(count, count ? count->className.c_str() : "", [&] { WriteLeaf(w, *count); });
  w.EndCount(base);
  if (leaf.className == "TLeafElement") {
    w.I32(leaf.elementId);
    w.I32(leaf.elementType);
  } else {
    WriteLeafMinMax(w, leaf);
  }
  w.EndCount(at);
}

void WriteBranch(RObjectWriter& w, const TBranch::Impl& b) {
  if (b.kind == TBranch::Impl::Kind::kLeafList) {
    WriteTBranchPart(w, b);
    return;
  }
  size_t at = w.BeginCount(10);
  WriteTBranchPart(w, b);
  w.String(b.className);
  w.String(b.parentName);
  w.String(b.clonesName);
  w.U32(b.checksum);
  w.I16(b.classVersion);
  w.I32(b.id);
  w.I32(b.type);
  w.I32(b.streamerType);
  w.I32(b.maximum);
  for (const TBranch::Impl* c : {b.branchCount, b.branchCount2})
    w.Object(c, "TBranchElement", [&] {
      InTurnOf(b, *c);
      WriteBranch(w, *c);
    });
  w.EndCount(at);
}

}  // namespace rootio
