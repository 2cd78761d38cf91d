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
#include "app/FileOrder.h"
#include "decoder/Data.h"
#include "TString.h"

namespace {

// Shows the same bytes through two views, the decoder's buffer and the layout walker, and matches
// them up. main hands each file to DumpFile, whose RawReader yields one aggregate at a time;
// DumpAggregate decodes it into the shared Data and walks its structure. StoredHits then pairs the
// walker's events with the decoder's slots by counting per channel, so the buffer has to be
// emptied before each decode and the blocks visited in walk order. Listing and JSON text gather in
// one string that DumpFile and main write to stdout, while problems go directly to stderr and
// raise the exit status.
const char* kUsage =
    "usage: kvtdump [--json] [--traces] [--quiet] [--] FILE...\n"
    "       kvtdump --output-name [--] FILE...\n"
    "       kvtdump --help | --version\n"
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
    "  --output-name  reads nothing: for each FILE the line \"OUTPUT<tab>FILE\", where\n"
    "              OUTPUT is the name EventBuilder_raw gives its output when FILE is\n"
    "              the first file of a run (the files of one run all give the same)\n"
    "  --          the arguments after it are files, also those starting with '-'\n"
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

// json turns off both the listing and the summary, so quiet changes nothing beside it; traces is
// read only where a JSON object is built and has no effect in text mode.
struct Options {
  bool json = false, traces = false, quiet = false;
};

// Resets the buffer's counts so that every aggregate decodes from slot 0.
void Empty(Data& d) {
  // Only counts are reset. Hits of the previous aggregate stay in their slots, so a slot may be
  // read only if its index is below the channel's NumEvents, the test StoredHits makes.
  for (int k = 0; k < Data::ChannelsPerBoard; ++k) {
    d.NumEvents[k] = 0;
    d.DroppedHits[k] = 0;
  }
  d.MalformedAggregates = 0;
}

// One file's dump: where its text goes and what it has found so far.
struct FileDump {
  // The references must outlive the dump. d and out are shared by all files of the run, while the
  // counters below start at zero for each file.
  const std::string& path;
  const Options& o;
  Data& d;
  std::string& out;
  int status = 0;
  uint64_t stored[16] = {}, discarded = 0, dropped = 0;

  bool Listing() const { return !o.json && !o.quiet; }
  // Malformed data, on standard error after what is already printed.
  void Problem(uint64_t offset, const std::string& what) {
    std::fflush(stdout);
    std::fprintf(stderr, "kvtdump: %s: malformed at byte %" PRIu64 ": %s\n", path.c_str(), offset,
                 what.c_str());
    status = 1;
  }
  template <typename... Args>
  void Print(const char* fmt, Args... args) {
    char line[256];
    std::snprintf(line, sizeof line, fmt, args...);
    out += line;
  }
};

// H.word counts 32-bit words from the start of the aggregate: a trailing header at word 100 of an
// aggregate at byte 4096 is listed at 4096 + 4 * 100 = 4496.
void ListHeader(FileDump& f, const kvtcodec::HeaderLayout& H, bool first, uint64_t agg, uint64_t offset) {
  const int code = kvt::TypeCode(H.selector);
  // A selector that gives type code 0 is shown with the type held by the decoder's Data, as it
  // stands after this aggregate was decoded.
  const int type = code != 0 ? code : f.d.DPPType;
  f.Print("%s %" PRIu64 " at byte %" PRIu64 ": size %u words (%u bytes), mask 0x%02x, selector %u, type %d\n",
          first ? "aggregate" : "  trailing header in aggregate", agg, uint64_t(offset + 4ull * H.word),
          H.sizeField, 4 * H.sizeField, H.mask, H.selector, type);
}

void ListBlock(FileDump& f, const kvtcodec::BlockLayout& B, uint64_t offset, unsigned disc) {
  // The decoder consumes such a size word alone, so there is no format word and there are no
  // events to list.
  if (!B.valid) {
    f.Print("  pair %d at byte %" PRIu64 ": size word 0x%08x without bit 31, skipped\n", B.pair,
            uint64_t(offset + 4ull * B.word), B.sizeWord);
    return;
  }
  f.Print("  pair %d at byte %" PRIu64 ": size %u words, format 0x%08x (NS %u, extras %d, option %u, "
          "dual %d), events %u declared, %zu present, %u discarded\n",
          B.pair, uint64_t(offset + 4ull * B.word), B.sizeWord & kvt::kBlockSizeMask, B.formatWord,
          unsigned(B.format.ns), int(B.format.extras), unsigned(B.format.option), int(B.format.dual),
          B.declared, B.events.size(), disc);
}

// Counts (and with --json prints) the hits of a block the decoder stored;
// next[k] is channel k's next slot in decode order.  Returns the discarded.
unsigned StoredHits(FileDump& f, const kvtcodec::BlockLayout& B, uint64_t agg, unsigned next[16]) {
  unsigned disc = 0;
  for (const auto& e : B.events) {
    // A discarded event takes no slot in the decoder. Passing it over before next[k] advances
    // keeps the later hits of the channel aligned with their slots.
    if (e.discard) {
      ++disc;
      continue;
    }
    const unsigned k = e.channel;
    // The slot number runs on across the blocks and headers of one aggregate and advances even
    // past NumEvents. With 65600 hits on a channel that stored 65535, slots 0 to 65534 are printed
    // and the last 65 are skipped.
    const unsigned slot = next[k]++;
    if (slot >= f.d.NumEvents[k]) continue;  // beyond what the channel holds
    ++f.stored[k];
    if (f.o.json) {
      kvtcodec::AppendJson(f.out, agg, k, f.d.Timestamp[k][slot], f.d.Energy[k][slot], B.format.StampAndFine(),
                           f.d.fineTime[k][slot], f.d.Waveform1[k][slot].data(), f.d.Waveform1[k][slot].size(),
                           f.o.traces);
    }
  }
  return disc;
}

// One aggregate, decoded into an empty buffer and described by the walker.
// Returns 3 when the two disagree, else 0.
int DumpAggregate(FileDump& f, std::vector<uint8_t>& bytes, uint64_t offset, uint64_t agg,
                  const kvtcodec::RawReader& reader) {
  const uint32_t n = uint32_t(bytes.size());
  // Next sets Truncated before it hands over the partial last aggregate, so the loss can be
  // reported here, where the claimed and the present size are both known.
  if (reader.Why() == kvtcodec::Stop::Truncated) {
    f.Problem(offset, "aggregate " + std::to_string(agg) + " claims " + std::to_string(4ull * reader.SizeWords()) +
                          " bytes, the file holds " + std::to_string(n) + "; its complete events are decoded");
  }
  // Emptying first makes slot 0 the first hit of this aggregate on each channel, which the zeroed
  // next[] below relies on.
  Empty(f.d);
  f.d.DecodeAggregate(bytes.data(), n);
  const kvtcodec::AggregateLayout L = kvtcodec::Walk(bytes.data(), n);
  // A malformed layout does not end the dump: the blocks the walker did find are still listed and
  // their hits counted.
  if (L.end == kvtcodec::LayoutEnd::Malformed) {
    f.Problem(offset + 4ull * L.endWord, "aggregate " + std::to_string(agg) + ": " + L.problem);
  }
  unsigned next[16] = {};
  for (const auto& H : L.headers) {
    if (f.Listing()) ListHeader(f, H, &H == &L.headers[0], agg, offset);
    for (const auto& B : H.blocks) {
      // StoredHits runs before ListBlock because the block's line needs the discarded count.
      const unsigned disc = StoredHits(f, B, agg, next);
      f.discarded += disc;
      if (f.Listing()) ListBlock(f, B, offset, disc);
    }
  }
  if (L.end == kvtcodec::LayoutEnd::NextNotHeader && f.Listing()) {
    f.Print("  %u words after the last block, not decoded\n", n / 4 - L.endWord);
  }
  for (int k = 0; k < 16; ++k) {
    // The walker must have met at least as many undiscarded events as the decoder stored. A larger
    // next[k] is normal for a full channel; a smaller one means stored hits without a matching
    // event, and the 3 returned here ends the file.
    if (next[k] < f.d.NumEvents[k]) {
      std::fprintf(stderr, "kvtdump: %s: aggregate %" PRIu64 ": layout and decoder disagree\n", f.path.c_str(), agg);
      return 3;
    }
    if (f.d.DroppedHits[k]) {
      f.dropped += f.d.DroppedHits[k];
      std::fflush(stdout);
      std::fprintf(stderr,
                   "kvtdump: %s: aggregate %" PRIu64 " at byte %" PRIu64
                   ": channel %d: %llu hits beyond 65535 not stored\n",
                   f.path.c_str(), agg, offset, k, f.d.DroppedHits[k]);
      f.status = 1;
    }
  }
  return 0;
}

// Why the file's aggregates ended, when that is malformed data.  False on a
// read error.
bool ReportStop(FileDump& f, const kvtcodec::RawReader& reader) {
  switch (reader.Why()) {
    // A truncated aggregate was already reported by DumpAggregate, so it is not reported twice.
    case kvtcodec::Stop::End:
    case kvtcodec::Stop::Truncated:
      break;
    case kvtcodec::Stop::BadTag: {
      char w[64];
      std::snprintf(w, sizeof w, "word 0x%08x where an aggregate header is due", reader.StopWord());
      f.Problem(reader.StopOffset(), w);
      break;
    }
    case kvtcodec::Stop::ZeroSize:
      f.Problem(reader.StopOffset(), "aggregate header with size 0");
      break;
    case kvtcodec::Stop::PartialHeader:
      f.Problem(reader.StopOffset(), "file ends inside a header word");
      break;
    case kvtcodec::Stop::ReadError:
      // This says nothing about the data, so f.status stays as it is and DumpFile returns 2
      // instead.
      std::fprintf(stderr, "kvtdump: %s: read error\n", f.path.c_str());
      return false;
  }
  return true;
}

void Summarize(FileDump& f, uint64_t aggregates) {
  uint64_t total = 0;
  for (uint64_t s : f.stored) total += s;
  f.Print("%s: %" PRIu64 " aggregates, %" PRIu64 " hits stored, %" PRIu64 " discarded, %" PRIu64 " not stored\n",
          f.path.c_str(), aggregates, total, f.discarded, f.dropped);
  f.out += "hits per channel:";
  for (uint64_t s : f.stored) f.Print(" %" PRIu64, s);
  f.out += "\n";
}

int DumpFile(const std::string& path, const Options& o, Data& d, std::string& out) {
  kvtcodec::RawReader reader;
  if (!reader.Open(path)) {
    std::fprintf(stderr, "kvtdump: %s: cannot open\n", path.c_str());
    return 2;
  }
  FileDump f{path, o, d, out};
  if (f.Listing()) f.Print("file %s\n", path.c_str());
  std::vector<uint8_t> bytes;
  uint64_t offset = 0, agg = 0;
  // agg is the index of the current aggregate inside the loop and the number of aggregates after
  // it.
  for (; reader.Next(bytes, offset); ++agg) {
    // Text gathered before this early return stays in out, and main writes it.
    if (DumpAggregate(f, bytes, offset, agg, reader) != 0) return 3;
    // Writing out beyond 4 MiB keeps memory bounded on large files; main writes the remainder.
    if (out.size() > (1u << 22)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  if (!ReportStop(f, reader)) return 2;
  if (!o.json) Summarize(f, agg);
  return f.status;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool outputName = false, optionsEnded = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (optionsEnded) files.push_back(a);
    else if (a == "--") optionsEnded = true;
    else if (a == "--output-name") outputName = true;
    else if (a == "--json") o.json = true;
    else if (a == "--traces") o.traces = true;
    else if (a == "--quiet") o.quiet = true;
    else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("kvtdump (kvt event builder) %s\n", KVT_VERSION);
      return 0;
    } else if (a.size() > 1 && a[0] == '-') {
      // A lone '-' has length 1, does not get here and is taken as a file name.
      std::fprintf(stderr, "kvtdump: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    } else files.push_back(a);
  }
  if (files.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // This mode returns before the buffer is allocated or DumpFile opens anything.
  if (outputName) {
    for (const auto& f : files) std::printf("%s\t%s\n", OutputFileName(TString(f.c_str())).Data(), f.c_str());
    return 0;
  }
  auto d = std::make_unique<Data>();
  int status = 0;
  std::string out;
  for (const auto& f : files) {
    const int s = DumpFile(f, o, *d, out);
    std::fwrite(out.data(), 1, out.size(), stdout);
    out.clear();
    // The highest status wins, and later files are still processed: malformed data (1) followed by
    // a file that cannot be opened (2) gives 2.
    if (s > status) status = s;
  }
  return status;
}
