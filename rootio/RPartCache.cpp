/*
 * Keeps the latest input and compressed output for each part number. Find copies the output on an
 * exact match, and Remember replaces the entry, both under that part's mutex.
 */
#include "RPartCache.h"

#include <cstring>

namespace rootio {

namespace {
std::atomic<bool> gUse{true};
std::atomic<uint64_t> gServed{0};
}  // namespace

bool KeptPart::CopyIfSame(Codec c, int lv, const uint8_t* input, size_t n, uint8_t* dest, size_t& stored) const {
  // The size test comes before memcmp, which would otherwise read past the shorter input.
  if (!known || codec != c || level != lv || in.size() != n || std::memcmp(in.data(), input, n) != 0) return false;
  stored = out.size();
  // An empty output is still a hit: stored becomes 0 and dest stays untouched.
  if (stored) std::memcpy(dest, out.data(), stored);
  return true;
}

bool PartCache::Find(int k, Codec codec, int level, const uint8_t* in, size_t n, uint8_t* out, size_t& stored) {
  if (k < 0 || k >= kParts) return false;
  KeptPart& p = parts_[k];
  MutexLock lock(&p.mu);
  if (!p.CopyIfSame(codec, level, in, n, out, stored)) return false;
  // Relaxed suffices, as the counter orders no other data.
  gServed.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void PartCache::Remember(int k, Codec codec, int level, const uint8_t* in, size_t n, const uint8_t* out,
                         size_t stored) {
  if (k < 0 || k >= kParts) return;
  KeptPart& p = parts_[k];
  MutexLock lock(&p.mu);
  // assign() keeps the vectors' storage: a part remembered again costs a
  // copy, no fresh pages.
  p.in.assign(in, in + n);
  p.out.assign(out, out + stored);
  p.codec = codec;
  p.level = level;
  p.known = true;
}

// Find and Remember don't consult this flag.
void TEST_UsePartCaches(bool use) { gUse.store(use); }
bool PartCachesInUse() { return gUse.load(); }
uint64_t TEST_PartsFromCaches() { return gServed.load(); }

}  // namespace rootio
