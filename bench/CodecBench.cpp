// codec_bench: what each compressor makes of an output's baskets, by kind of
// branch.
//
//   codec_bench FILE.root [--sample MB] [--merge N] [--by-branch]
//
// Reads every TBasket record of FILE (the records follow each other from
// byte 100 on), inflates its payload, and compresses the payloads of each
// kind of branch again, basket by basket as the writer does, with zlib and
// libdeflate at several levels, on one thread.  At most --sample MB (default
// 512) of payload per kind are compressed; the figures are scaled to the
// kind's whole payload.  --merge N joins each N baskets of a branch in a row
// into one, as baskets N times larger would hold them; --by-branch gives a
// row per branch instead of per kind.  Prints one row per kind and codec: the payload, the
// compressed size and the compression time, so that the choice of a codec
// per kind of branch can be made on numbers.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The kind of a branch, for the choice of its codec.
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

bool Inflate(const uint8_t* in, size_t n, size_t objlen, std::vector<uint8_t>& out) {
  out.resize(objlen);
  size_t done = 0;
  while (n >= 9 && done < objlen) {
    const size_t c = in[3] | in[4] << 8 | size_t(in[5]) << 16;
    const size_t u = in[6] | in[7] << 8 | size_t(in[8]) << 16;
    uLongf got = static_cast<uLongf>(u);
    if (c + 9 > n || done + u > objlen || uncompress(out.data() + done, &got, in + 9, c) != Z_OK || got != u)
      return false;
    done += u;
    in += 9 + c;
    n -= 9 + c;
  }
  return done == objlen;
}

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
  std::ifstream f(argv[1], std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "codec_bench: cannot open %s\n", argv[1]);
    return 1;
  }
  f.seekg(0, std::ios::end);
  const uint64_t size = static_cast<uint64_t>(f.tellg());
  std::map<std::string, Kind> kinds;
  std::vector<uint8_t> rec, raw;
  for (uint64_t pos = 100; pos + 4 <= size;) {
    uint8_t head[4];
    f.seekg(static_cast<std::streamoff>(pos));
    f.read(reinterpret_cast<char*>(head), 4);
    const int32_t nbytes = static_cast<int32_t>(Be32(head));
    if (nbytes < 0) {  // a free gap
      pos += static_cast<uint64_t>(-static_cast<int64_t>(nbytes));
      continue;
    }
    if (nbytes < 18 || pos + static_cast<uint64_t>(nbytes) > size) break;
    rec.resize(static_cast<size_t>(nbytes));
    f.seekg(static_cast<std::streamoff>(pos));
    f.read(reinterpret_cast<char*>(rec.data()), nbytes);
    pos += static_cast<uint64_t>(nbytes);
    const int version = Be16(&rec[4]);
    const size_t objlen = Be32(&rec[6]);
    const size_t keylen = Be16(&rec[14]);
    size_t at = 18 + (version > 1000 ? 16 : 8);
    auto str = [&](std::string& s) {
      size_t n = rec[at++];
      if (n == 255) {
        n = Be32(&rec[at]);
        at += 4;
      }
      s.assign(reinterpret_cast<const char*>(&rec[at]), n);
      at += n;
    };
    std::string cls, name;
    str(cls);
    str(name);
    if (cls != "TBasket" || keylen > rec.size()) continue;
    const size_t payload = objlen;  // the payload, without the key
    Kind& k = kinds[KindOf(name)];
    k.payload += payload;
    if (k.sampled >= sampleLimit) continue;
    const size_t stored = rec.size() - keylen;
    if (stored == payload) {
      raw.assign(rec.begin() + static_cast<long>(keylen), rec.end());
    } else if (!Inflate(rec.data() + keylen, stored, payload, raw)) {
      std::fprintf(stderr, "codec_bench: %s: basket of %s at byte %llu does not inflate\n", argv[1],
                   name.c_str(), static_cast<unsigned long long>(pos - static_cast<uint64_t>(nbytes)));
      return 1;
    }
    k.sampled += raw.size();
    auto& [joined, count] = joining[name];
    joined.insert(joined.end(), raw.begin(), raw.end());
    if (++count == merge) {
      k.baskets.push_back(std::move(joined));
      joined.clear();
      count = 0;
    }
  }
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
