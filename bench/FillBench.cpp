// The tree filling alone: entries shaped like the event builder's output
// (2 or 3 hits each, as in a run of four boards with a window of a few
// microseconds), filled into a tree whose baskets are stored uncompressed on
// the filling thread and written to /dev/null, so that what is timed is the
// filling thread's own work per entry.
//
//   fill_bench [--benchmark_filter=...]
//
// Counters: time per entry (the benchmark's time), per hit, and with traces
// per sample.
#include <benchmark/benchmark.h>

#include <vector>

#include "output/Branches.h"
#include "TClonesArray.h"
#include "CompressionSettings.h"
#include "TFile.h"
#include "TGraph.h"
#include "TTree.h"

namespace {

struct Record {
  ULong64_t evID = 0;
  UShort_t multi = 0, bd[100] = {}, ch[100] = {}, e[100] = {}, ef[100] = {}, traceLength[100] = {};
  ULong64_t et[100] = {};
};


// samples: 0 for a tree without traces, else samples per trace.
void BM_Fill(benchmark::State& state) {
  const int samples = static_cast<int>(state.range(0));
  rootio::SetCompressionWorkers(0);
  TFile file("/dev/null", "recreate", "", 0);
  TTree tree("tree", "fill bench", 99);
  Record r;
  TClonesArray* clones = samples > 0 ? new TClonesArray("TGraph", 1000, false) : nullptr;
  MakeOutputBranches(tree, OutputArrays{&r.evID, &r.multi, r.bd, r.ch, r.e, r.et, r.ef, r.traceLength, clones});
  std::vector<UShort_t> wave(static_cast<size_t>(samples));
  long long hits = 0, i = 0;
  for (auto _ : state) {
    r.multi = static_cast<UShort_t>(2 + (i % 3 == 0));
    if (clones) clones->Clear("C");
    for (int k = 0; k < r.multi; ++k) {
      r.bd[k] = static_cast<UShort_t>(k);
      r.ch[k] = static_cast<UShort_t>((i + k) & 15);
      r.e[k] = static_cast<UShort_t>(1000 + (i & 1023));
      r.et[k] = static_cast<ULong64_t>(i) * 1000 + static_cast<ULong64_t>(k);
      r.ef[k] = static_cast<UShort_t>((i + k) & 1023);
      if (clones) {
        for (int p = 0; p < samples; ++p) wave[static_cast<size_t>(p)] = static_cast<UShort_t>((i + p) & 0x3fff);
        r.traceLength[k] = static_cast<UShort_t>(samples);
        TGraph* g = static_cast<TGraph*>(clones->ConstructedAt(k, "C"));
        g->Clear();
        g->SetPoints(samples, wave.data());
      }
    }
    hits += r.multi;
    tree.Fill();
    ++r.evID;
    ++i;
  }
  state.counters["per_hit"] =
      benchmark::Counter(static_cast<double>(hits), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (samples > 0)
    state.counters["per_sample"] = benchmark::Counter(static_cast<double>(hits) * samples,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  tree.Write();
  file.Close();
  delete clones;
}
BENCHMARK(BM_Fill)->Arg(0)->Arg(32)->Arg(500)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
