// The event builder pass and the buffer compaction.
//
// A pass looks at every channel of every board buffer as a lane of held hits
// (slots 0 .. NumEvents-1).  Each event takes the earliest pending hit as its
// seed and gathers, board by board, channel by channel, slot by slot, every
// pending hit whose time stamp lies within the window after the seed.  The
// gathering takes the *whole* pending range of a lane into account (a hit
// outside the window does not end a lane's scan), so a straight scan costs
// O(held hits) per event.  Here each lane is cut, once per pass, into maximal
// runs of non-decreasing time stamps; within such a run the hits that join
// form at most two contiguous slot ranges that galloping searches find.  A
// min-tree over the lanes' first pending stamps gives the seed and the lanes
// whose first pending hit lies in the window; a time-ordered lane beyond the
// window cannot hold a joining hit and is not visited.  An event thus costs
// O((joined hits + lanes visited) x log lanes + boards), plus the runs ahead
// in lanes whose order is broken; the per-board counts of exhausted channels
// are kept up to date as lanes run dry instead of being recounted.
#include "builder/EventBuilder.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "decoder/Data.h"
#include "output/Output.h"
#include "output/Record.h"

unsigned long long builderPassedOver = 0;
unsigned long long builderEarlyFlushes = 0;

namespace {

using Stamp = unsigned long long;  // time stamps, ticks of 4 ns
constexpr int kChannels = Data::ChannelsPerBoard;
constexpr Stamp kNoTime = ~0ull;

// The window test in floating point (ticks of 4 ns to microseconds), in the
// order of its multiplications: its rounding decides the edges (1 us admits
// 249 ticks, not 250), and it is the program's established behaviour, kept on
// purpose.
bool InWindowLiteral(Stamp d, unsigned int timeWindow) {
  const double x = ((static_cast<double>(d) * 4.0) * 1e-9) * 1e6;
  return static_cast<double>(timeWindow) >= x;
}

// One channel of one board during a pass.
struct Lane {
  const Stamp* ts;  // Timestamp[chan] of the board
  unsigned n;       // held hits (NumEvents[chan])
  unsigned next;    // nextIndex: first slot not consumed; only grows
  unsigned run;     // run cursor: runStart_[run] <= next; only grows
  unsigned runEnd;  // one past the lane's last run in runStart_
};

// First k in [lo, hi) with pred(k), for pred false..true over [lo, hi);
// hi when there is none.  Gallops from lo, so it costs O(log(k - lo)).
template <class Pred>
unsigned FirstTrue(unsigned lo, unsigned hi, Pred pred) {
  if (lo >= hi || pred(lo)) return lo;
  // Invariant: pred(lo + below) is false; pred(lo + above) is true or lo + above >= hi.
  unsigned below = 0, above = 1;
  while (lo + above < hi && !pred(lo + above)) {
    below = above;
    above = above * 2 < hi - lo ? above * 2 : hi - lo;
  }
  unsigned f = lo + below, t = std::min(lo + above, hi);
  while (t - f > 1) {
    const unsigned mid = f + (t - f) / 2;
    if (pred(mid)) t = mid; else f = mid;
  }
  return t;
}

class Pass {
 public:
  Pass(Data** data, int nData, unsigned int timeWindow, bool traceOn, bool finalMode,
       unsigned int verbose);
  void Run(Stamp smallestLast);

 private:
  size_t LaneCount() const { return lanes_.size(); }
  void SetNext(size_t i, unsigned next);
  size_t EarliestLane() const;
  void CollectHeadsAtMost(Stamp bound);
  void Prepare();
  void Place(size_t i, unsigned slot, bool opensEvent);
  unsigned GatherLane(size_t i, Stamp seedTime);
  void Gather(Stamp seedTime);
  void PrintEvent(unsigned exhaustedBd);
  void Compact();

  Data** data_;
  int nData_;
  unsigned int timeWindow_;
  bool traceOn_;
  bool finalMode_;
  unsigned int verbose_;
  Stamp limit_;  // largest tick difference within the window
  std::vector<Lane> lanes_;  // lane i is channel i % 16 of board position i / 16
  std::vector<unsigned> runStart_;  // first slot of each run, lane after lane

  // A min-tree over the lanes' first pending stamps (kNoTime once a lane is
  // used up; a pending hit at kNoTime can never be the earliest either):
  // leaf i at tree_[leaves_ + i].  The root is the earliest pending stamp;
  // descending to the left on equal values finds the lowest lane, which is
  // the tie rule (board position, then channel).
  size_t leaves_ = 1;
  std::vector<Stamp> tree_;
  std::vector<unsigned> candidates_;  // lanes whose first pending hit lies in the window
  size_t candidateCount_ = 0;
  // Lanes whose pending hits are not known to be time-ordered (the lane's
  // run cursor is not yet on its last run), in lane order.  Only these need a
  // look when their first pending hit lies beyond the window.
  std::vector<unsigned> unordered_;

  // Per board position.
  std::vector<unsigned> emptyChannels_;   // channels holding no hit
  std::vector<unsigned> usedUpChannels_;  // channels holding hits, all consumed
  std::vector<unsigned> usedUpAtScan_;    // usedUpChannels_ when the gathering starts
  std::vector<unsigned> endedInEvent_;    // channels whose last hit joined this event
  std::vector<unsigned> exhaustedChannels_;
  std::vector<char> channelUsedUp_;
  std::vector<char> boardDone_;
};

Pass::Pass(Data** data, int nData, unsigned int timeWindow, bool traceOn, bool finalMode,
           unsigned int verbose)
    : data_(data), nData_(nData), timeWindow_(timeWindow), traceOn_(traceOn),
      finalMode_(finalMode), verbose_(verbose), limit_(BuilderWindowTicks(timeWindow)),
      lanes_(static_cast<size_t>(nData) * kChannels), emptyChannels_(nData),
      usedUpChannels_(nData), usedUpAtScan_(nData), endedInEvent_(nData),
      exhaustedChannels_(nData), channelUsedUp_(nData), boardDone_(nData) {
  while (leaves_ < lanes_.size()) leaves_ *= 2;
  tree_.assign(2 * leaves_, kNoTime);
  candidates_.resize(lanes_.size());
}

void Pass::SetNext(size_t i, unsigned next) {
  Lane& ln = lanes_[i];
  if (next >= ln.n && ln.next < ln.n) ++usedUpChannels_[i / kChannels];
  ln.next = next;
  size_t node = leaves_ + i;
  tree_[node] = next < ln.n ? ln.ts[next] : kNoTime;
  for (node /= 2; node >= 1; node /= 2) {
    const Stamp m = std::min(tree_[2 * node], tree_[2 * node + 1]);
    if (tree_[node] == m) break;  // the ancestors keep their values too
    tree_[node] = m;
  }
}

size_t Pass::EarliestLane() const {
  size_t node = 1;
  // Left on equal values (the lower lanes); computed, not branched on.
  while (node < leaves_) node = 2 * node + (tree_[2 * node] != tree_[node]);
  return node - leaves_;
}

// Sets candidates_ to every lane whose leaf is <= bound, in lane order.  The
// tree node four levels above the leaves holds the minimum of one board's 16
// lanes, so boards without a candidate cost one compare; within a board the
// 16 compares set bits without branches.
void Pass::CollectHeadsAtMost(Stamp bound) {
  const Stamp* leaf = tree_.data() + leaves_;
  const Stamp* board = tree_.data() + leaves_ / kChannels;  // leaves_ is a multiple of 16
  unsigned* out = candidates_.data();
  size_t found = 0;
  for (int b = 0; b < nData_; ++b) {
    if (board[b] > bound) continue;
    const Stamp* l = leaf + static_cast<size_t>(b) * kChannels;
    unsigned bits = 0;
    for (int j = 0; j < kChannels; ++j) bits |= static_cast<unsigned>(l[j] <= bound) << j;
    for (; bits != 0; bits &= bits - 1)
      out[found++] = static_cast<unsigned>(b * kChannels + __builtin_ctz(bits));
  }
  candidateCount_ = found;
}

// Cuts every lane into maximal runs of non-decreasing time stamps.
void Pass::Prepare() {
  for (size_t i = 0; i < LaneCount(); ++i) {
    const Data* d = data_[i / kChannels];
    const int chan = static_cast<int>(i % kChannels);
    Lane& ln = lanes_[i];
    ln.ts = d->Timestamp[chan];
    ln.n = d->NumEvents[chan];
    ln.next = 0;
    ln.run = static_cast<unsigned>(runStart_.size());
    if (ln.n > 0) runStart_.push_back(0);
    // Held hits are pending for several passes, so this scan is repeated on
    // them: a branch-free test of the whole lane first (time-ordered is the
    // normal case), the cuts only where the order is broken.
    unsigned breaks = 0;
    for (unsigned k = 1; k < ln.n; ++k) breaks += ln.ts[k] < ln.ts[k - 1];
    if (breaks != 0)
      for (unsigned k = 1; k < ln.n; ++k)
        if (ln.ts[k] < ln.ts[k - 1]) runStart_.push_back(k);
    ln.runEnd = static_cast<unsigned>(runStart_.size());
    if (ln.n == 0) ++emptyChannels_[i / kChannels];
    if (ln.runEnd - ln.run > 1) unordered_.push_back(static_cast<unsigned>(i));
    tree_[leaves_ + i] = ln.n > 0 ? ln.ts[0] : kNoTime;
  }
  for (size_t node = leaves_ - 1; node >= 1; --node)
    tree_[node] = std::min(tree_[2 * node], tree_[2 * node + 1]);
}

void Pass::Place(size_t i, unsigned slot, bool opensEvent) {
  const Data* d = data_[i / kChannels];
  const int chan = static_cast<int>(i % kChannels);
  const unsigned m = multi_evt;
  bd[m] = d->boardID;
  ch[m] = static_cast<unsigned short>(chan);
  e[m] = d->Energy[chan][slot];
  e_t[m] = d->Timestamp[chan][slot];
  e_f[m] = d->fineTime[chan][slot];
  if (traceOn_) StoreTrace(d->Waveform1[chan][slot], opensEvent);
  multi_evt = static_cast<unsigned short>(m + 1);
}

// Places every pending hit of lane i that joins the event of the seed at
// seedTime, in slot order, while the record has room.  A hit joins when its
// stamp t is not 0 and t - seedTime (wrapping) <= limit_.  Returns the number
// of hits placed and moves nextIndex past the last of them; hits skipped
// before it are consumed without being built.
unsigned Pass::GatherLane(size_t i, Stamp seedTime) {
  Lane& ln = lanes_[i];
  const Stamp* ts = ln.ts;
  const unsigned j = ln.next;
  while (ln.run + 1 < ln.runEnd && runStart_[ln.run + 1] <= j) ++ln.run;

  unsigned placed = 0, last = 0;
  auto place = [&](unsigned from, unsigned to) {
    for (unsigned k = from; k < to && multi_evt < MaxMulti; ++k) {
      Place(i, k, false);
      ++placed;
      last = k;
    }
  };
  auto outside = [&](unsigned k) { return ts[k] - seedTime > limit_; };
  for (unsigned r = ln.run; r < ln.runEnd && multi_evt < MaxMulti; ++r) {
    const unsigned lo = std::max(runStart_[r], j);
    const unsigned hi = r + 1 < ln.runEnd ? runStart_[r + 1] : ln.n;
    // Within [lo, hi) stamps are non-decreasing.  Zero stamps come first.
    // The common shapes first: the whole run at or after the seed, or the
    // whole run before it (an order broken by a stamp wrap or a reset).
    if (ts[lo] >= seedTime && ts[lo] != 0) {
      place(lo, FirstTrue(lo, hi, outside));
      continue;
    }
    if (ts[hi - 1] < seedTime && ts[lo] != 0) {
      place(lo, FirstTrue(lo, hi, outside));  // t - seedTime wraps, growing with k
      continue;
    }
    const unsigned z = FirstTrue(lo, hi, [&](unsigned k) { return ts[k] != 0; });
    // [z, q): stamps before the seed, where t - seedTime wraps; [q, hi): at
    // or after it.  In each part t - seedTime grows with k, so the joining
    // hits are a prefix of each part.
    const unsigned q = FirstTrue(z, hi, [&](unsigned k) { return ts[k] >= seedTime; });
    place(z, FirstTrue(z, q, outside));
    place(q, FirstTrue(q, hi, outside));
  }
  if (placed > 0) {
    builderPassedOver += (last + 1 - j) - placed;
    SetNext(i, last + 1);
  }
  return placed;
}

// The gathering of one event, in lane order (board position, channel).
// Which lanes can hold a joining hit: every lane's first pending stamp is at
// or after the seed's (the seed is the earliest), except where a lane's own
// order is broken.  So a time-ordered lane whose first pending hit lies
// beyond the window holds none; the others are the lanes whose first
// pending stamp lies within [seed, seed + limit] (found in the min-tree) and
// the unordered lanes.  Where seed + limit passes the end of the 64-bit range
// the window reaches over to small stamps; only an unordered lane can hold
// one, so the bound simply stops at the largest stamp.
void Pass::Gather(Stamp seedTime) {
  CollectHeadsAtMost(seedTime > kNoTime - limit_ ? kNoTime : seedTime + limit_);
  const size_t nc = candidateCount_;
  size_t c = 0, u = 0, keep = 0;
  while (c < nc || u < unordered_.size()) {
    if (multi_evt >= MaxMulti) {  // a full record ends the gathering
      while (u < unordered_.size()) unordered_[keep++] = unordered_[u++];
      break;
    }
    unsigned i;
    bool fromUnordered = false;
    if (u < unordered_.size() && (c >= nc || unordered_[u] <= candidates_[c])) {
      i = unordered_[u++];
      fromUnordered = true;
      if (c < nc && candidates_[c] == i) ++c;
    } else {
      i = candidates_[c++];
    }
    Lane& ln = lanes_[i];
    const size_t b = i / kChannels;
    if (ln.next < ln.n && !boardDone_[b] && GatherLane(i, seedTime) > 0 && ln.next == ln.n)
      ++endedInEvent_[b];
    if (fromUnordered && ln.next < ln.n && ln.run + 1 < ln.runEnd) unordered_[keep++] = i;
  }
  unordered_.resize(keep);
}

void Pass::PrintEvent(unsigned exhaustedBd) {
  printf("=============== multi : %d , ev : %llu\n", static_cast<int>(multi_evt), evID);
  for (int m = 0; m < multi_evt; ++m)
    printf("%3d, bd, ch : %2d, %2d, %u, %llu \n", m, static_cast<int>(bd[m]),
           static_cast<int>(ch[m]), static_cast<unsigned>(e[m]), e_t[m]);
  printf("=============== Last Ev , exhaustedBd %d \n", static_cast<int>(exhaustedBd));
  for (int chan = 0; chan < kChannels; ++chan)
    for (int b = 0; b < nData_; ++b) {
      const Lane& ln = lanes_[static_cast<size_t>(b) * kChannels + chan];
      if (ln.next != 0)
        printf("board %d %2d, %d %d\n", b + 1, chan, static_cast<int>(ln.next),
               static_cast<int>(ln.n));
    }
}

void Pass::Run(Stamp smallestLast) {
  Prepare();
  // Three windows at 250 ticks per microsecond, exact in integers, while the
  // window test itself rounds in floating point: both are the program's
  // established behaviour and kept on purpose.
  const Stamp holdBack = 3ull * timeWindow_ * 250ull;
  for (;;) {
    const Stamp best = tree_[1];
    // Not yet due: hits close to the newest held data wait for the next cycle.
    if (!finalMode_ && smallestLast - best < holdBack) break;
    if (best == kNoTime) break;  // no pending hit lies before the end of time

    const size_t seed = EarliestLane();
    Place(seed, lanes_[seed].next, true);
    SetNext(seed, lanes_[seed].next + 1);
    const Stamp seedTime = e_t[0];

    // Per board: a channel counts as exhausted when it is empty, was used up
    // before the gathering reached it, or had its last hit gathered now.
    for (int b = 0; b < nData_; ++b) {
      usedUpAtScan_[b] = usedUpChannels_[b];
      endedInEvent_[b] = 0;
    }
    if (timeWindow_ != 0) Gather(seedTime);
    unsigned exhaustedBd = 0;
    for (int b = 0; b < nData_; ++b) {
      exhaustedChannels_[b] = emptyChannels_[b] + usedUpAtScan_[b] + endedInEvent_[b];
      channelUsedUp_[b] = usedUpAtScan_[b] > 0;
      if (channelUsedUp_[b] && exhaustedChannels_[b] >= kChannels) {
        ++exhaustedBd;
        boardDone_[b] = true;
      }
    }

    if (verbose_) PrintEvent(exhaustedBd);
    WriteEvent();
    // More data will come for a normal pass: it ends once boards run dry.
    if (!finalMode_ && (static_cast<int>(exhaustedBd) >= nData_ || exhaustedBd >= 4)) break;
  }
  Compact();
}

// Drops the consumed hits of every lane and moves the pending ones to slot 0
// onward.  Traces change places by swap, so no sample is copied and the freed
// slots keep their storage for the decoder to reuse.
void Pass::Compact() {
  for (int b = 0; b < nData_; ++b) {
    Data* d = data_[b];
    for (int chan = 0; chan < kChannels; ++chan) {
      const Lane& ln = lanes_[static_cast<size_t>(b) * kChannels + chan];
      const unsigned n = ln.n, next = ln.next;
      if (n == 0 || next == 0) continue;
      const unsigned keep = n - next;
      std::copy_n(d->Timestamp[chan] + next, keep, d->Timestamp[chan]);
      std::copy_n(d->Energy[chan] + next, keep, d->Energy[chan]);
      std::copy_n(d->fineTime[chan] + next, keep, d->fineTime[chan]);
      for (unsigned i = 0; i < keep; ++i) d->Waveform1[chan][i].swap(d->Waveform1[chan][i + next]);
      d->NumEvents[chan] = static_cast<unsigned short>(keep);
    }
  }
}

}  // namespace

unsigned long long BuilderWindowTicks(unsigned int timeWindow) {
  // The window test is monotonic in d (conversion and multiplications by
  // positive constants round monotonically): find its last passing d.
  Stamp lo = 0, hi = kNoTime;  // test(lo) holds (x = 0), test(hi) fails
  while (hi - lo > 1) {
    const Stamp mid = lo + (hi - lo) / 2;
    if (InWindowLiteral(mid, timeWindow)) lo = mid; else hi = mid;
  }
  return lo;
}

void EventBuilder_raw(Data** data, int nData, unsigned int timeWindow, bool traceOn,
                      bool isLastEvent, unsigned int verbose) {
  if (verbose) printf("======================== Event Builder \n");

  // Pressure valve: a normal pass whose seeds would all be held back while
  // some channel fills up would end in dropped hits.  Build everything now.
  bool finalMode = isLastEvent;
  if (!isLastEvent) {
    for (int b = 0; b < nData && !finalMode; ++b)
      for (int chan = 0; chan < kChannels; ++chan)
        if (data[b]->NumEvents[chan] >= BuilderFlushHeldHits) finalMode = true;
    if (finalMode) ++builderEarlyFlushes;
  }

  Stamp firstTime = kNoTime, lastTime = 0, smallestLast = kNoTime;
  for (int b = 0; b < nData; ++b) {
    const Data* d = data[b];
    bool holdsHits = false;
    for (int chan = 0; chan < kChannels; ++chan) {
      const unsigned n = d->NumEvents[chan];
      if (n == 0) continue;
      holdsHits = true;
      firstTime = std::min<Stamp>(firstTime, d->Timestamp[chan][0]);
      lastTime = std::max<Stamp>(lastTime, d->Timestamp[chan][n - 1]);
      smallestLast = std::min<Stamp>(smallestLast, d->Timestamp[chan][n - 1]);
    }
    // A board without data may still receive hits that belong to the held
    // ones: wait for it.  The final pass has nothing more to wait for.
    if (!holdsHits && !finalMode) return;
  }
  if (verbose)
    printf("================  time range : %llu - %llu, smallest Last %llu\n",
           firstTime, lastTime, smallestLast);

  if (nData <= 0) return;  // nothing to build, nothing to compact
  Pass(data, nData, timeWindow, traceOn, finalMode, verbose).Run(smallestLast);
}
