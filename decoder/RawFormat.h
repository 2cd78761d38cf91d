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
// bits 0-30, its two header words included) and a format word; its events
// follow, each of the layout the format word gives:
//   format word:  NS in bits 0-15 (4 x NS sample words per event), extras
//                 option in bits 24-26, extras word present in bit 28, dual
//                 trace in bit 31;
//   event words:  trigger time tag (odd channel in bit 31, time in bits
//                 0-30); 4 x NS sample words (two 14-bit samples, bits 16-29
//                 and 0-13); the extras word when present (extended time
//                 stamp in bits 16-31, fine time in bits 0-10); the energy
//                 word (energy in bits 0-14, discard flag in bit 17).
// Every bit not named here is ignored by the decoder.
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

constexpr unsigned kAggregateTagShift = 28;
constexpr unsigned kTypeSelectorShift = 27;         // word 1, bits 27-31
constexpr uint32_t kTypeSelectorMask = 0x1Fu;
constexpr uint32_t kHeader1Ignored = 0x07FFFF00u;   // word 1, bits 8-26
static_assert(kAggregateSizeMask == (1u << kAggregateTagShift) - 1, "the size fills the bits below the tag");
static_assert((kPairMaskBits | kHeader1Ignored | kTypeSelectorMask << kTypeSelectorShift) == ~0u &&
                  (kPairMaskBits & kHeader1Ignored) == 0 &&
                  ((kTypeSelectorMask << kTypeSelectorShift) & kHeader1Ignored) == 0,
              "header word 1: mask, ignored bits and selector share no bit and cover the word");
static_assert(kPairMaskBits == (1u << kPairs) - 1, "one mask bit per pair");

inline bool HasAggregateTag(uint32_t word0) { return (word0 >> kAggregateTagShift) == kAggregateTag; }
// The aggregate's size in words, its header included.
inline uint32_t AggregateWords(uint32_t word0) { return word0 & kAggregateSizeMask; }
// Header word 0 of an aggregate of `words` words (cut to 28 bits).
inline uint32_t AggregateWord0(uint32_t words) {
  return kAggregateTag << kAggregateTagShift | (words & kAggregateSizeMask);
}
inline unsigned PairMask(uint32_t word1) { return word1 & kPairMaskBits; }
inline unsigned TypeSelector(uint32_t word1) { return word1 >> kTypeSelectorShift; }
// Header word 1 of an aggregate of `mask` and `selector`.
inline uint32_t AggregateWord1(unsigned mask, unsigned selector) {
  return (selector & kTypeSelectorMask) << kTypeSelectorShift | (mask & kPairMaskBits);
}
// The event-format type code a selector stands for (136 or 139); 0 for any
// other selector, which leaves the board's type as it was.
inline int TypeCode(unsigned selector) {
  return selector == kTypeSelector136 ? 136 : selector == kTypeSelector139 ? 139 : 0;
}

// ------------------------------------------------------ channel-pair block --

constexpr uint32_t kBlockSizeValid = 0x80000000u;  // size word, bit 31
constexpr uint32_t kBlockSizeMask = 0x7FFFFFFFu;   // size word, bits 0-30
constexpr uint32_t kBlockHeaderWords = 2;          // the size and the format word
static_assert((kBlockSizeValid | kBlockSizeMask) == ~0u && (kBlockSizeValid & kBlockSizeMask) == 0,
              "size word: the valid bit above the size");

// Format word.
constexpr uint32_t kFormatNsMask = 0xFFFFu;          // bits 0-15
constexpr unsigned kFormatOptionShift = 24;          // bits 24-26
constexpr uint32_t kFormatOptionMask = 0x7u;
// Options whose extras word carries the extended stamp and fine time have
// bits 24 and 26 clear (options 0 and 2).
constexpr uint32_t kFormatNoStampOptions = 0x05000000u;
constexpr uint32_t kFormatExtras = 1u << 28;
constexpr uint32_t kFormatDual = 1u << 31;
constexpr uint32_t kFormatIgnored = 0x68FF0000u;     // bits 16-23, 27, 29, 30
constexpr uint32_t kSampleWordsPerNs = 4;            // sample words per event = 4 x NS
static_assert((kFormatNsMask | kFormatOptionMask << kFormatOptionShift | kFormatExtras | kFormatDual |
               kFormatIgnored) == ~0u,
              "format word: every bit is named or ignored");
static_assert((kFormatNoStampOptions & ~(kFormatOptionMask << kFormatOptionShift)) == 0,
              "the stamp test looks at option bits only");

// Event words.
constexpr uint32_t kOddChannel = 1u << 31;           // trigger time tag, bit 31
constexpr uint32_t kTriggerTimeMask = 0x7FFFFFFFu;   // trigger time tag, bits 0-30
constexpr unsigned kTriggerTimeBits = 31;
constexpr unsigned kSampleBits = 14;
constexpr uint32_t kSampleMask = (1u << kSampleBits) - 1;  // each half of a sample word
constexpr unsigned kUpperSampleShift = 16;
constexpr uint32_t kSampleIgnored = 0xC000C000u;     // bits 14, 15, 30, 31
constexpr unsigned kExtendedStampShift = 16;         // extras word, bits 16-31
constexpr uint32_t kExtendedStampMask = 0xFFFFu;
constexpr uint32_t kFineTimeMask = 0x7FFu;           // extras word, bits 0-10
constexpr uint32_t kExtrasIgnored = 0x0000F800u;     // bits 11-15
constexpr uint32_t kEnergyMask = 0x7FFFu;            // energy word, bits 0-14
constexpr uint32_t kDiscardBit = 1u << 17;           // energy word, bit 17
constexpr uint32_t kEnergyIgnored = 0xFFFD8000u;     // bits 15, 16, 18-31
// The trigger time tag fills its word below the channel bit, and the
// extended stamp sits above it: time stamps have 31 + 16 = 47 bits.
static_assert((kOddChannel | kTriggerTimeMask) == ~0u && kTriggerTimeMask == (1u << kTriggerTimeBits) - 1,
              "trigger time tag word");
static_assert(kTriggerTimeBits + 16 == 47 && kExtendedStampMask == 0xFFFFu &&
                  (kExtendedStampMask << kExtendedStampShift | kFineTimeMask | kExtrasIgnored) == ~0u,
              "extras word: a 16-bit extended stamp, the fine time and ignored bits");
static_assert((kSampleMask << kUpperSampleShift | kSampleMask | kSampleIgnored) == ~0u &&
                  ((kSampleMask << kUpperSampleShift) & kSampleIgnored) == 0 && (kSampleMask & kSampleIgnored) == 0,
              "sample word: two 14-bit samples and ignored bits");
static_assert((kEnergyMask | kDiscardBit | kEnergyIgnored) == ~0u && (kEnergyMask & kEnergyIgnored) == 0 &&
                  (kDiscardBit & kEnergyIgnored) == 0,
              "energy word: a 15-bit energy, the discard flag and ignored bits");

// The time stamp an event's words give: the trigger time tag, with the
// extended stamp of the extras word above it when the format carries it.
inline constexpr uint64_t EventStamp(uint32_t triggerTime, uint32_t extras) {
  return (static_cast<uint64_t>(extras >> kExtendedStampShift) << kTriggerTimeBits) + triggerTime;
}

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
