/*
 * Groups held hits into events by a plain search, as a yardstick for the production builder.
 * BuilderPass surveys the buffers, then repeatedly takes the earliest pending hit as seed, gathers
 * the hits within the window after it, and commits the event to the Run. Progress is kept in
 * nextIndex, the number of hits consumed per channel; the buffers are only read until the final
 * compaction drops what was consumed.
 */
#include "RefBuilder.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <utility>

#include "decoder/Data.h"

namespace refbuilder {
namespace {

constexpr int kChannels = Data::ChannelsPerBoard;
constexpr unsigned kRecordRoom = 100;       // hits one event can hold
constexpr unsigned kHalfCapacity = 32768;   // held hits that force a full build

void Appendf(std::string& out, const char* fmt, ...) {
  char line[256];
  va_list args;
  va_start(args, fmt);
  const int n = vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  // vsnprintf returns the full length even when it cut the text, so the count is capped at the 255
  // characters present; a negative result appends nothing.
  out.append(line, n < 0 ? 0 : std::min<size_t>(n, sizeof line - 1));
}

// The held hits of a channel are counted from its first held slot.
unsigned long long StampAt(const Data* d, int chan, unsigned k) {
  return d->Timestamp[chan][d->FirstSlot[chan] + k];
}

Hit TakeHit(const Data* d, int chan, unsigned k, bool traceOn, bool opensEvent) {
  const unsigned slot = d->FirstSlot[chan] + k;
  Hit h;
  h.bd = d->boardID;
  h.ch = static_cast<unsigned short>(chan);
  h.e = d->Energy[chan][slot];
  h.e_t = d->Timestamp[chan][slot];
  h.e_f = d->fineTime[chan][slot];
  if (traceOn) {
    h.traceStored = true;
    h.opensEvent = opensEvent;
    h.trace = d->Waveform1[chan][slot];
  }
  return h;
}

}  // namespace

void BuilderPass(Run& run, Data** data, int nData, unsigned int timeWindow, bool traceOn,
                 bool isLastEvent, unsigned int verbose) {
  // 1. Banner.
  if (verbose) Appendf(run.text, "======================== Event Builder \n");

  // A normal pass with a channel at half its capacity runs as a final pass.
  bool finalMode = isLastEvent;
  // The count rises by one per pass, however many channels are half full, and not when the caller
  // already asked for a final pass.
  if (!isLastEvent) {
    for (int b = 0; b < nData; ++b)
      for (int chan = 0; chan < kChannels; ++chan)
        if (data[b]->NumEvents[chan] >= kHalfCapacity) finalMode = true;
    if (finalMode) ++run.earlyFlushes;
  }

  // 2. Survey.
  unsigned long long firstTime = ~0ull, lastTime = 0, smallestLast = ~0ull;
  for (int b = 0; b < nData; ++b) {
    bool any = false;
    for (int chan = 0; chan < kChannels; ++chan) {
      const unsigned n = data[b]->NumEvents[chan];
      if (n == 0) continue;
      any = true;
      const unsigned long long first = StampAt(data[b], chan, 0);
      const unsigned long long last = StampAt(data[b], chan, n - 1);
      if (first < firstTime) firstTime = first;
      if (last > lastTime) lastTime = last;
      // This takes the stamp in the last slot, not the channel's largest: a channel holding 1200
      // then 1000 contributes 1000.
      if (last < smallestLast) smallestLast = last;
    }
    if (!any && !finalMode) return;
  }
  if (verbose)
    Appendf(run.text, "================  time range : %llu - %llu, smallest Last %llu\n",
            firstTime, lastTime, smallestLast);

  // A negative count converted to a vector size would become enormous.
  if (nData < 0) nData = 0;  // no boards: the event loop finds no hit

  // 3. Set-up.
  std::vector<std::vector<unsigned short>> nextIndex(nData, std::vector<unsigned short>(kChannels, 0));
  std::vector<unsigned short> exhaustedChannels(nData, 0);
  std::vector<bool> channelUsedUp(nData, false);
  std::vector<bool> boardDone(nData, false);
  Event ev;

  for (;;) {
    // 4. Earliest pending hit.
    unsigned long long bestTime = ~0ull;
    int bestB = -1, bestChan = -1;
    // The strict comparison leaves equal stamps with the lowest board, then the lowest channel.
    for (int b = 0; b < nData; ++b)
      for (int chan = 0; chan < kChannels; ++chan)
        if (data[b]->NumEvents[chan] > nextIndex[b][chan] &&
            StampAt(data[b], chan, nextIndex[b][chan]) < bestTime) {
          bestTime = StampAt(data[b], chan, nextIndex[b][chan]);
          bestB = b;
          bestChan = chan;
        }

    // 5. Due test, normal mode only: three windows in ticks, 64-bit.
    if (!finalMode) {
      // With window 1 the limit is 750 ticks: for a smallestLast of 1000, a seed at 250 is built
      // and one at 251 waits. A seed later than smallestLast wraps to a huge difference and is
      // built too.
      const unsigned long long D = smallestLast - bestTime;
      if (D < 3ull * timeWindow * 250ull) break;
    }
    // 6.
    if (bestB < 0) break;

    // 7. Seed.
    ev.hits.push_back(TakeHit(data[bestB], bestChan, nextIndex[bestB][bestChan], traceOn, true));
    // Advancing before the gathering keeps the seed from joining its own event, and lets a channel
    // whose last hit was the seed count as used up in this round.
    nextIndex[bestB][bestChan] += 1;

    // 8. Gathering and exhaustion count.
    for (int b = 0; b < nData; ++b) {
      channelUsedUp[b] = false;
      exhaustedChannels[b] = 0;
      for (int chan = 0; chan < kChannels; ++chan) {
        const unsigned N = data[b]->NumEvents[chan];
        if (N == 0) {
          exhaustedChannels[b] += 1;
        } else if (nextIndex[b][chan] >= N) {
          exhaustedChannels[b] += 1;
          channelUsedUp[b] = true;
        } else if (timeWindow != 0 && !boardDone[b]) {
          // The scan runs to the channel's end, since stamps may be out of order and a joining hit
          // can follow one outside the window.
          for (unsigned k = nextIndex[b][chan]; k < N; ++k) {
            if (ev.hits.size() >= kRecordRoom) break;  // record full
            const unsigned long long t = StampAt(data[b], chan, k);
            if (t == 0) continue;
            // A hit earlier than the seed wraps to a huge difference and fails the window, while a
            // seed at 2^64 - 100 still reaches stamp 5, 105 ticks on.
            const unsigned long long d = t - ev.hits[0].e_t;
            // The order of multiplication decides the edges through rounding: window 1 accepts 249
            // ticks but not 250, whereas window 10 accepts 2500. Regrouping the factors could
            // shift them.
            const double x = ((static_cast<double>(d) * 4.0) * 1e-9) * 1e6;
            if (static_cast<double>(timeWindow) >= x) {
              // Hits skipped before a joining one are consumed with it. With seed 100, window 1
              // and stamps 120, 5000, 300, 6000, both 120 and 300 join, 5000 is counted here, and
              // 6000 stays pending.
              run.passedOver += k - nextIndex[b][chan];
              ev.hits.push_back(TakeHit(data[b], chan, k, traceOn, false));
              nextIndex[b][chan] = static_cast<unsigned short>(k + 1);
              // channelUsedUp is left alone, so a board emptied purely by gathering counts as
              // exhausted only from the next event on.
              if (k + 1 == N) exhaustedChannels[b] += 1;
            }
          }
        }
      }
    }

    // 9. Exhausted boards.
    unsigned short exhaustedBd = 0;
    for (int b = 0; b < nData; ++b)
      if (channelUsedUp[b] && exhaustedChannels[b] >= 16) {
        // Recounted for every event, as nextIndex persists. Five boards with one hit each and
        // window 0 reach 4 at the fourth event, which ends a normal pass with the fifth hit still
        // held.
        exhaustedBd += 1;
        boardDone[b] = true;
      }

    // 10. Diagnostics.
    if (verbose) {
      Appendf(run.text, "=============== multi : %d , ev : %llu\n", static_cast<int>(ev.hits.size()),
              run.evID);
      for (size_t m = 0; m < ev.hits.size(); ++m)
        Appendf(run.text, "%3d, bd, ch : %2d, %2d, %u, %llu \n", static_cast<int>(m),
                static_cast<int>(ev.hits[m].bd), static_cast<int>(ev.hits[m].ch),
                static_cast<unsigned>(ev.hits[m].e), ev.hits[m].e_t);
      Appendf(run.text, "=============== Last Ev , exhaustedBd %d \n", static_cast<int>(exhaustedBd));
      for (int chan = 0; chan < kChannels; ++chan)
        for (int b = 0; b < nData; ++b)
          if (nextIndex[b][chan] != 0)
            Appendf(run.text, "board %d %2d, %d %d\n", b + 1, chan, static_cast<int>(nextIndex[b][chan]),
                    static_cast<int>(data[b]->NumEvents[chan]));
    }

    // 11. Commit.
    ev.evID = run.evID;
    run.events.push_back(std::move(ev));
    // The next seed must land in hits[0], the reference for the window test, so the moved-from
    // event is replaced by an empty one.
    ev = Event();
    run.evID += 1;

    // 12. End test, normal mode only.
    if (!finalMode && (exhaustedBd >= nData || exhaustedBd >= 4)) break;
  }

  // 13. Compaction.
  for (int b = 0; b < nData; ++b)
    for (int chan = 0; chan < kChannels; ++chan) {
      Data* d = data[b];
      const unsigned N = d->NumEvents[chan];
      const unsigned n = nextIndex[b][chan];
      if (N == 0) continue;
      // The pending hits move to slot 0 onward.
      const unsigned from = d->FirstSlot[chan] + n;
      // Copying upward is sound although the ranges may overlap, because a source slot is never
      // below its target. With FirstSlot 5 and 20 of 30 hits consumed, slots 25 to 34 move to 0 to
      // 9.
      if (n < N)
        for (unsigned i = 0; i < N - n; ++i) {
          d->Timestamp[chan][i] = d->Timestamp[chan][i + from];
          d->Energy[chan][i] = d->Energy[chan][i + from];
          d->fineTime[chan][i] = d->fineTime[chan][i + from];
          // With from 0 the trace is already in place, and moving a vector onto itself could lose
          // its samples.
          if (from != 0) d->Waveform1[chan][i] = std::move(d->Waveform1[chan][i + from]);
        }
      d->FirstSlot[chan] = 0;
      d->NumEvents[chan] = static_cast<unsigned short>(N - n);
    }
}

}  // namespace refbuilder
