// Cost of one builder pass per held hit, for 1e3, 1e4 and 1e5 held hits on
// several boards.  Hits come as coincidences: every 400-2400 ticks an event
// of 1-4 hits on random channels of random boards, within 100 ticks; each
// channel's stamps are time-ordered, as a digitizer delivers them.  Only the
// pass is timed (the buffers are refilled between passes, untimed).
// BM_BuilderPassWrapping holds 31-bit stamps (no extended time stamp) that
// wrap in the middle of the pass, so that every channel's order breaks once.
//
//   builder_bench                      every benchmark
//   builder_bench --benchmark_filter=BM_BuilderPass/   production builder, 4 and 8 boards
//   builder_bench --benchmark_filter=Reference   the literal reference, small sizes
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "decoder/Data.h"
#include "builder/EventBuilder.h"
#include "output/Record.h"
#include "RefBuilder.h"

namespace {

struct Workload {
  int nData = 0;
  // Per board and channel the stamps of the held hits, in slot order.
  std::vector<std::vector<std::vector<unsigned long long>>> stamps;
};

Workload MakeWorkload(int nData, unsigned heldHits, unsigned seed, bool wrap31) {
  Workload w;
  w.nData = nData;
  w.stamps.assign(nData, std::vector<std::vector<unsigned long long>>(Data::ChannelsPerBoard));
  std::mt19937_64 rng(seed);
  unsigned long long t0 = 1000000;
  for (unsigned made = 0; made < heldHits;) {
    t0 += 400 + rng() % 2000;
    const unsigned multiplicity = 1 + rng() % 4;
    for (unsigned k = 0; k < multiplicity && made < heldHits; ++k, ++made)
      w.stamps[rng() % nData][rng() % Data::ChannelsPerBoard].push_back(t0 + rng() % 100);
  }
  // Several hits of one event may land on one channel out of order: keep
  // each channel time-ordered.
  for (auto& board : w.stamps)
    for (auto& c : board) std::sort(c.begin(), c.end());
  if (wrap31) {  // 31-bit stamps: move the middle of the pass onto the wrap
    const unsigned long long middle = 1000000 + heldHits / 2 * 1400 / 2.5;
    for (auto& board : w.stamps)
      for (auto& c : board)
        for (auto& t : c) t = (t + (1ull << 31) - middle) & ((1ull << 31) - 1);
  }
  return w;
}

std::vector<std::unique_ptr<Data>>& Pool(int n) {
  static std::vector<std::unique_ptr<Data>> pool;
  while (static_cast<int>(pool.size()) < n) pool.push_back(std::make_unique<Data>());
  return pool;
}

void Fill(const Workload& w, std::vector<Data*>& boards) {
  for (int b = 0; b < w.nData; ++b)
    for (int chan = 0; chan < Data::ChannelsPerBoard; ++chan) {
      const auto& s = w.stamps[b][chan];
      std::copy(s.begin(), s.end(), boards[b]->Timestamp[chan]);
      boards[b]->FirstSlot[chan] = 0;
      boards[b]->NumEvents[chan] = static_cast<unsigned short>(s.size());
    }
  for (Data* d : boards) BuilderForget(d);
}

template <class PassFn>
void RunPasses(benchmark::State& state, PassFn pass) {
  const int nData = static_cast<int>(state.range(0));
  const unsigned held = static_cast<unsigned>(state.range(1));
  const bool final = state.range(2) != 0;
  const bool wrap31 = state.range(3) != 0;
  // Passes rotate over different workloads, a million hits in all, so that
  // small passes do not replay one sequence the branch predictor learns.
  std::vector<Workload> workloads;
  for (unsigned k = 0; k < std::max(1u, 1000000u / held); ++k)
    workloads.push_back(MakeWorkload(nData, held, 12345 + k, wrap31));
  auto& pool = Pool(nData);
  std::vector<Data*> boards;
  for (int b = 0; b < nData; ++b) boards.push_back(pool[b].get());
  unsigned long long events = 0, left = 0;
  size_t next = 0;
  for (auto _ : state) {
    Fill(workloads[next], boards);
    next = (next + 1) % workloads.size();
    const unsigned long long before = evID;
    const auto start = std::chrono::steady_clock::now();
    pass(boards.data(), nData, final);
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    events += evID - before;
    for (Data* d : boards)
      for (unsigned short n : d->NumEvents) left += n;
  }
  const double passes = static_cast<double>(state.iterations());
  // Cost of the pass divided by the hits it held.
  state.counters["per_held_hit"] = benchmark::Counter(
      held * passes, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  const double built = held * passes - static_cast<double>(left);
  // A normal pass leaves the hits that are not yet due: divide by those built too.
  state.counters["per_built_hit"] = benchmark::Counter(
      built, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["built"] = built / passes;
  state.counters["events"] = static_cast<double>(events) / passes;
}

void BM_BuilderPass(benchmark::State& state) {
  RunPasses(state, [](Data** data, int nData, bool final) {
    EventBuilder_raw(data, nData, 1, false, final, 0);
  });
}

void BM_ReferenceBuilderPass(benchmark::State& state) {
  RunPasses(state, [](Data** data, int nData, bool final) {
    refbuilder::Run run;
    refbuilder::BuilderPass(run, data, nData, 1, false, final, 0);
    evID += run.evID;
  });
}

}  // namespace

// final: 0 a normal pass (the due test and the exhausted-board end may leave
// hits for the next cycle), 1 the final pass (builds every held hit).
BENCHMARK(BM_BuilderPass)
    ->ArgNames({"boards", "held", "final", "wrap"})
    ->ArgsProduct({{4, 8}, {1000, 10000, 100000}, {0, 1}, {0}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuilderPass)
    ->Name("BM_BuilderPassWrapping")
    ->ArgNames({"boards", "held", "final", "wrap"})
    ->ArgsProduct({{4}, {1000, 10000, 100000}, {1}, {1}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferenceBuilderPass)
    ->ArgNames({"boards", "held", "final", "wrap"})
    ->ArgsProduct({{4}, {1000, 10000}, {1}, {0}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
