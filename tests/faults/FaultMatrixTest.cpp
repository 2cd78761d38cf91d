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
#include "FaultSupport.h"
#include "JsReadback.h"
#include "TestSupport.h"

namespace {

using nlohmann::json;
using testsupport::TempDir;

std::string Printf(const char* fmt, auto... args) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// kvtgen's file name of board b (prefix run_r01, output number 1).
std::string BoardFile(int b) { return Printf("run_r01_%03d_000_000_B%03d_001.kvt", b, b); }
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

struct BoardFileInfo {
  std::string name;
  bool present = true;
  unsigned long long size = 0;
  std::vector<kvtcodec::RawAggregate> aggregates;
  kvtcodec::Stop why = kvtcodec::Stop::End;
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

// The start-up listing of a run whose files are named as kvtgen names them:
// key = board index, second number 0, one group per file.
std::string Startup(const std::vector<BoardFileInfo>& files, unsigned window) {
  std::string s =
      "=====================================\n"
      "===    *.kvt Events Builder       ===\n"
      "=====================================\n"
      "-------> Out file name : " + kOutput + " \n" +
      Printf(" Number of Files : %d \n", int(files.size()));
  for (size_t i = 0; i < files.size(); i++) s += Printf("%2d | %s \n", int(i), files[i].name.c_str());
  s += "=====================================\n" + Printf(" Time Window = %u \n", window) +
       "=====================================\n";
  for (size_t i = 0; i < files.size(); i++) s += Printf("%d | %6d | %3d | %s \n", int(i), int(i), 0, files[i].name.c_str());
  s += "=====================================\n";
  for (size_t i = 0; i < files.size(); i++) s += Printf("............ %d \n", int(i)) + files[i].name + " | 0\n";
  return s;
}

// What the reading cycles do with the files.
struct Reading {
  std::string lines;                        // the reading-stop and truncation lines, in order
  std::vector<size_t> read;                 // per file: aggregates read (a truncated one included)
  std::vector<unsigned long long> next;     // per file: where its next aggregate was due
  unsigned long long truncated = 0;         // truncated aggregates read
};

Reading Replay(const std::vector<BoardFileInfo>& files) {
  Reading r;
  const size_t n = files.size();
  r.read.assign(n, 0);
  r.next.assign(n, 0);
  for (size_t cycle = 0;; cycle++) {
    bool usedUp = false;
    for (size_t i = 0; i < n; i++) {
      const BoardFileInfo& f = files[i];
      if (cycle >= f.aggregates.size()) {
        // The word where the sequence stopped (an empty file stops at byte 0
        // in the first cycle: an incomplete header word).
        const char* what = f.why == kvtcodec::Stop::BadTag     ? "No board aggregate header"
                           : f.why == kvtcodec::Stop::ZeroSize ? "Board aggregate of size 0"
                                                               : "Incomplete board aggregate header";
        r.lines += Printf("#### %s in %s at byte %llu: reading stops.\n", what, f.name.c_str(), r.next[i]);
        usedUp = true;
        break;
      }
      const kvtcodec::RawAggregate& a = f.aggregates[cycle];
      const unsigned long long claimed = 4ULL * a.sizeWords;
      if (a.bytes.size() < claimed) {
        r.lines += Printf("#### Truncated board aggregate in %s at byte %llu: %llu of %llu bytes read.\n",
                          f.name.c_str(), (unsigned long long)a.offset, (unsigned long long)a.bytes.size(), claimed);
        r.truncated++;
        usedUp = true;
      }
      r.read[i] = cycle + 1;
      r.next[i] = a.offset + a.bytes.size();
      if (r.next[i] >= f.size) usedUp = true;
    }
    if (usedUp) return r;
  }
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

class FaultMatrix : public ::testing::TestWithParam<Case> {};

TEST_P(FaultMatrix, ExitStatusOutputFileAndEveryHitAccountedFor) {
  const Case& c = GetParam();
  TempDir dir, work;
  std::vector<std::string> gen = {"--dir", dir.path(), "--truth", work / "truth.json"};
  if (c.traceOn) gen.push_back("--truth-traces");
  gen.insert(gen.end(), c.gen.begin(), c.gen.end());
  const auto g = testsupport::RunProgram(KVTGEN, gen, dir.path());
  ASSERT_EQ(g.status, 0) << g.err;
  const auto written = WrittenHits(g.out);
  const std::string truthText = faults::ReadAll(work / "truth.json");

  // The files in sorted order, with what kvtgen wrote and the truth of each.
  for (const ExtraFile& x : c.extra) faults::WriteAll(dir / BoardFile(x.board), x.bytes);
  std::vector<BoardFileInfo> files;
  std::string truthJoined;
  for (const auto& name : dir.List()) {
    BoardFileInfo f;
    f.name = name;
    f.size = std::filesystem::file_size(dir / name);
    uint64_t stopOffset = 0;
    ASSERT_TRUE(kvtcodec::ReadRawFile(dir / name, f.aggregates, f.why, stopOffset));
    f.written = written.count(name) ? written.at(name) : 0;
    std::vector<std::string> dumpArgs = {"--json", name};
    if (c.traceOn) dumpArgs.insert(dumpArgs.begin() + 1, "--traces");
    const auto dump = testsupport::RunProgram(KVTDUMP, dumpArgs, dir.path());
    ASSERT_NE(dump.status, 2) << dump.err;
    if (written.count(name)) truthJoined += dump.out;
    f.truth = JsonLines(dump.out);
    files.push_back(std::move(f));
  }
  // The inspector's hits of kvtgen's files, one after the other, are the truth.
  ASSERT_EQ(truthJoined, truthText);
  if (c.missingBoard >= 0) {
    auto it = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.name == BoardFile(c.missingBoard); });
    ASSERT_NE(it, files.end());
    std::filesystem::remove(dir / it->name);
    it->present = false;
  }

  // An earlier output of the run's name, which an aborted run must leave alone.
  const bool aborts = c.missingBoard >= 0;
  if (aborts) faults::WriteAll(dir / kOutput, "earlier run");
  const std::vector<std::string> before = dir.List();

  std::vector<std::string> args = {std::to_string(c.window), std::to_string(c.traceOn), "0"};
  for (const auto& f : files) args.push_back(f.name);
  const auto r = testsupport::RunProgram(EB_PROGRAM, args, dir.path());
  EXPECT_EQ(r.err, "");

  std::string expected = Startup(files, c.window) + "##############################################\n" +
                         Printf("#### number of files: %i \n", int(files.size()));
  for (const auto& f : files) {
    if (!f.present) {
      expected += "#### Cannot open file : " + f.name + ". Abort.\n";
      break;
    }
    expected += Printf("%s | file size : %llu Byte = %.2f MB\n", f.name.c_str(), f.size, f.size / 1024. / 1024.);
  }
  if (aborts) {
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(dir.List(), before);  // no new or partial file
    EXPECT_EQ(faults::ReadAll(dir / kOutput), "earlier run");
    return;
  }
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> after = before;
  after.push_back(kOutput);
  std::sort(after.begin(), after.end());
  EXPECT_EQ(dir.List(), after);  // the output under its final name, nothing else

  // The output as JSROOT reads it.
  const json d = jsreadback::DumpTree(dir / kOutput);
  const json& v = d["values"];
  const size_t entries = d["entries"].get<size_t>();
  ASSERT_EQ(v["evID"].size(), entries);
  std::map<HitKey, long long> out;
  unsigned long long outHits = 0;
  unsigned maxMulti = 0;
  for (size_t i = 0; i < entries; i++) {
    ASSERT_EQ(v["evID"][i], jsreadback::U64(i));
    const unsigned m = v["multi_evt"][i].get<unsigned>();
    ASSERT_GE(m, 1u) << "entry " << i;
    ASSERT_LE(m, 100u) << "entry " << i;
    maxMulti = std::max(maxMulti, m);
    for (const char* b : {"bd", "ch", "e", "e_t", "e_f"}) ASSERT_EQ(v[b][i].size(), m) << b << " of entry " << i;
    if (c.traceOn) {
      ASSERT_EQ(v["trace"][i].size(), m);
    }
    for (unsigned k = 0; k < m; k++) {
      // A trace comes back as a graph of the points (i, sample i).
      std::vector<unsigned> samples;
      if (c.traceOn) {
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
      out[{v["bd"][i][k].get<unsigned>(), v["ch"][i][k].get<unsigned>(),
           std::stoull(v["e_t"][i][k].get<std::string>()), v["e"][i][k].get<unsigned>(),
           v["e_f"][i][k].get<unsigned>(), samples}]++;
      outHits++;
    }
  }
  if (c.maxMulti) {
    EXPECT_EQ(maxMulti, c.maxMulti);
  }

  // Where reading stopped, and what the read aggregates hold.
  const Reading rd = Replay(files);
  std::map<HitKey, long long> truthRead;  // the stored hits of the aggregates read
  unsigned long long truthHits = 0, kept = 0, discarded = 0, cut = 0, unreadHits = 0, unreadBytes = 0,
                     dropped = 0;
  for (size_t i = 0; i < files.size(); i++) {
    const BoardFileInfo& f = files[i];
    const unsigned board = unsigned(std::stoi(f.name.substr(f.name.find('B') + 1)));
    for (const json& h : f.truth) {
      if (h["agg"].get<size_t>() >= rd.read[i]) continue;
      truthRead[{board, h["ch"].get<unsigned>(), h["t"].get<unsigned long long>(), h["e"].get<unsigned>(),
                 h["f"].is_null() ? 0u : h["f"].get<unsigned>(),
                 c.traceOn ? h["trace"].get<std::vector<unsigned>>() : std::vector<unsigned>{}}]++;
      truthHits++;
    }
    unsigned long long inRead = 0;
    for (size_t a = 0; a < rd.read[i]; a++) {
      const AggregateHits h = Count(f.aggregates[a]);
      kept += h.kept;
      discarded += h.discarded;
      inRead += h.kept + h.discarded;
      // Each channel holds at most 65535 hits; more in one aggregate are dropped.
      for (const auto& [ch, n] : h.keptPerChannel)
        if (n > 65535) dropped += n - 65535;
    }
    // kvtgen writes the same number of hits into every aggregate; what a
    // truncated aggregate lacks of it was cut off with its missing bytes.
    if (rd.read[i] > 0 && f.aggregates[rd.read[i] - 1].bytes.size() < 4ULL * f.aggregates[rd.read[i] - 1].sizeWords) {
      const unsigned long long perAggregate = f.written / f.aggregates.size();
      const unsigned long long present = Count(f.aggregates[rd.read[i] - 1]).kept + Count(f.aggregates[rd.read[i] - 1]).discarded;
      ASSERT_GT(perAggregate, present) << f.name;
      cut += perAggregate - present;
      inRead += perAggregate - present;
    }
    ASSERT_LE(inRead, f.written) << f.name;
    unreadHits += f.written - inRead;
    unreadBytes += f.size - rd.next[i];
    if (f.written > inRead) {
      EXPECT_GT(f.size, rd.next[i]) << f.name << ": hits left behind in no unread byte";
    }
  }
  // Kept hits beyond a channel's capacity are exactly those the truth leaves out.
  ASSERT_EQ(kept, truthHits + dropped);

  // The output holds truth hits only, each at most as often as written.
  unsigned long long foreign = 0;
  for (const auto& [key, n] : out) {
    auto it = truthRead.find(key);
    const long long have = it == truthRead.end() ? 0 : it->second;
    if (n > have) foreign += n - have;
  }
  EXPECT_EQ(foreign, 0u) << "output hits that were never written (or written fewer times)";
  ASSERT_GE(truthHits, outHits);
  const unsigned long long passedOver = truthHits - outHits;
  if (!c.passOver) {
    EXPECT_EQ(passedOver, 0u);
  }

  expected += rd.lines + "=======@@@@@@@@###############============= end of loop \n"
              "========================= finsihed.\n" +
              Printf("total events built = %llu \n", (unsigned long long)entries) +
              "=======> saved to " + kOutput + " \n";
  if (dropped) expected += Printf("#### %llu hits dropped: a channel was full.\n", dropped);
  if (passedOver) expected += Printf("#### %llu hits passed over and not built.\n", passedOver);
  if (rd.truncated) expected += Printf("#### %llu board aggregates malformed or truncated.\n", rd.truncated);
  if (unreadBytes) expected += Printf("#### %llu bytes of input left unread.\n", unreadBytes);
  if (c.earlyFlushes) {
    expected += Printf("#### %llu builder passes built all held hits early: a channel was half full.\n",
                       c.earlyFlushes);
  }
  EXPECT_EQ(r.out, expected);
  EXPECT_NE(r.out.find(c.mustShow), std::string::npos) << c.mustShow;

  // Every hit kvtgen wrote, in one of the places the run accounts for.
  unsigned long long total = 0;
  for (const auto& f : files) total += f.written;
  EXPECT_EQ(total, outHits + discarded + dropped + passedOver + cut + unreadHits)
      << "written " << total << " = output " << outHits << " + discarded " << discarded << " + dropped " << dropped
      << " + passed over " << passedOver << " + cut off " << cut << " + unread " << unreadHits;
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
