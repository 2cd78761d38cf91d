/*
 * Holds compressed parts in numbered slots and counts their input bytes for the whole process. A
 * caller reserves a part's bytes before Keep, which takes over that reservation. Forget returns it
 * when the part is taken, replaced or destroyed with its slot.
 */
#include "RAheadParts.h"

#include <atomic>
#include <utility>

namespace rootio {

namespace {
std::atomic<size_t> gReserved{0};
std::atomic<bool> gUse{true};
std::atomic<uint64_t> gTaken{0};
}  // namespace

bool AheadParts::Reserve(size_t n) {
  size_t now = gReserved.load(std::memory_order_relaxed);
  // A failed exchange reloads now, so the budget is tested again on the current count.
  do {
    if (now + n > kBudget) return false;
  } while (!gReserved.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  return true;
}

void AheadParts::Release(size_t n) { gReserved.fetch_sub(n, std::memory_order_relaxed); }

AheadParts::~AheadParts() {
  for (KeptPart& p : parts_) {
    MutexLock lock(&p.mu);
    Forget(p);
  }
}

void AheadParts::Forget(KeptPart& p) {
  // Reads the size before the swap below empties the input; an unknown part owes nothing.
  if (p.known) Release(p.in.size());
  p.known = false;
  // The memory goes back: a part is taken once, and the next basket's
  // copies are made fresh.
  std::vector<uint8_t>().swap(p.in);
  std::vector<uint8_t>().swap(p.out);
}

void AheadParts::Keep(int k, Codec codec, int level, std::vector<uint8_t>&& in, std::vector<uint8_t>&& out,
                      size_t stored) {
  if (k < 0 || k >= kParts) {
    // A part without a slot still returns its reservation.
    Release(in.size());
    return;
  }
  KeptPart& p = parts_[k];
  MutexLock lock(&p.mu);
  Forget(p);  // a part of an earlier basket that was never taken
  p.in = std::move(in);
  p.out = std::move(out);
  p.out.resize(stored);
  p.codec = codec;
  p.level = level;
  p.known = true;
}

bool AheadParts::Take(int k, Codec codec, int level, const uint8_t* in, size_t n, uint8_t* out, size_t& stored) {
  if (k < 0 || k >= kParts) return false;
  KeptPart& p = parts_[k];
  MutexLock lock(&p.mu);
  // On a mismatch the part stays, still counted, until a later Keep or the destructor.
  if (!p.CopyIfSame(codec, level, in, n, out, stored)) return false;
  Forget(p);
  gTaken.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void TEST_CompressAhead(bool use) { gUse.store(use); }
bool CompressAheadInUse() { return gUse.load(); }
uint64_t TEST_PartsTakenAhead() { return gTaken.load(); }

}  // namespace rootio
