/*
 * Fills pooled board buffers with hits, runs the production builder over them once and hands back
 * what it wrote as plain values. A test takes buffers from Boards, appends with AddHit, then calls
 * RunPass; Snapshot copies out the held hits before or after. The pool, evID, multi_evt and the
 * recorder in standin are shared by the whole process, so two passes must not overlap.
 */
#include "BuilderHarness.h"

#include <gtest/gtest.h>

#include <memory>

#include "builder/EventBuilder.h"
#include "output/Record.h"
#include "RecordingOutput.h"

namespace harness {

// The returned array is good only until the next call, which empties the same buffers and rebuilds
// the view.
Data** Boards(int n) {
  static std::vector<std::unique_ptr<Data>> pool;
  static std::vector<Data*> view;
  while (static_cast<int>(pool.size()) < n) pool.push_back(std::make_unique<Data>());
  view.clear();
  for (int b = 0; b < n; ++b) {
    Data* d = pool[b].get();
    for (auto& c : d->NumEvents) c = 0;
    for (auto& c : d->FirstSlot) c = 0;
    d->ForgetRuns();
    d->boardID = static_cast<unsigned short>(100 + b);
    view.push_back(d);
  }
  return view.data();
}

void AddHit(Data* d, int chan, unsigned long long t, unsigned short energy, unsigned short fine,
            std::vector<unsigned short> trace) {
  // Held hits fill NumEvents slots from FirstSlot, so with FirstSlot 5 and 3 hits held the new one
  // goes to slot 8. Neither the slot nor the count is checked here.
  const unsigned i = d->FirstSlot[chan] + d->NumEvents[chan];
  d->Timestamp[chan][i] = t;
  d->Energy[chan][i] = energy;
  d->fineTime[chan][i] = fine;
  d->Waveform1[chan][i] = std::move(trace);
  d->NumEvents[chan] = static_cast<unsigned short>(d->NumEvents[chan] + 1);
}

std::vector<Channels> Snapshot(Data** data, int nData) {
  std::vector<Channels> out(nData);
  for (int b = 0; b < nData; ++b)
    for (int chan = 0; chan < Data::ChannelsPerBoard; ++chan)
      for (unsigned k = 0; k < data[b]->NumEvents[chan]; ++k) {
        const unsigned i = data[b]->FirstSlot[chan] + k;
        out[b][chan].push_back({data[b]->Timestamp[chan][i], data[b]->Energy[chan][i],
                                data[b]->fineTime[chan][i], data[b]->Waveform1[chan][i]});
      }
  return out;
}

Outcome RunPass(unsigned long long firstEvID, Data** data, int nData, unsigned int timeWindow,
                bool traceOn, bool isLastEvent, unsigned int verbose) {
  standin::Reset();
  evID = firstEvID;
  multi_evt = 0;
  const unsigned long long passedBefore = builderPassedOver, flushesBefore = builderEarlyFlushes;
  testing::internal::CaptureStdout();
  EventBuilder_raw(data, nData, timeWindow, traceOn, isLastEvent, verbose);
  Outcome o;
  o.text = testing::internal::GetCapturedStdout();
  // Copied out, because the next RunPass clears the recorder.
  o.events = standin::events;
  o.faults = standin::faults;
  o.passedOver = builderPassedOver - passedBefore;
  o.earlyFlushes = builderEarlyFlushes - flushesBefore;
  o.evIDAfter = evID;
  // WriteEvent sets multi_evt to 0, so a remainder means the pass left a record unwritten.
  if (multi_evt != 0) o.faults.push_back("multi_evt not 0 after the pass");
  return o;
}

std::string Describe(const refbuilder::Event& ev) {
  std::string s = "ev " + std::to_string(ev.evID) + ":";
  for (const auto& h : ev.hits)
    s += " (bd " + std::to_string(h.bd) + " ch " + std::to_string(h.ch) + " t " +
         std::to_string(h.e_t) + ")";
  return s;
}

}  // namespace harness
