/*
 * Replaces the decoder, builder and output functions at link time with versions that log their
 * calls and play back the counts a test has set. A decode is recorded twice, as text in calls and
 * as numbers in decodes. A builder pass logs its kind, then writes the configured number of events
 * through WriteEvent, which moves evID on. Switches and records are globals, so a test calls Reset
 * first and sets its switches afterwards.
 */
#include "RunDoubles.h"

#include <algorithm>

#include "decoder/Data.h"
#include "builder/EventBuilder.h"
#include "app/ReadingCycles.h"
#include "output/Output.h"
#include "output/Record.h"

namespace doubles {

std::vector<std::string> calls;
std::vector<Decode> decodes;
bool decodeSetsHasData = false;
unsigned eventsPerNormalPass = 0;
unsigned eventsInFinalPass = 0;
bool failOutputAfterFirstPass = false;
bool malformedWhenTruncated = false;
unsigned long long droppedPerDecode = 0;
unsigned long long passedOverPerPass = 0, earlyFlushesPerPass = 0;

// Set by the builder pass and read by OutputFailed, so a requested failure stays hidden from
// checks made before the first pass.
static bool passRan = false;

void Reset() {
  calls.clear();
  decodes.clear();
  decodeSetsHasData = false;
  eventsPerNormalPass = eventsInFinalPass = 0;
  failOutputAfterFirstPass = false;
  malformedWhenTruncated = false;
  droppedPerDecode = passedOverPerPass = earlyFlushesPerPass = 0;
  passRan = false;
  evID = 0;
  multi_evt = 0;
  builderPassedOver = builderEarlyFlushes = 0;
  // The boards go before the array that points to them, and nData is cleared last because it
  // bounds this loop. A second Reset then loops zero times and deletes a null pointer, which does
  // nothing.
  for (int i = 0; i < nData; i++) delete data[i];
  delete[] data;
  data = nullptr;
  nData = 0;
}

}  // namespace doubles

using namespace doubles;

// ---- decoder ----
// Only the fields run control uses are set; the hit arrays stay untouched.
Data::Data()
    : DPPType(139), boardID(0), nByte(0), buffer(nullptr), hasData(false), nw(0), DroppedHits{},
      MalformedAggregates(0) {}
// The traces are never constructed here, so there is nothing to destroy.
Data::~Data() {}
void* Data::operator new(std::size_t size) { return ::operator new(size); }
void Data::operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }

void Data::DecodeAggregate(unsigned char* bytes, unsigned int byteCount) {
  buffer = bytes;
  nByte = byteCount;
  // The board is identified by its address in data; an object that is not in the array would be
  // recorded as nData.
  const int board = static_cast<int>(std::find(data, data + nData, this) - data);
  const uint32_t first = byteCount >= 4 ? ReadWord(0) : 0;
  decodes.push_back({board, byteCount, first});
  calls.push_back("decode " + std::to_string(board) + " " + std::to_string(byteCount));
  if (byteCount == 0) return;
  if (decodeSetsHasData) hasData = true;
  DroppedHits[0] += droppedPerDecode;
  // The low 28 bits of the first word give the length in 4-byte words. With a value of 4 the
  // aggregate claims 16 bytes, so 12 bytes count as malformed and 16 do not. Below four bytes
  // first is 0, so the comparison is false and nothing is counted.
  if (malformedWhenTruncated && byteCount < 4 * (first & 0x0FFFFFFFu)) MalformedAggregates++;
}

bool Data::DecodePairBlock(int) { return false; }

// ---- builder ----
unsigned long long builderPassedOver = 0;
unsigned long long builderEarlyFlushes = 0;

void EventBuilder_raw(Data**, int, unsigned int, bool, bool isLastEvent, unsigned int) {
  calls.push_back(isLastEvent ? "build final" : "build normal");
  const unsigned events = isLastEvent ? eventsInFinalPass : eventsPerNormalPass;
  for (unsigned k = 0; k < events; k++) WriteEvent();
  builderPassedOver += passedOverPerPass;
  builderEarlyFlushes += earlyFlushesPerPass;
  passRan = true;
}

// ---- output ----
bool CreateOutput(const char*, const TString&, bool) {
  calls.push_back("create");
  return true;
}
void WriteEvent() {
  ++evID;
  multi_evt = 0;
}
bool CloseOutput() {
  calls.push_back("close");
  return true;
}
bool OutputFailed() { return failOutputAfterFirstPass && passRan; }
void DiscardOutput() { calls.push_back("discard"); }
void RemoveTemporaryOutput() {}
sigset_t TemporaryOutputSignals() {
  sigset_t set;
  sigemptyset(&set);
  return set;
}
const char* OutputFilePath() { return ""; }
void StoreTrace(const std::vector<unsigned short>&, bool) {}
