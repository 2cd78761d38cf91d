// kvtcodec: writing and reading raw board-aggregate data.
//
// The encoder is the exact inverse of Data::DecodeAggregate: hits in, the
// bytes of board aggregates out, for both type codes, single and dual traces,
// every extras option, the discard flag and words after the last block.  The
// reader splits a raw file into its aggregates the way run control does, and
// the layout walker describes an aggregate's structure (offsets, blocks,
// events) by the same rules the decoder follows, for the inspector.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "decoder/RawFormat.h"

namespace kvtcodec {

// ---------------------------------------------------------------- formats --

// The layout shared by all events of one channel-pair block (format word).
struct BlockFormat {
  uint16_t ns = 0;       // trace length field: 4*ns sample words per event
  bool extras = true;    // bit 28: every event carries an extras word
  uint8_t option = 2;    // bits 24-26: extras option 0..7
  bool dual = false;     // bit 31: sample words interleave two traces

  // Whether the extras word carries the extended time stamp and fine time.
  bool StampAndFine() const { return (option & 0x5) == 0; }
  uint32_t EventWords() const { return 2 + 4u * ns + (extras ? 1 : 0); }
  // Samples of the (first) trace that the decoder keeps per hit.
  uint32_t Samples() const { return dual ? 4u * ns : 8u * ns; }
  uint32_t Word(uint32_t ignoredBits = 0) const;
  // The layout a format word gives (the inverse of Word).
  static BlockFormat FromWord(uint32_t word);
};

// One hit as the encoder takes it and the decoder gives it back.
struct Hit {
  unsigned channel = 0;       // 0..15
  uint64_t time = 0;          // ticks; 47 bits with stamp-and-fine extras, else 31
  uint16_t energy = 0;        // 15 bits
  uint16_t fine = 0;          // 11 bits
  bool discard = false;       // energy word bit 17: the decoder skips the hit
  std::vector<uint16_t> trace;   // 14-bit samples, BlockFormat::Samples() of them
  std::vector<uint16_t> trace2;  // dual trace only: the lower samples (optional)
};

// ---------------------------------------------------------------- writing --

// Appends board aggregates word by word to a byte vector.  Call order:
// BeginAggregate, then per block (pairs increasing) BeginBlock, AddEvent...,
// EndBlock, then any raw words, then EndAggregate, which patches the size and
// the mask into the header.
class AggregateWriter {
 public:
  explicit AggregateWriter(std::vector<uint8_t>& out) : out_(out) {}

  // Fill the bits the decoder ignores (header words 2 and 3, unused bits of
  // header word 1, the format, sample, extras and energy words) with
  // pseudo-random values; 0 writes them as 0.
  void SetNoise(uint64_t seed) { noise_ = seed; }

  void BeginAggregate(unsigned typeSelector = kvt::kTypeSelector139);
  // A block for `pair`; sets the pair's mask bit.
  void BeginBlock(int pair, const BlockFormat& format);
  // One event.  `trace` holds format.Samples() samples; for a dual trace
  // `trace2` (may be null) gives the discarded lower samples.
  void AddEvent(bool oddChannel, uint64_t time, uint16_t energy, uint16_t fine, bool discard,
                const uint16_t* trace, const uint16_t* trace2 = nullptr);
  // Ends the block.  `sizeSlack` (< one event) is added to the size word
  // without adding words: the decoder drops the remainder of the division.
  void EndBlock(uint32_t sizeSlack = 0);
  // A size word with bit 31 clear, which the decoder consumes alone.
  void AddInvalidBlock(int pair, uint32_t word = 0);
  // Words after the last block (counted in the aggregate size).
  void AddRawWord(uint32_t word);
  // Sets the header's size field (0..2^28-1) and mask; `maskOverride` >= 0
  // replaces the mask collected from the blocks.
  void EndAggregate(int maskOverride = -1);

  // Word count of the aggregate being written so far.
  size_t Words() const { return (out_.size() - start_) / 4; }

 private:
  uint32_t Noise(uint32_t bits);
  void Put(uint32_t w);
  void Patch(size_t byteOffset, uint32_t w);

  std::vector<uint8_t>& out_;
  uint64_t noise_ = 0;
  size_t start_ = 0;
  size_t blockStart_ = 0;
  unsigned mask_ = 0;
  BlockFormat format_{};
};

// Options of EncodeAggregate beyond the hits.
struct AggregateOptions {
  unsigned typeSelector = kvt::kTypeSelector139;
  BlockFormat format[8]{};        // per channel pair
  bool emptyBlocks = false;       // a block (S = 2) also for pairs without hits
  std::vector<uint32_t> trailingWords;  // after the last block
  uint64_t noise = 0;             // see AggregateWriter::SetNoise
};

// One board aggregate holding `hits`, grouped into pair blocks in pair order;
// within a pair the hits keep their order.  Appended to `out`.
void EncodeAggregate(const std::vector<Hit>& hits, const AggregateOptions& options,
                     std::vector<uint8_t>& out);

// What the decoder is to store for `hit` in a block of `format`: stamp
// reduced to the tag without stamp-and-fine extras, fine time 0 where none is
// carried, energy 15 bits, samples 14 bits.
Hit Expected(const Hit& hit, const BlockFormat& format);

// ---------------------------------------------------------------- reading --

// Why a raw file's sequence of aggregates stopped.
enum class Stop {
  End,            // the file ended right after a complete aggregate
  Truncated,      // the file ends inside the last aggregate (its bytes are partial)
  BadTag,         // a word without the 0xA tag where a header is due
  ZeroSize,       // a header whose size field is 0
  PartialHeader,  // the file ends inside a header word
  ReadError,
};
const char* StopName(Stop s);

// Reads a raw file one aggregate at a time, strictly forward, with large
// buffered reads.
class RawReader {
 public:
  RawReader() = default;
  ~RawReader();
  RawReader(const RawReader&) = delete;
  RawReader& operator=(const RawReader&) = delete;

  bool Open(const std::string& path);
  // The next aggregate's bytes into `bytes` (resized); its file offset in
  // `offset`.  Returns false when there is none; Why() then tells why.  A
  // truncated last aggregate is returned (partial bytes) once, with Why()
  // already Truncated and SizeWords() giving the size its header claims.
  bool Next(std::vector<uint8_t>& bytes, uint64_t& offset);
  Stop Why() const { return stop_; }
  // Offset of the header word (or partial word) where the sequence stopped.
  uint64_t StopOffset() const { return stopOffset_; }
  uint32_t SizeWords() const { return sizeWords_; }
  uint32_t StopWord() const { return stopWord_; }      // the offending header word

 private:
  std::FILE* f_ = nullptr;
  uint64_t pos_ = 0;
  bool done_ = false;
  Stop stop_ = Stop::End;
  uint64_t stopOffset_ = 0;
  uint32_t sizeWords_ = 0;
  uint32_t stopWord_ = 0;
};

struct RawAggregate {
  uint64_t offset = 0;
  uint32_t sizeWords = 0;      // as its header claims
  std::vector<uint8_t> bytes;  // the bytes present (fewer when truncated)
};
// The whole file.  Returns false if it cannot be opened.
bool ReadRawFile(const std::string& path, std::vector<RawAggregate>& aggregates, Stop& why,
                 uint64_t& stopOffset);

// ----------------------------------------------------------------- layout --

struct EventLayout {
  uint32_t word = 0;  // index of its trigger time tag word
  unsigned channel = 0;
  bool discard = false;
};
struct BlockLayout {
  int pair = 0;
  uint32_t word = 0;      // index of its size word
  uint32_t sizeWord = 0;
  uint32_t formatWord = 0;
  bool valid = false;     // size word bit 31
  BlockFormat format{};
  uint32_t declared = 0;  // events the size word claims
  std::vector<EventLayout> events;  // the complete events present
};
struct HeaderLayout {
  uint32_t word = 0;  // index of header word 0
  uint32_t sizeField = 0, mask = 0, selector = 0;
  std::vector<BlockLayout> blocks;
};
enum class LayoutEnd { NextNotHeader, End, Malformed };
struct AggregateLayout {
  std::vector<HeaderLayout> headers;  // the aggregate, then re-tried trailing headers
  LayoutEnd end = LayoutEnd::End;
  uint32_t endWord = 0;  // word where the walk ended
  std::string problem;   // what was malformed, empty otherwise
};
// Walks an aggregate by the decoder's rules without storing anything.
AggregateLayout Walk(const uint8_t* bytes, uint32_t byteCount);

// One hit as a JSON object in the inspector's and generator's shared format.
// `hasFine` false prints "f": null.  With `traces` the samples follow.
void AppendJson(std::string& out, uint64_t agg, unsigned ch, uint64_t t, unsigned e, bool hasFine,
                unsigned f, const uint16_t* trace, size_t n, bool traces);

}  // namespace kvtcodec
