// The production builder against the reference builder on many random runs:
// each run appends hits to 1..8 board buffers between passes (normal passes,
// sometimes a final one), and after every pass both builders must have
// written the same events with the same numbers, counted the same hits passed
// over, printed the same text and left the same held hits in every buffer.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <sstream>

#include "BuilderHarness.h"
#include "RefBuilder.h"
#include "builder/EventBuilder.h"

namespace {

constexpr int kChannels = Data::ChannelsPerBoard;

struct HitSpec {
  unsigned long long t;
  unsigned short e, f;
  std::vector<unsigned short> trace;
};
using Batch = std::vector<std::array<std::vector<HitSpec>, kChannels>>;  // [board][channel]

struct PassSpec {
  bool last;
  Batch add;  // appended before the pass
};

struct Scenario {
  int nData;
  unsigned tw;
  bool traceOn;
  unsigned verbose;
  std::vector<PassSpec> passes;
  std::string summary;
};

// The families of random runs.
// Resets: time-ordered channels whose clock now and then jumps back (a wrap
// of short stamps, a reset), so that each channel holds a few ordered runs.
// LongRuns: many passes on few boards with hits on nearly every channel in
// every pass, so that channels keep pending hits while many more go through
// them and the compaction has to move them back to slot 0 now and then.
// ManyBoards: more than 32 boards (up to 272, beyond 32 groups of 8), where
// the candidates of an event are searched group by group; some runs wrap, so
// that the window reaches past the largest stamp.
enum class Family { Sorted, Unsorted, ZeroAndEqual, FullRecords, Wrapping, Resets, Mixed, LongRuns, ManyBoards };

Scenario Generate(Family family, unsigned seed) {
  std::mt19937_64 rng(seed * 7919u + static_cast<unsigned>(family));
  auto below = [&](unsigned long long n) { return n ? rng() % n : 0; };
  auto chance = [&](double p) { return std::uniform_real_distribution<>(0, 1)(rng) < p; };

  Scenario s;
  s.nData = 1 + static_cast<int>(below(8));
  static const unsigned kWindows[] = {0, 1, 2, 3, 5, 10, 20, 50};
  s.tw = chance(0.5) ? kWindows[below(8)] : static_cast<unsigned>(below(51));
  s.traceOn = chance(0.3);
  s.verbose = chance(0.25) ? (chance(0.5) ? 1 : 7) : 0;

  const bool mixed = family == Family::Mixed;
  double unsortedP = 0, zeroP = 0, resetP = 0, equalP = chance(0.5) ? 0.1 : 0.0;
  unsigned maxCount = std::array<unsigned, 3>{3, 10, 40}[below(3)];
  unsigned long long W = std::max(1ull, 250ull * s.tw), base = 1 + below(1ull << 40);
  unsigned long long maxGap = 2 * W;
  if (family == Family::Unsorted || (mixed && chance(0.5)))
    unsortedP = std::array<double, 3>{0.05, 0.3, 1.0}[below(3)];
  if (family == Family::ZeroAndEqual || (mixed && chance(0.5))) {
    zeroP = chance(0.5) ? 0.02 : 0.2;
    equalP = chance(0.5) ? 0.3 : 0.7;
  }
  if (family == Family::FullRecords || (mixed && chance(0.3))) {
    maxCount = 150;
    maxGap = 3;
    if (s.tw == 0) s.tw = 1;
  }
  if (family == Family::Resets || (mixed && chance(0.3))) resetP = chance(0.5) ? 0.02 : 0.1;
  if (family == Family::Wrapping) {
    base = ~0ull - below(20 * W);  // stamps wrap past 2^64
    zeroP = chance(0.5) ? 0.05 : 0.0;
  }
  double emptyChannelP = std::uniform_real_distribution<>(0.2, 0.8)(rng);
  int nPasses = 1 + static_cast<int>(below(4));
  unsigned minCount = 1;
  // Families of their own board count: a window of at least 1 us.
  auto boardsAndWindow = [&](int nData) {
    s.nData = nData;
    if (s.tw == 0) s.tw = 1 + static_cast<unsigned>(below(10));
    W = 250ull * s.tw;
    maxGap = 2 * W;
  };
  if (family == Family::LongRuns) {
    boardsAndWindow(1 + static_cast<int>(below(3)));
    emptyChannelP = 0.03;
    nPasses = 15 + static_cast<int>(below(10));
    minCount = 20;
    maxCount = 60;
    if (chance(0.5)) unsortedP = 0.02;
    if (chance(0.5)) resetP = 0.002;
  }
  double emptyBoardP = 0.1;
  if (family == Family::ManyBoards) {
    boardsAndWindow(33 + static_cast<int>(below(240)));
    maxCount = std::array<unsigned, 3>{2, 4, 8}[below(3)];
    emptyChannelP = 0.7;
    emptyBoardP = 0.002;
    if (chance(0.3)) base = ~0ull - below(20 * W);  // stamps wrap past 2^64
    if (chance(0.3)) unsortedP = 0.05;
  }

  std::vector<std::array<unsigned long long, kChannels>> clock(s.nData);
  for (auto& board : clock)
    for (auto& c : board) c = base + below(4 * W);

  for (int p = 0; p < nPasses; ++p) {
    PassSpec pass;
    pass.last = p == nPasses - 1 ? chance(0.7) : chance(family == Family::LongRuns ? 0.01 : 0.1);
    pass.add.resize(s.nData);
    for (int b = 0; b < s.nData; ++b) {
      if (chance(emptyBoardP)) continue;  // this board delivered nothing
      for (int chan = 0; chan < kChannels; ++chan) {
        if (chance(emptyChannelP)) continue;
        auto& hits = pass.add[b][chan];
        const unsigned n = minCount + static_cast<unsigned>(below(maxCount - minCount + 1));
        for (unsigned i = 0; i < n; ++i) {
          unsigned long long& c = clock[b][chan];
          if (!chance(equalP)) c += chance(0.1) ? below(20 * W) : 1 + below(maxGap);
          if (chance(resetP)) c = chance(0.5) ? below(c / 2 + 1) : c - below(8 * W + 1);
          unsigned long long t = c;
          if (chance(unsortedP)) t = c - below(3 * W + 2);
          if (chance(zeroP)) t = 0;
          HitSpec h{t, static_cast<unsigned short>(below(32768)),
                    static_cast<unsigned short>(below(2048)), {}};
          if (s.traceOn)
            for (unsigned k = below(4); k > 0; --k) h.trace.push_back(static_cast<unsigned short>(rng()));
          hits.push_back(std::move(h));
        }
        if (unsortedP >= 1.0) std::shuffle(hits.begin(), hits.end(), rng);
      }
    }
    s.passes.push_back(std::move(pass));
  }
  std::ostringstream os;
  os << "seed " << seed << ": " << s.nData << " boards, window " << s.tw << " us, traces "
     << s.traceOn << ", verbose " << s.verbose << ", " << nPasses << " passes";
  s.summary = os.str();
  return s;
}

void Append(Data** data, const Batch& add) {
  for (size_t b = 0; b < add.size(); ++b)
    for (int chan = 0; chan < kChannels; ++chan)
      for (const HitSpec& h : add[b][chan]) harness::AddHit(data[b], chan, h.t, h.e, h.f, h.trace);
}

// What one pass left behind.
struct PassRecord {
  std::vector<refbuilder::Event> events;
  std::string text;
  unsigned long long passedOver = 0, earlyFlushes = 0, evIDAfter = 0;
  std::vector<harness::Channels> held;
  std::vector<std::string> faults;
};

std::vector<PassRecord> ReplayReference(const Scenario& s) {
  Data** data = harness::Boards(s.nData);
  refbuilder::Run run;
  std::vector<PassRecord> out;
  for (const PassSpec& p : s.passes) {
    Append(data, p.add);
    PassRecord r;
    const auto before = run.events.size();
    const auto passed = run.passedOver, flushes = run.earlyFlushes;
    run.text.clear();
    refbuilder::BuilderPass(run, data, s.nData, s.tw, s.traceOn, p.last, s.verbose);
    r.events.assign(run.events.begin() + before, run.events.end());
    r.text = run.text;
    r.passedOver = run.passedOver - passed;
    r.earlyFlushes = run.earlyFlushes - flushes;
    r.evIDAfter = run.evID;
    r.held = harness::Snapshot(data, s.nData);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<PassRecord> ReplayProduction(const Scenario& s) {
  Data** data = harness::Boards(s.nData);
  unsigned long long nextEvID = 0;
  std::vector<PassRecord> out;
  for (const PassSpec& p : s.passes) {
    Append(data, p.add);
    harness::Outcome o = harness::RunPass(nextEvID, data, s.nData, s.tw, s.traceOn, p.last, s.verbose);
    nextEvID = o.evIDAfter;
    out.push_back({std::move(o.events), std::move(o.text), o.passedOver, o.earlyFlushes,
                   o.evIDAfter, harness::Snapshot(data, s.nData), std::move(o.faults)});
  }
  return out;
}

// Returns "" when both agree, else what differs first.
std::string Compare(const std::vector<PassRecord>& ref, const std::vector<PassRecord>& prod) {
  for (size_t p = 0; p < ref.size(); ++p) {
    const PassRecord& a = ref[p];
    const PassRecord& b = prod[p];
    const std::string at = "pass " + std::to_string(p) + ": ";
    if (!b.faults.empty()) return at + "calling protocol: " + b.faults.front();
    for (size_t i = 0; i < std::min(a.events.size(), b.events.size()); ++i)
      if (!(a.events[i] == b.events[i]))
        return at + "event " + std::to_string(i) + "\n  reference  " + harness::Describe(a.events[i]) +
               "\n  production " + harness::Describe(b.events[i]);
    if (a.events.size() != b.events.size())
      return at + std::to_string(a.events.size()) + " events in the reference, " +
             std::to_string(b.events.size()) + " in production";
    if (a.evIDAfter != b.evIDAfter) return at + "evID after the pass";
    if (a.passedOver != b.passedOver)
      return at + "passed over " + std::to_string(a.passedOver) + " vs " + std::to_string(b.passedOver);
    if (a.earlyFlushes != b.earlyFlushes) return at + "early flushes";
    if (a.text != b.text) return at + "standard output differs";
    if (a.held != b.held) return at + "held hits differ";
  }
  return "";
}

std::string FamilyName(const ::testing::TestParamInfo<Family>& info) {
  static const char* names[] = {"Sorted", "Unsorted", "ZeroAndEqual", "FullRecords",
                                "Wrapping", "Resets", "Mixed", "LongRuns", "ManyBoards"};
  return names[static_cast<int>(info.param)];
}

void PrintTo(Family f, std::ostream* os) { *os << FamilyName(::testing::TestParamInfo<Family>(f, 0)); }

class BuilderDifferential : public ::testing::TestWithParam<Family> {};

TEST_P(BuilderDifferential, ProductionMatchesReference) {
  // Full records make the reference slow (it scans every held slot per event).
  const unsigned kRuns = GetParam() == Family::FullRecords || GetParam() == Family::ManyBoards ? 30
                         : GetParam() == Family::LongRuns                                 ? 6
                                                                                          : 60;
  unsigned events = 0, fullRecords = 0, passedOver = 0, finalsWithHits = 0;
  const unsigned long long movedBefore = BenchBuilderHitsMoved;
  for (unsigned seed = 0; seed < kRuns; ++seed) {
    const Scenario s = Generate(GetParam(), seed);
    const std::vector<PassRecord> ref = ReplayReference(s);
    const std::vector<PassRecord> prod = ReplayProduction(s);
    const std::string diff = Compare(ref, prod);
    ASSERT_EQ(diff, "") << s.summary;
    for (size_t p = 0; p < ref.size(); ++p) {
      events += static_cast<unsigned>(ref[p].events.size());
      passedOver += static_cast<unsigned>(ref[p].passedOver);
      for (const auto& ev : ref[p].events) fullRecords += ev.hits.size() == 100;
      finalsWithHits += s.passes[p].last && !ref[p].events.empty();
    }
  }
  // The family must have exercised what it is there for.
  EXPECT_GT(events, kRuns);
  EXPECT_GT(finalsWithHits, 0u);
  if (GetParam() == Family::FullRecords) {
    EXPECT_GT(fullRecords, 0u);
  }
  if (GetParam() == Family::Unsorted || GetParam() == Family::ZeroAndEqual) {
    EXPECT_GT(passedOver, 0u);
  }
  if (GetParam() == Family::LongRuns) {
    EXPECT_GT(BenchBuilderHitsMoved, movedBefore);  // pending hits went back to slot 0
  }
}

INSTANTIATE_TEST_SUITE_P(Families, BuilderDifferential,
                         ::testing::Values(Family::Sorted, Family::Unsorted, Family::ZeroAndEqual,
                                           Family::FullRecords, Family::Wrapping, Family::Resets,
                                           Family::Mixed, Family::LongRuns, Family::ManyBoards),
                         FamilyName);

}  // namespace
