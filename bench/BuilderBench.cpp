// Cost of one builder pass per held hit, for 1e3 to 1e6 held hits on
// several boards.  Hits come as coincidences: every 400-2400 ticks an event
// of 1-4 hits on random channels of random boards, within 100 ticks; each
// channel's stamps are time-ordered, as a digitizer delivers them.  Only the
// pass is timed (the buffers are refilled between passes, untimed).
// BM_BuilderPassWrapping holds 31-bit stamps (no extended time stamp) that
// wrap in the middle of the pass, so that every channel's order breaks once.
// BM_BuilderWaiting runs the passes of a run: before each pass every board
// delivers the next stretch of its hits, one board lagging behind the others
// so that their hits wait `waits` passes for it before they are due.
//
// Counters: per_held_hit and per_built_hit (time), cut_per_built (hits looked
// at by the cut into time-ordered runs) and moved_per_built (hits moved by
// the compaction), per hit built.
//
//   builder_bench                      every benchmark
//   builder_bench --benchmark_filter=BM_BuilderPass/   production builder, 4 and 8 boards
//   builder_bench --benchmark_filter=Reference   the literal reference, small sizes
//   builder_bench --benchmark_filter=Waiting     passes of a run with a lagging board
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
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
  for (Data* d : boards) d->ForgetRuns();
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
  const unsigned long long cutBefore = BenchBuilderHitsCut, movedBefore = BenchBuilderHitsMoved;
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
  state.counters["cut_per_built"] = static_cast<double>(BenchBuilderHitsCut - cutBefore) / built;
  state.counters["moved_per_built"] = static_cast<double>(BenchBuilderHitsMoved - movedBefore) / built;
}

// The passes of a run.  Every board's hits come from one stream of
// coincidences (MakeWorkload); before each pass each board receives its hits
// of the next stretch of `span` ticks, board 0 those of the stretch `waits`
// - 1 stretches earlier than the others.  The due test waits for board 0,
// so the other boards' hits are held for about `waits` passes.  Only the
// passes are timed; when the stream runs out, a final pass (untimed) empties
// the buffers and the run starts again.
void BM_BuilderWaiting(benchmark::State& state) {
  const int nData = static_cast<int>(state.range(0));
  const unsigned waits = static_cast<unsigned>(state.range(1));
  const unsigned perPass = 100 * static_cast<unsigned>(nData);  // hits per pass, all boards
  const unsigned passes = 400;
  const Workload w = MakeWorkload(nData, perPass * (passes + waits), 777, false);
  const unsigned long long t0 = 1000000, span = perPass * 1400ull / 2.5;  // ticks per stretch
  auto& pool = Pool(nData);
  std::vector<Data*> boards;
  for (int b = 0; b < nData; ++b) boards.push_back(pool[b].get());
  std::vector<std::array<size_t, Data::ChannelsPerBoard>> pos(nData);
  unsigned pass = 0;
  auto restart = [&] {
    for (Data* d : boards) {
      for (int chan = 0; chan < Data::ChannelsPerBoard; ++chan) d->NumEvents[chan] = d->FirstSlot[chan] = 0;
      d->ForgetRuns();
    }
    for (auto& p : pos) p.fill(0);
    pass = 0;
  };
  // Delivers every hit of board b below `until`.
  auto deliver = [&](int b, unsigned long long until) {
    Data* d = boards[b];
    for (int chan = 0; chan < Data::ChannelsPerBoard; ++chan) {
      const auto& s = w.stamps[b][chan];
      size_t& p = pos[b][chan];
      for (; p < s.size() && s[p] < until; ++p) {
        d->Timestamp[chan][d->FirstSlot[chan] + d->NumEvents[chan]] = s[p];
        ++d->NumEvents[chan];
      }
    }
  };
  restart();
  unsigned long long built = 0, held = 0, timedPasses = 0;
  const unsigned long long cutBefore = BenchBuilderHitsCut, movedBefore = BenchBuilderHitsMoved;
  for (auto _ : state) {
    if (pass + waits >= passes) {
      EventBuilder_raw(boards.data(), nData, 1, false, true, 0);
      restart();
    }
    for (int b = 0; b < nData; ++b)
      deliver(b, t0 + span * (pass + 1 + (b == 0 ? 0 : waits - 1)));
    ++pass;
    unsigned long long before = 0, after = 0;
    for (Data* d : boards)
      for (unsigned short n : d->NumEvents) before += n;
    const auto start = std::chrono::steady_clock::now();
    EventBuilder_raw(boards.data(), nData, 1, false, false, 0);
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    for (Data* d : boards)
      for (unsigned short n : d->NumEvents) after += n;
    built += before - after;
    held += before;
    ++timedPasses;
  }
  state.counters["per_built_hit"] = benchmark::Counter(
      static_cast<double>(built), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["per_held_hit"] = benchmark::Counter(
      static_cast<double>(held), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["held"] = static_cast<double>(held) / static_cast<double>(timedPasses);
  state.counters["built"] = static_cast<double>(built) / static_cast<double>(timedPasses);
  state.counters["cut_per_built"] = static_cast<double>(BenchBuilderHitsCut - cutBefore) / built;
  state.counters["moved_per_built"] = static_cast<double>(BenchBuilderHitsMoved - movedBefore) / built;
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
    ->ArgsProduct({{4, 8}, {1000, 10000, 100000, 1000000}, {0, 1}, {0}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuilderPass)
    ->Name("BM_BuilderPassWrapping")
    ->ArgNames({"boards", "held", "final", "wrap"})
    ->ArgsProduct({{4}, {1000, 10000, 100000}, {1}, {1}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuilderWaiting)
    ->ArgNames({"boards", "waits"})
    ->ArgsProduct({{4}, {2, 13, 50}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferenceBuilderPass)
    ->ArgNames({"boards", "held", "final", "wrap"})
    ->ArgsProduct({{4}, {1000, 10000}, {1}, {0}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
