#include "RCompress.h"

#include "RBuffer.h"

#include <libdeflate.h>

#include <algorithm>
#include <new>

namespace rootio {

RCompressor::RCompressor(int setting) {
  int level = setting % 100;
  // Never a silent change of the bytes: no compressor is a shortage of memory.
  if (level > 0)
    while (!(fCompressor = libdeflate_alloc_compressor(std::min(level, 9)))) AllocationFailed();
}

RCompressor::~RCompressor() {
  if (fCompressor) libdeflate_free_compressor(fCompressor);
}

size_t RCompressor::Bound(size_t n) const {
  if (!fCompressor) return 0;
  // Room for every block at its worst; the stored form must stay below n.
  size_t blocks = (n + kMaxBlock - 1) / kMaxBlock;
  return blocks * kHeaderSize + libdeflate_zlib_compress_bound(fCompressor, n) + blocks * 16;
}

size_t RCompressor::Compress(const uint8_t* in, size_t n, std::vector<uint8_t>& out, size_t at) {
  if (!fCompressor || n == 0) return 0;
  const size_t need = at + Bound(n);
  if (out.size() < need) out.resize(need);
  return Compress(in, n, out.data() + at);
}

size_t RCompressor::Compress(const uint8_t* in, size_t n, uint8_t* out) {
  if (!fCompressor || n == 0) return 0;
  size_t written = 0;
  for (size_t done = 0; done < n;) {
    size_t chunk = std::min(kMaxBlock, n - done);
    if (written + kHeaderSize >= n) return 0;
    uint8_t* head = out + written;
    // Limit the stream so that the whole stays shorter than the input.
    size_t room = n - written - kHeaderSize - 1;
    size_t c = libdeflate_zlib_compress(fCompressor, in + done, chunk, head + kHeaderSize, room);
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
