// RCompress: ROOT's compressed-payload format over zlib streams.
//
// The payload is cut into blocks of at most 0xFFFFFF input bytes; each block
// is a 9-byte header ("ZL", method 8, then the compressed and the original
// length as 3-byte little-endian numbers) followed by a complete zlib stream.
// The compressed form is used only when it is strictly shorter than the
// input, since readers tell compression by the stored length alone.
//
// Readers only need valid zlib streams, so the stream may come from one of
// three codecs (see Codec); the file's compression setting, which readers
// see, is the one the caller asked for whichever is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct libdeflate_compressor;

namespace rootio {

// Which compressor makes a zlib stream.  All three follow the setting's
// level; see rootio/README.md for the measurements behind the choice.
enum class Codec : uint8_t {
  // zlib itself at the setting's level: the bytes ROOT writes for the same
  // payload (ROOT links the same library), and so ROOT's compressed sizes.
  kZlib,
  // libdeflate at the setting's level: the bulk of the data (the trace
  // points), about twice as fast as zlib there and smaller.
  kFast,
  // libdeflate at kDenseLevel (or the setting's level when higher): every
  // other branch (integer columns, counted arrays with their entry-offset
  // tables, the graphs' other members), where libdeflate's fastest level
  // finds far fewer matches than zlib's and this one more.
  kDense,
};
constexpr int kDenseLevel = 5;

class RCompressor {
 public:
  // setting: ROOT's algorithm * 100 + level; level 0 means "store".  Any
  // algorithm is written as zlib (the block header names it for readers).
  // A state a library cannot allocate is a shortage of memory (the
  // new-handler, or std::bad_alloc).  The states are made when first used.
  explicit RCompressor(int setting);
  ~RCompressor();
  RCompressor(const RCompressor&) = delete;
  RCompressor& operator=(const RCompressor&) = delete;

  // Compresses in[0, n) into out from offset `at` on (out is grown as needed).
  // Returns the compressed length, or 0 when the result would not be shorter
  // than n (the caller then stores the raw bytes).
  size_t Compress(const uint8_t* in, size_t n, std::vector<uint8_t>& out, size_t at, Codec codec);
  // The same into `out`, which has room for Bound(n) bytes.
  size_t Compress(const uint8_t* in, size_t n, uint8_t* out, Codec codec);
  // The room Compress needs for n input bytes (with ROOT's `setting`).
  size_t Bound(size_t n) const { return Bound(fLevel, n); }
  static size_t Bound(int setting, size_t n);
  int Level() const { return fLevel; }

  static constexpr size_t kMaxBlock = 0xFFFFFF;
  static constexpr size_t kHeaderSize = 9;

 private:
  struct ZlibStream;
  // One block into at most `room` bytes; 0 when it does not fit.
  size_t Block(const uint8_t* in, size_t n, uint8_t* out, size_t room, Codec codec);
  libdeflate_compressor* Deflater(Codec codec);

  int fLevel = 0;
  libdeflate_compressor* fFast = nullptr;
  libdeflate_compressor* fDense = nullptr;
  std::unique_ptr<ZlibStream> fZlib;
};

}  // namespace rootio
