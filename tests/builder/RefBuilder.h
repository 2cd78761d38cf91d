// The reference builder: the event builder pass and the buffer compaction
// written out step by step as the algorithm is defined, slot scan for slot
// scan, with no shortcut.  It is slow (every event scans every pending slot of
// every channel) and exists to be compared with the production builder, pass
// by pass: same events, same numbers, same diagnostics text, same buffers.
//
// It does not touch the process-wide event record nor call the output: events
// are appended to a Run, and the diagnostics are appended to Run::text.
#pragma once

#include <string>
#include <vector>

class Data;

namespace refbuilder {

struct Hit {
  unsigned short bd = 0, ch = 0, e = 0, e_f = 0;
  unsigned long long e_t = 0;
  // With traces on: the samples handed to the trace storage, and whether the
  // hit was stored as the one that opens its event.  Empty and false otherwise.
  bool traceStored = false;
  bool opensEvent = false;
  std::vector<unsigned short> trace;
  bool operator==(const Hit&) const = default;
};

struct Event {
  unsigned long long evID = 0;
  std::vector<Hit> hits;  // seed first, then by board position, channel, slot
  bool operator==(const Event&) const = default;
};

// What lasts across the passes of one run.
struct Run {
  unsigned long long evID = 0;          // number of the next event
  unsigned long long passedOver = 0;    // hits consumed without being built
  unsigned long long earlyFlushes = 0;  // normal passes run as final passes
  std::vector<Event> events;            // every event written, in order
  std::string text;                     // the diagnostics printed (verbose)
};

// One pass over data[0..nData-1], with the arguments of EventBuilder_raw.
void BuilderPass(Run& run, Data** data, int nData, unsigned int timeWindow, bool traceOn,
                 bool isLastEvent, unsigned int verbose);

}  // namespace refbuilder
