// kvtdump: inspects raw board-aggregate files.
//
// Text mode lists every aggregate (offset, size, mask, type selector), its
// pair blocks (offset, size, format, events) and the per-channel hit counts.
// --json prints one JSON object per stored hit, in decode order, as the
// board buffer's decoder stores it.  Malformed data is reported on standard
// error with its byte offset, and the exit status is 1.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/kvtcodec/Codec.h"
#include "decoder/Data.h"

namespace {

const char* kUsage =
    "usage: kvtdump [--json] [--traces] [--quiet] FILE...\n"
    "\n"
    "Inspects raw .kvt files (board aggregates of 32-bit little-endian words).\n"
    "\n"
    "  (default)   every aggregate: byte offset, size in words and bytes, channel-pair\n"
    "              mask, type selector and type code; its pair blocks: byte offset,\n"
    "              size word, NS, extras, option, dual trace, events declared, present,\n"
    "              discarded; per file the stored hits per channel\n"
    "  --json      one JSON object per stored hit, in decode order:\n"
    "              {\"agg\": i, \"ch\": k, \"t\": stamp, \"e\": energy, \"f\": fine time or\n"
    "              null when the format carries none, \"n\": samples}\n"
    "  --traces    with --json: also \"trace\": [samples...]\n"
    "  --quiet     text mode: only the per-file summary\n"
    "\n"
    "Several files are processed in the order given; aggregate indices start at 0\n"
    "in each file.  Each aggregate is decoded into an empty board buffer, so a\n"
    "channel holds at most 65535 hits per aggregate; further hits are reported.\n"
    "\n"
    "Malformed data (a header that is not a header, a header of size 0, a file\n"
    "ending inside an aggregate or a header word, blocks that claim more than the\n"
    "aggregate holds, block sizes below 2) is reported on standard error with its\n"
    "byte offset.  Exit status: 0 clean, 1 malformed data or hits not stored,\n"
    "2 usage or a file that cannot be read.\n";

struct Options {
  bool json = false, traces = false, quiet = false;
};

// Resets the buffer's counts so that every aggregate decodes from slot 0.
void Empty(Data& d) {
  for (int k = 0; k < Data::ChannelsPerBoard; ++k) {
    d.NumEvents[k] = 0;
    d.DroppedHits[k] = 0;
  }
  d.MalformedAggregates = 0;
}

int DumpFile(const std::string& path, const Options& o, Data& d, std::string& out) {
  kvtcodec::RawReader reader;
  if (!reader.Open(path)) {
    std::fprintf(stderr, "kvtdump: %s: cannot open\n", path.c_str());
    return 2;
  }
  int status = 0;
  auto problem = [&](uint64_t offset, const std::string& what) {
    std::fflush(stdout);
    std::fprintf(stderr, "kvtdump: %s: malformed at byte %" PRIu64 ": %s\n", path.c_str(), offset,
                 what.c_str());
    status = 1;
  };
  std::vector<uint8_t> bytes;
  uint64_t offset = 0, agg = 0;
  uint64_t stored[16] = {}, discarded = 0, dropped = 0;
  char line[256];
  if (!o.json && !o.quiet) {
    std::snprintf(line, sizeof line, "file %s\n", path.c_str());
    out += line;
  }
  for (; reader.Next(bytes, offset); ++agg) {
    const uint32_t n = uint32_t(bytes.size());
    if (reader.Why() == kvtcodec::Stop::Truncated) {
      problem(offset, "aggregate " + std::to_string(agg) + " claims " +
                          std::to_string(4ull * reader.SizeWords()) + " bytes, the file holds " +
                          std::to_string(n) + "; its complete events are decoded");
    }
    Empty(d);
    d.DecodeAggregate(bytes.data(), n);
    const kvtcodec::AggregateLayout L = kvtcodec::Walk(bytes.data(), n);
    if (L.end == kvtcodec::LayoutEnd::Malformed) {
      problem(offset + 4ull * L.endWord, "aggregate " + std::to_string(agg) + ": " + L.problem);
    }
    unsigned next[16] = {};  // the channel's next slot in decode order
    for (const auto& H : L.headers) {
      if (!o.json && !o.quiet) {
        const int code = kvt::TypeCode(H.selector);
        const int type = code != 0 ? code : d.DPPType;
        std::snprintf(line, sizeof line,
                      "%s %" PRIu64 " at byte %" PRIu64 ": size %u words (%u bytes), mask 0x%02x, "
                      "selector %u, type %d\n",
                      &H == &L.headers[0] ? "aggregate" : "  trailing header in aggregate", agg,
                      uint64_t(offset + 4ull * H.word), H.sizeField, 4 * H.sizeField, H.mask, H.selector,
                      type);
        out += line;
      }
      for (const auto& B : H.blocks) {
        unsigned disc = 0;
        for (const auto& e : B.events) {
          if (e.discard) {
            ++disc;
            continue;
          }
          const unsigned k = e.channel;
          const unsigned slot = next[k]++;
          if (slot >= d.NumEvents[k]) continue;  // beyond what the channel holds
          ++stored[k];
          if (o.json) {
            kvtcodec::AppendJson(out, agg, k, d.Timestamp[k][slot], d.Energy[k][slot],
                                 B.format.StampAndFine(), d.fineTime[k][slot],
                                 d.Waveform1[k][slot].data(), d.Waveform1[k][slot].size(),
                                 o.traces);
          }
        }
        discarded += disc;
        if (!o.json && !o.quiet) {
          if (!B.valid) {
            std::snprintf(line, sizeof line,
                          "  pair %d at byte %" PRIu64 ": size word 0x%08x without bit 31, skipped\n",
                          B.pair, uint64_t(offset + 4ull * B.word), B.sizeWord);
          } else {
            std::snprintf(line, sizeof line,
                          "  pair %d at byte %" PRIu64 ": size %u words, format 0x%08x (NS %u, "
                          "extras %d, option %u, dual %d), events %u declared, %zu present, "
                          "%u discarded\n",
                          B.pair, uint64_t(offset + 4ull * B.word), B.sizeWord & 0x7FFFFFFF, B.formatWord,
                          unsigned(B.format.ns), int(B.format.extras), unsigned(B.format.option),
                          int(B.format.dual), B.declared, B.events.size(), disc);
          }
          out += line;
        }
      }
    }
    if (L.end == kvtcodec::LayoutEnd::NextNotHeader && !o.json && !o.quiet) {
      std::snprintf(line, sizeof line, "  %u words after the last block, not decoded\n",
                    n / 4 - L.endWord);
      out += line;
    }
    for (int k = 0; k < 16; ++k) {
      if (next[k] < d.NumEvents[k]) {
        std::fprintf(stderr, "kvtdump: %s: aggregate %" PRIu64 ": layout and decoder disagree\n",
                     path.c_str(), agg);
        return 3;
      }
      if (d.DroppedHits[k]) {
        dropped += d.DroppedHits[k];
        std::fflush(stdout);
        std::fprintf(stderr,
                     "kvtdump: %s: aggregate %" PRIu64 " at byte %" PRIu64
                     ": channel %d: %llu hits beyond 65535 not stored\n",
                     path.c_str(), agg, offset, k, d.DroppedHits[k]);
        status = 1;
      }
    }
    if (out.size() > (1u << 22)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  switch (reader.Why()) {
    case kvtcodec::Stop::End:
    case kvtcodec::Stop::Truncated:
      break;
    case kvtcodec::Stop::BadTag: {
      char w[64];
      std::snprintf(w, sizeof w, "word 0x%08x where an aggregate header is due", reader.StopWord());
      problem(reader.StopOffset(), w);
      break;
    }
    case kvtcodec::Stop::ZeroSize:
      problem(reader.StopOffset(), "aggregate header with size 0");
      break;
    case kvtcodec::Stop::PartialHeader:
      problem(reader.StopOffset(), "file ends inside a header word");
      break;
    case kvtcodec::Stop::ReadError:
      std::fprintf(stderr, "kvtdump: %s: read error\n", path.c_str());
      return 2;
  }
  if (!o.json) {
    uint64_t total = 0;
    for (uint64_t s : stored) total += s;
    std::snprintf(line, sizeof line,
                  "%s: %" PRIu64 " aggregates, %" PRIu64 " hits stored, %" PRIu64
                  " discarded, %" PRIu64 " not stored\n",
                  path.c_str(), agg, total, discarded, dropped);
    out += line;
    out += "hits per channel:";
    for (uint64_t s : stored) {
      std::snprintf(line, sizeof line, " %" PRIu64, s);
      out += line;
    }
    out += "\n";
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--json") o.json = true;
    else if (a == "--traces") o.traces = true;
    else if (a == "--quiet") o.quiet = true;
    else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "kvtdump: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    } else files.push_back(a);
  }
  if (files.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto d = std::make_unique<Data>();
  int status = 0;
  std::string out;
  for (const auto& f : files) {
    const int s = DumpFile(f, o, *d, out);
    std::fwrite(out.data(), 1, out.size(), stdout);
    out.clear();
    if (s > status) status = s;
  }
  return status;
}
