// RPartCache: the compressed parts of one branch's baskets, kept by part
// number, for a branch whose payload repeats from basket to basket (private
// to rootio/).
//
// A large basket is compressed in parts of kPartBytes (RWorkers.h), each on
// its own, so a part's compressed bytes follow from its input bytes, the
// codec and the level alone.  trace.fX holds the index doubles 0, 1, 2, ...
// of every graph: when the traces have one length, as an acquisition's
// record length makes them, every graph's bytes are the same, a basket's
// entries begin with a graph, and part k of one basket is byte for byte
// part k of the next (all but the last part, which ends with the basket's
// entry-offset table); so too for the other members whose bytes are the
// same for every graph (TTree.cpp says which keep their parts).
// Compressing it again would make the same bytes: the
// cache hands out the bytes made for the part last time instead.  An input
// is recognised by comparing it byte for byte with the one remembered, never
// by a hash alone, so the file is the same bytes as when every part is
// compressed; the one price of a part that differs is that compare, which
// stops at the first differing byte, and a copy of it to remember.
//
// Thread safety: Find and Remember are called from any thread (the workers
// and the filling thread compress parts of one branch side by side).  Each
// part number's entry is guarded by its own mutex, held while its bytes are
// compared or copied: two threads meet there only on the same part of two
// baskets at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "RCompress.h"
#include "RThreadSafety.h"

namespace rootio {

// One part kept by its number: its input, its compressed bytes (empty: it
// did not shrink), and the codec and level that made them.  The caches of
// parts (PartCache here, AheadParts in RAheadParts.h) hand its bytes out
// only for the very same input, codec and level.
struct KeptPart {
  Mutex mu;
  bool known GUARDED_BY(mu) = false;
  Codec codec GUARDED_BY(mu) = Codec::kZlib;
  int level GUARDED_BY(mu) = 0;
  std::vector<uint8_t> in GUARDED_BY(mu);
  std::vector<uint8_t> out GUARDED_BY(mu);

  // When it holds what in[0, n) compressed to with `codec` and `level`:
  // copies the compressed bytes to `dest` and sets `stored`.  False
  // otherwise, and `dest` is untouched.
  bool CopyIfSame(Codec c, int lv, const uint8_t* input, size_t n, uint8_t* dest, size_t& stored) const
      REQUIRES(mu);
};

class PartCache {
 public:
  // Parts 0 .. kParts - 1 of a basket are kept (32 MiB of input at most).
  static constexpr int kParts = 32;

  // When part k was last remembered with the same codec, level and input
  // in[0, n): copies its compressed bytes to `out` and sets `stored` (0: the
  // part did not shrink).  False otherwise, and `out` is untouched.
  bool Find(int k, Codec codec, int level, const uint8_t* in, size_t n, uint8_t* out, size_t& stored);
  // Remembers what in[0, n) of part k compressed to (out[0, stored); 0:
  // it did not shrink).
  void Remember(int k, Codec codec, int level, const uint8_t* in, size_t n, const uint8_t* out, size_t stored);

 private:
  KeptPart parts_[kParts];
};

// For tests: whether branches made from now on keep their parts (the
// default, true), and how many parts all caches have handed out so far.
void TEST_UsePartCaches(bool use);
bool PartCachesInUse();
uint64_t TEST_PartsFromCaches();

}  // namespace rootio
