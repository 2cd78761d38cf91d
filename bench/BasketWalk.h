// The TBasket records of a ROOT file written by rootio, for the benchmark
// tools: the file mapped, its records walked from fBEGIN to fEND (free gaps
// skipped), and each basket's payload inflated, one at a time, so that files
// of any size fit.
#pragma once

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace benchwalk {

inline uint64_t Be(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// The uncompressed payload of one record's object bytes: stored as is, or
// ROOT's "ZL" blocks of zlib streams.
inline bool Inflate(libdeflate_decompressor* d, const unsigned char* p, size_t n, size_t objLen,
                    std::vector<unsigned char>& out) {
  out.resize(objLen);
  if (n == objLen) {  // stored as is
    std::memcpy(out.data(), p, n);
    return true;
  }
  size_t done = 0;
  while (n >= 9 && done < objLen) {
    const size_t c = p[3] | p[4] << 8 | p[5] << 16;
    const size_t u = p[6] | p[7] << 8 | p[8] << 16;
    if (p[0] != 'Z' || p[1] != 'L' || 9 + c > n || done + u > objLen) return false;
    size_t got = 0;
    if (libdeflate_zlib_decompress(d, p + 9, c, out.data() + done, u, &got) != LIBDEFLATE_SUCCESS)
      return false;
    done += got;
    p += 9 + c;
    n -= 9 + c;
  }
  return done == objLen;
}

// A ROOT file mapped read-only; `data` is null (after the message) when it
// cannot be, or is no ROOT file.
struct MappedFile {
  const unsigned char* data = nullptr;
  size_t size = 0;
  explicit MappedFile(const char* path) {
    const int fd = open(path, O_RDONLY);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < 100) {
      std::fprintf(stderr, "cannot read %s\n", path);
      if (fd >= 0) close(fd);
      return;
    }
    size = static_cast<size_t>(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) {
      std::fprintf(stderr, "cannot map %s\n", path);
      return;
    }
    madvise(map, size, MADV_SEQUENTIAL);
    data = static_cast<const unsigned char*>(map);
    if (std::memcmp(data, "root", 4) != 0) {
      std::fprintf(stderr, "not a ROOT file: %s\n", path);
      munmap(map, size);
      data = nullptr;
    }
  }
  ~MappedFile() {
    if (data) munmap(const_cast<unsigned char*>(data), size);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
};

// Calls visit(branch name, payload, record's byte position) for every
// basket in file order.  False (after the message) on a basket that cannot
// be inflated.
template <class Visit>
bool ForEachBasket(const MappedFile& f, Visit&& visit) {
  const unsigned char* file = f.data;
  const bool bigFile = Be(file + 4, 4) > 1000000;
  const uint64_t begin = Be(file + 8, 4);
  const uint64_t end = bigFile ? Be(file + 12, 8) : Be(file + 12, 4);
  libdeflate_decompressor* dec = libdeflate_alloc_decompressor();
  std::vector<unsigned char> payload;
  bool ok = true;
  uint64_t pos = begin;
  while (pos + 18 < end && pos + 18 < f.size) {
    const unsigned char* k = file + pos;
    const int64_t nbytes = static_cast<int32_t>(Be(k, 4));
    if (nbytes == 0) break;
    if (nbytes < 0) {  // a free gap
      pos += static_cast<uint64_t>(-nbytes);
      continue;
    }
    const int version = static_cast<int>(Be(k + 4, 2));
    const size_t objLen = Be(k + 6, 4);
    const size_t keyLen = Be(k + 14, 2);
    const size_t cls = 18 + (version > 1000 ? 16 : 8);
    if (pos + static_cast<uint64_t>(nbytes) > f.size || cls >= keyLen) break;
    const std::string className(reinterpret_cast<const char*>(k + cls + 1), k[cls]);
    if (className == "TBasket") {
      const size_t nameAt = cls + 1 + k[cls];
      const std::string name(reinterpret_cast<const char*>(k + nameAt + 1), k[nameAt]);
      if (!Inflate(dec, k + keyLen, static_cast<size_t>(nbytes) - keyLen, objLen, payload)) {
        std::fprintf(stderr, "bad basket at byte %llu\n", static_cast<unsigned long long>(pos));
        ok = false;
        break;
      }
      visit(name, payload, pos);
    }
    pos += static_cast<uint64_t>(nbytes);
  }
  libdeflate_free_decompressor(dec);
  return ok;
}

}  // namespace benchwalk
