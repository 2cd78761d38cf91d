// The floor of a whole run: what reading the input and compressing the
// output's basket payload cost by themselves, measured on this machine.
//
//   eb_floor OUTPUT.root INPUT.kvt...
//
// Reads every input file to the end (as the program must), then walks the
// records of the ROOT file; the payload of every TBasket record (decompressed
// where it was stored compressed) is compressed again, chunk by chunk as the
// writer does, with libdeflate's zlib format at level 1, and only that
// compression is timed.  One basket's payload is held at a time, so output
// files of any size fit.
//
// Besides the floor it counts what the output holds (from the baskets of the
// branch "multi_evt": one 16-bit big-endian count per entry) and measures the
// largest board aggregate of the inputs (from the header words).
//
// Prints one line of key=value pairs: read_s, compress_s, payload_mb,
// compressed_mb, floor_s, baskets, events, hits, max_aggregate_mb.
#include <libdeflate.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BasketWalk.h"
#include "decoder/RawFormat.h"

namespace {

using Clock = std::chrono::steady_clock;

// The writer's largest compressed chunk (the 24-bit sizes of a chunk header).
constexpr size_t kMaxChunk = 0xffffff;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

using benchwalk::Be;

// The largest board aggregate of a raw file, in bytes, from the size in each
// header word.  Stops at the first word that is not a header.
uint64_t LargestAggregate(const char* name) {
  FILE* f = std::fopen(name, "rb");
  if (!f) return 0;
  uint64_t largest = 0;
  unsigned char w[4];
  for (;;) {
    const kvt::AggregateHead head = kvt::ReadAggregateHead(w, std::fread(w, 1, 4, f));
    if (head.kind != kvt::HeadKind::Aggregate) break;
    const uint64_t bytes = 4ull * head.words;
    largest = std::max(largest, bytes);
    if (fseeko(f, static_cast<off_t>(bytes - 4), SEEK_CUR) != 0) break;
  }
  std::fclose(f);
  return largest;
}

// Reads every input file to the end, in large blocks, to nowhere.  Returns
// the seconds it took, or -1 when a file cannot be opened.
double ReadInputs(int count, char** names) {
  const auto r0 = Clock::now();
  std::vector<char> block(1 << 20);
  for (int i = 0; i < count; ++i) {
    FILE* f = std::fopen(names[i], "rb");
    if (!f) {
      std::fprintf(stderr, "cannot open %s\n", names[i]);
      return -1;
    }
    while (std::fread(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
  }
  return Seconds(r0, Clock::now());
}

// What the baskets of the output hold and what compressing them again costs.
struct Baskets {
  uint64_t payloadBytes = 0, compressedBytes = 0, count = 0, events = 0, hits = 0;
  Clock::duration compress{};
};

// Compresses the payload of one basket again, in the writer's chunks, and
// adds the time to b.
void Recompress(libdeflate_compressor* comp, const std::vector<unsigned char>& payload,
                std::vector<unsigned char>& out, Baskets& b) {
  const auto c0 = Clock::now();
  for (size_t off = 0; off < payload.size(); off += kMaxChunk) {
    const size_t n = std::min(kMaxChunk, payload.size() - off);
    const size_t bound = libdeflate_zlib_compress_bound(comp, n);
    if (out.size() < bound) out.resize(bound);
    b.compressedBytes += libdeflate_zlib_compress(comp, payload.data() + off, n, out.data(), out.size());
  }
  b.compress += Clock::now() - c0;
}

// Recompresses every basket of the output.  False (after the message) on a
// basket that cannot be inflated.
bool WalkBaskets(const benchwalk::MappedFile& file, Baskets& b) {
  libdeflate_compressor* comp = libdeflate_alloc_compressor(1);
  std::vector<unsigned char> out;
  const bool ok = benchwalk::ForEachBasket(
      file, [&](const std::string& name, const std::vector<unsigned char>& payload, uint64_t) {
        ++b.count;
        b.payloadBytes += payload.size();
        Recompress(comp, payload, out, b);
        if (name == "multi_evt") {  // fixed size: 2 bytes per entry, no offset table
          b.events += payload.size() / 2;
          for (size_t i = 0; i + 1 < payload.size(); i += 2) b.hits += Be(payload.data() + i, 2);
        }
      });
  libdeflate_free_compressor(comp);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.root INPUT.kvt...\n", argv[0]);
    return 2;
  }
  const double readS = ReadInputs(argc - 2, argv + 2);
  if (readS < 0) return 1;

  Baskets b;
  {
    const benchwalk::MappedFile file(argv[1]);
    if (!file.data || !WalkBaskets(file, b)) return 1;
  }

  uint64_t largest = 0;
  for (int i = 2; i < argc; ++i) largest = std::max(largest, LargestAggregate(argv[i]));

  const double compS = std::chrono::duration<double>(b.compress).count();
  std::printf(
      "read_s=%.3f compress_s=%.3f payload_mb=%.1f compressed_mb=%.1f floor_s=%.3f baskets=%llu "
      "events=%llu hits=%llu max_aggregate_mb=%.2f\n",
      readS, compS, b.payloadBytes / 1048576.0, b.compressedBytes / 1048576.0, readS + compS,
      static_cast<unsigned long long>(b.count), static_cast<unsigned long long>(b.events),
      static_cast<unsigned long long>(b.hits), largest / 1048576.0);
  return 0;
}
