// A recording stand-in for the output side of the event record: WriteEvent
// and StoreTrace as the builder sees them, capturing every event instead of
// filling a tree.  WriteEvent does to the record what the real one does
// (evID += 1, multi_evt = 0).
#pragma once

#include <string>
#include <vector>

#include "RefBuilder.h"

namespace standin {

// Every event written since the last Reset, in order: the record at the time
// of WriteEvent, with the samples and flag of each hit's StoreTrace call.
extern std::vector<refbuilder::Event> events;
// Breaches of the calling protocol (a trace stored at a position other than
// the next one, an event with traces of only some hits, a record entry that
// changed between its StoreTrace and WriteEvent).
extern std::vector<std::string> faults;

void Reset();

}  // namespace standin
