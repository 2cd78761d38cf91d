// The event builder pass and the buffer compaction.
//
// A pass looks at every channel of every board buffer as a lane of held hits
// (slots FirstSlot .. FirstSlot+NumEvents-1).  Each event takes the earliest
// pending hit as its seed and gathers, board by board, channel by channel,
// slot by slot, every pending hit whose time stamp lies within the window
// after the seed.  The gathering takes the *whole* pending range of a lane
// into account (a hit outside the window does not end a lane's scan), so a
// straight scan costs O(held hits) per event.  Here each lane is cut into
// maximal runs of non-decreasing time stamps; within such a run the hits that
// join form at most two contiguous slot ranges that galloping searches find.
// A min-tree over the lanes' first pending stamps gives the seed and the
// lanes whose first pending hit lies in the window; a time-ordered lane
// beyond the window cannot hold a joining hit and is not visited.  An event
// thus costs O((joined hits + lanes visited) x log lanes + boards / 8),
// plus the runs ahead in lanes whose order is broken; the per-board counts
// of exhausted channels are kept up to date as lanes run dry instead of
// being recounted, and only a board with no channel left is looked at.  The
// tree's updates and the choice of the candidate boards and lanes are
// computed without branches where the outcome is data (which lane wins, who
// lies in the window), as mispredicted branches were much of an event's cost.
//
// Hits wait for several passes before they are due (the due test waits for
// the slowest board), so nothing a pass does may cost per held hit:
// - the cuts between runs are remembered from pass to pass, per buffer and
//   channel (in the buffer, Data::Runs), so a hit is looked at by the cut
//   once, in the pass after it arrived;
// - the compaction drops consumed hits by moving the channel's FirstSlot up
//   and moves the pending hits back to slot 0 only when the channel has gone
//   far enough for that to be cheap, or would otherwise run out of free
//   slots (see Compact), so a hit is moved O(1) times however long it waits.
#include "builder/EventBuilder.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "decoder/Data.h"
#include "output/Output.h"
#include "output/Record.h"

unsigned long long builderPassedOver = 0;
unsigned long long builderEarlyFlushes = 0;
unsigned long long BenchBuilderHitsCut = 0;
unsigned long long BenchBuilderHitsMoved = 0;

namespace {

using Stamp = unsigned long long;  // time stamps, ticks of 4 ns
constexpr int kChannels = Data::ChannelsPerBoard;
constexpr Stamp kNoTime = ~0ull;
// How far up a lane's first held slot must have moved at least before its
// pending hits are moved back to slot 0 (see Compact).
constexpr unsigned kMoveReach = 16;
// Boards under one tree node in the search for an event's candidates.
constexpr int kBoardsPerGroup = 8;

// The window test in floating point (ticks of 4 ns to microseconds), in the
// order of its multiplications: its rounding decides the edges (1 us admits
// 249 ticks, not 250), and it is the program's established behaviour, kept on
// purpose.
bool InWindowLiteral(Stamp d, unsigned int timeWindow) {
  const double x = ((static_cast<double>(d) * 4.0) * 1e-9) * 1e6;
  return static_cast<double>(timeWindow) >= x;
}

// What the builder remembers of a channel from pass to pass lives in its
// buffer (Data::Runs): how far the channel's hits have been cut into runs,
// and where the runs begin.  The stamps at both ends of the cut range
// recognise a channel whose hits were replaced by other means than decoding
// and building without ForgetRuns; such a channel is simply cut again.
using ChannelRuns = Data::ChannelRuns;

// One channel of one board during a pass.  Slots are those of the buffer.
// What an event needs of a lane lies in this one cache line: placing a hit
// reads the hit's fields through it, without going through the buffer.
struct alignas(64) Lane {
  const Stamp* ts;                // Timestamp[chan] of the board
  const unsigned short* energy;   // Energy[chan]
  const unsigned short* fine;     // fineTime[chan]
  unsigned from;        // first held slot (FirstSlot[chan])
  unsigned end;         // one past the last held slot
  unsigned next;        // nextIndex, as a slot: first slot not consumed; only grows
  unsigned short boardID;
  unsigned short chan;
  const unsigned* brk;  // slots where a run begins after the first, ascending
  unsigned nb;          // their number
  unsigned run;         // run cursor: brk[0 .. run) <= next; only grows
  ChannelRuns* runs;     // the buffer's record of the channel's runs
};
static_assert(sizeof(Lane) == 64, "a lane is one cache line");

// Per board position during a pass.  A channel is exhausted when it holds
// no hit or all its held hits are consumed; left counts the others.  A board
// is counted as exhausted after an event when none is left and some channel
// of it was already used up when that event's gathering began, i.e. its
// first channel ran dry in an earlier event or in this event's seed.
struct BoardState {
  unsigned empty = 0;         // channels holding no hit
  unsigned left = 0;          // channels still holding pending hits
  unsigned long long dryAt = 0;  // gatherings begun when the first channel ran dry
  bool usedUp = false;        // some channel holding hits ran dry
  bool done = false;          // counted as exhausted; no longer gathered from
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

// One step of the min-tree's path update: the sibling's stamp s and lane sw
// replace the path's v and w when s < v + bias (bias 0 or 1: a tie goes to
// the sibling when it is the left child), in exact arithmetic.  The step is
// on the path's dependency chain at every level, and which side wins is not
// predictable: on x86-64 it is a subtract with borrow (the borrow is the
// comparison, the bias its borrow in) and two conditional moves, two cycles
// a level; elsewhere masks, which the compiler does not turn into branches.
inline __attribute__((always_inline)) void TakeSmaller(Stamp& v, unsigned& w, Stamp s, unsigned sw,
                                                       size_t bias) {
#if defined(__x86_64__)
  Stamp scratch = s;
  asm("bt $0, %[bias]\n\t"
      "sbb %[v], %[scratch]\n\t"  // borrows when s < v + bias
      "cmovc %[s], %[v]\n\t"
      "cmovc %[sw], %[w]"
      : [v] "+r"(v), [w] "+r"(w), [scratch] "+&r"(scratch)
      : [s] "r"(s), [sw] "r"(sw), [bias] "r"(bias)
      : "cc");
#else
  const bool sibWins = (s < v) | ((bias != 0) & (s == v));
  const Stamp take = Stamp{0} - static_cast<Stamp>(sibWins);
  v = (s & take) | (v & ~take);
  w = (sw & static_cast<unsigned>(take)) | (w & ~static_cast<unsigned>(take));
#endif
}

class Pass {
 public:
  Pass(Data** data, int nData, unsigned int timeWindow, bool traceOn, bool finalMode,
       unsigned int verbose);
  void Run(Stamp smallestLast);

 private:
  void SetNext(size_t i, unsigned next);
  void CountDoneBoards();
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

  // A min-tree over the lanes' first pending stamps (kNoTime once a lane is
  // used up; a pending hit at kNoTime can never be the earliest either):
  // leaf i at tree_[leaves_ + i].  The root is the earliest pending stamp.
  // winner_ holds the lane each node's stamp comes from, the left one on
  // equal stamps, so the root's is the lowest lane among the earliest: the
  // tie rule (board position, then channel), with no descent.
  size_t leaves_ = 1;
  std::vector<Stamp> tree_;
  std::vector<unsigned> winner_;
  std::vector<unsigned> candidates_;  // lanes whose first pending hit lies in the window
  size_t candidateCount_ = 0;
  // Lanes whose pending hits are not known to be time-ordered (a run begins
  // after the lane's run cursor), in lane order.  Only these need a
  // look when their first pending hit lies beyond the window.
  std::vector<unsigned> unordered_;

  std::vector<BoardState> boards_;
  unsigned long long gatherings_ = 0;  // gatherings begun in this pass
  unsigned boardsLeftless_ = 0;  // boards with no channel left, not yet counted
  unsigned doneBoards_ = 0;      // boards counted as exhausted
};

Pass::Pass(Data** data, int nData, unsigned int timeWindow, bool traceOn, bool finalMode,
           unsigned int verbose)
    : data_(data), nData_(nData), timeWindow_(timeWindow), traceOn_(traceOn),
      finalMode_(finalMode), verbose_(verbose), limit_(BuilderWindowTicks(timeWindow)),
      lanes_(static_cast<size_t>(nData) * kChannels), boards_(nData) {
  while (leaves_ < lanes_.size()) leaves_ *= 2;
  tree_.assign(2 * leaves_, kNoTime);
  winner_.resize(2 * leaves_);
  for (size_t i = 0; i < leaves_; ++i) winner_[leaves_ + i] = static_cast<unsigned>(i);
  candidates_.resize(lanes_.size());
}

void Pass::SetNext(size_t i, unsigned next) {
  Lane& ln = lanes_[i];
  Stamp t = kNoTime;
  if (next < ln.end) {
    t = ln.ts[next];
    // The lane's next hit is placed by a later event, often many lanes
    // later: its fields (and with traces its trace's header) are fetched
    // now, as with many boards they are no longer in the caches by then.
    __builtin_prefetch(ln.energy + next);
    __builtin_prefetch(ln.fine + next);
    if (traceOn_) __builtin_prefetch(&data_[i / kChannels]->Waveform1[ln.chan][next]);
  } else if (ln.next < ln.end) {
    BoardState& bs = boards_[i / kChannels];
    if (!bs.usedUp) {
      bs.usedUp = true;
      bs.dryAt = gatherings_;
    }
    if (--bs.left == 0) ++boardsLeftless_;
  }
  ln.next = next;
  // Up from the leaf: each node on the path takes the stamp and lane of its
  // smaller child, the left one (the lower lanes) on equal stamps.  The
  // path's own stamp and lane are carried up in registers and met with the
  // sibling's at each level, so the only loads are the siblings', which do
  // not wait for the level below; the choice is a select, not a branch, as
  // which side wins is not predictable.
  size_t node = leaves_ + i;
  Stamp v = t;
  unsigned w = static_cast<unsigned>(i);
  tree_[node] = v;
  for (; node > 1; node /= 2) {
    const size_t sib = node ^ 1;
    const Stamp s = tree_[sib];
    const unsigned sw = winner_[sib];
    // A right node's sibling is the left child and wins on equal stamps:
    // the sibling wins when s < v + (node & 1), compared without overflow.
    TakeSmaller(v, w, s, sw, node & 1);
    tree_[node / 2] = v;
    winner_[node / 2] = w;
  }
}

// A board whose channels have all run dry is counted as exhausted after the
// first event whose gathering began with one of them already dry.
void Pass::CountDoneBoards() {
  for (BoardState& bs : boards_)
    if (!bs.done && bs.left == 0 && bs.usedUp && bs.dryAt < gatherings_) {
      bs.done = true;
      ++doneBoards_;
      --boardsLeftless_;
    }
}

// Sets candidates_ to every lane whose leaf is <= bound, in lane order.  The
// tree node four levels above the leaves holds the minimum of one board's 16
// lanes, and the node three levels above that one the minimum of 8 boards:
// compares without branches pick the groups of 8 boards with a candidate (32
// groups at a time), within each the boards, within each board the lanes.
// An event's candidates lie on a board or two, so with many boards most
// groups are passed over by one compare instead of eight.  With 32 boards
// or fewer the boards are compared directly, 32 at a time.
void Pass::CollectHeadsAtMost(Stamp bound) {
  const Stamp* leaf = tree_.data() + leaves_;
  const Stamp* board = tree_.data() + leaves_ / kChannels;  // leaves_ is a multiple of 16
  unsigned* out = candidates_.data();
  size_t found = 0;
  // The candidate boards of [b0, b0 + 32) whose bits are set in `boards`.
  auto lanesOf = [&](int b0, unsigned boards) {
    for (; boards != 0; boards &= boards - 1) {
      const int b = b0 + __builtin_ctz(boards);
      const Stamp* l = leaf + static_cast<size_t>(b) * kChannels;
      unsigned bits = 0;
      for (int j = 0; j < kChannels; ++j) bits |= static_cast<unsigned>(l[j] <= bound) << j;
      for (; bits != 0; bits &= bits - 1)
        out[found++] = static_cast<unsigned>(b * kChannels + __builtin_ctz(bits));
    }
  };
  if (nData_ <= kBoardsPerGroup * 4) {
    for (int b0 = 0; b0 < nData_; b0 += 32) {
      const int n = std::min(32, nData_ - b0);
      unsigned boards = 0;
      for (int k = 0; k < n; ++k) boards |= static_cast<unsigned>(board[b0 + k] <= bound) << k;
      lanesOf(b0, boards);
    }
  } else {
    // More than 32 boards: leaves_ >= 1024, so that board nodes come in
    // aligned groups of 8 under one node each.  A group's node also covers
    // the boards beyond the last (leaves at kNoTime), which a bound at
    // kNoTime admits: only the real boards are compared.
    static_assert(kBoardsPerGroup == 8, "a group is the node three levels above its boards");
    const Stamp* group = tree_.data() + leaves_ / (kChannels * kBoardsPerGroup);
    const int nGroups = (nData_ + kBoardsPerGroup - 1) / kBoardsPerGroup;
    for (int g0 = 0; g0 < nGroups; g0 += 32) {
      const int n = std::min(32, nGroups - g0);
      unsigned groups = 0;
      for (int k = 0; k < n; ++k) groups |= static_cast<unsigned>(group[g0 + k] <= bound) << k;
      for (; groups != 0; groups &= groups - 1) {
        const int b0 = (g0 + __builtin_ctz(groups)) * kBoardsPerGroup;
        const int nb = std::min(kBoardsPerGroup, nData_ - b0);
        unsigned boards = 0;
        for (int k = 0; k < nb; ++k) boards |= static_cast<unsigned>(board[b0 + k] <= bound) << k;
        lanesOf(b0, boards);
      }
    }
  }
  candidateCount_ = found;
}

// Brings every lane's runs up to date: the hits that arrived since the last
// pass are cut into runs of non-decreasing time stamps; the cuts among the
// hits held before are remembered.
void Pass::Prepare() {
  for (int b = 0; b < nData_; ++b) {
    Data* d = data_[b];
    for (int chan = 0; chan < kChannels; ++chan) {
      const size_t i = static_cast<size_t>(b) * kChannels + chan;
      Lane& ln = lanes_[i];
      ChannelRuns& m = d->Runs[chan];
      const Stamp* ts = d->Timestamp[chan];
      ln.ts = ts;
      ln.energy = d->Energy[chan];
      ln.fine = d->fineTime[chan];
      ln.boardID = d->boardID;
      ln.chan = static_cast<unsigned short>(chan);
      ln.from = d->FirstSlot[chan];
      ln.end = ln.from + d->NumEvents[chan];
      ln.next = ln.from;
      ln.runs = &m;
      // The first held hit is the one most likely placed in this pass.
      __builtin_prefetch(ln.energy + ln.from);
      __builtin_prefetch(ln.fine + ln.from);
      const bool known = m.from == ln.from && m.cutEnd >= ln.from && m.cutEnd <= ln.end &&
                         (m.cutEnd == ln.from || (ts[ln.from] == m.first && ts[m.cutEnd - 1] == m.last));
      if (!known) {
        m.from = m.cutEnd = ln.from;
        m.breaks.clear();
        m.head = 0;
      }
      if (m.cutEnd < ln.end) {
        // The arrivals: a branch-free test first (time-ordered is the normal
        // case), the cuts only where the order is broken.
        const unsigned k0 = m.cutEnd == ln.from ? ln.from + 1 : m.cutEnd;
        unsigned breaks = 0;
        for (unsigned k = k0; k < ln.end; ++k) breaks += ts[k] < ts[k - 1];
        if (breaks != 0)
          for (unsigned k = k0; k < ln.end; ++k)
            if (ts[k] < ts[k - 1]) m.breaks.push_back(k);
        BenchBuilderHitsCut += ln.end - m.cutEnd;
        m.cutEnd = ln.end;
        m.first = ts[ln.from];
        m.last = ts[ln.end - 1];
      }
      ln.brk = m.breaks.data() + m.head;
      ln.nb = static_cast<unsigned>(m.breaks.size() - m.head);
      ln.run = 0;
      if (ln.end == ln.from) ++boards_[b].empty;
      if (ln.nb > 0) unordered_.push_back(static_cast<unsigned>(i));
      tree_[leaves_ + i] = ln.end > ln.from ? ts[ln.from] : kNoTime;
    }
    boards_[b].left = kChannels - boards_[b].empty;
    if (boards_[b].left == 0) ++boardsLeftless_;
  }
  for (size_t node = leaves_ - 1; node >= 1; --node) {
    const bool right = tree_[2 * node + 1] < tree_[2 * node];
    tree_[node] = tree_[2 * node + right];
    winner_[node] = winner_[2 * node + right];
  }
}

inline __attribute__((always_inline)) void Pass::Place(size_t i, unsigned slot, bool opensEvent) {
  const Lane& ln = lanes_[i];
  const unsigned m = multi_evt;
  bd[m] = ln.boardID;
  ch[m] = ln.chan;
  e[m] = ln.energy[slot];
  e_t[m] = ln.ts[slot];
  e_f[m] = ln.fine[slot];
  // The hit is consumed: its trace may be taken rather than copied.
  if (traceOn_) StoreTakenTrace(data_[i / kChannels]->Waveform1[ln.chan][slot], opensEvent);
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
  while (ln.run < ln.nb && ln.brk[ln.run] <= j) ++ln.run;
  if ((ln.run == ln.nb) & (ts[j] >= seedTime) & (ts[j] != 0)) {
    // The common case: time-ordered from j on and at or after the seed, so
    // the joining hits are those from j up to the first beyond the window.
    // (The seed's own lane may go on below the seed.)  Each look places a
    // hit, but the last.
    unsigned k = j;
    for (; k < ln.end && ts[k] - seedTime <= limit_ && multi_evt < MaxMulti; ++k) Place(i, k, false);
    if (k > j) SetNext(i, k);
    return k - j;
  }

  unsigned placed = 0, last = 0;
  auto place = [&](unsigned from, unsigned to) {
    for (unsigned k = from; k < to && multi_evt < MaxMulti; ++k) {
      Place(i, k, false);
      ++placed;
      last = k;
    }
  };
  auto outside = [&](unsigned k) { return ts[k] - seedTime > limit_; };
  for (unsigned r = ln.run; r <= ln.nb && multi_evt < MaxMulti; ++r) {
    const unsigned lo = r == ln.run ? j : ln.brk[r - 1];
    const unsigned hi = r < ln.nb ? ln.brk[r] : ln.end;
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
  if (unordered_.empty()) {  // the common case: only the candidates
    // Each candidate's first pending hit, fetched for all of them before the
    // first is gathered: with many boards their lines are seldom still in a
    // cache, and fetched one lane after the other they would be waited for
    // in turn.  (The seed's own, first among them or not, was just read.)
    if (nc > 1) {
      for (size_t c = 0; c < nc; ++c) {
        const Lane& ln = lanes_[candidates_[c]];
        __builtin_prefetch(ln.ts + ln.next);
        __builtin_prefetch(ln.energy + ln.next);
        __builtin_prefetch(ln.fine + ln.next);
      }
    }
    for (size_t c = 0; c < nc && multi_evt < MaxMulti; ++c) {
      const unsigned i = candidates_[c];
      const Lane& ln = lanes_[i];
      if (ln.next < ln.end && !boards_[i / kChannels].done) GatherLane(i, seedTime);
    }
    return;
  }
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
    if (ln.next < ln.end && !boards_[i / kChannels].done) GatherLane(i, seedTime);
    if (fromUnordered && ln.next < ln.end && ln.run < ln.nb) unordered_[keep++] = i;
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
      if (ln.next != ln.from)
        printf("board %d %2d, %d %d\n", b + 1, chan, static_cast<int>(ln.next - ln.from),
               static_cast<int>(ln.end - ln.from));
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

    const size_t seed = winner_[1];
    const Stamp seedTime = lanes_[seed].ts[lanes_[seed].next];
    Place(seed, lanes_[seed].next, true);
    SetNext(seed, lanes_[seed].next + 1);

    // Per board: a channel counts as exhausted when it is empty, was used up
    // before the gathering reached it, or had its last hit gathered now; a
    // board with all 16 exhausted and one of them used up before is counted
    // (and stays counted), so the count is that of the done boards.  Only
    // boards with no channel left need a look.
    ++gatherings_;
    if (timeWindow_ != 0) Gather(seedTime);
    if (boardsLeftless_ != 0) CountDoneBoards();
    const unsigned exhaustedBd = doneBoards_;

    if (verbose_) PrintEvent(exhaustedBd);
    WriteEvent();
    // More data will come for a normal pass: it ends once boards run dry.
    if (!finalMode_ && (static_cast<int>(exhaustedBd) >= nData_ || exhaustedBd >= 4)) break;
  }
  Compact();
}

// Drops the consumed hits of every lane: the lane's first held slot moves up
// to its first pending hit.  The pending hits are moved back to slot 0 only
// when the lane has moved so far up that it might run out of free slots
// before its count is full, or when it has moved up by at least kMoveReach
// slots and by as many slots as it holds hits.  A move thus follows at least
// as many consumed hits as it moves (a hit is moved at most once per hit
// consumed, amortised), and the slots a channel sweeps stay within about
// twice what it holds, so that they stay in the caches (a channel whose hits
// are all consumed starts again at slot 0 for free).  Traces change places
// by swap, so no sample is copied and the freed slots keep their storage for
// the decoder to reuse.
void Pass::Compact() {
  for (int b = 0; b < nData_; ++b) {
    Data* d = data_[b];
    for (int chan = 0; chan < kChannels; ++chan) {
      const Lane& ln = lanes_[static_cast<size_t>(b) * kChannels + chan];
      ChannelRuns& m = *ln.runs;
      const unsigned held = ln.end - ln.next;
      unsigned from = ln.next;
      if (held == 0) {
        from = 0;
        m.breaks.clear();
        m.head = 0;
      } else {
        while (m.head < m.breaks.size() && m.breaks[m.head] <= from) ++m.head;
        if (from > Data::MaxFirstSlot || (from >= kMoveReach && from >= held)) {
          std::copy_n(d->Timestamp[chan] + from, held, d->Timestamp[chan]);
          std::copy_n(d->Energy[chan] + from, held, d->Energy[chan]);
          std::copy_n(d->fineTime[chan] + from, held, d->fineTime[chan]);
          // Traces the buffer does not keep carry nothing: they need not
          // follow their hits (and their headers are never fetched).
          std::vector<unsigned short>* traces = d->Waveform1[chan];
          if (d->keepTraces)
            for (unsigned i = 0; i < held; ++i) traces[i].swap(traces[i + from]);
          BenchBuilderHitsMoved += held;
          m.breaks.erase(m.breaks.begin(), m.breaks.begin() + static_cast<std::ptrdiff_t>(m.head));
          m.head = 0;
          for (unsigned& k : m.breaks) k -= from;
          from = 0;
        } else if (m.head > 64 && 2 * m.head > m.breaks.size()) {
          m.breaks.erase(m.breaks.begin(), m.breaks.begin() + static_cast<std::ptrdiff_t>(m.head));
          m.head = 0;
        }
      }
      d->FirstSlot[chan] = from;
      d->NumEvents[chan] = static_cast<unsigned short>(held);
      m.from = from;
      m.cutEnd = from + held;
      if (held > 0) m.first = d->Timestamp[chan][from];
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
      const Stamp* ts = d->Timestamp[chan] + d->FirstSlot[chan];
      firstTime = std::min<Stamp>(firstTime, ts[0]);
      lastTime = std::max<Stamp>(lastTime, ts[n - 1]);
      smallestLast = std::min<Stamp>(smallestLast, ts[n - 1]);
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
