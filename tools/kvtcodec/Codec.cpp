/*
 * Writes and reads the raw format and analyses aggregates in memory. The writer appends to a
 * caller's byte vector and works by back-patching: size words and the pair mask go out as
 * placeholders and are filled in when a block or aggregate ends, so begin and end calls must be
 * paired, with events inside a block. The reader cuts a file into aggregates by the size in each
 * header, without looking inside. Walk instead follows the pair mask and the block sizes within
 * the bytes, and keeps what it found up to the point where it stops.
 */
#include "tools/kvtcodec/Codec.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

namespace kvtcodec {

using namespace kvt;

uint32_t BlockFormat::Word(uint32_t ignoredBits) const {
  return uint32_t(ns) | (option & kFormatOptionMask) << kFormatOptionShift | (extras ? kFormatExtras : 0) |
         (dual ? kFormatDual : 0) | (ignoredBits & kFormatIgnored);
}

BlockFormat BlockFormat::FromWord(uint32_t word) {
  BlockFormat f;
  f.ns = word & kFormatNsMask;
  f.option = (word >> kFormatOptionShift) & kFormatOptionMask;
  f.extras = (word & kFormatExtras) != 0;
  f.dual = (word & kFormatDual) != 0;
  return f;
}

// ---------------------------------------------------------------- writing --

uint32_t AggregateWriter::Noise(uint32_t bits) {
  // Zero switches noise off and leaves the ignored bits 0. Any other seed is advanced by each
  // call, so one seed gives the same bytes for the same sequence of calls.
  if (noise_ == 0) return 0;
  // splitmix64 step
  uint64_t z = (noise_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return uint32_t(z ^ (z >> 31)) & bits;
}

void AggregateWriter::Put(uint32_t w) {
  const size_t n = out_.size();
  out_.resize(n + 4);
  kvt::StoreWord(out_.data() + n, w);
}

// Positions are byte offsets, not pointers, because the vector may move its storage as it grows.
void AggregateWriter::Patch(size_t at, uint32_t w) { kvt::StoreWord(out_.data() + at, w); }

void AggregateWriter::BeginAggregate(unsigned typeSelector) {
  start_ = out_.size();
  mask_ = 0;
  Put(kvt::AggregateWord0(0));  // size patched by EndAggregate
  Put(AggregateWord1(0, typeSelector) | Noise(kHeader1Ignored));
  Put(Noise(~0u));
  Put(Noise(~0u));
}

void AggregateWriter::BeginBlock(int pair, const BlockFormat& format) {
  mask_ |= 1u << pair;
  format_ = format;
  blockStart_ = out_.size();
  Put(kvt::kBlockSizeValid);  // size patched by EndBlock
  Put(format.Word(Noise(~0u)));
}

// The time's low bits go in the first word and the higher ones in the extras word, so without
// extras they are lost. trace must hold 8 * ns values, or 4 * ns when the format is dual, where
// each word takes one value from trace and one from trace2 (0 when that is null). With ns = 0
// neither is read and both may be null.
void AggregateWriter::AddEvent(bool odd, uint64_t time, uint16_t energy, uint16_t fine,
                               bool discard, const uint16_t* trace, const uint16_t* trace2) {
  const uint32_t W = 4u * format_.ns;
  const size_t n = out_.size();
  out_.resize(n + 4 * size_t(format_.EventWords()));  // one resize per event
  uint8_t* p = out_.data() + n;
  auto put = [&p](uint32_t w) {
    kvt::StoreWord(p, w);
    p += 4;
  };
  put(uint32_t(time & kTriggerTimeMask) | (odd ? kOddChannel : 0));
  for (uint32_t j = 0; j < W; ++j) {
    uint32_t upper, lower;
    if (format_.dual) {
      upper = trace[j];
      lower = trace2 ? trace2[j] : 0;
    } else {
      upper = trace[2 * j];
      lower = trace[2 * j + 1];
    }
    put((upper & kSampleMask) << kUpperSampleShift | (lower & kSampleMask) | Noise(kSampleIgnored));
  }
  if (format_.extras) {
    put(uint32_t((time >> kTriggerTimeBits) & kExtendedStampMask) << kExtendedStampShift | (fine & kFineTimeMask) |
        Noise(kExtrasIgnored));
  }
  put((energy & kEnergyMask) | (discard ? kDiscardBit : 0) | Noise(kEnergyIgnored));
}

// The size counts the two header words too: two events of 3 words give 2 + 6 = 8. sizeSlack adds
// words that are claimed but not written.
void AggregateWriter::EndBlock(uint32_t sizeSlack) {
  const uint32_t words = uint32_t((out_.size() - blockStart_) / 4) + sizeSlack;
  Patch(blockStart_, kvt::kBlockSizeValid | (words & kvt::kBlockSizeMask));
}

void AggregateWriter::AddInvalidBlock(int pair, uint32_t word) {
  // The pair's mask bit is set although no events follow, so a walk meets this size word in the
  // pair's place.
  mask_ |= 1u << pair;
  Put(word & kvt::kBlockSizeMask);
}

void AggregateWriter::AddRawWord(uint32_t word) { Put(word); }

void AggregateWriter::EndAggregate(int maskOverride) {
  const uint32_t words = uint32_t(Words());
  Patch(start_, kvt::AggregateWord0(words));
  // A negative override keeps the mask collected from the blocks; 0 or more replaces it, even
  // where it contradicts the blocks written.
  const uint32_t mask = maskOverride >= 0 ? uint32_t(maskOverride) & kvt::kPairMaskBits : mask_;
  const uint8_t* h1 = out_.data() + start_ + 4;
  Patch(start_ + 4, (kvt::LoadWord(h1) & ~kvt::kPairMaskBits) | mask);
}

void EncodeAggregate(const std::vector<Hit>& hits, const AggregateOptions& options,
                     std::vector<uint8_t>& out) {
  AggregateWriter w(out);
  w.SetNoise(options.noise);
  w.BeginAggregate(options.typeSelector);
  for (int p = 0; p < kvt::kPairs; ++p) {
    bool any = false;
    for (const Hit& h : hits) any |= h.channel / 2 == unsigned(p);
    if (!any && !options.emptyBlocks) continue;
    const BlockFormat& f = options.format[p];
    w.BeginBlock(p, f);
    std::vector<uint16_t> pad;
    for (const Hit& h : hits) {
      if (h.channel / 2 != unsigned(p)) continue;
      const uint16_t* t = h.trace.data();
      if (h.trace.size() < f.Samples()) {  // short traces are padded with 0
        pad.assign(f.Samples(), 0);
        std::copy(h.trace.begin(), h.trace.end(), pad.begin());
        t = pad.data();
      }
      // A second trace that is too short is not padded but replaced as a whole by zeros.
      const uint16_t* t2 = h.trace2.size() >= f.Samples() ? h.trace2.data() : nullptr;
      w.AddEvent(h.channel & 1, h.time, h.energy, h.fine, h.discard, t, t2);
    }
    w.EndBlock();
  }
  for (uint32_t x : options.trailingWords) w.AddRawWord(x);
  w.EndAggregate();
}

// Gives the hit as it should come back after encoding with format f. Fields are cut to their
// widths, and the upper time bits and the fine time survive only if the extras word is present and
// StampAndFine holds. The second trace is not carried over.
Hit Expected(const Hit& hit, const BlockFormat& f) {
  Hit e;
  e.channel = hit.channel;
  const bool sf = f.StampAndFine();
  const uint64_t tag = hit.time & kTriggerTimeMask;
  e.time = sf && f.extras ? (((hit.time >> kTriggerTimeBits) & kExtendedStampMask) << kTriggerTimeBits) + tag : tag;
  e.fine = sf && f.extras ? hit.fine & kFineTimeMask : 0;
  e.energy = hit.energy & kEnergyMask;
  e.discard = hit.discard;
  e.trace.assign(f.Samples(), 0);
  for (size_t i = 0; i < e.trace.size() && i < hit.trace.size(); ++i) e.trace[i] = hit.trace[i] & kSampleMask;
  return e;
}

// ---------------------------------------------------------------- reading --

const char* StopName(Stop s) {
  switch (s) {
    case Stop::End: return "end of file";
    case Stop::Truncated: return "file ends inside the aggregate";
    case Stop::BadTag: return "no aggregate header (tag is not 0xA)";
    case Stop::ZeroSize: return "aggregate header with size 0";
    case Stop::PartialHeader: return "file ends inside a header word";
    case Stop::ReadError: return "read error";
  }
  return "?";
}

RawReader::~RawReader() {
  if (f_) std::fclose(f_);
}

bool RawReader::Open(const std::string& path) {
  f_ = std::fopen(path.c_str(), "rb");
  if (!f_) return false;
  std::setvbuf(f_, nullptr, _IOFBF, 1 << 22);
  return true;
}

// Returns one aggregate per call, header included. A truncated one still returns true, with the
// bytes present, and the next call returns false; a bad or missing header returns false at once
// and leaves bytes untouched. Once a stop is reached, done_ keeps it.
bool RawReader::Next(std::vector<uint8_t>& bytes, uint64_t& offset) {
  if (done_ || !f_) return false;
  uint8_t h[4];
  const size_t got = std::fread(h, 1, 4, f_);
  offset = pos_;
  // Set before the header is judged, so at the end it marks the header where reading stopped, or
  // the start of a truncated aggregate.
  stopOffset_ = pos_;
  if (got == 0) {
    done_ = true;
    stop_ = std::ferror(f_) ? Stop::ReadError : Stop::End;
    return false;
  }
  const kvt::AggregateHead head = kvt::ReadAggregateHead(h, got);
  stopWord_ = head.word;
  sizeWords_ = head.words;
  if (head.kind != kvt::HeadKind::Aggregate) {
    done_ = true;
    stop_ = head.kind == kvt::HeadKind::Incomplete ? Stop::PartialHeader
            : head.kind == kvt::HeadKind::NoTag    ? Stop::BadTag
                                                   : Stop::ZeroSize;
    return false;
  }
  // A corrupt header may claim up to 1 GiB: the aggregate is read in steps,
  // so that no more is allocated than the file still holds (and one step).
  const size_t want = 4 * size_t(sizeWords_);
  constexpr size_t kStep = size_t(1) << 24;
  bytes.resize(4);
  std::memcpy(bytes.data(), h, 4);
  size_t have = 4;
  while (have < want) {
    // A header claiming 10 words wants 40 bytes: 4 are already here and one step asks for 36; if
    // 20 come, have ends at 24.
    const size_t step = std::min(kStep, want - have);
    bytes.resize(have + step);
    const size_t n = std::fread(bytes.data() + have, 1, step, f_);
    have += n;
    if (n < step) break;
  }
  pos_ += have;
  if (have < want) {
    bytes.resize(have);
    done_ = true;
    stop_ = std::ferror(f_) ? Stop::ReadError : Stop::Truncated;
  }
  return true;
}

// False means just that the file could not be opened; a read error later returns true with the
// reason in why, next to what was read before it.
bool ReadRawFile(const std::string& path, std::vector<RawAggregate>& aggregates, Stop& why,
                 uint64_t& stopOffset) {
  RawReader r;
  if (!r.Open(path)) return false;
  aggregates.clear();
  RawAggregate a;
  while (r.Next(a.bytes, a.offset)) {
    a.sizeWords = r.SizeWords();
    aggregates.push_back(a);
  }
  why = r.Why();
  stopOffset = r.StopOffset();
  return true;
}

// ----------------------------------------------------------------- layout --

namespace {

// The block of pair p whose size word is word nw (inside the aggregate's
// nWords words), by the decoder's rules: fills B and moves nw past the words
// the decoder consumes.  Returns what is malformed, with the word where the
// walk ends in `at`; empty when the block is whole.
std::string WalkBlock(const uint8_t* bytes, uint32_t nWords, int p, uint32_t& nw, BlockLayout& B,
                      uint32_t& at) {
  auto rd = [&](uint32_t i) { return kvt::LoadWord(bytes + 4 * size_t(i)); };
  B.pair = p;
  B.word = nw;
  B.sizeWord = rd(nw++);
  B.valid = (B.sizeWord & kvt::kBlockSizeValid) != 0;
  if (!B.valid) return "";  // the size word alone is consumed
  const uint32_t S = B.sizeWord & kvt::kBlockSizeMask;
  if (S < 2) {
    at = nw - 1;
    return "block size " + std::to_string(S) + " below 2";
  }
  if (nw >= nWords) {
    at = nw;
    return "aggregate ends inside a block header";
  }
  B.formatWord = rd(nw++);
  B.format = BlockFormat::FromWord(B.formatWord);
  const uint32_t es = B.format.EventWords();
  // A remainder is no event and is not skipped either: S = 9 with 3-word events declares 2, and
  // the word left over is read as whatever comes next.
  B.declared = (S - 2) / es;
  // nw < nWords was checked before the format word was read, so the subtraction cannot wrap.
  const uint32_t m = std::min(B.declared, (nWords - nw) / es);  // the complete events present
  for (uint32_t i = 0; i < m; ++i) {
    EventLayout e;
    e.word = nw;
    e.channel = 2 * p + ((rd(nw) & kOddChannel) != 0);
    e.discard = (rd(nw + es - 1) & kvt::kDiscardBit) != 0;
    B.events.push_back(e);
    nw += es;
  }
  if (m < B.declared) {
    at = nw;
    return "block of pair " + std::to_string(p) + " claims " + std::to_string(B.declared) + " events, " +
           std::to_string(m) + " fit";
  }
  return "";
}

}  // namespace

// Follows the bytes as one chain of headers and blocks; the size field of a header is recorded but
// does not steer the walk. No bytes at all give a default layout.
AggregateLayout Walk(const uint8_t* bytes, uint32_t byteCount) {
  AggregateLayout L;
  if (byteCount == 0) return L;
  // Bytes past the last whole word count as unread: 22 bytes make 5 words, and a walk that reaches
  // word 5 has 20 < 22, goes round again and reports an end inside a word.
  const uint32_t nWords = byteCount / 4;
  auto ending = [&](LayoutEnd end, uint32_t at, std::string what = "") {
    L.end = end;
    L.endWord = at;
    L.problem = std::move(what);
    return L;
  };
  uint32_t nw = 0;  // next unread word
  for (;;) {
    if (nw >= nWords) return ending(LayoutEnd::Malformed, nw, "aggregate ends inside a word");
    const uint32_t w0 = kvt::LoadWord(bytes + 4 * size_t(nw));
    // Not counted as malformed, though words remain; endWord tells where they start.
    if (!kvt::HasAggregateTag(w0)) return ending(LayoutEnd::NextNotHeader, nw);
    if (nw + kvt::kHeaderWords > nWords) return ending(LayoutEnd::Malformed, nw, "aggregate ends inside its header");
    HeaderLayout& H = L.headers.emplace_back();
    H.word = nw;
    H.sizeField = kvt::AggregateWords(w0);
    const uint32_t w1 = kvt::LoadWord(bytes + 4 * size_t(nw + 1));
    H.mask = kvt::PairMask(w1);
    H.selector = kvt::TypeSelector(w1);
    nw += kvt::kHeaderWords;
    for (int p = 0; p < kvt::kPairs; ++p) {
      if (!(H.mask & (1u << p))) continue;
      if (nw >= nWords) {
        return ending(LayoutEnd::Malformed, nw, "mask bit " + std::to_string(p) + " set but the aggregate ends");
      }
      uint32_t at = 0;
      std::string problem = WalkBlock(bytes, nWords, p, nw, H.blocks.emplace_back(), at);
      if (!problem.empty()) return ending(LayoutEnd::Malformed, at, std::move(problem));
    }
    if (!(uint64_t(nw) * 4 < byteCount)) return ending(LayoutEnd::End, nw);
  }
}

// Appends one object and a newline. The trace length n is written even when the samples are left
// out, and a missing fine time becomes null.
void AppendJson(std::string& out, uint64_t agg, unsigned ch, uint64_t t, unsigned e, bool hasFine,
                unsigned f, const uint16_t* trace, size_t n, bool traces) {
  char buf[160];
  int len;
  if (hasFine) {
    len = std::snprintf(buf, sizeof buf,
                        "{\"agg\": %" PRIu64 ", \"ch\": %u, \"t\": %" PRIu64
                        ", \"e\": %u, \"f\": %u, \"n\": %zu",
                        agg, ch, t, e, f, n);
  } else {
    len = std::snprintf(buf, sizeof buf,
                        "{\"agg\": %" PRIu64 ", \"ch\": %u, \"t\": %" PRIu64
                        ", \"e\": %u, \"f\": null, \"n\": %zu",
                        agg, ch, t, e, n);
  }
  out.append(buf, size_t(len));
  if (traces) {
    out += ", \"trace\": [";
    for (size_t i = 0; i < n; ++i) {
      if (i) out += ", ";
      len = std::snprintf(buf, sizeof buf, "%u", unsigned(trace[i]));
      out.append(buf, size_t(len));
    }
    out += ']';
  }
  out += "}\n";
}

}  // namespace kvtcodec
