// RAheadParts: the parts of a branch's open basket compressed before the
// basket is sealed (private to rootio/).
//
// A large basket is compressed in parts of kPartBytes (RWorkers.h), each on
// its own, so a part's compressed bytes follow from its input bytes, the
// codec and the level alone; and the entries of a basket are only ever
// appended, so a part that the entries have filled keeps its bytes.  Yet a
// basket is compressed only once sealed, and the baskets of a tree's last
// cluster are all sealed at its close: there, the workers that sat idle
// while the run was read compress tens of MB at once while the run waits.
// So while a basket fills and a worker is idle, each part it fills is
// copied and compressed ahead of time (CompressionWorkers::Ahead); when the
// basket is compressed, a part compressed ahead is taken from here instead
// of compressed again.
//
// A part is recognised by comparing its input byte for byte with the copy
// that was compressed, never by its number alone, so the file is the same
// bytes whether or not a part was compressed ahead, and whatever became of
// the basket in between.  A part taken is forgotten; the copies are counted
// against one budget for the process, so that the memory they take stays
// bounded however many branches fill at once.
//
// Thread safety: Keep and Take are called from any thread (a worker keeps
// what it compressed while others take parts of a sealed basket).  Each
// part number's entry is guarded by its own mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "RCompress.h"
#include "RPartCache.h"
#include "RThreadSafety.h"

namespace rootio {

class AheadParts {
 public:
  // Parts 0 .. kParts - 1 of a basket are compressed ahead (64 MiB of input).
  static constexpr int kParts = 64;
  // All copies kept or waiting to be compressed, in every branch, stay
  // within this many bytes.
  static constexpr size_t kBudget = size_t(128) << 20;

  AheadParts() = default;
  ~AheadParts();
  AheadParts(const AheadParts&) = delete;
  AheadParts& operator=(const AheadParts&) = delete;

  // Reserves room in the budget for a copy of n bytes; false when it is
  // used up.  Keep or Release gives it back.
  static bool Reserve(size_t n);
  static void Release(size_t n);

  // Keeps what part k's input `in` (its copy, reserved) compressed to with
  // `codec` and `level`: out[0, stored) (stored 0: it did not shrink).
  void Keep(int k, Codec codec, int level, std::vector<uint8_t>&& in, std::vector<uint8_t>&& out, size_t stored);
  // When part k was kept with the same codec, level and input in[0, n):
  // copies its compressed bytes to `out`, sets `stored`, and forgets the
  // part.  False otherwise, and `out` is untouched.
  bool Take(int k, Codec codec, int level, const uint8_t* in, size_t n, uint8_t* out, size_t& stored);

 private:
  // Forgets what p holds, giving its copy's room back.
  static void Forget(KeptPart& p) REQUIRES(p.mu);
  KeptPart parts_[kParts];
};

// For tests: whether parts are compressed ahead (the default, true), and
// how many parts compressed ahead have been taken so far.
void TEST_CompressAhead(bool use);
bool CompressAheadInUse();
uint64_t TEST_PartsTakenAhead();

}  // namespace rootio
