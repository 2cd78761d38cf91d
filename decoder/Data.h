// Data: the board buffer, the store of decoded hits of one digitizer board.
//
// One per input file, created once on the heap and kept until the program
// ends.  The aggregate decoder appends hits to each channel's free slots;
// the event builder reads them and compacts each channel: the hits it
// consumed are dropped from the front of the channel.
//
// Its fixed arrays span about 58 MB, but a run of many small files must not
// need that much memory per file: `new Data` takes fresh anonymous pages
// from the system, which read as zero and become resident only where a hit
// is written, so memory follows the hits held.  The constructor leaves such
// storage untouched (it already holds the zero slots and empty traces a new
// buffer starts with) and writes them itself only into storage of any other
// origin.  The fields, their types and their layout are those of a plain
// buffer.  When the pages cannot be had, `new Data` fails as any allocation
// does (the new-handler, else std::bad_alloc).
//
// Invariant: for channel k, slots FirstSlot[k] .. FirstSlot[k]+NumEvents[k]-1
// hold the pending hits in the order they were stored; Timestamp, fineTime,
// Energy and Waveform1 at [k][i] describe one hit.  The slots after them are
// free, and there are always at least MaxHeldHits - NumEvents[k] of them, so
// a channel can take as many hits as its count can hold.  The slots before
// FirstSlot[k] are free too but are not used until the builder moves the
// pending hits back to slot 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decoder/RawFormat.h"

class Data {
 public:
  static constexpr int ChannelsPerBoard = 16;
  static constexpr int MaxNData = 100000;
  // The held-hit counts are 16 bits wide: a channel holds at most this many.
  static constexpr unsigned MaxHeldHits = 65535;

  Data();
  ~Data();
  Data(const Data&) = delete;
  Data& operator=(const Data&) = delete;

  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;

  // Decodes one board aggregate (header included) of byteCount bytes and
  // appends its hits.  Never reads past byteCount.  The bytes are not owned.
  void DecodeAggregate(unsigned char* bytes, unsigned int byteCount);
  // Decodes the block of channel pair p that starts at the word after nw and
  // leaves nw on the last word it consumed.  Returns false when the block is
  // corrupt or runs past nByte: the decode of the aggregate then ends.
  bool DecodePairBlock(int p);
  // Forgets the aggregate of the last decode, whose bytes its owner is about
  // to free: buffer no longer refers to them.  The decoded hits stay.
  void ReleaseAggregate() {
    buffer = nullptr;
    nByte = 0;
  }
  // The 32-bit little-endian word at word index `index` of buffer.
  uint32_t ReadWord(int index) const { return kvt::LoadWord(buffer + 4 * static_cast<size_t>(index)); }

  // ---- fields; their order, types and initial values are fixed ----
  int DPPType;                    // event-format type code, 139 or 136
  unsigned short boardID;         // board number from the file name
  unsigned int nByte;             // length of the aggregate in buffer
  unsigned char* buffer;          // the aggregate being decoded (not owned)
  unsigned short NumEventsDecoded[ChannelsPerBoard];  // hits stored by the last decode
  bool hasData;                   // some decode stored a hit; never cleared
  unsigned short NumEvents[ChannelsPerBoard];         // hits held
  unsigned long long Timestamp[ChannelsPerBoard][MaxNData];  // ticks of 4 ns
  unsigned short fineTime[ChannelsPerBoard][MaxNData];       // 11 bits
  unsigned short Energy[ChannelsPerBoard][MaxNData];         // 15 bits
  // In a union only so that the constructor can leave fresh zero pages
  // untouched: it constructs these traces itself (Data.cpp).
  union {
    std::vector<unsigned short> Waveform1[ChannelsPerBoard][MaxNData];  // trace samples
  };
  int nw;                         // decoder cursor, in 32-bit words
  std::vector<unsigned short> scratchTrace;  // one hit's trace being assembled

  // ---- where the held hits lie, after the fields above ----
  // Slot of each channel's first held hit; its next free slot is
  // FirstSlot[k] + NumEvents[k].  Consuming hits moves it up instead of
  // moving the pending hits; the builder moves them back to slot 0 only now
  // and then (see builder/), and keeps FirstSlot[k] <= MaxFirstSlot.
  static constexpr unsigned MaxFirstSlot = MaxNData - MaxHeldHits;
  unsigned int FirstSlot[ChannelsPerBoard];

  // ---- what the event builder keeps of the held hits between its passes ----
  // For each channel, how far its held hits have been cut into runs of
  // non-decreasing time stamps and where the later runs begin, so that the
  // builder looks at each hit once (builder/).  A new buffer has cut
  // nothing.  Only the builder reads and writes it; code that rewrites held
  // hits other than by decoding into free slots (tests, benchmarks) calls
  // ForgetRuns.
  struct ChannelRuns {
    unsigned from = 0;    // FirstSlot when last brought up to date
    unsigned cutEnd = 0;  // slots [from, cutEnd) are cut into runs
    unsigned long long first = 0, last = 0;  // stamps in slots from and cutEnd - 1
    std::vector<unsigned> breaks;  // slots in (from, cutEnd) whose stamp is below the one before
    size_t head = 0;               // breaks[0 .. head) are no longer held
  };
  ChannelRuns Runs[ChannelsPerBoard];
  void ForgetRuns() {
    for (ChannelRuns& r : Runs) r = ChannelRuns();
  }

  // ---- accounting ----
  // Hits not stored because their channel already held MaxHeldHits.
  unsigned long long DroppedHits[ChannelsPerBoard];
  // Aggregates whose decode ended early on corrupt or truncated content
  // (counted once per aggregate).
  unsigned long long MalformedAggregates;

  // ---- what the decoder stores ----
  // Whether the decoder stores each hit's trace; true in a new buffer.  Only
  // a run that writes traces reads them: one that writes none may turn this
  // off, and the decoder then steps over the sample words without reading
  // them and leaves the slots' traces as they were (the builder's
  // compaction then leaves them in place too: they carry nothing).
  // Everything else it stores, counts and consumes stays the same.
  bool keepTraces;
};
