// The decoder on real raw files, per hit, without the cost of the output.
//
//   decoder_bench [--no-traces] FILE...
//
// Reads the files side by side, one board aggregate per file per cycle, as
// run control does, decodes each into its file's buffer and runs a builder
// pass after every cycle (and a final one), so that the buffers' slots are
// used, consumed and moved as in a whole run.  Only the decoding is timed.
// The output is a stand-in: WriteEvent only counts, and with traces the
// stand-in of StoreTrace reads every sample, as storing it would.
// --no-traces: the buffers keep no traces and the passes store none, as in
// a run whose output holds no traces.
//
// Prints one line: hits=N decode_ns=D (nanoseconds of decoding per hit).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "builder/EventBuilder.h"
#include "decoder/Data.h"
#include "decoder/RawFormat.h"
#include "output/Output.h"
#include "output/Record.h"

namespace {
unsigned long long hitsWritten = 0;
unsigned long long sampleSum = 0;  // keeps the stand-in's reads
}  // namespace

void WriteEvent() {
  hitsWritten += multi_evt;
  ++evID;
  multi_evt = 0;
}
void StoreTrace(const std::vector<unsigned short>& trace, bool) {
  for (unsigned short s : trace) sampleSum += s;
}
void StoreTakenTrace(std::vector<unsigned short>& trace, bool first) { StoreTrace(trace, first); }

int main(int argc, char** argv) {
  bool traces = true;
  std::vector<FILE*> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-traces") == 0) {
      traces = false;
      continue;
    }
    FILE* f = std::fopen(argv[i], "rb");
    if (!f) {
      std::fprintf(stderr, "cannot open %s\n", argv[i]);
      return 2;
    }
    files.push_back(f);
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: %s [--no-traces] FILE...\n", argv[0]);
    return 2;
  }
  const int n = static_cast<int>(files.size());
  std::vector<std::unique_ptr<Data>> owned;
  std::vector<Data*> data;
  for (int i = 0; i < n; ++i) {
    owned.emplace_back(new Data);
    owned.back()->keepTraces = traces;
    data.push_back(owned.back().get());
  }

  using Clock = std::chrono::steady_clock;
  Clock::duration decoding{};
  unsigned long long decoded = 0;
  const unsigned window = 2;  // microseconds, as in the whole-run workloads
  for (bool more = true; more;) {
    std::vector<std::unique_ptr<unsigned char[]>> blocks(files.size());
    for (int i = 0; i < n; ++i) {
      unsigned char head[4];
      const size_t got = std::fread(head, 1, 4, files[i]);
      const kvt::AggregateHead h = kvt::ReadAggregateHead(head, got);
      if (h.kind != kvt::HeadKind::Aggregate) {
        more = false;
        break;
      }
      const size_t bytes = 4 * size_t(h.words);
      blocks[i].reset(new unsigned char[bytes]);
      std::memcpy(blocks[i].get(), head, 4);
      const size_t body = std::fread(blocks[i].get() + 4, 1, bytes - 4, files[i]);
      if (body != bytes - 4) more = false;
      const auto t0 = Clock::now();
      data[i]->DecodeAggregate(blocks[i].get(), unsigned(4 + body));
      decoding += Clock::now() - t0;
      for (unsigned short c : data[i]->NumEventsDecoded) decoded += c;
      data[i]->ReleaseAggregate();
      if (!more) break;
    }
    EventBuilder_raw(data.data(), n, window, traces, false, 0);
  }
  EventBuilder_raw(data.data(), n, window, traces, true, 0);
  for (FILE* f : files) std::fclose(f);

  const double ns = std::chrono::duration<double, std::nano>(decoding).count();
  std::printf("hits=%llu decode_ns=%.1f built=%llu%s\n", decoded, decoded ? ns / double(decoded) : 0.0,
              hitsWritten, sampleSum == 1 ? " " : "");
  return 0;
}
