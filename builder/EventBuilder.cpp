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
// form at most two contiguous slot ranges that galloping searches find, so an
// event costs O(lanes + runs ahead + joined hits), and for time-ordered
// channels (the normal case: one run) the gathering stops right at the first
// hit beyond the window.
#include "EventBuilder.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "Data.h"
#include "Record.h"

unsigned long long builderPassedOver = 0;
unsigned long long builderEarlyFlushes = 0;

namespace {

using Stamp = unsigned long long;  // time stamps, ticks of 4 ns
constexpr int kChannels = Data::ChannelsPerBoard;
constexpr Stamp kNoTime = ~0ull;

bool InWindowLiteral(Stamp d, unsigned int timeWindow) {
  const double x = ((static_cast<double>(d) * 4.0) * 1e-9) * 1e6;
  return static_cast<double>(timeWindow) >= x;
}

// One channel of one board during a pass.
struct Lane {
  const Stamp* ts;   // Timestamp[chan] of the board
  unsigned n;           // held hits (NumEvents[chan])
  unsigned next;        // nextIndex: first slot not consumed; only grows
  unsigned run;         // first run that may still hold pending hits
  unsigned runEnd;      // one past the lane's last run in runStart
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
       unsigned int verbose)
      : data_(data), nData_(nData), timeWindow_(timeWindow), traceOn_(traceOn),
        finalMode_(finalMode), verbose_(verbose), limit_(BuilderWindowTicks(timeWindow)),
        lanes_(static_cast<size_t>(nData) * kChannels), head_(lanes_.size(), kNoTime),
        exhaustedChannels_(nData), channelUsedUp_(nData), boardDone_(nData) {}

  void Run(Stamp smallestLast);

 private:
  Lane& lane(int b, int chan) { return lanes_[static_cast<size_t>(b) * kChannels + chan]; }
  void SetNext(size_t i, unsigned next) {
    lanes_[i].next = next;
    head_[i] = next < lanes_[i].n ? lanes_[i].ts[next] : kNoTime;
  }
  void Prepare();
  void Place(int b, int chan, unsigned slot, bool opensEvent);
  unsigned GatherLane(int b, int chan, Stamp seedTime);
  void PrintEvent(unsigned exhaustedBd);
  void Compact();

  Data** data_;
  int nData_;
  unsigned int timeWindow_;
  bool traceOn_;
  bool finalMode_;
  unsigned int verbose_;
  Stamp limit_;  // largest tick difference within the window
  std::vector<Lane> lanes_;
  // Stamp of each lane's first pending hit, kNoTime when none is left (a
  // pending hit at kNoTime can never be the earliest either).  Kept in step
  // with Lane::next so that the search for the seed reads one array.
  std::vector<Stamp> head_;
  std::vector<unsigned> runStart_;  // first slot of each run, lane after lane
  std::vector<unsigned> exhaustedChannels_;
  std::vector<char> channelUsedUp_;
  std::vector<char> boardDone_;
};

// Cuts every lane into maximal runs of non-decreasing time stamps.
void Pass::Prepare() {
  for (int b = 0; b < nData_; ++b) {
    for (int chan = 0; chan < kChannels; ++chan) {
      Lane& ln = lane(b, chan);
      ln.ts = data_[b]->Timestamp[chan];
      ln.n = data_[b]->NumEvents[chan];
      ln.next = 0;
      ln.run = static_cast<unsigned>(runStart_.size());
      if (ln.n > 0) runStart_.push_back(0);
      for (unsigned k = 1; k < ln.n; ++k)
        if (ln.ts[k] < ln.ts[k - 1]) runStart_.push_back(k);
      ln.runEnd = static_cast<unsigned>(runStart_.size());
      SetNext(static_cast<size_t>(b) * kChannels + chan, 0);
    }
  }
}

void Pass::Place(int b, int chan, unsigned slot, bool opensEvent) {
  const Data* d = data_[b];
  const unsigned m = multi_evt;
  bd[m] = d->boardID;
  ch[m] = static_cast<unsigned short>(chan);
  e[m] = d->Energy[chan][slot];
  e_t[m] = d->Timestamp[chan][slot];
  e_f[m] = d->fineTime[chan][slot];
  if (traceOn_) StoreTrace(d->Waveform1[chan][slot], opensEvent);
  multi_evt = static_cast<unsigned short>(m + 1);
}

// Places every pending hit of the lane that joins the event of the seed at
// seedTime, in slot order, while the record has room.  A hit joins when its
// stamp t is not 0 and t - seedTime (wrapping) <= limit_.  Returns the number
// of hits placed and moves nextIndex past the last of them; hits skipped
// before it are consumed without being built.
unsigned Pass::GatherLane(int b, int chan, Stamp seedTime) {
  Lane& ln = lane(b, chan);
  const Stamp* ts = ln.ts;
  const unsigned j = ln.next;
  while (ln.run + 1 < ln.runEnd && runStart_[ln.run + 1] <= j) ++ln.run;

  unsigned placed = 0, last = 0;
  auto place = [&](unsigned from, unsigned to) {
    for (unsigned k = from; k < to && multi_evt < MaxMulti; ++k) {
      Place(b, chan, k, false);
      ++placed;
      last = k;
    }
  };
  for (unsigned r = ln.run; r < ln.runEnd && multi_evt < MaxMulti; ++r) {
    const unsigned lo = std::max(runStart_[r], j);
    const unsigned hi = r + 1 < ln.runEnd ? runStart_[r + 1] : ln.n;
    // Within [lo, hi) stamps are non-decreasing.  Zero stamps come first.
    const unsigned z = FirstTrue(lo, hi, [&](unsigned k) { return ts[k] != 0; });
    // [z, q): stamps before the seed, where t - seedTime wraps; [q, hi): at
    // or after it.  In each part t - seedTime grows with k, so the joining
    // hits are a prefix of each part.
    const unsigned q = FirstTrue(z, hi, [&](unsigned k) { return ts[k] >= seedTime; });
    auto outside = [&](unsigned k) { return ts[k] - seedTime > limit_; };
    place(z, FirstTrue(z, q, outside));
    place(q, FirstTrue(q, hi, outside));
  }
  if (placed > 0) {
    builderPassedOver += (last + 1 - j) - placed;
    SetNext(static_cast<size_t>(b) * kChannels + chan, last + 1);
  }
  return placed;
}

void Pass::PrintEvent(unsigned exhaustedBd) {
  printf("=============== multi : %d , ev : %llu\n", static_cast<int>(multi_evt), evID);
  for (int m = 0; m < multi_evt; ++m)
    printf("%3d, bd, ch : %2d, %2d, %u, %llu \n", m, static_cast<int>(bd[m]),
           static_cast<int>(ch[m]), static_cast<unsigned>(e[m]), e_t[m]);
  printf("=============== Last Ev , exhaustedBd %d \n", static_cast<int>(exhaustedBd));
  for (int chan = 0; chan < kChannels; ++chan)
    for (int b = 0; b < nData_; ++b) {
      const Lane& ln = lane(b, chan);
      if (ln.next != 0)
        printf("board %d %2d, %d %d\n", b + 1, chan, static_cast<int>(ln.next),
               static_cast<int>(ln.n));
    }
}

void Pass::Run(Stamp smallestLast) {
  Prepare();
  const Stamp holdBack = 3ull * timeWindow_ * 250ull;  // three windows, in ticks
  for (;;) {
    // Earliest pending hit; ties go to the lowest board position, then channel.
    // Lanes run board by board, channel by channel: the first strict
    // minimum is the tie rule.
    Stamp best = kNoTime;
    size_t bestLane = head_.size();
    for (size_t i = 0; i < head_.size(); ++i)
      if (head_[i] < best) {
        best = head_[i];
        bestLane = i;
      }
    // Not yet due: hits close to the newest held data wait for the next cycle.
    if (!finalMode_ && smallestLast - best < holdBack) break;
    if (bestLane == head_.size()) break;

    const int bestB = static_cast<int>(bestLane / kChannels);
    const int bestChan = static_cast<int>(bestLane % kChannels);
    Place(bestB, bestChan, lanes_[bestLane].next, true);
    SetNext(bestLane, lanes_[bestLane].next + 1);
    const Stamp seedTime = e_t[0];

    for (int b = 0; b < nData_; ++b) {
      channelUsedUp_[b] = false;
      exhaustedChannels_[b] = 0;
      for (int chan = 0; chan < kChannels; ++chan) {
        const size_t i = static_cast<size_t>(b) * kChannels + chan;
        Lane& ln = lanes_[i];
        if (ln.n == 0) {
          ++exhaustedChannels_[b];
        } else if (ln.next >= ln.n) {
          ++exhaustedChannels_[b];
          channelUsedUp_[b] = true;
        } else if (timeWindow_ != 0 && !boardDone_[b] && multi_evt < MaxMulti) {
          // A full record stops the gathering; the hits left in the window
          // stay pending and open later events.
          // Common case first: the lane is time-ordered from its first
          // pending hit on and that hit already lies beyond the window.
          if (ln.run + 1 >= ln.runEnd && head_[i] >= seedTime && head_[i] - seedTime > limit_)
            continue;
          if (GatherLane(b, chan, seedTime) > 0 && ln.next == ln.n) ++exhaustedChannels_[b];
        }
      }
    }
    unsigned exhaustedBd = 0;
    for (int b = 0; b < nData_; ++b)
      if (channelUsedUp_[b] && exhaustedChannels_[b] >= kChannels) {
        ++exhaustedBd;
        boardDone_[b] = true;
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
      const Lane& ln = lane(b, chan);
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
