// Recording stand-ins for the rooms that run control drives: the decoder's
// Data (constructor and DecodeAggregate), the builder pass and the output.
// The reading-cycle tests link run control against these to see exactly
// which aggregates were handed over and when the builder ran.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace doubles {

struct Decode {
  int board;             // board position (index in data)
  unsigned int byteCount;
  uint32_t firstWord;    // 0 when byteCount < 4
};

// Every call, in order, as text: "decode <board> <bytes>", "build normal",
// "build final", "close", "discard".
extern std::vector<std::string> calls;
extern std::vector<Decode> decodes;

// Behaviour of the stand-ins, set by a test before the run.
extern bool decodeSetsHasData;        // a decode of a non-empty aggregate stores hits
extern unsigned eventsPerNormalPass;  // WriteEvent calls in every normal pass
extern unsigned eventsInFinalPass;
extern bool failOutputAfterFirstPass;  // OutputFailed() once a pass ran
extern bool malformedWhenTruncated;    // the decoder counts a short aggregate itself
extern unsigned long long droppedPerDecode;  // added to DroppedHits[0] per decode
extern unsigned long long passedOverPerPass, earlyFlushesPerPass;

// Clears the records and the behaviour, the event record and the builder's
// counts, and deletes the board buffers of an earlier run.
void Reset();

}  // namespace doubles
