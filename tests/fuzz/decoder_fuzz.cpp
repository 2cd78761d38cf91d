// Fuzz target for the aggregate decoder.
//
// Input: two control bytes, then raw bytes.  Control byte 0 bit 0 picks how
// the bytes reach the decoder: as one block (a direct call), or split into
// aggregates by their header size fields the way run control reads a file,
// one decode per aggregate on the same buffer; bit 1 puts every channel's
// held hits at the highest first slot the builder leaves instead of slot 0;
// bit 2 decodes without keeping traces.
// Control byte 1 presets one channel's held-hit count close to the 65535
// limit.
//
// Oracles besides the sanitizers (every block is its own heap allocation of
// exactly its size, so any read past the byte count is caught): the layout
// walker, which follows the same rules without storing, must find exactly the
// hits that were stored or dropped, each hit's fields must lie in their bit
// ranges, the trace length must match its block's format (without traces:
// the slot's trace must be the one it held before), and the counts must add
// up.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "tools/kvtcodec/Codec.h"
#include "decoder/Data.h"
#include "decoder/RawFormat.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

Data& Buffer() {
  static Data* d = new Data;  // 58 MB, kept for the whole session
  return *d;
}

void DecodeChecked(Data& d, const uint8_t* bytes, uint32_t n) {
  unsigned before[16], first[16];
  unsigned long long droppedBefore[16];
  for (int k = 0; k < 16; ++k) {
    before[k] = d.NumEvents[k];
    first[k] = d.FirstSlot[k];
    droppedBefore[k] = d.DroppedHits[k];
  }
  const unsigned long long malformedBefore = d.MalformedAggregates;
  const bool hadData = d.hasData;

  // An allocation of exactly n bytes (none when n is 0).
  std::unique_ptr<unsigned char[]> block(n ? new unsigned char[n] : nullptr);
  if (n) std::memcpy(block.get(), bytes, n);
  const kvtcodec::AggregateLayout L = n ? kvtcodec::Walk(block.get(), n) : kvtcodec::AggregateLayout{};

  // Without traces: the storage and length of every slot a hit may go to,
  // which the decode must leave as they are.
  struct SlotTrace { unsigned k, slot; const unsigned short* data; size_t size; };
  std::vector<SlotTrace> untouched;
  if (!d.keepTraces) {
    unsigned next[16] = {};
    for (const auto& H : L.headers) {
      for (const auto& B : H.blocks) {
        for (const auto& e : B.events) {
          if (e.discard) continue;
          const unsigned k = e.channel, held = before[k] + next[k]++;
          if (held >= Data::MaxHeldHits) continue;
          const auto& t = d.Waveform1[k][first[k] + held];
          untouched.push_back({k, first[k] + held, t.data(), t.size()});
        }
      }
    }
  }

  d.DecodeAggregate(block.get(), n);
  if (n == 0) return;

  for (const SlotTrace& u : untouched) {
    const auto& t = d.Waveform1[u.k][u.slot];
    Check(t.data() == u.data && t.size() == u.size);
  }
  Check(d.MalformedAggregates - malformedBefore == (L.end == kvtcodec::LayoutEnd::Malformed ? 1u : 0u));

  unsigned next[16] = {};
  bool any = false;
  for (const auto& H : L.headers) {
    for (const auto& B : H.blocks) {
      for (const auto& e : B.events) {
        if (e.discard) continue;
        const unsigned k = e.channel;
        const unsigned held = before[k] + next[k]++;
        if (held >= Data::MaxHeldHits) continue;  // dropped
        any = true;
        Check(held < d.NumEvents[k]);
        const unsigned slot = first[k] + held;
        const uint32_t tag = kvt::LoadWord(block.get() + 4 * size_t(e.word)) & 0x7FFFFFFF;
        Check((d.Timestamp[k][slot] & 0x7FFFFFFF) == tag);
        Check(d.Timestamp[k][slot] < (1ull << 47));
        Check(B.format.StampAndFine() || d.Timestamp[k][slot] == tag);
        Check(d.Energy[k][slot] <= 0x7FFF);
        Check(d.fineTime[k][slot] <= 0x7FF);
        Check(B.format.StampAndFine() || d.fineTime[k][slot] == 0);
        if (d.keepTraces) {
          Check(d.Waveform1[k][slot].size() == B.format.Samples());
          for (unsigned short s : d.Waveform1[k][slot]) Check(s <= 0x3FFF);
        }
      }
    }
  }
  for (int k = 0; k < 16; ++k) {
    Check(d.NumEvents[k] <= Data::MaxHeldHits);
    Check(d.FirstSlot[k] == first[k]);  // decoding only appends
    Check(d.NumEvents[k] == before[k] + d.NumEventsDecoded[k]);
    const unsigned stored = d.NumEvents[k] - before[k];
    Check(stored + (d.DroppedHits[k] - droppedBefore[k]) == next[k]);
  }
  Check(d.hasData == (hadData || any));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 24)) return 0;
  const uint8_t mode = data[0], preset = data[1];
  data += 2;
  size -= 2;
  Data& d = Buffer();
  for (int k = 0; k < 16; ++k) {
    d.NumEvents[k] = 0;
    d.FirstSlot[k] = (mode & 2) ? Data::MaxFirstSlot : 0;
    d.DroppedHits[k] = 0;
  }
  d.hasData = false;
  d.keepTraces = !(mode & 4);
  if (preset & 0x80) d.NumEvents[preset & 15] = uint16_t(Data::MaxHeldHits - (preset >> 4 & 7));

  if (!(mode & 1)) {
    DecodeChecked(d, data, uint32_t(size));
    return 0;
  }
  // Aggregate by aggregate, as run control reads a file.
  size_t pos = 0;
  for (;;) {
    const kvt::AggregateHead head = kvt::ReadAggregateHead(data + pos, std::min<size_t>(4, size - pos));
    if (head.kind != kvt::HeadKind::Aggregate) break;
    const size_t want = 4 * size_t(head.words);
    const size_t n = std::min(want, size - pos);  // a short read: the bytes read
    DecodeChecked(d, data + pos, uint32_t(n));
    pos += n;
  }
  return 0;
}
