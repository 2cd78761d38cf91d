// The board-aggregate decoder.
//
// A board aggregate is a stream of 32-bit little-endian words: four header
// words (tag 0xA in bits 28-31 of word 0, channel-pair mask and type selector
// in word 1), then one block per set mask bit, in increasing pair order.  A
// block is a size word (bit 31 set, size in words in bits 0-30, header words
// included), a format word, and events of 2 + 4*NS + E words each.
//
// The decoder walks the bytes once, front to back, and never reads a word that
// does not lie completely inside the nByte bytes it was given.  When the
// content claims more words than remain, it keeps the complete events that fit
// and ends the decode; such a decode, and one that meets a block too small to
// hold its own two header words, counts once in MalformedAggregates.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "decoder/Data.h"
#include "decoder/RawFormat.h"

using kvt::LoadWord;

namespace {

// Where a held hit's samples go: straight into its slot's trace, also for a
// discarded hit (its slot stays free and the next stored hit overwrites it).
// The slot keeps its storage when it is large enough and otherwise gets
// exactly the trace's length, as an assignment of the trace would leave it.
// A hit that cannot be held is assembled in the scratch trace instead.
inline unsigned short* SlotTrace(std::vector<unsigned short>& t, uint32_t nSamples) {
  if (t.capacity() < nSamples) {
    t.clear();
    t.reserve(nSamples);
  }
  t.resize(nSamples);
  return t.data();
}

// The layout every event of one channel-pair block has.
struct BlockLayout {
  uint32_t W;         // sample words
  uint32_t nSamples;  // samples of the trace kept
  bool extras;        // an extras word follows the samples
  bool stampAndFine;  // the extras word carries the extended stamp and fine time
};

// The samples of W sample words from w on, into out (which the words do not
// overlap), in the order a trace keeps them: both samples of each word, the
// upper first, or (dual trace) the upper ones only.  Written as plain loops
// over independent words so that the compiler unpacks several words at once.
inline void UnpackBoth(const unsigned char* w, uint32_t W, unsigned short* __restrict out) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // A word with its halves swapped is, in this host's order, the two samples
  // as the trace keeps them: one 32-bit store per word.
  for (size_t j = 0; j < W; ++j) {
    const uint32_t s = LoadWord(w + 4 * j);
    const uint32_t pair = ((s >> 16) | (s << 16)) & (kvt::kSampleMask << 16 | kvt::kSampleMask);
    std::memcpy(out + 2 * j, &pair, sizeof pair);
  }
#else
  for (size_t j = 0; j < W; ++j) {
    const uint32_t s = LoadWord(w + 4 * j);
    out[2 * j] = (s >> kvt::kUpperSampleShift) & kvt::kSampleMask;
    out[2 * j + 1] = s & kvt::kSampleMask;
  }
#endif
}
inline void UnpackUpper(const unsigned char* w, uint32_t W, unsigned short* __restrict out) {
  for (size_t j = 0; j < W; ++j) out[j] = (LoadWord(w + 4 * j) >> kvt::kUpperSampleShift) & kvt::kSampleMask;
}

// Decodes the M events from w on (all inside the block) into channels chBase
// and chBase + 1.  room: both channels have room for all M hits, so none of
// them can reach the count's limit.  keep: the traces are stored (dual: only
// the upper samples); otherwise the sample words are stepped over.
template <bool room, bool keep, bool dual>
void DecodeEvents(Data& d, int chBase, const BlockLayout& L, const unsigned char* w, uint32_t M) {
  const uint32_t W = L.W, nSamples = L.nSamples;
  const bool extras = L.extras, stampAndFine = L.stampAndFine;
  unsigned short* const scratch = d.scratchTrace.data();
  // The two channels' counts and next free slots, kept here; the counts are
  // stored once at the end.
  unsigned held[2] = {d.NumEvents[chBase], d.NumEvents[chBase + 1]};
  unsigned decoded[2] = {d.NumEventsDecoded[chBase], d.NumEventsDecoded[chBase + 1]};
  unsigned next[2] = {d.FirstSlot[chBase] + held[0], d.FirstSlot[chBase + 1] + held[1]};
  unsigned long long* const stamps[2] = {d.Timestamp[chBase], d.Timestamp[chBase + 1]};
  unsigned short* const energies[2] = {d.Energy[chBase], d.Energy[chBase + 1]};
  unsigned short* const fines[2] = {d.fineTime[chBase], d.fineTime[chBase + 1]};
  std::vector<unsigned short>* const traces[2] = {d.Waveform1[chBase], d.Waveform1[chBase + 1]};
  for (uint32_t ev = 0; ev < M; ++ev) {
    // Invariant: w points at the event's trigger time tag word, and the
    // event's words from w on lie inside the block.
    const uint32_t ttt = LoadWord(w);
    w += 4;
    const unsigned c = (ttt & kvt::kOddChannel) != 0;
    const uint32_t tag = ttt & kvt::kTriggerTimeMask;
    const unsigned slot = next[c];
    const bool full = !room && held[c] >= Data::MaxHeldHits;

    if (keep) {
      std::vector<unsigned short>* const t = traces[c];
      // The trace storage of the channel's slot after next is cold more
      // often than not: ask for it now, it is written two hits later.
      const unsigned ahead = slot + 2 < unsigned(Data::MaxNData) ? slot + 2 : slot;
      __builtin_prefetch(t[ahead].data(), 1);
      unsigned short* const out = full ? scratch : SlotTrace(t[slot], nSamples);
      if (dual) UnpackUpper(w, W, out);
      else UnpackBoth(w, W, out);
      w += 4 * size_t(W);
    } else {
      w += 4 * size_t(W);
    }

    uint32_t x = 0;
    if (extras) {
      x = LoadWord(w);
      w += 4;
    }
    const uint32_t energyWord = LoadWord(w);
    w += 4;
    if (energyWord & kvt::kDiscardBit) continue;
    if (full) {  // the 16-bit count cannot hold another hit
      ++d.DroppedHits[chBase + int(c)];
      continue;
    }
    energies[c][slot] = energyWord & kvt::kEnergyMask;
    if (stampAndFine) {
      stamps[c][slot] = kvt::EventStamp(tag, x);
      fines[c][slot] = x & kvt::kFineTimeMask;
    } else {
      stamps[c][slot] = tag;
      fines[c][slot] = 0;  // no fine time in this format
    }
    ++decoded[c];
    ++held[c];
    next[c] = slot + 1;
  }
  for (unsigned c = 0; c < 2; ++c) {
    d.NumEvents[chBase + int(c)] = static_cast<unsigned short>(held[c]);
    d.NumEventsDecoded[chBase + int(c)] = static_cast<unsigned short>(decoded[c]);
  }
}

// The instance of DecodeEvents for a block's options.
template <bool room>
void DecodeBlockEvents(Data& d, int chBase, const BlockLayout& L, bool dual, const unsigned char* w,
                       uint32_t M) {
  if (!d.keepTraces) DecodeEvents<room, false, false>(d, chBase, L, w, M);
  else if (dual) DecodeEvents<room, true, true>(d, chBase, L, w, M);
  else DecodeEvents<room, true, false>(d, chBase, L, w, M);
}

}  // namespace

void Data::DecodeAggregate(unsigned char* bytes, unsigned int byteCount) {
  buffer = bytes;
  nByte = byteCount;
  if (nByte == 0) return;  // the counts of the previous decode stay

  nw = 0;
  std::fill(std::begin(NumEventsDecoded), std::end(NumEventsDecoded), 0);

  // Complete words in the block; a trailing partial word is never read.
  const unsigned nWords = nByte / 4;
  bool malformed = false;
  for (;;) {
    // nw is the index of the next unread word, the candidate header.
    if (unsigned(nw) >= nWords) {  // only a partial word is left
      malformed = true;
      break;
    }
    const uint32_t word0 = ReadWord(nw);
    if (!kvt::HasAggregateTag(word0)) break;  // not a header: the decode ends
    if (unsigned(nw) + kvt::kHeaderWords > nWords) {  // the header itself is cut short
      malformed = true;
      break;
    }
    const uint32_t word1 = ReadWord(nw + 1);
    const unsigned mask = kvt::PairMask(word1);
    if (const int type = kvt::TypeCode(kvt::TypeSelector(word1))) DPPType = type;
    nw += 3;  // header words 2 and 3 are skipped unread

    bool blocksComplete = true;
    for (int p = 0; p < kvt::kPairs && blocksComplete; ++p) {
      if (mask & (1u << p)) blocksComplete = DecodePairBlock(p);
    }
    if (!blocksComplete) {
      malformed = true;
      break;
    }
    ++nw;  // the next unread word
    if (!(static_cast<unsigned long long>(nw) * 4 < nByte)) break;
  }
  if (malformed) ++MalformedAggregates;

  for (int k = 0; k < ChannelsPerBoard; ++k) {
    if (NumEventsDecoded[k] != 0) hasData = true;
  }
}

bool Data::DecodePairBlock(int p) {
  // Invariant on entry: nw is the last consumed word and lies inside the
  // block, so nw + 1 <= nWords and `avail` words can still be read.
  const unsigned nWords = nByte / 4;
  if (nw < -1 || unsigned(nw + 1) > nWords) return false;  // cursor outside the block
  unsigned avail = nWords - unsigned(nw + 1);

  if (avail < 1) return false;  // the mask claims a block that is not there
  const uint32_t sizeWord = ReadWord(++nw);
  if (!(sizeWord & kvt::kBlockSizeValid)) return true;  // only the size word is consumed
  const uint32_t S = sizeWord & kvt::kBlockSizeMask;
  if (S < kvt::kBlockHeaderWords) return false;  // cannot hold its own two header words: corrupt
  if (avail < 2) return false;
  const uint32_t format = ReadWord(++nw);
  avail -= 2;

  // Per-block constants: every event of the block has this layout.
  const uint32_t ns = format & kvt::kFormatNsMask;
  const uint32_t W = kvt::kSampleWordsPerNs * ns;              // sample words per event
  const uint32_t E = (format & kvt::kFormatExtras) != 0;         // extras word present
  const bool dual = (format & kvt::kFormatDual) != 0;
  const bool X = (format & kvt::kFormatNoStampOptions) == 0;     // extras carry stamp and fine time
  const uint32_t eventSize = W + 2 + E;  // the time tag and energy words, the samples, the extras
  const uint32_t N = (S - kvt::kBlockHeaderWords) / eventSize;
  if (N == 0) return true;  // only the two header words are consumed

  // M events fit completely in what is left; reads below never pass them.
  const uint32_t fit = avail / eventSize;
  const uint32_t M = std::min(N, fit);

  const uint32_t nSamples = dual ? W : 2 * W;
  // All events of a block carry the same number of samples, so the scratch
  // trace (the place of a hit that cannot be held) is sized once here and
  // every use overwrites all of it, without touching its storage.
  if (keepTraces) scratchTrace.resize(nSamples);

  // The block's events go to the pair's two channels.  When both have room
  // for all M of them (the normal case), no event needs the test of the
  // count's limit; the layout's options are settled once per block too.
  const int chBase = 2 * p;
  const bool room = NumEvents[chBase] + M <= MaxHeldHits && NumEvents[chBase + 1] + M <= MaxHeldHits;
  const BlockLayout L{W, nSamples, E != 0, X};
  const unsigned char* w = buffer + 4 * (static_cast<size_t>(nw) + 1);
  if (room) DecodeBlockEvents<true>(*this, chBase, L, dual, w, M);
  else DecodeBlockEvents<false>(*this, chBase, L, dual, w, M);
  nw += int(M * eventSize);  // the last word consumed
  return M == N;
}
