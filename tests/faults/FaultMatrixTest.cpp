// A matrix of damaged and unusual whole runs through the real program.
//
// Each case is a sample run written by kvtgen (with its fault injection and
// its ground truth), sometimes with a file added or taken away, built by
// EventBuilder_raw.  Checked for every case:
// - the exit status;
// - the whole standard output, byte for byte: start-up listing, file sizes,
//   the lines that report where reading stopped, the summary and the loss
//   lines, with every number worked out here from the files themselves;
// - the output file as JSROOT reads it (or, where the run aborts, that no
//   new file is left and an earlier output of that name is untouched);
// - the accounting: every hit kvtgen wrote is in the output, or carries the
//   discard flag, or is counted by a loss line (dropped because its channel
//   was full, passed over by the builder), or lies in input that a loss line
//   reports (the part of a truncated aggregate that is missing, the bytes
//   left unread).  The output holds nothing else: each of its hits is one of
//   the ground truth's, once, with its trace where traces are on.
//
// Where reading stops is worked out by replaying the reading cycles over the
// files' aggregate sequences (one aggregate per file per cycle, the turns of
// a cycle ending at a file whose next word is no header, the run ending after
// the first cycle in which a file is used up).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/kvtcodec/Codec.h"
#include "tests/faults/FaultSupport.h"
#include "tests/support/JsReadback.h"
#include "tests/support/ReadingReplay.h"
#include "tests/support/TestSupport.h"

namespace {

using nlohmann::json;
using testsupport::TempDir;

std::string Printf(const char* fmt, auto... args) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// kvtgen's file name of board b (prefix run_r01, output number 1).
using faults::BoardFile;
const std::string kOutput = "run_r01_001.root";

struct ExtraFile {
  int board;          // named as kvtgen names board `board`
  std::string bytes;  // its whole content
};

struct Case {
  const char* name;
  std::vector<std::string> gen;  // kvtgen arguments besides --dir and --truth
  unsigned window = 1;
  int traceOn = 0;
  std::vector<ExtraFile> extra = {};  // files added beside kvtgen's
  int missingBoard = -1;              // this board's file is named but removed
  bool passOver = false;              // stamps out of order: hits may be passed over
  unsigned long long earlyFlushes = 0;  // passes that built everything early
  unsigned maxMulti = 0;              // when set, the largest event holds exactly this many hits
  const char* mustShow = "";          // a fragment of standard output the case must show
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// One hit as the truth lists it and the output holds it.
// bd, ch, t, e, f and, with traces on, the samples.
using HitKey = std::tuple<unsigned, unsigned, unsigned long long, unsigned, unsigned, std::vector<unsigned>>;

struct BoardFileInfo : replay::RawFile {
  bool present = true;
  unsigned long long written = 0;  // hits kvtgen wrote into it
  std::vector<json> truth;         // hits a decoder stores, in file order
};

// kvtgen's listing: "<dir>/<name>: <bytes> bytes, <n> aggregates, <hits> hits".
std::map<std::string, unsigned long long> WrittenHits(const std::string& listing) {
  std::map<std::string, unsigned long long> hits;
  const std::regex line(R"(.*/([^/]+): \d+ bytes, \d+ aggregates, (\d+) hits)");
  for (const auto& l : testsupport::SplitLines(listing)) {
    std::smatch m;
    if (std::regex_match(l, m, line)) hits[m[1]] = std::stoull(m[2]);
  }
  return hits;
}

std::vector<json> JsonLines(const std::string& text) {
  std::vector<json> v;
  for (const auto& l : testsupport::SplitLines(text))
    if (!l.empty()) v.push_back(json::parse(l));
  return v;
}

// Hits present in an aggregate by the decoder's rules (complete events only).
struct AggregateHits {
  unsigned long long kept = 0, discarded = 0;
  std::map<unsigned, unsigned long long> keptPerChannel;
};
AggregateHits Count(const kvtcodec::RawAggregate& a) {
  AggregateHits h;
  const kvtcodec::AggregateLayout layout = kvtcodec::Walk(a.bytes.data(), uint32_t(a.bytes.size()));
  for (const auto& header : layout.headers)
    for (const auto& block : header.blocks)
      for (const auto& ev : block.events) {
        if (ev.discard) {
          h.discarded++;
        } else {
          h.kept++;
          h.keptPerChannel[ev.channel]++;
        }
      }
  return h;
}

// The case's files in sorted order, with what kvtgen wrote into each and the
// truth of each (the inspector's hits); the missing board's file is named
// but removed.
void MakeFiles(const Case& c, const TempDir& dir, const TempDir& work, std::vector<BoardFileInfo>& files) {
  std::vector<std::string> gen = {"--dir", dir.path(), "--truth", work / "truth.json"};
  if (c.traceOn) gen.push_back("--truth-traces");
  gen.insert(gen.end(), c.gen.begin(), c.gen.end());
  const auto g = testsupport::RunProgram(KVTGEN, gen, dir.path());
  ASSERT_EQ(g.status, 0) << g.err;
  const auto written = WrittenHits(g.out);
  const std::string truthText = testsupport::ReadFile(work / "truth.json");

  for (const ExtraFile& x : c.extra) testsupport::WriteFile(dir / BoardFile(x.board), x.bytes);
  std::string truthJoined;
  for (const auto& name : dir.List()) {
    BoardFileInfo& f = files.emplace_back();
    ASSERT_TRUE(replay::LoadRawFile(dir.path(), name, f));
    f.written = written.count(name) ? written.at(name) : 0;
    std::vector<std::string> dumpArgs = {"--json", name};
    if (c.traceOn) dumpArgs.insert(dumpArgs.begin() + 1, "--traces");
    const auto dump = testsupport::RunProgram(KVTDUMP, dumpArgs, dir.path());
    ASSERT_NE(dump.status, 2) << dump.err;
    if (written.count(name)) truthJoined += dump.out;
    f.truth = JsonLines(dump.out);
  }
  // The inspector's hits of kvtgen's files, one after the other, are the truth.
  ASSERT_EQ(truthJoined, truthText);
  if (c.missingBoard >= 0) {
    auto it = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.name == BoardFile(c.missingBoard); });
    ASSERT_NE(it, files.end());
    std::filesystem::remove(dir / it->name);
    it->present = false;
  }
}

// The hits of the output as JSROOT reads it, after checks of its shape.
struct OutputHits {
  std::map<HitKey, long long> hits;
  unsigned long long count = 0, entries = 0;
  unsigned maxMulti = 0;
};
void ReadOutput(const std::string& path, bool traceOn, OutputHits& o) {
  const json d = jsreadback::DumpTree(path);
  const json& v = d["values"];
  o.entries = d["entries"].get<size_t>();
  ASSERT_EQ(v["evID"].size(), o.entries);
  for (size_t i = 0; i < o.entries; i++) {
    ASSERT_EQ(v["evID"][i], jsreadback::U64(i));
    const unsigned m = v["multi_evt"][i].get<unsigned>();
    ASSERT_GE(m, 1u) << "entry " << i;
    ASSERT_LE(m, 100u) << "entry " << i;
    o.maxMulti = std::max(o.maxMulti, m);
    for (const char* b : {"bd", "ch", "e", "e_t", "e_f"}) ASSERT_EQ(v[b][i].size(), m) << b << " of entry " << i;
    if (traceOn) {
      ASSERT_EQ(v["trace"][i].size(), m);
    }
    for (unsigned k = 0; k < m; k++) {
      // A trace comes back as a graph of the points (i, sample i).
      std::vector<unsigned> samples;
      if (traceOn) {
        const json& g = v["trace"][i][k];
        const size_t n = g["fNpoints"].get<size_t>();
        ASSERT_EQ(v["traceLength"][i][k].get<size_t>(), n);
        ASSERT_EQ(g["fX"].size(), n);
        ASSERT_EQ(g["fY"].size(), n);
        for (size_t p = 0; p < n; p++) {
          ASSERT_EQ(g["fX"][p].get<double>(), double(p));
          samples.push_back(unsigned(g["fY"][p].get<double>()));
        }
      }
      o.hits[{v["bd"][i][k].get<unsigned>(), v["ch"][i][k].get<unsigned>(),
              std::stoull(v["e_t"][i][k].get<std::string>()), v["e"][i][k].get<unsigned>(),
              v["e_f"][i][k].get<unsigned>(), samples}]++;
      o.count++;
    }
  }
}

// What the aggregates the cycles read hold, and where the rest of each
// file's hits went.
struct Accounting {
  std::map<HitKey, long long> truthRead;  // the stored hits of the aggregates read
  unsigned long long truthHits = 0, kept = 0, discarded = 0, cut = 0, unreadHits = 0, unreadBytes = 0,
                     dropped = 0;
};
void Account(const std::vector<BoardFileInfo>& files, const replay::Reading& rd, bool traceOn, Accounting& a) {
  for (size_t i = 0; i < files.size(); i++) {
    const BoardFileInfo& f = files[i];
    const unsigned board = unsigned(std::stoi(f.name.substr(f.name.find('B') + 1)));
    for (const json& h : f.truth) {
      if (h["agg"].get<size_t>() >= rd.read[i]) continue;
      a.truthRead[{board, h["ch"].get<unsigned>(), h["t"].get<unsigned long long>(), h["e"].get<unsigned>(),
                   h["f"].is_null() ? 0u : h["f"].get<unsigned>(),
                   traceOn ? h["trace"].get<std::vector<unsigned>>() : std::vector<unsigned>{}}]++;
      a.truthHits++;
    }
    unsigned long long inRead = 0;
    for (size_t k = 0; k < rd.read[i]; k++) {
      const AggregateHits h = Count(f.aggregates[k]);
      a.kept += h.kept;
      a.discarded += h.discarded;
      inRead += h.kept + h.discarded;
      // Each channel holds at most 65535 hits; more in one aggregate are dropped.
      for (const auto& [ch, n] : h.keptPerChannel)
        if (n > 65535) a.dropped += n - 65535;
    }
    // kvtgen writes the same number of hits into every aggregate; what a
    // truncated aggregate lacks of it was cut off with its missing bytes.
    if (rd.read[i] > 0 && f.aggregates[rd.read[i] - 1].bytes.size() < 4ULL * f.aggregates[rd.read[i] - 1].sizeWords) {
      const unsigned long long perAggregate = f.written / f.aggregates.size();
      const AggregateHits last = Count(f.aggregates[rd.read[i] - 1]);
      const unsigned long long present = last.kept + last.discarded;
      ASSERT_GT(perAggregate, present) << f.name;
      a.cut += perAggregate - present;
      inRead += perAggregate - present;
    }
    ASSERT_LE(inRead, f.written) << f.name;
    a.unreadHits += f.written - inRead;
    a.unreadBytes += f.size - rd.next[i];
    if (f.written > inRead) {
      EXPECT_GT(f.size, rd.next[i]) << f.name << ": hits left behind in no unread byte";
    }
  }
}

class FaultMatrix : public ::testing::TestWithParam<Case> {};

TEST_P(FaultMatrix, ExitStatusOutputFileAndEveryHitAccountedFor) {
  const Case& c = GetParam();
  TempDir dir, work;
  std::vector<BoardFileInfo> files;
  ASSERT_NO_FATAL_FAILURE(MakeFiles(c, dir, work, files));
  const std::vector<replay::RawFile> raw(files.begin(), files.end());

  // An earlier output of the run's name, which an aborted run must leave alone.
  const bool aborts = c.missingBoard >= 0;
  if (aborts) testsupport::WriteFile(dir / kOutput, "earlier run");
  const std::vector<std::string> before = dir.List();

  std::vector<std::string> args = {std::to_string(c.window), std::to_string(c.traceOn), "0"};
  for (const auto& f : files) args.push_back(f.name);
  const auto r = testsupport::RunProgram(EB_PROGRAM, args, dir.path());
  EXPECT_EQ(r.err, "");

  std::string expected = replay::StartupListing(raw, c.window, kOutput);
  if (aborts) {
    const size_t missing = size_t(std::find_if(files.begin(), files.end(), [](const auto& f) { return !f.present; }) -
                                  files.begin());
    expected += replay::SizeListing(raw, missing) + "#### Cannot open file : " + files[missing].name + ". Abort.\n";
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(dir.List(), before);  // no new or partial file
    EXPECT_EQ(testsupport::ReadFile(dir / kOutput), "earlier run");
    return;
  }
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> after = before;
  after.push_back(kOutput);
  std::sort(after.begin(), after.end());
  EXPECT_EQ(dir.List(), after);  // the output under its final name, nothing else

  OutputHits out;
  ASSERT_NO_FATAL_FAILURE(ReadOutput(dir / kOutput, c.traceOn != 0, out));
  if (c.maxMulti) {
    EXPECT_EQ(out.maxMulti, c.maxMulti);
  }

  // Where reading stopped, and what the read aggregates hold.
  const replay::Reading rd = replay::ReplayReadingCycles(raw);
  Accounting a;
  ASSERT_NO_FATAL_FAILURE(Account(files, rd, c.traceOn != 0, a));
  // Kept hits beyond a channel's capacity are exactly those the truth leaves out.
  ASSERT_EQ(a.kept, a.truthHits + a.dropped);

  // The output holds truth hits only, each at most as often as written.
  unsigned long long foreign = 0;
  for (const auto& [key, n] : out.hits) {
    auto it = a.truthRead.find(key);
    const long long have = it == a.truthRead.end() ? 0 : it->second;
    if (n > have) foreign += n - have;
  }
  EXPECT_EQ(foreign, 0u) << "output hits that were never written (or written fewer times)";
  ASSERT_GE(a.truthHits, out.count);
  const unsigned long long passedOver = a.truthHits - out.count;
  if (!c.passOver) {
    EXPECT_EQ(passedOver, 0u);
  }

  expected += replay::SizeListing(raw);
  for (const auto& turns : rd.cycles) {
    for (const replay::Turn& t : turns) expected += replay::TurnLine(raw[t.file], t);
  }
  replay::Losses losses;
  losses.dropped = a.dropped;
  losses.passedOver = passedOver;
  losses.malformed = rd.truncated;
  losses.unread = a.unreadBytes;
  losses.earlyFlushes = c.earlyFlushes;
  expected += replay::kEndOfLoop + replay::Summary(out.entries, kOutput, losses);
  EXPECT_EQ(r.out, expected);
  EXPECT_NE(r.out.find(c.mustShow), std::string::npos) << c.mustShow;

  // Every hit kvtgen wrote, in one of the places the run accounts for.
  unsigned long long total = 0;
  for (const auto& f : files) total += f.written;
  EXPECT_EQ(total, out.count + a.discarded + a.dropped + passedOver + a.cut + a.unreadHits)
      << "written " << total << " = output " << out.count << " + discarded " << a.discarded << " + dropped "
      << a.dropped << " + passed over " << passedOver << " + cut off " << a.cut << " + unread " << a.unreadHits;
}

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(char(x));
  return s;
}

// Small runs: a few aggregates of a few hits, no traces unless the case is
// about them.
const Case kCases[] = {
    {.name = "TruncatedLastAggregate",
     .gen = {"--boards", "3", "--aggregates", "4", "--hits", "12", "--ns", "2", "--fault", "truncate", "--fault-board", "1", "--seed", "31"},
     .traceOn = 1,
     .mustShow = "#### Truncated board aggregate in run_r01_001_000_000_B001_001.kvt at byte "},
    {.name = "GarbageWordWhereAHeaderIsDue",
     .gen = {"--boards", "2", "--aggregates", "4", "--hits", "12", "--fault", "garbage", "--fault-board", "0", "--fault-at", "2", "--seed", "32"},
     .mustShow = "#### No board aggregate header in run_r01_000_000_000_B000_001.kvt at byte "},
    {.name = "HeaderOfSizeZero",
     .gen = {"--boards", "3", "--aggregates", "4", "--hits", "12", "--fault", "zero-size", "--fault-board", "2", "--fault-at", "1", "--seed", "33"},
     .mustShow = "#### Board aggregate of size 0 in run_r01_002_000_000_B002_001.kvt at byte "},
    {.name = "EmptyInputFile",
     .gen = {"--boards", "2", "--aggregates", "3", "--hits", "12", "--seed", "34"},
     .extra = {{2, ""}},
     .mustShow = "#### Incomplete board aggregate header in run_r01_002_000_000_B002_001.kvt at byte 0: reading stops.\n"},
    {.name = "FileEndsInsideItsFirstHeaderWord",
     .gen = {"--boards", "2", "--aggregates", "3", "--hits", "12", "--seed", "35"},
     .extra = {{2, Bytes({0x10, 0x00, 0xA0})}},
     .mustShow = "#### Incomplete board aggregate header in run_r01_002_000_000_B002_001.kvt at byte 0: reading stops.\n"},
    {.name = "TwoBytesAfterACompleteAggregate",
     .gen = {"--boards", "2", "--aggregates", "4", "--hits", "12", "--fault", "unequal", "--fault", "partial-header=2", "--fault-board", "1", "--seed", "36"},
     .mustShow = "#### Incomplete board aggregate header in run_r01_001_000_000_B001_001.kvt at byte "},
    // Wide windows, so that hits out of order lie in front of joining ones
    // and are passed over.
    {.name = "ZeroTimeStamps",
     .gen = {"--boards", "3", "--aggregates", "4", "--hits", "50", "--channels", "3", "--start", "100000000", "--fault", "zero-stamps", "--fault-at", "1", "--seed", "10"},
     .window = 50,
     .passOver = true,
     .mustShow = " hits passed over and not built.\n"},
    // Stamps 10^7 ticks before the previous ones need a run that starts later
    // than that (else they come out as 0).
    {.name = "BackwardTimeStamps",
     .gen = {"--boards", "3", "--aggregates", "4", "--hits", "50", "--channels", "3", "--start", "100000000", "--fault", "backward-stamps", "--fault-at", "1", "--seed", "1"},
     .window = 50,
     .passOver = true,
     .mustShow = " hits passed over and not built.\n"},
    {.name = "MoreThan100HitsInOneWindow",
     .gen = {"--boards", "2", "--aggregates", "3", "--hits", "80", "--ns", "1", "--fault", "crowd", "--seed", "39"},
     .traceOn = 1,
     .maxMulti = 100},
    {.name = "MoreThan65535HitsOnOneChannelInOneAggregate",
     .gen = {"--boards", "2", "--aggregates", "2", "--hits", "10", "--ns", "0", "--fault", "overflow", "--fault-at", "0", "--seed", "40"},
     .earlyFlushes = 1,
     .maxMulti = 100,
     .mustShow = " hits dropped: a channel was full.\n"},
    {.name = "AChannelThatFiresOnceWhileTheOthersGoOn",
     .gen = {"--boards", "1", "--aggregates", "10", "--hits", "4000", "--channels", "2", "--rate", "0", "--noise", "1000", "--ns", "0", "--fault", "lonely", "--seed", "41"},
     .earlyFlushes = 1},
    {.name = "UnequalFileLengths",
     .gen = {"--boards", "3", "--aggregates", "5", "--hits", "10", "--fault", "unequal", "--seed", "42"},
     .mustShow = " bytes of input left unread.\n"},
    {.name = "MissingInputFile",
     .gen = {"--boards", "3", "--aggregates", "2", "--hits", "10", "--seed", "43"},
     .missingBoard = 1},
    {.name = "OneBoard",
     .gen = {"--boards", "1", "--aggregates", "3", "--hits", "15", "--ns", "2", "--seed", "44"},
     .traceOn = 1},
    {.name = "FiveBoardsWithDiscardedHits",
     .gen = {"--boards", "5", "--aggregates", "3", "--hits", "12", "--discard", "0.3", "--seed", "45"},
     .window = 2},
};

INSTANTIATE_TEST_SUITE_P(Runs, FaultMatrix, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
