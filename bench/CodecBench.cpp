// codec_bench: what each compressor makes of an output's baskets, by kind of
// branch.
//
//   codec_bench FILE.root [--sample MB] [--merge N] [--by-branch]
//
// Reads every TBasket record of FILE, inflates its payload, and compresses
// the payloads of each kind of branch again, basket by basket as the writer
// does, with zlib and libdeflate at several levels, on one thread.  At most
// --sample MB (default 512) of payload per kind are compressed; the figures
// are scaled to the kind's whole payload.  --merge N joins each N baskets of
// a branch in a row into one, as baskets N times larger would hold them;
// --by-branch gives a row per branch instead of per kind.  Prints one row
// per kind and codec: the payload, the compressed size and the compression
// time, so that the choice of a codec per kind of branch can be made on
// numbers.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/BasketWalk.h"

namespace {

bool gByBranch = false;

std::string KindOf(const std::string& branch) {
  if (gByBranch) return branch;
  if (branch == "trace.fY") return "samples (trace.fY)";
  if (branch == "trace.fX") return "indexes (trace.fX)";
  if (branch == "e_t" || branch == "evID") return "64-bit (evID, e_t)";
  if (branch == "trace") return "clones counts (trace)";
  if (branch.rfind("trace.", 0) == 0) return "graph members";
  return "16-bit columns";
}

struct Kind {
  size_t payload = 0;             // every basket's payload bytes
  size_t sampled = 0;             // those kept in `baskets`
  std::vector<std::vector<uint8_t>> baskets;
};

struct Codec {
  std::string name;
  bool zlib;
  int level;
};

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Compressed bytes of one basket's payload, as the writer stores it: the
// compressed form with its 9-byte header, or the raw bytes when that is not
// shorter.
size_t ZlibSize(const std::vector<uint8_t>& in, int level, std::vector<uint8_t>& room) {
  uLongf n = compressBound(static_cast<uLong>(in.size()));
  room.resize(n);
  if (compress2(room.data(), &n, in.data(), static_cast<uLong>(in.size()), level) != Z_OK) return in.size();
  return n + 9 < in.size() ? n + 9 : in.size();
}

size_t DeflateSize(libdeflate_compressor* c, const std::vector<uint8_t>& in, std::vector<uint8_t>& room) {
  room.resize(libdeflate_zlib_compress_bound(c, in.size()));
  size_t n = libdeflate_zlib_compress(c, in.data(), in.size(), room.data(), room.size());
  return n && n + 9 < in.size() ? n + 9 : in.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: codec_bench FILE.root [--sample MB]\n");
    return 2;
  }
  size_t sampleLimit = 512u << 20;
  size_t merge = 1;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sample") == 0 && i + 1 < argc) sampleLimit = std::strtoull(argv[i + 1], nullptr, 10) << 20;
    if (std::strcmp(argv[i], "--by-branch") == 0) gByBranch = true;
    if (std::strcmp(argv[i], "--merge") == 0 && i + 1 < argc) merge = std::max<size_t>(1, std::strtoull(argv[i + 1], nullptr, 10));
  }
  std::map<std::string, std::pair<std::vector<uint8_t>, size_t>> joining;  // by branch: bytes, baskets
  const benchwalk::MappedFile file(argv[1]);
  if (!file.data) return 1;
  std::map<std::string, Kind> kinds;
  const bool ok = benchwalk::ForEachBasket(
      file, [&](const std::string& name, const std::vector<unsigned char>& raw, uint64_t) {
        Kind& k = kinds[KindOf(name)];
        k.payload += raw.size();
        if (k.sampled >= sampleLimit) return;
        k.sampled += raw.size();
        auto& [joined, count] = joining[name];
        joined.insert(joined.end(), raw.begin(), raw.end());
        if (++count == merge) {
          k.baskets.push_back(std::move(joined));
          joined.clear();
          count = 0;
        }
      });
  if (!ok) return 1;
  for (auto& [name, j] : joining)
    if (j.second) kinds[KindOf(name)].baskets.push_back(std::move(j.first));
  const std::vector<Codec> codecs = {{"zlib-1", true, 1},        {"zlib-6", true, 6},
                                     {"libdeflate-1", false, 1}, {"libdeflate-2", false, 2},
                                     {"libdeflate-3", false, 3}, {"libdeflate-4", false, 4},
                                     {"libdeflate-5", false, 5}, {"libdeflate-6", false, 6},
                                     {"libdeflate-7", false, 7},
                                     {"libdeflate-9", false, 9}};
  std::printf("%-20s %-13s %10s %10s %8s %9s\n", "kind", "codec", "payload_MB", "stored_MB", "ratio", "seconds");
  std::vector<uint8_t> room;
  for (auto& [kindName, k] : kinds) {
    if (!k.sampled) continue;
    const double scale = static_cast<double>(k.payload) / static_cast<double>(k.sampled);
    for (const Codec& c : codecs) {
      libdeflate_compressor* d = c.zlib ? nullptr : libdeflate_alloc_compressor(c.level);
      size_t stored = 0;
      const auto t0 = std::chrono::steady_clock::now();
      for (const auto& b : k.baskets) stored += c.zlib ? ZlibSize(b, c.level, room) : DeflateSize(d, b, room);
      const auto t1 = std::chrono::steady_clock::now();
      if (d) libdeflate_free_compressor(d);
      std::printf("%-20s %-13s %10.1f %10.2f %8.2f %9.2f\n", kindName.c_str(), c.name.c_str(),
                  static_cast<double>(k.payload) / 1048576.0, stored * scale / 1048576.0,
                  static_cast<double>(k.sampled) / static_cast<double>(stored), Seconds(t0, t1) * scale);
    }
  }
  return 0;
}
