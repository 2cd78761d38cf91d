// RCompress: ROOT's compressed-payload format over zlib streams.
//
// The payload is cut into blocks of at most 0xFFFFFF input bytes; each block
// is a 9-byte header ("ZL", method 8, then the compressed and the original
// length as 3-byte little-endian numbers) followed by a complete zlib stream.
// The compressed form is used only when it is strictly shorter than the
// input, since readers tell compression by the stored length alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct libdeflate_compressor;

namespace rootio {

class RCompressor {
 public:
  // setting: ROOT's algorithm * 100 + level; level 0 means "store".  Any
  // algorithm is written as zlib (the block header names it for readers).
  // A state libdeflate cannot allocate is a shortage of memory (the
  // new-handler, or std::bad_alloc).
  explicit RCompressor(int setting);
  ~RCompressor();
  RCompressor(const RCompressor&) = delete;
  RCompressor& operator=(const RCompressor&) = delete;

  // Compresses in[0, n) into out from offset `at` on (out is grown as needed).
  // Returns the compressed length, or 0 when the result would not be shorter
  // than n (the caller then stores the raw bytes).
  size_t Compress(const uint8_t* in, size_t n, std::vector<uint8_t>& out, size_t at);
  // The same into `out`, which has room for Bound(n) bytes.
  size_t Compress(const uint8_t* in, size_t n, uint8_t* out);
  // The room Compress needs for n input bytes.
  size_t Bound(size_t n) const;

  static constexpr size_t kMaxBlock = 0xFFFFFF;
  static constexpr size_t kHeaderSize = 9;

 private:
  libdeflate_compressor* fCompressor = nullptr;
};

}  // namespace rootio
