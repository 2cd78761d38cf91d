// Shared pieces of the builder tests: a pool of board buffers (each is large,
// so a test process creates them once and reuses them), hit filling, buffer
// snapshots, and running the production pass with its output captured.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "decoder/Data.h"
#include "RefBuilder.h"

namespace harness {

// The first n pooled buffers, emptied (every NumEvents 0); board position b
// gets boardID 100 + b, so that board numbers and positions differ.
Data** Boards(int n);

// Appends one hit to a channel, as the decoder would.
void AddHit(Data* d, int chan, unsigned long long t, unsigned short energy = 0,
            unsigned short fine = 0, std::vector<unsigned short> trace = {});

// A held hit, for comparing buffers (free slots are never compared).
struct Held {
  unsigned long long t;
  unsigned short e, f;
  std::vector<unsigned short> trace;
  bool operator==(const Held&) const = default;
};
using Channels = std::array<std::vector<Held>, Data::ChannelsPerBoard>;
std::vector<Channels> Snapshot(Data** data, int nData);

// One production pass, with evID starting at `firstEvID` and multi_evt 0.
struct Outcome {
  std::vector<refbuilder::Event> events;
  std::string text;                 // standard output of the pass
  unsigned long long passedOver;    // added to the run-wide count by this pass
  unsigned long long earlyFlushes;  // likewise
  unsigned long long evIDAfter;
  std::vector<std::string> faults;  // calling-protocol breaches seen
};
Outcome RunPass(unsigned long long firstEvID, Data** data, int nData, unsigned int timeWindow,
                bool traceOn, bool isLastEvent, unsigned int verbose);

// Renders an event for failure messages.
std::string Describe(const refbuilder::Event& ev);

}  // namespace harness
