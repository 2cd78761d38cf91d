// The raw format of a board's file: its constants, the word load and the
// reading of a board aggregate's header.  Everything that reads or writes raw
// bytes (the decoder, run control, the raw-file tools, the fuzz targets, the
// benchmark's floor) takes them from here.
//
// A raw file is a sequence of board aggregates.  An aggregate is a stream of
// 32-bit little-endian words: four header words, then one block per set bit
// of the channel-pair mask, in increasing pair order.
//   header word 0: tag 0xA in bits 28-31, the aggregate's size in words
//                  (header included) in bits 0-27;
//   header word 1: channel-pair mask in bits 0-7, type selector in bits 27-31;
//   header words 2 and 3: not read.
// A block starts with a size word (bit 31 set when valid, size in words in
// bits 0-30, its two header words included) and a format word.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvt {

// The 32-bit word at p, least significant byte first: no alignment or host
// byte order is assumed.
inline uint32_t LoadWord(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Stores w at p, least significant byte first.
inline void StoreWord(unsigned char* p, uint32_t w) {
  p[0] = static_cast<unsigned char>(w);
  p[1] = static_cast<unsigned char>(w >> 8);
  p[2] = static_cast<unsigned char>(w >> 16);
  p[3] = static_cast<unsigned char>(w >> 24);
}

// ------------------------------------------------------ aggregate header --

constexpr unsigned kHeaderWords = 4;
constexpr int kPairs = 8;                           // channel pairs of a board
constexpr uint32_t kAggregateTag = 0xA;             // word 0, bits 28-31
constexpr uint32_t kAggregateSizeMask = 0x0FFFFFFFu;  // word 0, bits 0-27
constexpr uint32_t kPairMaskBits = 0xFFu;           // word 1, bits 0-7
// Type selectors of header word 1, bits 27-31.
constexpr unsigned kTypeSelector136 = 8;
constexpr unsigned kTypeSelector139 = 11;

inline bool HasAggregateTag(uint32_t word0) { return (word0 >> 28) == kAggregateTag; }
// The aggregate's size in words, its header included.
inline uint32_t AggregateWords(uint32_t word0) { return word0 & kAggregateSizeMask; }
// Header word 0 of an aggregate of `words` words (cut to 28 bits).
inline uint32_t AggregateWord0(uint32_t words) {
  return kAggregateTag << 28 | (words & kAggregateSizeMask);
}
inline unsigned PairMask(uint32_t word1) { return word1 & kPairMaskBits; }
inline unsigned TypeSelector(uint32_t word1) { return word1 >> 27; }
// The event-format type code a selector stands for (136 or 139); 0 for any
// other selector, which leaves the board's type as it was.
inline int TypeCode(unsigned selector) {
  return selector == kTypeSelector136 ? 136 : selector == kTypeSelector139 ? 139 : 0;
}

// ------------------------------------------------------ channel-pair block --

constexpr uint32_t kBlockSizeValid = 0x80000000u;  // size word, bit 31
constexpr uint32_t kBlockSizeMask = 0x7FFFFFFFu;   // size word, bits 0-30
constexpr uint32_t kDiscardBit = 1u << 17;         // energy word, bit 17

// --------------------------------------------------------------- framing --

// What the first word of an aggregate tells before the rest is read.
enum class HeadKind {
  Aggregate,   // a header word with a size: `words` words are due
  Incomplete,  // fewer than 4 bytes were there
  NoTag,       // a word without the aggregate tag
  ZeroSize,    // a header word whose size is 0
};
struct AggregateHead {
  HeadKind kind = HeadKind::Incomplete;
  uint32_t word = 0;   // the header word (0 when incomplete)
  uint32_t words = 0;  // the size it gives, in words
};

// Reads the header word of an aggregate from the `got` bytes (fewer than 4
// when the file ended) at `bytes`.  A file is read aggregate by aggregate
// while this says Aggregate.
inline AggregateHead ReadAggregateHead(const unsigned char* bytes, size_t got) {
  AggregateHead h;
  if (got < 4) return h;
  h.word = LoadWord(bytes);
  h.words = AggregateWords(h.word);
  h.kind = !HasAggregateTag(h.word) ? HeadKind::NoTag
           : h.words == 0           ? HeadKind::ZeroSize
                                    : HeadKind::Aggregate;
  return h;
}

}  // namespace kvt
