/*
 * Turns the builder's output calls into a list of events. StoreTrace copies the record entry at
 * multi_evt with its samples into stored; WriteEvent rereads the record, compares it with those
 * copies and appends the event. An entry must therefore be filled before its StoreTrace call, and
 * multi_evt raised only after it. Breaches go into faults and the pass runs on.
 */
#include "RecordingOutput.h"

#include "output/Output.h"
#include "output/Record.h"

namespace standin {

std::vector<refbuilder::Event> events;
std::vector<std::string> faults;

namespace {
// The StoreTrace calls of the event being built, by position.
std::vector<refbuilder::Hit> stored;

// Position m of the event record as a hit.
refbuilder::Hit RecordAt(unsigned m) {
  refbuilder::Hit h;
  h.bd = bd[m];
  h.ch = ch[m];
  h.e = e[m];
  h.e_t = e_t[m];
  h.e_f = e_f[m];
  return h;
}
}  // namespace

void Reset() {
  events.clear();
  faults.clear();
  stored.clear();
}

}  // namespace standin

using standin::faults;
using standin::RecordAt;
using standin::stored;

void StoreTrace(const std::vector<unsigned short>& samples, bool opensEvent) {
  const unsigned m = multi_evt;
  // The number of stored traces is the next expected position: a call at position 2 with only one
  // trace stored is a fault, yet it is still recorded.
  if (m != stored.size())
    faults.push_back("StoreTrace at position " + std::to_string(m) + " after " +
                     std::to_string(stored.size()) + " stored traces");
  if (m >= MaxMulti) {
    faults.push_back("StoreTrace beyond the record");
    return;
  }
  refbuilder::Hit h = RecordAt(m);
  h.traceStored = true;
  h.opensEvent = opensEvent;
  h.trace = samples;
  stored.push_back(std::move(h));
}

// The builder's call: recorded as StoreTrace, the samples left in place.
void StoreTakenTrace(std::vector<unsigned short>& samples, bool opensEvent) { StoreTrace(samples, opensEvent); }

void WriteEvent() {
  refbuilder::Event ev;
  ev.evID = evID;
  if (multi_evt > MaxMulti) faults.push_back("multi_evt beyond the record");
  // No traces at all is legal, as in a pass with traces off; a partial set is not.
  if (!stored.empty() && stored.size() != multi_evt)
    faults.push_back("traces stored for " + std::to_string(stored.size()) + " of " +
                     std::to_string(multi_evt) + " hits");
  for (unsigned m = 0; m < multi_evt && m < MaxMulti; ++m) {
    refbuilder::Hit h = RecordAt(m);
    if (m < stored.size()) {
      const refbuilder::Hit& s = stored[m];
      if (s.bd != h.bd || s.ch != h.ch || s.e != h.e || s.e_t != h.e_t || s.e_f != h.e_f)
        faults.push_back("record entry " + std::to_string(m) + " changed after its StoreTrace");
      h.traceStored = true;
      h.opensEvent = s.opensEvent;
      h.trace = s.trace;
    }
    ev.hits.push_back(std::move(h));
  }
  standin::events.push_back(std::move(ev));
  // Without this the next event's first trace, at position 0, would be reported as out of order.
  stored.clear();
  ++evID;
  multi_evt = 0;
}
