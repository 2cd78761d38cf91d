// kvtgen: writes sample runs of raw board-aggregate files, one per board,
// with coincidences across boards, uncorrelated noise and, on request,
// injected faults; optionally the list of hits a decoder is to store.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/kvtcodec/Codec.h"

namespace {

// Simulates hits on several boards and encodes them into one raw file per board. Parse checks the
// options, the Generator's constructor fixes the event format and pulse shape, and Run opens the
// files, generates, closes and joins the truth lists. In the main loop Slice appends simulated
// hits to each board's pending queue, and Emit takes a fixed number off it, corrects the stamps,
// encodes them into agg_, writes the bytes and lists the hits a decoder would keep. Physics draws
// share one random generator, so adding, removing or reordering a draw changes the bytes that
// follow for a given seed.
const char* kUsage =
    "usage: kvtgen [options]\n"
    "       kvtgen --help | --version\n"
    "\n"
    "Writes a sample run: one raw .kvt file per board, named\n"
    "  <prefix>_<first:03>_<second:03>_<third:03>_B<board:03>_<out:03>.kvt\n"
    "where first = board = board index (+ --first-board), so that the files sort in\n"
    "board order and each opens its own group; e.g. run_r01_002_000_000_B002_001.kvt.\n"
    "The event builder names the output of such a run <prefix>_<out:03>.root.\n"
    "\n"
    "Run and files:\n"
    "  --dir DIR            where to write (default .)\n"
    "  --prefix P           name prefix, exactly one '_' and no 'B' (default run_r01)\n"
    "  --second N --third N numbers 2 and 3 of the name (default 0 0)\n"
    "  --out N              the output number (default 1)\n"
    "  --first-board N      number of board 0 (default 0)\n"
    "  --boards N           boards, one file each (default 2)\n"
    "  --aggregates N       aggregates per file (default 10)\n"
    "  --size BYTES         instead: write aggregates until a file has at least BYTES\n"
    "                       (suffixes k, M, G: powers of 1024)\n"
    "  --hits N             hits per aggregate (default 100)\n"
    "Physics:\n"
    "  --rate HZ            coincidence rate (default 10000)\n"
    "  --prob P             chance that a board takes part in a coincidence (default 0.7)\n"
    "  --spread NS          spread of a coincidence's hits in time (default 200)\n"
    "  --noise HZ           uncorrelated hits per channel (default 500)\n"
    "  --channels N         channels in use per board, 1..16 (default 16)\n"
    "  --start TICKS        time of the first hit, ticks of 4 ns (default 1000)\n"
    "Format:\n"
    "  --ns NS              trace length field: 8*NS samples, 4*NS dual (default 4)\n"
    "  --dual               dual trace (the first trace is kept by the decoder)\n"
    "  --option K           extras option 0..7 (default 2); 0 and 2 carry the\n"
    "                       extended time stamp and fine time, others neither (then\n"
    "                       stamps are 31 bits and wrap)\n"
    "  --no-extras          no extras word (31-bit stamps, fine time 0)\n"
    "  --type 139|136       event-format type code (default 139)\n"
    "  --discard F          fraction of hits written with the discard flag (default 0)\n"
    "  --junk-bits          fill the bits the decoder ignores with random values\n"
    "  --seed S             random seed (default 1); the same seed gives the same bytes\n"
    "Faults (--fault NAME, repeatable; on board --fault-board B, default 0, at\n"
    "aggregate --fault-at K, default 1):\n"
    "  truncate             the file ends inside its last aggregate\n"
    "  garbage              a word without the 0xA tag where header K is due\n"
    "  zero-size            a header of size 0 where header K is due\n"
    "  partial-header[=N]   N bytes (1..3, default 2) of a header after the last\n"
    "                       complete aggregate: the file ends inside a header word\n"
    "  zero-stamps          aggregate K: each channel's first hit has time stamp 0\n"
    "  backward-stamps      aggregate K: each channel's first hit lies 10^7 ticks\n"
    "                       before the channel's previous hit\n"
    "  crowd                120 hits within 120 ticks across all boards and channels\n"
    "  overflow             aggregate K holds 65600 more hits on the board's first\n"
    "                       channel (more than a channel can hold)\n"
    "  lonely               the board's last channel fires once and never again\n"
    "  unequal              board b writes (boards-b)/boards of the aggregates (or bytes)\n"
    "Ground truth:\n"
    "  --truth FILE         the hits a decoder stores, one JSON object per hit in\n"
    "                       file order, board after board: the output of\n"
    "                       kvtdump --json on the files in board order.  Hits after a\n"
    "                       garbage or size-0 header, events cut off by truncation,\n"
    "                       discarded hits and hits beyond 65535 on a channel in one\n"
    "                       aggregate are not listed\n"
    "  --truth-traces       include the traces (as kvtdump --json --traces)\n"
    "  --quiet              do not list the files written\n";

// ------------------------------------------------------------------ random --

struct Rng {
  uint64_t s;
  // Each call advances the state by a fixed odd step and returns a scrambled copy, so the sequence
  // depends on the starting s alone.
  uint64_t Next() {  // splitmix64
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // The top 53 bits fill a double's precision exactly. Since the result stays below 1, Exp takes
  // the logarithm of a value above 0 and remains finite.
  double Uniform() { return double(Next() >> 11) * 0x1.0p-53; }  // [0, 1)
  // A range of 0 returns 0 without drawing, so it does not move the sequence on.
  uint64_t Below(uint64_t n) { return n ? Next() % n : 0; }
  // Exponential gap with the given mean, at least 1.
  double Exp(double mean) { return -std::log(1.0 - Uniform()) * mean; }
};

// ----------------------------------------------------------------- options --

struct Options {
  std::string dir = ".", prefix = "run_r01", truth;
  int second = 0, third = 0, out = 1, firstBoard = 0, boards = 2;
  // size 0 means that aggregates sets the length of a file; any other value makes size the limit,
  // and the aggregate count is ignored.
  uint64_t aggregates = 10, size = 0, hits = 100;
  double rate = 10000, prob = 0.7, spreadNs = 200, noise = 500;
  int channels = 16;
  uint64_t start = 1000;
  unsigned ns = 4, option = 2, type = 139;
  bool dual = false, extras = true, junk = false, truthTraces = false, quiet = false;
  double discard = 0;
  uint64_t seed = 1;
  bool fTruncate = false, fGarbage = false, fZeroSize = false, fZeroStamps = false,
       fBackward = false, fCrowd = false, fOverflow = false, fLonely = false, fUnequal = false;
  // Number of header bytes to append, 1 to 3; 0 means the fault is off.
  int fPartial = 0;
  int faultBoard = 0;
  // Counted from 0, so the default 1 is the second aggregate of the file.
  uint64_t faultAt = 1;
};

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "kvtgen: %s\n(kvtgen --help lists the options)\n", why.c_str());
  std::exit(2);
}

// A fraction may precede the suffix: "1.5k" gives 1.5 * 1024 = 1536. Nothing may follow the
// suffix, so "2kB" is refused, as is a lower-case m or g.
uint64_t ParseSize(const std::string& s) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || v < 0) Fail("bad size " + s);
  double m = 1;
  if (*end == 'k' || *end == 'K') m = 1024.0, ++end;
  else if (*end == 'M') m = 1024.0 * 1024, ++end;
  else if (*end == 'G') m = 1024.0 * 1024 * 1024, ++end;
  if (*end) Fail("bad size " + s);
  return uint64_t(v * m);
}

uint64_t ParseU(const std::string& s) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  // strtoull accepts "-1" and turns it into a huge unsigned value, hence the test for a leading
  // minus. The test of *end refuses trailing characters such as in "10x".
  if (end == s.c_str() || *end || s[0] == '-') Fail("bad number " + s);
  return v;
}

double ParseD(const std::string& s) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // Written as !(v >= 0) so that NaN, for which every comparison is false, is refused along with
  // negative values.
  if (end == s.c_str() || *end || !(v >= 0)) Fail("bad number " + s);
  return v;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i on to the value, so the loop does not read it again as an option. A value may itself
    // start with '-'.
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) Fail("missing value of " + a);
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--version") {
      std::printf("kvtgen (kvt event builder) %s\n", KVT_VERSION);
      std::exit(0);
    } else if (a == "--dir") o.dir = val();
    else if (a == "--prefix") o.prefix = val();
    else if (a == "--second") o.second = int(ParseU(val()));
    else if (a == "--third") o.third = int(ParseU(val()));
    else if (a == "--out") o.out = int(ParseU(val()));
    else if (a == "--first-board") o.firstBoard = int(ParseU(val()));
    else if (a == "--boards") o.boards = int(ParseU(val()));
    else if (a == "--aggregates") o.aggregates = ParseU(val());
    else if (a == "--size") o.size = ParseSize(val());
    else if (a == "--hits") o.hits = ParseU(val());
    else if (a == "--rate") o.rate = ParseD(val());
    else if (a == "--prob") o.prob = ParseD(val());
    else if (a == "--spread") o.spreadNs = ParseD(val());
    else if (a == "--noise") o.noise = ParseD(val());
    else if (a == "--channels") o.channels = int(ParseU(val()));
    else if (a == "--start") o.start = ParseU(val());
    else if (a == "--ns") o.ns = unsigned(ParseU(val()));
    else if (a == "--dual") o.dual = true;
    else if (a == "--option") o.option = unsigned(ParseU(val()));
    else if (a == "--no-extras") o.extras = false;
    else if (a == "--type") o.type = unsigned(ParseU(val()));
    else if (a == "--discard") o.discard = ParseD(val());
    else if (a == "--junk-bits") o.junk = true;
    else if (a == "--seed") o.seed = ParseU(val());
    else if (a == "--truth") o.truth = val();
    else if (a == "--truth-traces") o.truthTraces = true;
    else if (a == "--quiet") o.quiet = true;
    else if (a == "--fault-board") o.faultBoard = int(ParseU(val()));
    else if (a == "--fault-at") o.faultAt = ParseU(val());
    else if (a == "--fault") {
      const std::string f = val();
      if (f == "truncate") o.fTruncate = true;
      else if (f == "garbage") o.fGarbage = true;
      else if (f == "zero-size") o.fZeroSize = true;
      else if (f == "partial-header") o.fPartial = 2;
      else if (f.rfind("partial-header=", 0) == 0) {
        // 15 is the length of "partial-header=", so the digits after the equals sign are parsed.
        o.fPartial = int(ParseU(f.substr(15)));
        if (o.fPartial < 1 || o.fPartial > 3) Fail("partial-header takes 1..3 bytes");
      } else if (f == "zero-stamps") o.fZeroStamps = true;
      else if (f == "backward-stamps") o.fBackward = true;
      else if (f == "crowd") o.fCrowd = true;
      else if (f == "overflow") o.fOverflow = true;
      else if (f == "lonely") o.fLonely = true;
      else if (f == "unequal") o.fUnequal = true;
      else Fail("unknown fault " + f);
    } else Fail("unknown option " + a);
  }
  if (std::count(o.prefix.begin(), o.prefix.end(), '_') != 1 ||
      o.prefix.find('B') != std::string::npos)
    Fail("the prefix must hold exactly one '_' and no 'B': " + o.prefix);
  if (o.boards < 1) Fail("--boards must be at least 1");
  if (o.channels < 1 || o.channels > 16) Fail("--channels must be 1..16");
  if (o.hits < 1) Fail("--hits must be at least 1");
  if (o.ns > 0xFFFF) Fail("--ns must be below 65536");
  if (o.option > 7) Fail("--option must be 0..7");
  if (o.type != 139 && o.type != 136) Fail("--type must be 139 or 136");
  if (o.prob > 1 || o.discard > 1) Fail("--prob and --discard are fractions");
  // Generate adds slices until each board has enough hits, so settings that can make none would
  // loop forever. This check and the next one exclude them.
  if (o.rate <= 0 && o.noise <= 0) Fail("--rate or --noise must be above 0");
  // Without noise, hits come only from coincidences that boards take part in.
  if (o.noise <= 0 && o.prob <= 0)
    Fail("no hit would ever be made: --noise, or --prob with --rate, must be above 0");
  // One aggregate must fit the format's 28-bit size field (header words and
  // one format and size word per pair block besides the events).
  {
    // Twenty words are set aside: 4 of aggregate header and 2 for each of 8 pair blocks. With the
    // default ns 4 and extras an event takes 2 + 16 + 1 = 19 words, so the room is (268435455 -
    // 20) / 19 = 14128180 hits.
    kvtcodec::BlockFormat f;
    f.ns = uint16_t(o.ns);
    f.extras = o.extras;
    const uint64_t room = (kvt::kAggregateSizeMask - 4 - 8 * 2) / f.EventWords();
    if (o.hits > room) {
      Fail("--hits " + std::to_string(o.hits) + ": an aggregate holds at most " + std::to_string(room) +
           " hits of this trace length (" + std::to_string(kvt::kAggregateSizeMask) + " words)");
    }
  }
  // The fault board is an index from 0, not the number in the file name: with --first-board 5,
  // index 0 is the file marked B005.
  if (o.faultBoard >= o.boards) Fail("--fault-board must name a board");
  return o;
}

// --------------------------------------------------------------- the run --

struct GenHit {
  // Ticks as simulated. SetStamps may still raise the value or reduce it to 47 bits; Encode and
  // WriteTruth both use the result.
  uint64_t t;
  uint16_t e, fine;
  uint8_t ch;
  bool discard;
  bool keepStamp;  // a fault's stamp, not to be made increasing
};

constexpr uint64_t kStampMask = (1ull << 47) - 1;
// One tick is 4 ns, so a rate of 10000 per second gives a mean gap of 25000 ticks.
constexpr double kTicksPerSecond = 250e6;

// State of one output file. Hits go from slice to pending, and from there through Emit into f; the
// entries of pending before head are already written. last and any follow the final stamps per
// channel, while nextNoise holds the time of each channel's next noise hit and so carries over
// from slice to slice.
struct Board {
  std::string name;
  std::FILE* f = nullptr;
  std::FILE* truth = nullptr;
  std::string truthPath;
  std::string json;        // truth lines not yet written
  // One of the two applies, depending on whether --size was given; OpenBoards sets it and Generate
  // compares against it.
  uint64_t limitAggregates = 0, limitBytes = 0;
  uint64_t written = 0, aggregates = 0, hitsWritten = 0;
  bool done = false;
  bool truthOn = true;     // false after a fault that ends reading of the file
  bool loneFired = false;
  std::vector<GenHit> pending;  // time-ordered hits not yet written
  size_t head = 0;
  std::vector<GenHit> slice;
  uint64_t last[16] = {};
  bool any[16] = {};
  double nextNoise[16] = {};
};

class Generator {
 public:
  // o_ is a reference, so the options must outlive the generator; main keeps both on its stack in
  // that order.
  explicit Generator(const Options& o) : o_(o), rng_{o.seed * 0x2545F4914F6CDD1Dull + 7} {
    fmt_.ns = uint16_t(o.ns);
    fmt_.extras = o.extras;
    fmt_.option = uint8_t(o.option);
    fmt_.dual = o.dual;
    // Pulse shape: baseline then a fast rise at a quarter and a slow decay,
    // in 1/1024 of the amplitude.
    const unsigned n = fmt_.Samples();
    shape_.resize(n);
    // With 32 samples the rise starts at sample 8, where the value is still 0. At sample 10, x is
    // 2: (1 - exp(-1.33)) * exp(-2 / 11.67) is about 0.620, which is stored as 635.
    for (unsigned i = 0; i < n; ++i) {
      const double x = double(i) - n / 4.0;
      shape_[i] = x < 0 ? 0 : uint16_t(1024 * (1 - std::exp(-x / 1.5)) * std::exp(-x / (n / 3.0 + 1)));
    }
    trace_.resize(n);
    // The dual trace's second trace: a gate while the pulse is high.
    trace2_.resize(n);
    for (unsigned i = 0; i < n; ++i) trace2_[i] = shape_[i] > 100 ? 0x2000 : 0;
  }

  int Run();

 private:
  void Slice(double from, double to);
  void OpenBoards();
  void Generate();
  int CloseBoards();
  int JoinTruth();
  void Emit(Board& b, int index, size_t count, bool lastByCount);
  void HeaderFault(Board& b);
  std::vector<GenHit> TakePending(Board& b, size_t count);
  void SetStamps(Board& b, std::vector<GenHit>& hits, bool faultAgg);
  void Encode(int index, const std::vector<GenHit>& hits, std::vector<uint32_t> (&order)[8],
              std::vector<size_t>& endByte);
  void WriteTruth(Board& b, uint64_t agg, const GenHit& h);
  void Synth(const GenHit& h);
  // A short write ends the program through Fail. written counts bytes handed to the stream,
  // including fault words, and is what the size limit is measured against.
  void Write(Board& b, const void* p, size_t n) {
    if (n && std::fwrite(p, 1, n, b.f) != n) Fail("cannot write " + b.name);
    b.written += n;
  }
  // Four in ten energies fall in the line, 5900 to 6099; the others are spread evenly over 100 to
  // 5999. Both cases stay well inside the 15 bits of the energy field.
  uint16_t PhysicsEnergy() {
    // A line on a continuum.
    if (rng_.Uniform() < 0.4) return uint16_t(6000 + int(rng_.Below(200)) - 100);
    return uint16_t(100 + rng_.Below(5900));
  }

  const Options& o_;
  Rng rng_;
  kvtcodec::BlockFormat fmt_;
  std::vector<Board> boards_;
  std::vector<uint16_t> shape_, trace_, trace2_;
  // Bytes of the aggregate being built, reused from one to the next to avoid reallocating; valid
  // from Encode until the next Encode.
  std::vector<uint8_t> agg_;
  // Start time of the next coincidence, kept between slices so that a gap may reach across a
  // slice's end.
  double nextCoinc_ = 0;
  uint64_t coincidences_ = 0;
};

void Generator::Synth(const GenHit& h) {
  // Deterministic per hit, so that the truth can show the same samples:
  // baseline, the pulse scaled by the energy, and 3 bits of noise.
  Rng r{h.t * 0x9E3779B97F4A7C15ull ^ (uint64_t(h.ch) << 56) ^ o_.seed};
  // Energy 6000 gives an amplitude of 1500; where the shape is 635 the pulse adds 1500 * 635 /
  // 1024 = 930, so the sample is 1930 to 1937 with noise. Even energy 32767 stays below 1000 +
  // 8191 + 7 = 9198 at most and fits 14 bits.
  const uint32_t amp = h.e / 4u;
  const size_t n = trace_.size();
  uint16_t* t = trace_.data();
  for (size_t i = 0; i < n; i += 16) {
    // One 64-bit draw serves 16 samples: each takes the low 3 bits, then the shift by 4 brings up
    // fresh ones.
    uint64_t bits = r.Next();
    const size_t end = std::min(n, i + 16);
    for (size_t j = i; j < end; ++j, bits >>= 4) {
      t[j] = uint16_t((1000 + ((amp * shape_[j]) >> 10) + (bits & 7)) & 0x3FFF);
    }
  }
}

void Generator::WriteTruth(Board& b, uint64_t agg, const GenHit& h) {
  // Reproduces what the decoder returns: without both the option and the extras word, the stamp
  // keeps 31 bits (0x80000005 becomes 5) and the fine time is 0. Whether "f" is null depends on
  // the option alone, as in kvtdump, so --no-extras with option 2 prints 0.
  const bool sf = fmt_.StampAndFine();
  const uint64_t t = sf && fmt_.extras ? h.t : h.t & 0x7FFFFFFF;
  const unsigned f = sf && fmt_.extras ? h.fine : 0;
  // Synth is seeded from the stamp, so it needs the hit with its full h.t, as Encode used it; the
  // reduced t would give other noise bits.
  if (o_.truthTraces) Synth(h);
  kvtcodec::AppendJson(b.json, agg, h.ch, t, h.e, sf, f, trace_.data(), trace_.size(),
                       o_.truthTraces);
  // Writes out in pieces of about 1 MiB. What remains in json at the end is written by JoinTruth.
  if (b.json.size() > (1u << 20)) {
    std::fwrite(b.json.data(), 1, b.json.size(), b.truth);
    b.json.clear();
  }
}

// Adds the hits of simulated time [from, to) to every board's slice.
void Generator::Slice(double from, double to) {
  // Nanoseconds to ticks of 4 ns: the default 200 ns are 50 ticks.
  const double spreadTicks = o_.spreadNs / 4.0;
  for (auto& b : boards_) b.slice.clear();
  // Coincidences: each board takes part with probability prob, with one to
  // three of its channels, within the spread.
  const double coincMean = o_.rate > 0 ? kTicksPerSecond / o_.rate : 0;
  while (o_.rate > 0 && nextCoinc_ < to) {
    const double T = nextCoinc_;
    // The next start is drawn before the hits are made. An exponential gap can be 0, and the
    // minimum of one tick makes sure the loop advances.
    nextCoinc_ += std::max(1.0, rng_.Exp(coincMean));
    ++coincidences_;
    if (o_.fCrowd && coincidences_ == 10) {
      // 120 hits, one tick apart, spread round-robin over boards and channels.
      for (unsigned i = 0; i < 120; ++i) {
        // With 2 boards, hit 5 goes to board 5 % 2 = 1 and channel 5 / 2 = 2. The crowd replaces
        // the tenth coincidence, which therefore makes no ordinary hits.
        Board& b = boards_[i % boards_.size()];
        const unsigned ch = (i / boards_.size()) % unsigned(o_.channels);
        b.slice.push_back({uint64_t(T) + i, PhysicsEnergy(), uint16_t(rng_.Below(2048)),
                           uint8_t(ch), false, false});
      }
      continue;
    }
    // One energy is drawn for the whole coincidence, and each hit varies it by -32 to +31. The
    // smallest base energy is 100, so the sum cannot become negative.
    const uint16_t e = PhysicsEnergy();
    for (auto& b : boards_) {
      if (rng_.Uniform() >= o_.prob) continue;
      const unsigned m = 1 + unsigned(rng_.Below(3));
      for (unsigned j = 0; j < m; ++j) {
        // The same channel can be drawn twice within one coincidence, even at the same tick;
        // SetStamps separates such stamps later.
        const unsigned ch = unsigned(rng_.Below(unsigned(o_.channels)));
        const double t = T + rng_.Uniform() * spreadTicks;
        const uint16_t ej = uint16_t(std::min(0x7FFF, int(e) + int(rng_.Below(64)) - 32));
        b.slice.push_back({uint64_t(t), ej, uint16_t(rng_.Below(2048)), uint8_t(ch), false, false});
      }
    }
  }
  // Noise: every channel on its own.
  if (o_.noise > 0) {
    // At the default 500 hits per second the mean gap is 500000 ticks per channel.
    const double mean = kTicksPerSecond / o_.noise;
    for (auto& b : boards_) {
      for (int ch = 0; ch < o_.channels; ++ch) {
        while (b.nextNoise[ch] < to) {
          const double t = b.nextNoise[ch];
          b.nextNoise[ch] += std::max(1.0, rng_.Exp(mean));
          b.slice.push_back({uint64_t(t), uint16_t(20 + rng_.Below(400)),
                             uint16_t(rng_.Below(2048)), uint8_t(ch), false, false});
        }
      }
    }
  }
  (void)from;
  // Sorting covers this slice alone. A coincidence that starts just before `to` can spread hits
  // beyond it, so the first hits of the next slice may be earlier than the last ones queued here.
  // SetStamps restores the order per channel.
  for (size_t bi = 0; bi < boards_.size(); ++bi) {
    Board& b = boards_[bi];
    std::stable_sort(b.slice.begin(), b.slice.end(),
                     [](const GenHit& x, const GenHit& y) { return x.t < y.t; });
    // A finished board queues nothing more, so its pending list stops growing while other boards
    // catch up.
    if (b.done) continue;
    const bool lonely = o_.fLonely && int(bi) == o_.faultBoard;
    const unsigned lonelyCh = unsigned(o_.channels - 1);
    for (GenHit& h : b.slice) {
      // The first hit of the last channel passes and sets loneFired; later ones are dropped before
      // the discard draw.
      if (lonely && h.ch == lonelyCh) {
        if (b.loneFired) continue;
        b.loneFired = true;
      }
      // With a fraction of 0 no random number is drawn. Uniform stays below 1, so a fraction of 1
      // flags every hit.
      h.discard = o_.discard > 0 && rng_.Uniform() < o_.discard;
      b.pending.push_back(h);
    }
  }
}

// File-level faults where the header of the fault's aggregate is due: a
// word without the tag, or a header of size 0.  A reader stops there.
void Generator::HeaderFault(Board& b) {
  // The word is written in addition to the aggregate, which still follows in the file. 0x12345678
  // starts with 1 instead of the tag 0xA. As reading stops at the word, truthOn goes off and no
  // later hit of this board is listed.
  uint8_t w[4];
  if (o_.fGarbage) {
    kvt::StoreWord(w, 0x12345678u);
    Write(b, w, 4);
  }
  if (o_.fZeroSize) {
    kvt::StoreWord(w, kvt::AggregateWord0(0));
    Write(b, w, 4);
  }
  b.truthOn = false;
}

// The next `count` pending hits of board b, taken off the queue.
std::vector<GenHit> Generator::TakePending(Board& b, size_t count) {
  // The queue must hold at least count hits from head on; Generate checks this before it calls
  // Emit.
  std::vector<GenHit> hits(b.pending.begin() + long(b.head), b.pending.begin() + long(b.head + count));
  b.head += count;
  // Taking hits only moves head. The used front is erased once it exceeds 65536 entries and half
  // the vector, so fewer entries are moved than were used up since the last erase.
  if (b.head > (1u << 16) && b.head * 2 > b.pending.size()) {
    b.pending.erase(b.pending.begin(), b.pending.begin() + long(b.head));
    b.head = 0;
  }
  return hits;
}

// Per channel the stamps increase, except where a fault of this aggregate
// (`faultAgg`) says otherwise: the overflow adds 65600 hits to channel 0,
// zero and backward stamps change each channel's first hit.
void Generator::SetStamps(Board& b, std::vector<GenHit>& hits, bool faultAgg) {
  if (faultAgg && o_.fOverflow) {
    const unsigned ch = 0;
    // The extra hits start one tick after both the channel's last stamp and the aggregate's first
    // hit, then run one per tick. With none of them flagged as discarded, at least 65600 - 65535 =
    // 65 hits on channel 0 exceed what it holds.
    const uint64_t t0 = std::max(b.last[ch], hits.empty() ? 0 : hits.front().t) + 1;
    for (unsigned i = 0; i < 65600; ++i) {
      hits.push_back({t0 + i, uint16_t(50 + (i & 1023)), uint16_t(i & 2047), uint8_t(ch), false, false});
    }
    // Sorting mixes the added hits with the regular ones, so that channel 0 is in time order
    // before the loop below checks its stamps.
    std::stable_sort(hits.begin(), hits.end(), [](const GenHit& x, const GenHit& y) { return x.t < y.t; });
  }
  bool firstOfChannel[16];
  std::fill(std::begin(firstOfChannel), std::end(firstOfChannel), true);
  for (GenHit& h : hits) {
    // The changed stamp is not copied into last, so the channel's next hit continues from the true
    // previous stamp. Going back from 25000000 gives 15000000, while a last stamp of 10000000 or
    // less gives 0. If both faults are set, zero stamps win.
    if (faultAgg && firstOfChannel[h.ch] && (o_.fZeroStamps || o_.fBackward)) {
      h.t = o_.fZeroStamps ? 0 : (b.last[h.ch] > 10000000 ? b.last[h.ch] - 10000000 : 0);
      h.keepStamp = true;
      firstOfChannel[h.ch] = false;
      continue;
    }
    firstOfChannel[h.ch] = false;
    // A stamp that does not exceed the previous one is raised just past it: after 5000, a hit at
    // 4990 becomes 5001. any tells a channel without hits from one whose last stamp is 0, so a
    // first hit at time 0 keeps its stamp.
    if (b.any[h.ch] && h.t <= b.last[h.ch]) h.t = b.last[h.ch] + 1;
    h.t &= kStampMask;
    b.last[h.ch] = h.t;
    b.any[h.ch] = true;
  }
}

// Encodes the hits into agg_: pair blocks in pair order, hits in time order
// within a pair.  order[p] lists the hits of pair p, endByte[i] where hit i's
// words end in agg_.
void Generator::Encode(int index, const std::vector<GenHit>& hits, std::vector<uint32_t> (&order)[8],
                       std::vector<size_t>& endByte) {
  agg_.clear();
  kvtcodec::AggregateWriter w(agg_);
  // Seed 0 would switch the noise off, hence the + 1: with --seed 0, the first aggregate of board
  // 0 gets 1. Board and aggregate index enter the seed so that the fill varies between aggregates.
  if (o_.junk) w.SetNoise(o_.seed * 31 + boards_[size_t(index)].aggregates * 7919 + uint64_t(index) + 1);
  w.BeginAggregate(o_.type == 136 ? kvt::kTypeSelector136 : kvt::kTypeSelector139);
  // Channels 2p and 2p + 1 share pair p: channel 5 goes to pair 2, as its odd channel. The lists
  // are appended to, so the caller must pass them empty.
  for (uint32_t i = 0; i < hits.size(); ++i) order[hits[i].ch / 2].push_back(i);
  endByte.assign(hits.size(), 0);
  for (int p = 0; p < 8; ++p) {
    if (order[p].empty()) continue;
    w.BeginBlock(p, fmt_);
    for (uint32_t i : order[p]) {
      const GenHit& h = hits[i];
      // Fills the shared trace_ that AddEvent receives on the next line, so it has to run for each
      // hit just before it.
      Synth(h);
      w.AddEvent(h.ch & 1, h.t, h.e, h.fine, h.discard, trace_.data(), trace2_.data());
      // EndAggregate patches the header in place and does not move the events, so these offsets
      // remain valid for Emit's check of what a cut leaves.
      endByte[i] = agg_.size();
    }
    w.EndBlock();
  }
  w.EndAggregate();
}

// Writes one aggregate of `count` pending hits of board b (index `index`).
void Generator::Emit(Board& b, int index, size_t count, bool lastByCount) {
  // Both conditions have to be met, so faults tied to an aggregate strike once, on one board.
  // aggregates still holds the index of the one being written, as it is raised at the end.
  const bool faultAgg = index == o_.faultBoard && b.aggregates == o_.faultAt;
  const uint64_t agg = b.aggregates;
  // The fault word must go out before the aggregate's bytes to stand where its header is due.
  if (faultAgg && (o_.fGarbage || o_.fZeroSize)) HeaderFault(b);
  std::vector<GenHit> hits = TakePending(b, count);
  // Stamps have to be final before Encode, since both the event words and the trace noise are made
  // from them.
  SetStamps(b, hits, faultAgg);
  std::vector<uint32_t> order[8];
  std::vector<size_t> endByte;
  Encode(index, hits, order, endByte);

  // In size mode the aggregate that reaches the size is the last.
  const bool last = o_.size ? b.written + agg_.size() >= b.limitBytes : lastByCount;
  size_t keep = agg_.size();
  // An aggregate of 904 bytes is cut to 904 * 2 / 3 + 1 = 603, which leaves 600 bytes of whole
  // words and a part of one more.
  if (last && index == o_.faultBoard && o_.fTruncate) keep = agg_.size() * 2 / 3 + 1;
  Write(b, agg_.data(), keep);
  if (b.truth && b.truthOn) {
    // Mirrors the decoder's slots: hits are listed pair by pair, not in time order, because that
    // is how they lie in the file.
    unsigned held[16] = {};
    for (int p = 0; p < 8; ++p) {
      for (uint32_t i : order[p]) {
        const GenHit& h = hits[i];
        // Compares with whole words only: of 603 bytes kept, an event must end by byte 600. Later
        // pairs end later still, so each of their loops breaks at its first hit.
        if (endByte[i] > keep / 4 * 4) break;  // cut off: the decode ends here
        // Tested before the count in held, because a discarded hit takes up no slot.
        if (h.discard) continue;
        if (held[h.ch] >= 65535) continue;  // more than a channel holds
        ++held[h.ch];
        WriteTruth(b, agg, h);
      }
    }
  }
  // Turned off after the list is written, since the complete events before the cut still count.
  if (keep < agg_.size()) b.truthOn = false;
  b.hitsWritten += hits.size();
  ++b.aggregates;
}

// Creates the boards' files (and truth parts) and sets their limits.
void Generator::OpenBoards() {
  const int n = o_.boards;
  boards_.resize(size_t(n));
  for (int i = 0; i < n; ++i) {
    Board& b = boards_[size_t(i)];
    char name[512];
    std::snprintf(name, sizeof name, "%s_%03d_%03d_%03d_B%03d_%03d.kvt", o_.prefix.c_str(),
                  o_.firstBoard + i, o_.second, o_.third, o_.firstBoard + i, o_.out);
    b.name = name;
    const std::string path = o_.dir + "/" + b.name;
    b.f = std::fopen(path.c_str(), "wb");
    if (!b.f) Fail("cannot create " + path);
    // The buffer of 16 MiB per board must be set before the first write to the stream.
    std::setvbuf(b.f, nullptr, _IOFBF, 1 << 24);
    // With 3 boards the shares are 1, 2/3 and 1/3, so 10 aggregates become 10, 7 and 4 after
    // rounding up. The minimum of 1 leaves no board without data under this fault.
    const double share = o_.fUnequal ? double(n - i) / n : 1.0;
    if (o_.size) b.limitBytes = std::max<uint64_t>(1, uint64_t(double(o_.size) * share));
    else b.limitAggregates = o_.fUnequal ? std::max<uint64_t>(1, uint64_t(std::ceil(double(o_.aggregates) * share)))
                                          : o_.aggregates;
    // --aggregates 0 marks the board as finished at once, and its file holds no aggregate.
    if (!o_.size && b.limitAggregates == 0) b.done = true;
    if (!o_.truth.empty()) {
      // Boards are written in turns but the truth lists them one after the other, so each board
      // collects its own part file until JoinTruth.
      b.truthPath = o_.truth + ".part" + std::to_string(i);
      b.truth = std::fopen(b.truthPath.c_str(), "wb");
      if (!b.truth) Fail("cannot create " + b.truthPath);
    }
    for (int ch = 0; ch < o_.channels; ++ch) {
      // Each noise channel starts after a random gap; without noise nothing is drawn. The first
      // coincidence below falls exactly on the start time.
      b.nextNoise[ch] = double(o_.start) +
                        (o_.noise > 0 ? rng_.Exp(kTicksPerSecond / o_.noise) : 0);
    }
  }
  nextCoinc_ = double(o_.start);
}

// Hits slice by slice, each board's aggregates written as their hits are
// there, until every board has reached its limit.
void Generator::Generate() {
  // Slices long enough for about one aggregate per board.
  const double perBoard = o_.rate * o_.prob * 2 + o_.noise * o_.channels;
  // A coincidence gives a participating board 2 hits on average, hence the factor above. The
  // defaults make 14000 + 8000 = 22000 hits per second, so 100 hits need about 1136364 ticks and a
  // slice is half of that. Parse has made sure that perBoard is above 0.
  const double slice = std::max(64.0, double(o_.hits) / perBoard * kTicksPerSecond / 2);
  double t = double(o_.start);
  for (;;) {
    bool allDone = true;
    for (auto& b : boards_) allDone &= b.done;
    if (allDone) break;
    Slice(t, t + slice);
    t += slice;
    for (size_t i = 0; i < boards_.size(); ++i) {
      Board& b = boards_[i];
      // Full aggregates only: hits left over when the board reaches its limit are not written. A
      // slice may supply several aggregates or none.
      while (!b.done && b.pending.size() - b.head >= o_.hits) {
        Emit(b, int(i), o_.hits, b.aggregates + 1 == b.limitAggregates);
        // Checked after each aggregate, so in size mode a file ends with the one that reaches the
        // limit and may exceed it.
        if (o_.size ? b.written >= b.limitBytes : b.aggregates >= b.limitAggregates) b.done = true;
      }
    }
  }
}

// Ends the files (a partial header word where that fault is asked for) and
// lists them.  Returns 1 when a file could not be closed.
int Generator::CloseBoards() {
  int status = 0;
  for (size_t i = 0; i < boards_.size(); ++i) {
    Board& b = boards_[i];
    if (o_.fPartial && int(i) == o_.faultBoard) {
      uint8_t w[4];
      // The word claims 16 words, but at most its first 3 bytes are written, so the file ends
      // before the header is complete.
      kvt::StoreWord(w, kvt::AggregateWord0(16));
      Write(b, w, size_t(o_.fPartial));
    }
    // Buffered bytes may reach the disk only here, so a full disk can first show up as a failed
    // close.
    if (std::fclose(b.f) != 0) status = 1;
    if (!o_.quiet) {
      std::printf("%s/%s: %" PRIu64 " bytes, %" PRIu64 " aggregates, %" PRIu64 " hits\n",
                  o_.dir.c_str(), b.name.c_str(), b.written, b.aggregates, b.hitsWritten);
    }
  }
  return status;
}

// The boards' truth lists, one after the other, into the truth file.
// Returns 1 when it could not be closed.
int Generator::JoinTruth() {
  std::FILE* out = std::fopen(o_.truth.c_str(), "wb");
  if (!out) Fail("cannot create " + o_.truth);
  std::vector<char> buf(1 << 20);
  for (Board& b : boards_) {
    // The rest of json is written and the part closed before it is reopened for reading; otherwise
    // buffered text would be missing from the copy.
    std::fwrite(b.json.data(), 1, b.json.size(), b.truth);
    std::fclose(b.truth);
    std::FILE* in = std::fopen(b.truthPath.c_str(), "rb");
    size_t got;
    while (in && (got = std::fread(buf.data(), 1, buf.size(), in)) > 0) std::fwrite(buf.data(), 1, got, out);
    if (in) std::fclose(in);
    // The part has been copied and is no longer needed.
    std::remove(b.truthPath.c_str());
  }
  return std::fclose(out) != 0 ? 1 : 0;
}

// The truth is joined last because WriteTruth fills the parts during Generate. A failed close
// gives status 1, while Fail ends the program with 2 from wherever it is called.
int Generator::Run() {
  OpenBoards();
  Generate();
  int status = CloseBoards();
  if (!o_.truth.empty() && JoinTruth() != 0) status = 1;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  Generator g(o);
  return g.Run();
}
