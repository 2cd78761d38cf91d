// The floor of a whole run: what reading the input and compressing the
// output's basket payload cost by themselves, measured on this machine.
//
//   floor OUTPUT.root INPUT.kvt...
//
// Reads every input file to the end (as the program must), then takes the
// payload of every TBasket record of the ROOT file (decompressed where it was
// stored compressed) and compresses it again, chunk by chunk as a writer does,
// with libdeflate's zlib format at level 1.  Prints one line of key=value
// pairs: read_s, compress_s, payload_mb, floor_s.
#include <libdeflate.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

uint64_t Be(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

bool ReadAll(const char* name, std::vector<unsigned char>& out) {
  FILE* f = std::fopen(name, "rb");
  if (!f) return false;
  std::fseek(f, 0, SEEK_END);
  out.resize(static_cast<size_t>(std::ftell(f)));
  std::fseek(f, 0, SEEK_SET);
  const bool ok = std::fread(out.data(), 1, out.size(), f) == out.size();
  std::fclose(f);
  return ok;
}

// Returns the uncompressed payload of one record's object bytes.
bool Inflate(libdeflate_decompressor* d, const unsigned char* p, size_t n, size_t objLen,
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.root INPUT.kvt...\n", argv[0]);
    return 2;
  }
  // Reading: every input byte, in large blocks, to nowhere.
  const auto r0 = Clock::now();
  std::vector<char> block(1 << 20);
  for (int i = 2; i < argc; ++i) {
    FILE* f = std::fopen(argv[i], "rb");
    if (!f) {
      std::fprintf(stderr, "cannot open %s\n", argv[i]);
      return 1;
    }
    while (std::fread(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
  }
  const auto r1 = Clock::now();

  std::vector<unsigned char> file;
  if (!ReadAll(argv[1], file) || file.size() < 100 || std::memcmp(file.data(), "root", 4) != 0) {
    std::fprintf(stderr, "not a ROOT file: %s\n", argv[1]);
    return 1;
  }
  const unsigned char* h = file.data();
  const bool bigFile = Be(h + 4, 4) > 1000000;
  const uint64_t begin = Be(h + 8, 4);
  const uint64_t end = bigFile ? Be(h + 12, 8) : Be(h + 12, 4);

  libdeflate_decompressor* dec = libdeflate_alloc_decompressor();
  std::vector<std::vector<unsigned char>> payloads;
  uint64_t pos = begin, payloadBytes = 0;
  while (pos + 18 < end && pos + 18 < file.size()) {
    const unsigned char* k = file.data() + pos;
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
    if (pos + static_cast<uint64_t>(nbytes) > file.size() || cls >= keyLen) break;
    const std::string className(reinterpret_cast<const char*>(k + cls + 1), k[cls]);
    if (className == "TBasket") {
      payloads.emplace_back();
      if (!Inflate(dec, k + keyLen, static_cast<size_t>(nbytes) - keyLen, objLen, payloads.back())) {
        std::fprintf(stderr, "bad basket at byte %llu\n", static_cast<unsigned long long>(pos));
        return 1;
      }
      payloadBytes += objLen;
    }
    pos += static_cast<uint64_t>(nbytes);
  }
  libdeflate_free_decompressor(dec);

  // Compression: the same payload, in the writer's chunks of at most 16 MiB.
  libdeflate_compressor* comp = libdeflate_alloc_compressor(1);
  std::vector<unsigned char> out;
  size_t sink = 0;
  const auto c0 = Clock::now();
  for (const auto& p : payloads) {
    for (size_t off = 0; off < p.size(); off += 0xffffff) {
      const size_t n = std::min<size_t>(0xffffff, p.size() - off);
      out.resize(libdeflate_zlib_compress_bound(comp, n));
      sink += libdeflate_zlib_compress(comp, p.data() + off, n, out.data(), out.size());
    }
  }
  const auto c1 = Clock::now();
  libdeflate_free_compressor(comp);

  const double readS = Seconds(r0, r1), compS = Seconds(c0, c1);
  std::printf("read_s=%.3f compress_s=%.3f payload_mb=%.1f compressed_mb=%.1f floor_s=%.3f\n", readS,
              compS, payloadBytes / 1048576.0, sink / 1048576.0, readS + compS);
  return 0;
}
