#include "RCompress.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <new>

#include "RBuffer.h"

namespace rootio {

// A zlib deflate state, reset for every block: the same stream as a fresh
// deflateInit at the level, without its allocations per block.
struct RCompressor::ZlibStream {
  z_stream s{};
  explicit ZlibStream(int level) {
    int rc;
    while ((rc = deflateInit(&s, level)) == Z_MEM_ERROR) AllocationFailed();
    if (rc != Z_OK) throw std::bad_alloc();
  }
  ~ZlibStream() { deflateEnd(&s); }
};

RCompressor::RCompressor(int setting) : fLevel(std::min(setting % 100, 9)) {}

RCompressor::~RCompressor() {
  if (fFast) libdeflate_free_compressor(fFast);
  if (fDense) libdeflate_free_compressor(fDense);
}

libdeflate_compressor* RCompressor::Deflater(Codec codec) {
  libdeflate_compressor*& c = codec == Codec::kDense ? fDense : fFast;
  const int level = codec == Codec::kDense ? std::max(fLevel, kDenseLevel) : fLevel;
  // Never a silent change of the bytes: no compressor is a shortage of memory.
  while (!c && !(c = libdeflate_alloc_compressor(level))) AllocationFailed();
  return c;
}

size_t RCompressor::Bound(int setting, size_t n) {
  if (setting % 100 == 0) return 0;
  // Room for every block at its worst; the stored form must stay below n.
  size_t blocks = (n + kMaxBlock - 1) / kMaxBlock;
  return blocks * kHeaderSize + std::max<size_t>(n, compressBound(static_cast<uLong>(std::min(n, kMaxBlock))) * blocks) +
         blocks * 16;
}

size_t RCompressor::Compress(const uint8_t* in, size_t n, std::vector<uint8_t>& out, size_t at, Codec codec) {
  if (fLevel == 0 || n == 0) return 0;
  const size_t need = at + Bound(n);
  if (out.size() < need) out.resize(need);
  return Compress(in, n, out.data() + at, codec);
}

size_t RCompressor::Block(const uint8_t* in, size_t n, uint8_t* out, size_t room, Codec codec) {
  if (codec != Codec::kZlib) return libdeflate_zlib_compress(Deflater(codec), in, n, out, room);
  if (!fZlib) fZlib = std::make_unique<ZlibStream>(fLevel);
  z_stream& s = fZlib->s;
  deflateReset(&s);
  s.next_in = const_cast<uint8_t*>(in);
  s.avail_in = static_cast<uInt>(n);
  s.next_out = out;
  s.avail_out = static_cast<uInt>(room);
  // Anything but the stream's end is a stream that did not fit.
  return deflate(&s, Z_FINISH) == Z_STREAM_END ? s.total_out : 0;
}

size_t RCompressor::Compress(const uint8_t* in, size_t n, uint8_t* out, Codec codec) {
  if (fLevel == 0 || n == 0) return 0;
  size_t written = 0;
  for (size_t done = 0; done < n;) {
    size_t chunk = std::min(kMaxBlock, n - done);
    if (written + kHeaderSize >= n) return 0;
    uint8_t* head = out + written;
    // Limit the stream so that the whole stays shorter than the input.
    size_t room = n - written - kHeaderSize - 1;
    size_t c = Block(in + done, chunk, head + kHeaderSize, room, codec);
    if (c == 0) return 0;  // did not fit: not worth compressing
    head[0] = 'Z';
    head[1] = 'L';
    head[2] = 8;  // Z_DEFLATED
    head[3] = static_cast<uint8_t>(c);
    head[4] = static_cast<uint8_t>(c >> 8);
    head[5] = static_cast<uint8_t>(c >> 16);
    head[6] = static_cast<uint8_t>(chunk);
    head[7] = static_cast<uint8_t>(chunk >> 8);
    head[8] = static_cast<uint8_t>(chunk >> 16);
    written += kHeaderSize + c;
    done += chunk;
  }
  return written < n ? written : 0;
}

}  // namespace rootio
