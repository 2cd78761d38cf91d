// The aggregate decoder: word layout, sample order, extras options, discard,
// block and header edge cases, the byte-count bound and the per-channel limit.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "tools/kvtcodec/Codec.h"
#include "decoder/Data.h"

namespace {

using Words = std::vector<uint32_t>;

uint32_t Hdr0(uint32_t words) { return 0xA0000000u | words; }
uint32_t Hdr1(uint32_t mask, uint32_t selector = 11) { return selector << 27 | mask; }
uint32_t Size(uint32_t s) { return 0x80000000u | s; }
uint32_t Fmt(uint32_t ns, bool extras, uint32_t option = 2, bool dual = false) {
  return ns | option << 24 | (extras ? 1u << 28 : 0) | (dual ? 1u << 31 : 0);
}
uint32_t Tag(uint32_t tag, bool odd = false) { return tag | (odd ? 0x80000000u : 0); }

// A whole aggregate: header (size patched) and the given body words.
Words Agg(uint32_t mask, const Words& body, uint32_t selector = 11) {
  Words w{0, Hdr1(mask, selector), 0, 0};
  w.insert(w.end(), body.begin(), body.end());
  w[0] = Hdr0(uint32_t(w.size()));
  return w;
}

// A block of events without traces or extras: each event is {tag word, energy}.
Words Block(const std::vector<std::pair<uint32_t, uint32_t>>& events) {
  Words w{Size(uint32_t(2 + 2 * events.size())), Fmt(0, false)};
  for (auto [t, e] : events) {
    w.push_back(t);
    w.push_back(e);
  }
  return w;
}

Words Cat(Words a, const Words& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Decodes the first `byteCount` bytes of `words` from a heap block of exactly
// that size, so that a read past it is caught under AddressSanitizer.
void Decode(Data& d, const Words& words, size_t byteCount = SIZE_MAX) {
  const size_t all = 4 * words.size();
  if (byteCount > all) byteCount = all;
  std::unique_ptr<unsigned char[]> block(new unsigned char[byteCount ? byteCount : 1]);
  for (size_t i = 0; i < byteCount; ++i) block[i] = uint8_t(words[i / 4] >> (8 * (i % 4)));
  d.DecodeAggregate(block.get(), unsigned(byteCount));
  d.buffer = nullptr;  // the block does not outlive this call
}

// A buffer in its initial state for the slots the tests use (0..15 of every
// channel, and all counts).  Constructing a 58 MB buffer per case would
// dominate the suite's time, so two are made once and reset.
Data* Fresh(int which = 0) {
  static std::unique_ptr<Data> buffers[2];
  auto& d = buffers[which];
  if (!d) {
    d = std::make_unique<Data>();
    return d.get();
  }
  d->DPPType = 139;
  d->boardID = 0;
  d->nByte = 0;
  d->buffer = nullptr;
  d->hasData = false;
  d->nw = 0;
  d->MalformedAggregates = 0;
  d->keepTraces = true;
  for (int k = 0; k < Data::ChannelsPerBoard; ++k) {
    d->NumEvents[k] = d->NumEventsDecoded[k] = 0;
    d->FirstSlot[k] = 0;
    d->DroppedHits[k] = 0;
    for (int i = 0; i < 16; ++i) {
      d->Timestamp[k][i] = 0;
      d->fineTime[k][i] = d->Energy[k][i] = 0;
      d->Waveform1[k][i].clear();
    }
  }
  return d.get();
}

unsigned Held(const Data& d) {
  unsigned n = 0;
  for (int k = 0; k < Data::ChannelsPerBoard; ++k) n += d.NumEvents[k];
  return n;
}

void ExpectInitialValues(const Data* d) {
  EXPECT_EQ(d->DPPType, 139);
  EXPECT_EQ(d->boardID, 0);
  EXPECT_EQ(d->nByte, 0u);
  EXPECT_EQ(d->buffer, nullptr);
  EXPECT_FALSE(d->hasData);
  EXPECT_EQ(d->nw, 0);
  EXPECT_TRUE(d->scratchTrace.empty());
  EXPECT_EQ(d->MalformedAggregates, 0u);
  EXPECT_TRUE(d->keepTraces);
  for (int k = 0; k < Data::ChannelsPerBoard; ++k) {
    EXPECT_EQ(d->NumEvents[k], 0);
    EXPECT_EQ(d->NumEventsDecoded[k], 0);
    EXPECT_EQ(d->DroppedHits[k], 0u);
    bool zero = true;
    for (int i = 0; i < Data::MaxNData; ++i) {
      zero &= d->Timestamp[k][i] == 0 && d->fineTime[k][i] == 0 && d->Energy[k][i] == 0 &&
              d->Waveform1[k][i].empty();
    }
    EXPECT_TRUE(zero) << "channel " << k;
  }
}

// A buffer made by new Data starts on fresh pages that already read as its
// initial values; one built in storage of any other origin writes them.
TEST(Data, FreshBufferHasItsInitialValues) {
  auto d = std::make_unique<Data>();
  ExpectInitialValues(d.get());
  d.reset();
  d = std::make_unique<Data>();  // after a buffer was given back
  ExpectInitialValues(d.get());

  // Traces scattered over the buffer, some on runs of slots that cross
  // pages: giving the buffer back frees each of them (the leak checker of the
  // sanitizer build sees one that is not).
  for (int k : {0, 7, 15}) {
    for (int i = 0; i < Data::MaxNData; i += 997) d->Waveform1[k][i].assign(3, 1);
    for (int i = 40000; i < 40400; i++) d->Waveform1[k][i].assign(2, 2);
  }
  d->Waveform1[Data::ChannelsPerBoard - 1][Data::MaxNData - 1].assign(5, 5);
  d.reset();

  std::unique_ptr<unsigned char[]> storage(new unsigned char[sizeof(Data)]);
  std::memset(storage.get(), 0xA5, sizeof(Data));
  Data* placed = ::new (storage.get()) Data();
  ExpectInitialValues(placed);
  placed->~Data();
}

TEST(Decode, MaskSelectsPairsInIncreasingOrderFromWordFour) {
  auto d = Fresh();
  // mask 0x05: blocks for pairs 0 and 2 only, pair 0's block at word 4.
  Decode(*d, Agg(0x05, Cat(Block({{Tag(10), 1}, {Tag(11, true), 2}}), Block({{Tag(20, true), 3}}))));
  EXPECT_EQ(d->NumEvents[0], 1);
  EXPECT_EQ(d->NumEvents[1], 1);
  EXPECT_EQ(d->NumEvents[5], 1);
  EXPECT_EQ(Held(*d), 3u);
  EXPECT_EQ(d->Timestamp[0][0], 10u);
  EXPECT_EQ(d->Energy[1][0], 2);
  EXPECT_EQ(d->Timestamp[5][0], 20u);
  EXPECT_EQ(d->Energy[5][0], 3);
  EXPECT_EQ(d->MalformedAggregates, 0u);
}

TEST(Decode, TypeSelectorSetsOrKeepsTheTypeCode) {
  struct Case { uint32_t selector; int before, after; };
  const Case cases[] = {{8, 139, 136}, {11, 136, 139}, {11, 139, 139}, {0, 136, 136},
                        {0, 139, 139}, {5, 136, 136},  {31, 139, 139}};
  for (const Case& c : cases) {
    auto d = Fresh();
    d->DPPType = c.before;
    Decode(*d, Agg(0x01, Block({{Tag(7), 9}}), c.selector));
    EXPECT_EQ(d->DPPType, c.after) << "selector " << c.selector;
    ASSERT_EQ(d->NumEvents[0], 1);  // the same hit whatever the code
    EXPECT_EQ(d->Timestamp[0][0], 7u);
    EXPECT_EQ(d->Energy[0][0], 9);
  }
}

TEST(Decode, ChannelBitPicksTheOddChannelOfThePair) {
  struct Case { int pair; bool odd; int channel; };
  const Case cases[] = {{3, true, 7}, {3, false, 6}, {0, false, 0}, {7, true, 15}};
  for (const Case& c : cases) {
    auto d = Fresh();
    Decode(*d, Agg(1u << c.pair, Block({{Tag(0x7FFFFFFF, c.odd), 4}})));
    EXPECT_EQ(d->NumEvents[c.channel], 1) << "pair " << c.pair;
    EXPECT_EQ(Held(*d), 1u);
    EXPECT_EQ(d->Timestamp[c.channel][0], 0x7FFFFFFFu);  // bit 31 is not part of the tag
  }
}

TEST(Decode, SampleOrderSingleAndDualTrace) {
  // NS = 1: four sample words; word 0 holds upper 100, lower 200, with probe
  // and ignored bits set, which are dropped.
  const uint32_t s0 = 100u << 16 | 200u | 0xC000C000u;
  const Words samples{s0, 1u << 16 | 2u, 3u << 16 | 4u, 0x3FFFu << 16 | 0x3FFFu};
  for (bool dual : {false, true}) {
    auto d = Fresh();
    Words body{Size(2 + 2 + 4), Fmt(1, false, 2, dual), Tag(1)};
    body.insert(body.end(), samples.begin(), samples.end());
    body.push_back(5);
    Decode(*d, Agg(1, body));
    ASSERT_EQ(d->NumEvents[0], 1);
    const auto& t = d->Waveform1[0][0];
    if (dual) {
      EXPECT_EQ(t, (std::vector<unsigned short>{100, 1, 3, 0x3FFF}));
    } else {
      EXPECT_EQ(t, (std::vector<unsigned short>{100, 200, 1, 2, 3, 4, 0x3FFF, 0x3FFF}));
    }
    EXPECT_EQ(d->Energy[0][0], 5);
  }
}

TEST(Decode, ExtrasOptionsGiveStampAndFineTime) {
  const uint32_t extras = 1u << 16 | 0xF800u | 0x5A5u;  // ext 1, ignored bits 11-15, fine 0x5A5
  for (bool enabled : {true, false}) {
    for (uint32_t option = 0; option < 8; ++option) {
      auto d = Fresh();
      d->fineTime[0][0] = 1234;  // left over from an earlier hit in this slot
      Words body{Size(enabled ? 5 : 4), Fmt(0, enabled, option), Tag(5)};
      if (enabled) body.push_back(extras);
      body.push_back(42);
      Decode(*d, Agg(1, body));
      ASSERT_EQ(d->NumEvents[0], 1) << option;
      const bool stampAndFine = option == 0 || option == 2;
      const uint64_t t = enabled && stampAndFine ? (1ull << 31) + 5 : 5;
      const unsigned f = enabled && stampAndFine ? 0x5A5 : 0;
      EXPECT_EQ(d->Timestamp[0][0], t) << "option " << option << " extras " << enabled;
      EXPECT_EQ(d->fineTime[0][0], f) << "option " << option << " extras " << enabled;
      EXPECT_EQ(d->Energy[0][0], 42);
    }
  }
}

TEST(Decode, DiscardFlagSkipsTheHitButConsumesItsWords) {
  auto d = Fresh();
  Decode(*d, Agg(1, Block({{Tag(1), 1u << 17 | 11}, {Tag(2), 22}, {Tag(3, true), 1u << 17 | 33},
                           {Tag(4, true), 44}})));
  EXPECT_EQ(d->NumEvents[0], 1);
  EXPECT_EQ(d->NumEventsDecoded[0], 1);
  EXPECT_EQ(d->NumEvents[1], 1);
  EXPECT_EQ(d->Timestamp[0][0], 2u);
  EXPECT_EQ(d->Energy[0][0], 22);
  EXPECT_EQ(d->Timestamp[1][0], 4u);
  EXPECT_EQ(d->MalformedAggregates, 0u);
}

TEST(Decode, EnergyKeepsFifteenBits) {
  struct Case { uint32_t word; unsigned energy; };
  const Case cases[] = {{0xFFFF, 0x7FFF}, {0xFFFDFFFF, 0x7FFF}, {0x8000, 0}, {0x1234, 0x1234}};
  for (const Case& c : cases) {
    auto d = Fresh();
    Decode(*d, Agg(1, Block({{Tag(1), c.word}})));
    ASSERT_EQ(d->NumEvents[0], 1) << std::hex << c.word;
    EXPECT_EQ(d->Energy[0][0], c.energy) << std::hex << c.word;
  }
}

TEST(Decode, BlocksTooShortForAnEventConsumeTheirHeaderOnly) {
  // Pair 0: a block of S words too short for one event (NS 1 without extras:
  // 6 words); pair 1's block follows right after its two header words.
  for (uint32_t S : {2u, 3u, 7u}) {
    auto d = Fresh();
    Words body{Size(S), Fmt(1, false)};
    body = Cat(body, Block({{Tag(9, true), 8}}));
    Decode(*d, Agg(0x03, body));
    EXPECT_EQ(d->NumEvents[0] + d->NumEvents[1], 0) << "S " << S;
    EXPECT_EQ(d->NumEvents[3], 1) << "S " << S;
    EXPECT_EQ(d->MalformedAggregates, 0u);
  }
}

TEST(Decode, RemainderOfTheBlockSizeIsNotSkipped) {
  // S claims one word more than its two events: the next block's size word is
  // read right after the last event.
  auto d = Fresh();
  Words b0 = Block({{Tag(1), 1}, {Tag(2), 2}});
  b0[0] = Size(2 + 4 + 1);
  Decode(*d, Agg(0x03, Cat(b0, Block({{Tag(3), 3}}))));
  EXPECT_EQ(d->NumEvents[0], 2);
  EXPECT_EQ(d->NumEvents[2], 1);
}

TEST(Decode, SizeWordWithoutBit31IsConsumedAlone) {
  auto d = Fresh();
  // Pair 0: size word without bit 31 (one word); pair 1's block in the next word.
  Decode(*d, Agg(0x03, Cat(Words{6}, Block({{Tag(5), 6}}))));
  EXPECT_EQ(d->NumEvents[0], 0);
  EXPECT_EQ(d->NumEvents[2], 1);
  EXPECT_EQ(d->Timestamp[2][0], 5u);
  EXPECT_EQ(d->MalformedAggregates, 0u);
}

TEST(Decode, ByteCountZeroDecodesNothing) {
  auto d = Fresh();
  Decode(*d, Agg(1, Block({{Tag(1), 1}})));
  ASSERT_EQ(d->NumEventsDecoded[0], 1);
  unsigned char dummy = 0xA0;
  d->nw = 77;
  d->DecodeAggregate(&dummy, 0);
  EXPECT_EQ(d->buffer, &dummy);
  EXPECT_EQ(d->nByte, 0u);
  EXPECT_EQ(d->nw, 77);
  EXPECT_EQ(d->NumEventsDecoded[0], 1);  // the previous decode's count stays
  EXPECT_EQ(d->NumEvents[0], 1);
  EXPECT_EQ(d->MalformedAggregates, 0u);
}

TEST(Decode, TrailingWords) {
  struct Case { const char* name; Words tail; unsigned held; };
  const Words second = Agg(0x02, Block({{Tag(8), 8}}));
  const Case cases[] = {
      {"tagged word opens another aggregate", second, 2},
      {"untagged word ends the decode", Cat(Words{0x12345678}, second), 1},
      {"zero word ends the decode", Words{0}, 1},
  };
  for (const Case& c : cases) {
    auto d = Fresh();
    Words w = Cat(Agg(0x01, Block({{Tag(1), 1}})), c.tail);
    w[0] = Hdr0(uint32_t(w.size()));
    Decode(*d, w);
    EXPECT_EQ(Held(*d), c.held) << c.name;
    EXPECT_EQ(d->MalformedAggregates, 0u) << c.name;
  }
}

TEST(Decode, HasDataAndDecodedCounts) {
  auto d = Fresh();
  Decode(*d, Agg(0x01, Block({{Tag(1), 1u << 17}})));  // stores nothing
  EXPECT_FALSE(d->hasData);
  // Hits on channels 2 and 5.
  Decode(*d, Agg(0x06, Cat(Block({{Tag(1), 1}, {Tag(2), 2}}), Block({{Tag(3, true), 3}}))));
  for (int k = 0; k < 16; ++k) {
    EXPECT_EQ(d->NumEventsDecoded[k] != 0, k == 2 || k == 5) << k;
  }
  EXPECT_EQ(d->NumEventsDecoded[2], 2);
  EXPECT_TRUE(d->hasData);
  Decode(*d, Agg(0x00, {}));  // a decode that stores nothing keeps it
  EXPECT_TRUE(d->hasData);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(d->NumEventsDecoded[k], 0);
  // New hits go behind the held ones.
  Decode(*d, Agg(0x02, Block({{Tag(9), 9}})));
  EXPECT_EQ(d->NumEvents[2], 3);
  EXPECT_EQ(d->Timestamp[2][2], 9u);
}

TEST(Decode, NeverReadsPastTheByteCount) {
  // Two blocks: pair 0 with three events (NS 1, extras: 7 words each), pair 1
  // with one.  Cutting the bytes anywhere keeps exactly the complete events
  // before the cut and counts the aggregate as malformed.
  Words b0{Size(2 + 3 * 7), Fmt(1, true)};
  for (uint32_t i = 0; i < 3; ++i) {
    b0.insert(b0.end(), {Tag(i), 1, 2, 3, 4, 0, 10 + i});
  }
  const Words w = Agg(0x03, Cat(b0, Block({{Tag(50, true), 5}})));
  const size_t first = 4 + 2;  // first event's word
  for (size_t cut = 1; cut < 4 * w.size(); ++cut) {
    auto d = Fresh();
    Decode(*d, w, cut);
    const size_t complete = cut / 4;
    unsigned expect0 = 0;
    for (uint32_t i = 0; i < 3; ++i) expect0 += complete >= first + 7 * (i + 1);
    EXPECT_EQ(d->NumEvents[0], expect0) << "cut " << cut;
    EXPECT_EQ(d->NumEvents[3], 0) << "cut " << cut;
    EXPECT_EQ(d->MalformedAggregates, 1u) << "cut " << cut;
    EXPECT_EQ(d->hasData, expect0 > 0);
  }
  auto d = Fresh();
  Decode(*d, w);
  EXPECT_EQ(d->NumEvents[0], 3);
  EXPECT_EQ(d->NumEvents[3], 1);
  EXPECT_EQ(d->MalformedAggregates, 0u);
}

TEST(Decode, CorruptContentEndsTheDecodeOnce) {
  const Words good = Block({{Tag(1), 1}});
  struct Case { const char* name; Words w; unsigned held; };
  const Case cases[] = {
      {"block size 0", Agg(0x03, Cat(good, Cat(Words{Size(0), Fmt(0, false)}, good))), 1},
      {"block size 1", Agg(0x03, Cat(good, Cat(Words{Size(1), Fmt(0, false)}, good))), 1},
      {"block size 1, last word", Agg(0x03, Cat(good, Words{Size(1)})), 1},
      {"mask claims a missing block", Agg(0x83, Cat(good, good)), 2},
      {"format word missing", Agg(0x03, Cat(good, Words{Size(4)})), 1},
      {"sample count beyond the end", Agg(0x03, Cat(good, Words{Size(0x7FFFFFFF), Fmt(0xFFFF, true), 0, 0})), 1},
      {"events beyond the end", Agg(0x03, Cat(good, Words{Size(2 + 2 * 1000), Fmt(0, false), Tag(2), 2})), 2},
      {"header cut short", Cat(Agg(0x01, good), Words{Hdr0(4), Hdr1(1)}), 1},
  };
  for (const Case& c : cases) {
    auto d = Fresh();
    Decode(*d, c.w);
    EXPECT_EQ(Held(*d), c.held) << c.name;
    EXPECT_EQ(d->MalformedAggregates, 1u) << c.name;
    Decode(*d, c.w);
    EXPECT_EQ(d->MalformedAggregates, 2u) << c.name;  // once per decode
  }
}

TEST(Decode, ChannelHoldsAtMost65535Hits) {
  // Wherever the held hits begin, up to the highest first slot the builder
  // leaves, a channel takes hits up to its count's limit behind them.
  for (unsigned first : {0u, 1000u, Data::MaxFirstSlot}) {
    auto d = Fresh();
    d->FirstSlot[4] = first;
    d->FirstSlot[5] = first;
    d->NumEvents[4] = Data::MaxHeldHits - 1;
    Decode(*d, Agg(0x04, Block({{Tag(1), 1}, {Tag(2), 2}, {Tag(3, true), 3}, {Tag(4), 1u << 17},
                                {Tag(5), 5}})));
    EXPECT_EQ(d->NumEvents[4], Data::MaxHeldHits) << first;
    EXPECT_EQ(d->NumEventsDecoded[4], 1) << first;
    EXPECT_EQ(d->Timestamp[4][first + Data::MaxHeldHits - 1], 1u) << first;
    EXPECT_EQ(d->DroppedHits[4], 2u) << first;  // the discarded hit is not counted
    EXPECT_EQ(d->NumEvents[5], 1) << first;
    EXPECT_EQ(d->Timestamp[5][first], 3u) << first;
    EXPECT_EQ(d->DroppedHits[5], 0u) << first;
    EXPECT_EQ(d->MalformedAggregates, 0u) << first;
  }
  EXPECT_EQ(Data::MaxFirstSlot + Data::MaxHeldHits, unsigned(Data::MaxNData));
}

TEST(Decode, OneAggregateWithMoreHitsThanAChannelHolds) {
  std::vector<kvtcodec::Hit> hits(Data::MaxHeldHits + 5);
  for (size_t i = 0; i < hits.size(); ++i) {
    hits[i].channel = 9;
    hits[i].time = i;
    hits[i].energy = uint16_t(i & 0x7FFF);
  }
  hits.push_back({});  // one hit on channel 0
  kvtcodec::AggregateOptions o;
  for (auto& f : o.format) f.extras = false;
  std::vector<uint8_t> bytes;
  kvtcodec::EncodeAggregate(hits, o, bytes);
  auto d = Fresh();
  d->DecodeAggregate(bytes.data(), unsigned(bytes.size()));
  EXPECT_EQ(d->NumEvents[9], Data::MaxHeldHits);
  EXPECT_EQ(d->NumEventsDecoded[9], Data::MaxHeldHits);
  EXPECT_EQ(d->DroppedHits[9], 5u);
  EXPECT_EQ(d->Timestamp[9][Data::MaxHeldHits - 1], Data::MaxHeldHits - 1);
  EXPECT_EQ(d->NumEvents[0], 1);
}

TEST(Decode, UnalignedBytesDecodeTheSame) {
  const Words w = Agg(0x01, Words{Size(2 + 7), Fmt(1, true), Tag(3, true), 0x00640000 | 200, 0, 0,
                                  0, 2u << 16 | 7, 99});
  std::vector<unsigned char> raw(4 * w.size() + 3);
  for (size_t i = 0; i < 4 * w.size(); ++i) raw[i + 3] = uint8_t(w[i / 4] >> (8 * (i % 4)));
  auto a = Fresh(0), b = Fresh(1);
  Decode(*a, w);
  b->DecodeAggregate(raw.data() + 3, unsigned(4 * w.size()));
  ASSERT_EQ(b->NumEvents[1], 1);
  EXPECT_EQ(b->Timestamp[1][0], a->Timestamp[1][0]);
  EXPECT_EQ(b->Timestamp[1][0], (2ull << 31) + 3);
  EXPECT_EQ(b->fineTime[1][0], 7);
  EXPECT_EQ(b->Waveform1[1][0], a->Waveform1[1][0]);
  EXPECT_EQ(b->Waveform1[1][0][0], 100);
}

TEST(Decode, SlotsReuseTheirTraceStorage) {
  std::vector<kvtcodec::Hit> hits(50);
  kvtcodec::AggregateOptions o;
  o.format[0].ns = 8;
  for (size_t i = 0; i < hits.size(); ++i) {
    hits[i].channel = i % 2;
    hits[i].time = i;
    hits[i].trace.assign(64, uint16_t(i));
  }
  std::vector<uint8_t> bytes;
  kvtcodec::EncodeAggregate(hits, o, bytes);
  auto d = Fresh();
  d->DecodeAggregate(bytes.data(), unsigned(bytes.size()));
  const unsigned short* before = d->Waveform1[0][3].data();
  const unsigned short* scratch = d->scratchTrace.data();
  d->NumEvents[0] = d->NumEvents[1] = 0;  // as if the builder consumed them
  d->DecodeAggregate(bytes.data(), unsigned(bytes.size()));
  EXPECT_EQ(d->Waveform1[0][3].data(), before);
  EXPECT_EQ(d->scratchTrace.data(), scratch);
  EXPECT_EQ(d->Waveform1[0][3], std::vector<unsigned short>(64, 6));
}

// Random hits through the encoder and back, in several successive decodes,
// with random formats per pair, random ignored bits and discarded hits.
TEST(RoundTrip, RandomHitsComeBackAsEncoded) {
  std::mt19937_64 rng(12345);
  auto d = Fresh();
  std::vector<std::vector<kvtcodec::Hit>> expect(16);
  for (int round = 0; round < 300; ++round) {
    kvtcodec::AggregateOptions o;
    o.typeSelector = rng() % 2 ? kvt::kTypeSelector139 : kvt::kTypeSelector136;
    o.noise = rng() | 1;
    o.emptyBlocks = rng() % 4 == 0;
    for (auto& f : o.format) {
      f.ns = uint16_t(rng() % 4 == 0 ? 0 : rng() % 6);
      f.extras = rng() % 3 != 0;
      f.option = uint8_t(rng() % 8);
      f.dual = rng() % 2;
    }
    std::vector<kvtcodec::Hit> hits(rng() % 40);
    for (auto& h : hits) {
      h.channel = unsigned(rng() % 16);
      h.time = rng() & ((1ull << 47) - 1);
      h.energy = uint16_t(rng());
      h.fine = uint16_t(rng());
      h.discard = rng() % 8 == 0;
      const auto& f = o.format[h.channel / 2];
      h.trace.resize(f.Samples());
      for (auto& s : h.trace) s = uint16_t(rng());
      if (f.dual) {
        h.trace2.resize(f.Samples());
        for (auto& s : h.trace2) s = uint16_t(rng());
      }
    }
    std::vector<uint8_t> bytes;
    kvtcodec::EncodeAggregate(hits, o, bytes);
    // The walker sees the same structure the decoder decodes.
    const auto layout = kvtcodec::Walk(bytes.data(), uint32_t(bytes.size()));
    EXPECT_EQ(layout.end, kvtcodec::LayoutEnd::End);
    size_t walked = 0;
    for (const auto& b : layout.headers.at(0).blocks) walked += b.events.size();
    EXPECT_EQ(walked, hits.size());

    d->DecodeAggregate(bytes.data(), unsigned(bytes.size()));
    EXPECT_EQ(d->DPPType, o.typeSelector == kvt::kTypeSelector139 ? 139 : 136);
    unsigned stored = 0;
    for (const auto& h : hits) {
      if (h.discard) continue;
      expect[h.channel].push_back(kvtcodec::Expected(h, o.format[h.channel / 2]));
      ++stored;
    }
    unsigned decoded = 0;
    for (int k = 0; k < 16; ++k) decoded += d->NumEventsDecoded[k];
    EXPECT_EQ(decoded, stored);
  }
  for (int k = 0; k < 16; ++k) {
    ASSERT_EQ(d->NumEvents[k], expect[k].size()) << "channel " << k;
    for (size_t i = 0; i < expect[k].size(); ++i) {
      const auto& e = expect[k][i];
      ASSERT_EQ(d->Timestamp[k][i], e.time) << k << ":" << i;
      ASSERT_EQ(d->Energy[k][i], e.energy) << k << ":" << i;
      ASSERT_EQ(d->fineTime[k][i], e.fine) << k << ":" << i;
      ASSERT_EQ(d->Waveform1[k][i], std::vector<unsigned short>(e.trace.begin(), e.trace.end()))
          << k << ":" << i;
    }
  }
  EXPECT_EQ(d->MalformedAggregates, 0u);
}

// A buffer that keeps no traces decodes the same hits, counts and drops as
// one that does, over every block format (also cut-short aggregates and a
// channel at its count's limit), and leaves the traces of its slots as they
// were.
TEST(Decode, WithoutTracesEverythingButTheTracesIsTheSame) {
  std::mt19937_64 rng(777);
  auto keep = Fresh(0), skip = Fresh(1);
  skip->keepTraces = false;
  const std::vector<unsigned short> mark{7, 7, 7};
  for (int k = 0; k < Data::ChannelsPerBoard; ++k) {
    for (int i = 0; i < 40; ++i) skip->Waveform1[k][i] = mark;
  }
  // Channel 3 can take only two more hits.
  skip->NumEvents[3] = keep->NumEvents[3] = Data::MaxHeldHits - 2;
  skip->FirstSlot[3] = keep->FirstSlot[3] = 10;

  for (int round = 0; round < 60; ++round) {
    kvtcodec::AggregateOptions o;
    o.noise = rng() | 1;
    for (auto& f : o.format) {
      f.ns = uint16_t(rng() % 3);
      f.extras = rng() % 2;
      f.option = uint8_t(rng() % 8);
      f.dual = rng() % 2;
    }
    std::vector<kvtcodec::Hit> hits(1 + rng() % 4);
    for (auto& h : hits) {
      h.channel = &h == &hits[0] && round % 3 == 0 ? 3 : unsigned(rng() % 16);
      h.time = rng() & ((1ull << 47) - 1);
      h.energy = uint16_t(rng());
      h.fine = uint16_t(rng());
      h.discard = rng() % 6 == 0;
      h.trace.assign(o.format[h.channel / 2].Samples(), uint16_t(rng() & 0x3FFF));
    }
    std::vector<uint8_t> bytes;
    kvtcodec::EncodeAggregate(hits, o, bytes);
    if (round % 5 == 4) bytes.resize(bytes.size() - 1 - rng() % (bytes.size() - 1));

    for (Data* d : {keep, skip}) {
      std::vector<uint8_t> copy(bytes);
      d->DecodeAggregate(copy.data(), unsigned(copy.size()));
      d->buffer = nullptr;
    }
    ASSERT_EQ(skip->MalformedAggregates, keep->MalformedAggregates) << round;
    ASSERT_EQ(skip->hasData, keep->hasData) << round;
    ASSERT_EQ(skip->nw, keep->nw) << round;
    for (int k = 0; k < Data::ChannelsPerBoard; ++k) {
      ASSERT_EQ(skip->NumEvents[k], keep->NumEvents[k]) << round << ":" << k;
      ASSERT_EQ(skip->NumEventsDecoded[k], keep->NumEventsDecoded[k]) << round << ":" << k;
      ASSERT_EQ(skip->DroppedHits[k], keep->DroppedHits[k]) << round << ":" << k;
    }
  }
  EXPECT_GT(keep->MalformedAggregates, 0u);
  EXPECT_EQ(keep->NumEvents[3], Data::MaxHeldHits);
  EXPECT_GT(keep->DroppedHits[3], 0u);
  bool someTrace = false;
  for (int k = 0; k < Data::ChannelsPerBoard; ++k) {
    const unsigned first = skip->FirstSlot[k];
    for (unsigned i = first; i < first + skip->NumEvents[k]; ++i) {
      ASSERT_EQ(skip->Timestamp[k][i], keep->Timestamp[k][i]) << k << ":" << i;
      ASSERT_EQ(skip->Energy[k][i], keep->Energy[k][i]) << k << ":" << i;
      ASSERT_EQ(skip->fineTime[k][i], keep->fineTime[k][i]) << k << ":" << i;
      someTrace |= !keep->Waveform1[k][i].empty();
    }
    for (int i = 0; i < 40; ++i) ASSERT_EQ(skip->Waveform1[k][i], mark) << k << ":" << i;
  }
  EXPECT_TRUE(someTrace);
}

}  // namespace
