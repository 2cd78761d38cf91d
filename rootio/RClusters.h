// Clusters: the entries a tree writes together, and the basket sizes it
// settles on (private to rootio/).
//
// As ROOT's TTree::Fill: until the compressed bytes of the baskets written
// pass 30 MB (-fAutoFlush), baskets are written one by one as they fill.
// At the first entry after which they do, every branch's basket is written
// (a cluster ends on a basket boundary in every branch), every branch's
// basket size is fitted to its share of the data (OptimizeBaskets), and
// fAutoFlush becomes that number of entries: from then on all baskets are
// written together after every fAutoFlush entries.  fAutoSave becomes what
// ROOT makes of it at that point; the auto-save cycles themselves are not
// written (rootio/README.md says why).
//
// The decision needs the compressed sizes, which the workers produce.  It is
// taken on the sizes alone, never on how far the workers have come: while
// the bytes in flight could carry the count past the threshold, the filling
// thread waits for them (TreeBytes).  So the clusters, and every byte of the
// file, are the same with any number of workers.  Until then the baskets go
// through zlib itself, so that the count is the one ROOT would make of the
// same entries.
#pragma once

#include <cstdint>

#include "RFileImpl.h"
#include "RTreeImpl.h"

namespace rootio {

// After the entry t.entries was filled: writes the cluster's baskets when
// it ends there, and after the first cluster fits the basket sizes.  Once
// the clusters hold fAutoFlush entries each, in line: one comparison per
// entry.
void EndFirstClusterIfDue(TTree::Impl& t, TFile::Impl& file);
void EndFixedCluster(TTree::Impl& t, TFile::Impl& file);
inline void EndClusterIfDue(TTree::Impl& t, TFile::Impl& file) {
  if (t.autoFlush <= 0) {
    EndFirstClusterIfDue(t, file);
  } else if (t.entries == t.nextClusterEnd) {
    EndFixedCluster(t, file);
  }
}

// fFlushedBytes: the compressed bytes of the baskets before the last cluster
// boundary.  Inside the file's write turn, once every basket is written.
int64_t FlushedBytes(const TTree::Impl& t, const TFile::Impl& file) REQUIRES(file.turn);

// The rule that fits the basket sizes at the first cluster.  ROOT 6's is the
// product's; ROOT 5's (without the room for a cluster's entry-offset table)
// lets the tests set our files beside those of the ROOT 5 at hand.
enum class BasketSizeRule { kRoot6, kRoot5 };
void TEST_SetBasketSizeRule(BasketSizeRule rule);

}  // namespace rootio
