// RBuffer: the big-endian output buffer every serialiser writes into.
//
// ROOT files store numbers big-endian.  Positions that readers see (class
// tags, object references, entry offsets) count from the first byte of the
// record's key, so a buffer carries an `origin`: the key length that precedes
// its first byte.  Byte-count headers are written as a placeholder and patched
// when the object ends (the count covers the bytes after the 4-byte word).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace rootio {

// Memory that could not be had: the new-handler's turn, as in operator new
// (it frees some, ends the process, or throws), or std::bad_alloc without one.
inline void AllocationFailed() {
  std::new_handler handler = std::get_new_handler();
  if (!handler) throw std::bad_alloc();
  handler();
}

// The swaps below turn host order into file order on little-endian hosts.
static_assert(std::endian::native == std::endian::little, "big-endian hosts are not supported");

inline void StoreBE16(uint8_t* p, uint16_t v) { v = __builtin_bswap16(v); std::memcpy(p, &v, 2); }
inline void StoreBE32(uint8_t* p, uint32_t v) { v = __builtin_bswap32(v); std::memcpy(p, &v, 4); }
inline void StoreBE64(uint8_t* p, uint64_t v) { v = __builtin_bswap64(v); std::memcpy(p, &v, 8); }

// Copies n elements of `size` bytes (1, 2, 4 or 8) from host order to
// big-endian.  The leaf kernels of Fill: no allocation, one pass.
inline void CopyToBE(uint8_t* dst, const void* src, size_t n, int size) {
  const uint8_t* s = static_cast<const uint8_t*>(src);
  switch (size) {
    case 1:
      std::memcpy(dst, s, n);
      break;
    case 2:
      for (size_t i = 0; i < n; ++i) {
        uint16_t v;
        std::memcpy(&v, s + 2 * i, 2);
        StoreBE16(dst + 2 * i, v);
      }
      break;
    case 4:
      for (size_t i = 0; i < n; ++i) {
        uint32_t v;
        std::memcpy(&v, s + 4 * i, 4);
        StoreBE32(dst + 4 * i, v);
      }
      break;
    default:
      for (size_t i = 0; i < n; ++i) {
        uint64_t v;
        std::memcpy(&v, s + 8 * i, 8);
        StoreBE64(dst + 8 * i, v);
      }
      break;
  }
}

// 16-bit samples as the big-endian doubles they stand for.  The double of a
// sample v has its low 32 bits zero (16 significant bits at most), so each is
// its high word, byte-swapped, then four zero bytes.  That high word is the
// float of v shifted right by 3 with the exponent rebased (float bias 127,
// double bias 1023: 896 << 20), for every v but 0, whose word is 0; floats
// hold every 16-bit integer exactly.  SSE2 converts eight samples at once.
inline uint32_t SampleHighWord(uint16_t v) {
  const float f = static_cast<float>(v);
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return v ? (u >> 3) + 0x38000000u : 0;
}

// The tail, and hosts without SSE2.
inline void SamplesToBEScalar(uint8_t* dst, const uint16_t* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint64_t be = __builtin_bswap32(SampleHighWord(s[i]));
    std::memcpy(dst + 8 * i, &be, 8);
  }
}

inline void SamplesToBESse2(uint8_t* dst, const uint16_t* s, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i rebase = _mm_set1_epi32(0x38000000);
  auto words = [&](__m128i v) {  // four samples, as 32-bit lanes
    const __m128i f = _mm_castps_si128(_mm_cvtepi32_ps(v));
    __m128i h = _mm_andnot_si128(_mm_cmpeq_epi32(v, zero), _mm_add_epi32(_mm_srli_epi32(f, 3), rebase));
    h = _mm_or_si128(_mm_slli_epi16(h, 8), _mm_srli_epi16(h, 8));  // bytes swapped in each half
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(h, 0xB1), 0xB1);  // and the halves
  };
  for (; i + 8 <= n; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i a = words(_mm_unpacklo_epi16(v, zero));
    const __m128i b = words(_mm_unpackhi_epi16(v, zero));
    uint8_t* out = dst + 8 * i;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi32(a, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi32(a, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_unpacklo_epi32(b, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), _mm_unpackhi_epi32(b, zero));
  }
#endif
  SamplesToBEScalar(dst + 8 * i, s + i, n - i);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define ROOTIO_SAMPLES_AVX2 1
// Eight samples (as 32-bit lanes) as their high words.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i SampleWordsAvx2(__m256i v) {
  const __m256i f = _mm256_castps_si256(_mm256_cvtepi32_ps(v));
  const __m256i zero = _mm256_cmpeq_epi32(v, _mm256_setzero_si256());
  return _mm256_andnot_si256(zero, _mm256_add_epi32(_mm256_srli_epi32(f, 3), _mm256_set1_epi32(0x38000000)));
}

// SamplesToBESse2 with AVX2, sixteen samples at once: a trace of 32 samples
// takes two rounds instead of four.  One shuffle swaps the bytes of each word
// and places it in the high half of its double, the low half zero.
[[gnu::target("avx2")]] inline void SamplesToBEAvx2(uint8_t* dst, const uint16_t* s, size_t n) {
  size_t i = 0;
  // Per 128-bit lane: words 0 and 1 of it into doubles 0 and 1, swapped;
  // 0x80 gives a zero byte.
  const __m256i lowPair = _mm256_setr_epi8(3, 2, 1, 0, -128, -128, -128, -128, 7, 6, 5, 4, -128, -128, -128, -128,
                                           3, 2, 1, 0, -128, -128, -128, -128, 7, 6, 5, 4, -128, -128, -128, -128);
  const __m256i highPair = _mm256_setr_epi8(11, 10, 9, 8, -128, -128, -128, -128, 15, 14, 13, 12, -128, -128,
                                            -128, -128, 11, 10, 9, 8, -128, -128, -128, -128, 15, 14, 13, 12,
                                            -128, -128, -128, -128);
  for (; i + 16 <= n; i += 16) {
    // Samples 0-7 and 8-15 as words; in each 128-bit lane of a, samples
    // 0-3 and 4-7, so that the shuffles (which stay within lanes) give
    // doubles 0, 1 | 4, 5 and 2, 3 | 6, 7.
    const __m128i* in = reinterpret_cast<const __m128i*>(s + i);
    const __m256i a = SampleWordsAvx2(_mm256_cvtepu16_epi32(_mm_loadu_si128(in)));
    const __m256i b = SampleWordsAvx2(_mm256_cvtepu16_epi32(_mm_loadu_si128(in + 1)));
    uint8_t* out = dst + 8 * i;
    const __m256i a01 = _mm256_shuffle_epi8(a, lowPair), a23 = _mm256_shuffle_epi8(a, highPair);
    const __m256i b01 = _mm256_shuffle_epi8(b, lowPair), b23 = _mm256_shuffle_epi8(b, highPair);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(a01, a23, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_permute2x128_si256(a01, a23, 0x31));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64), _mm256_permute2x128_si256(b01, b23, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 96), _mm256_permute2x128_si256(b01, b23, 0x31));
  }
  SamplesToBESse2(dst + 8 * i, s + i, n - i);
}

// Whether this CPU runs the AVX2 form: asked once, at start-up.
inline const bool kSamplesAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

inline void SamplesToBE(uint8_t* dst, const uint16_t* s, size_t n) {
#if defined(ROOTIO_SAMPLES_AVX2)
  if (kSamplesAvx2) return SamplesToBEAvx2(dst, s, n);
#endif
  SamplesToBESse2(dst, s, n);
}

class RBuffer {
 public:
  explicit RBuffer(uint32_t origin = 0) : fOrigin(origin) {}
  // Moves hand the bytes over and leave an empty buffer behind.
  RBuffer(RBuffer&& o) noexcept
      : fData(std::exchange(o.fData, nullptr)), fCapacity(std::exchange(o.fCapacity, 0)),
        fSize(std::exchange(o.fSize, 0)), fOrigin(o.fOrigin) {}
  RBuffer& operator=(RBuffer&& o) noexcept {
    if (this != &o) {
      Release(fData, fCapacity);
      fData = std::exchange(o.fData, nullptr);
      fCapacity = std::exchange(o.fCapacity, 0);
      fSize = std::exchange(o.fSize, 0);
      fOrigin = o.fOrigin;
    }
    return *this;
  }
  RBuffer(const RBuffer&) = delete;
  RBuffer& operator=(const RBuffer&) = delete;
  ~RBuffer() { Release(fData, fCapacity); }

  uint8_t* Data() { return fData; }
  const uint8_t* Data() const { return fData; }
  size_t Size() const { return fSize; }
  size_t Capacity() const { return fCapacity; }
  uint32_t Origin() const { return fOrigin; }
  // The position a reader sees for the next byte written.
  uint32_t Pos() const { return fOrigin + static_cast<uint32_t>(fSize); }

  // Makes room for n more bytes; the unchecked writers below rely on it.
  void Reserve(size_t n) {
    if (fSize + n > fCapacity) Grow(fSize + n);
  }
  // Hands out the next n bytes to be written in place.
  uint8_t* Extend(size_t n) {
    Reserve(n);
    uint8_t* p = fData + fSize;
    fSize += n;
    return p;
  }
  void Truncate(size_t size) { fSize = size; }

  void U8(uint8_t v) { *Extend(1) = v; }
  void U16(uint16_t v) { StoreBE16(Extend(2), v); }
  void U32(uint32_t v) { StoreBE32(Extend(4), v); }
  void U64(uint64_t v) { StoreBE64(Extend(8), v); }
  void I16(int16_t v) { U16(static_cast<uint16_t>(v)); }
  void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
  void I64(int64_t v) { U64(static_cast<uint64_t>(v)); }
  void F32(float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    U32(u);
  }
  void F64(double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    U64(u);
  }
  void Bytes(const void* p, size_t n) {
    if (n) std::memcpy(Extend(n), p, n);
  }
  // TString encoding: one length byte, or 0xFF and a 32-bit length from 255 on.
  void String(std::string_view s) {
    if (s.size() < 255) {
      U8(static_cast<uint8_t>(s.size()));
    } else {
      U8(0xFF);
      U32(static_cast<uint32_t>(s.size()));
    }
    Bytes(s.data(), s.size());
  }
  static size_t StringSize(std::string_view s) { return (s.size() < 255 ? 1 : 5) + s.size(); }

  // Byte count + version header: returns the offset of the count word, to be
  // passed to EndCount once the object's last byte is written.
  size_t BeginCount(uint16_t version) {
    size_t at = fSize;
    U32(0);
    U16(version);
    return at;
  }
  size_t BeginCountOnly() {
    size_t at = fSize;
    U32(0);
    return at;
  }
  void EndCount(size_t at) {
    StoreBE32(fData + at, static_cast<uint32_t>(fSize - at - 4) | kByteCountMask);
  }

  static constexpr uint32_t kByteCountMask = 0x40000000;

 private:
  // Left uninitialised: a basket buffer's pages are touched only as entries
  // fill them.
  void Grow(size_t need) {
    size_t cap = std::max(need, fCapacity ? 2 * fCapacity : 256);
    if (fCapacity >= kMapFrom) {
      // A mapping grows in place or moves whole: the pages written so far
      // come along without a copy, and only the new ones are fresh.
      for (;;) {
        void* p = mremap(fData, fCapacity, cap, MREMAP_MAYMOVE);
        if (p != MAP_FAILED) {
          fData = static_cast<uint8_t*>(p);
          fCapacity = cap;
          return;
        }
        AllocationFailed();
      }
    }
    uint8_t* data = Allocate(cap);
    if (fSize) std::memcpy(data, fData, fSize);
    Release(fData, fCapacity);
    fData = data;
    fCapacity = cap;
  }
  // Large buffers (baskets) are mappings of their own: they come and go
  // between threads and sizes, and a heap would keep the holes they leave.
  static constexpr size_t kMapFrom = 1 << 20;
  // A mapping that fails goes through the new-handler as operator new does,
  // so that the program's own out-of-memory path sees it.
  static uint8_t* Allocate(size_t cap) {
    if (cap < kMapFrom) return new uint8_t[cap];
    for (;;) {
      void* p = mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p != MAP_FAILED) return static_cast<uint8_t*>(p);
      AllocationFailed();
    }
  }
  static void Release(uint8_t* p, size_t cap) {
    if (!p) return;
    if (cap < kMapFrom) delete[] p;
    else munmap(p, cap);
  }

  uint8_t* fData = nullptr;  // bytes [0, fSize) are written
  size_t fCapacity = 0;
  size_t fSize = 0;
  uint32_t fOrigin = 0;
};

}  // namespace rootio
