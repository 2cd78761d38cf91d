#include "RClusters.h"

#include <algorithm>
#include <atomic>
#include <cassert>

#include "RFileImpl.h"

namespace rootio {

namespace {

std::atomic<BasketSizeRule> gRule{BasketSizeRule::kRoot6};

// Whether the compressed bytes of the baskets sealed so far pass `limit`,
// and if so how many they are (`zip`): waits for baskets in flight only
// while they could decide it.
bool ZipBytesAbove(TTree::Impl& t, TFile::Impl& file, int64_t limit, int64_t& zip) {
  TreeBytes& b = t.bytes;
  for (;;) {
    const int64_t tot = b.writtenTot.load();  // before zip: see TreeBytes
    const int64_t written = b.writtenZip.load();
    const int64_t pending = b.sealedTot - tot;
    if (written + pending <= limit) return false;  // even were every basket in flight stored raw
    if (pending == 0) {
      zip = written;
      return true;
    }
    file.FlushBaskets(written > limit ? FlushWait::kAll : FlushWait::kOldest);
  }
}

// Every branch's basket to the file (ROOT's FlushBaskets).
void SendAllBaskets(TTree::Impl& t, TFile::Impl& file) {
  AddBulkEntries(t);
  for (const auto& b : t.branchStore) SendBasket(*b, t.name, file);
  t.clusterEnd = t.entries;
}

// TBranch::SetBasketSize: never below room for the key and the branch's
// entry-offset table.
void SetBasketSize(TBranch::Impl& b, int64_t size) {
  const int64_t least = 100 + static_cast<int64_t>(b.name.size()) + b.entryOffsetLen;
  b.basketSize = static_cast<int>(std::max(size, least));
  b.bufferSize = static_cast<size_t>(b.basketSize);
}

// TTree::OptimizeBaskets(maxMemory, 1): each leaf's branch gets a basket
// size in proportion to its bytes, scaled so that the baskets together take
// about maxMemory, in two passes (the first finds the scale).  A branch with
// sub-branches keeps its size.  (minComp 1 never turns compression off.)
void OptimizeBaskets(TTree::Impl& t, int64_t maxMemory) {
  const BasketSizeRule rule = gRule.load();
  const size_t nleaves = t.leafStore.size();
  const double treeSize = static_cast<double>(t.bytes.sealedTot);
  if (nleaves == 0 || treeSize == 0) return;
  const double aveSize = treeSize / static_cast<double>(nleaves);
  uint32_t bmin = 512, bmax = 256000;
  double memFactor = 1;
  for (int pass = 0; pass < 2; ++pass) {
    int64_t newMemsize = 0;
    for (const auto& leaf : t.leafStore) {
      TBranch::Impl& b = *leaf->branch;
      const double totBytes = static_cast<double>(b.sealedTotBytes);
      const double idealFactor = totBytes / aveSize;
      const uint32_t sizeOfOneEntry =
          b.entries == 0 ? static_cast<uint32_t>(aveSize)
                         : 1 + static_cast<uint32_t>(totBytes / static_cast<double>(b.entries));
      if (!b.subBranches.empty()) continue;
      double bsize = b.basketSize * idealFactor * memFactor;
      if (bsize < 0 || bsize > bmax) bsize = bmax;
      uint32_t newBsize = static_cast<uint32_t>(bsize);
      if (rule == BasketSizeRule::kRoot6) {
        if (pass) {
          // Room for the entry-offset table of a whole cluster, the entries
          // so far being the cluster, and rounded up to 512.
          if (b.entryOffsetLen) newBsize += static_cast<uint32_t>(b.entries * 2 * sizeof(int32_t));
          newBsize = newBsize - newBsize % 512 + 512;
        }
      } else {
        newBsize -= newBsize % 512;
      }
      newBsize = std::max({newBsize, sizeOfOneEntry, bmin});
      if (newBsize > 10000000) newBsize = bmax;
      if (pass) SetBasketSize(b, newBsize);
      newMemsize += newBsize;
    }
    memFactor = std::min(100.0, static_cast<double>(maxMemory) / static_cast<double>(newMemsize));
    const double bminNew = bmin * memFactor, bmaxNew = bmax * memFactor;
    constexpr uint32_t kHardMax = 1u << 30;  // never more than 1 GiB for one buffer
    constexpr uint32_t kHardMin = 8;
    if (rule == BasketSizeRule::kRoot6)
      bmin = bminNew > kHardMax ? kHardMax : bminNew < kHardMin ? kHardMin : static_cast<uint32_t>(bminNew);
    else
      bmin = bminNew > kHardMax ? kHardMax : static_cast<uint32_t>(bminNew);
    bmax = bmaxNew > kHardMax ? bmin : static_cast<uint32_t>(bmaxNew);
  }
}

// The buffers the branches fill next were sized like their last baskets, of
// the sizes before the fit: each now gets room at once for what it will
// hold, a basket of its fitted size or the cluster's entries (its bytes in
// the first cluster), and an eighth more, so that it is not grown and copied
// again and again through the next cluster.  So too a variable branch's
// entry offsets, for as many entries as such a basket holds at the first
// cluster's bytes per entry: grown one doubling at a time, a table of a
// million entries would be copied some ten times over, each time into fresh
// pages.  (A constant member's buffer is made whole when its basket is
// sealed.)
void ReserveForCluster(TTree::Impl& t) {
  for (const auto& b : t.branchStore) {
    if (b->constantWidth) continue;
    const size_t expect = std::min(static_cast<size_t>(b->basketSize), static_cast<size_t>(b->sealedTotBytes));
    const size_t want = BasketRoom(expect);
    if (want > b->basket.Size()) b->basket.Reserve(want - b->basket.Size());
    if (b->variable && b->entries > 0 && b->sealedTotBytes > 0) {
      const double perEntry = static_cast<double>(b->sealedTotBytes) / static_cast<double>(b->entries);
      const size_t entries = std::min(static_cast<size_t>(t.entries),
                                      static_cast<size_t>(static_cast<double>(expect) / perEntry) + 1);
      b->entryOffsets.reserve(entries + entries / 8);
    }
  }
}

}  // namespace

void TEST_SetBasketSizeRule(BasketSizeRule rule) { gRule.store(rule); }

void EndFixedCluster(TTree::Impl& t, TFile::Impl& file) {
  SendAllBaskets(t, file);
  t.nextClusterEnd += t.autoFlush;
}

void EndFirstClusterIfDue(TTree::Impl& t, TFile::Impl& file) {
  int64_t zip = 0;
  if (!ZipBytesAbove(t, file, std::min(-t.autoFlush, -t.autoSave), zip)) return;
  SendAllBaskets(t, file);
  OptimizeBaskets(t, t.bytes.sealedTot);
  ReserveForCluster(t);
  t.autoFlush = t.entries;
  // ROOT ends a cluster after each entry whose number is a multiple of
  // fAutoFlush (past the first).
  t.nextClusterEnd = std::max<int64_t>(2, 2 * t.autoFlush);
  // ROOT's own arithmetic: the largest multiple of the cluster below the
  // auto-save bytes, in whole entries of integer division.
  t.autoSave = std::max(t.autoFlush, t.entries * ((-t.autoSave / zip) / t.entries));
  t.bytes.rootCodecs = false;
}

int64_t FlushedBytes(const TTree::Impl& t, const TFile::Impl& file) {
  int64_t sum = 0;
  for (const auto& b : t.branchStore) {
    InTurnOf(file, *b);
    for (size_t i = 0; i < b->basketEntry.size(); ++i)
      if (b->basketEntry[i] < t.clusterEnd) sum += b->basketBytes[i];
  }
  return sum;
}

}  // namespace rootio
