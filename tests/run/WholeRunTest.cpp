// Whole runs through the real program: sample runs written by kvtgen are
// built by EventBuilder_raw, and the result is compared with a reference made
// here from the same files: each file's aggregates decoded into board
// buffers, the reading cycles replayed one aggregate per file per cycle, and
// the literal reference builder run after every cycle and once at the end.
// The output file is read back with JSROOT and compared event by event;
// standard output is compared line by line (lines that carry wall-clock
// readings by pattern).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/kvtcodec/Codec.h"
#include "decoder/Data.h"
#include "tests/support/JsReadback.h"
#include "tests/support/ReadingReplay.h"
#include "RefBuilder.h"
#include "tests/support/TestSupport.h"

namespace {

using nlohmann::json;
using replay::RawFile;
using testsupport::RunProgram;
using testsupport::TempDir;

// One kvtgen run and the program options used on it. The options go to the program as given, while
// the reference takes any nonzero traceOn or verbose as on; 5 and -1 appear among the scenarios
// for that reason.
struct Scenario {
  const char* name;
  std::vector<std::string> kvtgen;  // arguments besides --dir and --quiet
  unsigned timeWindow;
  int traceOn;
  int verbose;
  const char* mustShow;  // a line fragment that shows the scenario took effect
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// One expected line of standard output: literal, or a pattern when it holds
// a wall-clock reading.
struct Line {
  // Literal text needs no escaping for the asterisks and bars in the output; only a pattern is
  // read as a regular expression.
  std::string text;
  bool pattern = false;
};

// Text beyond 511 characters is cut off, so this is for short lines only.
std::string Printf(const char* fmt, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// kvtgen's names: <prefix>_<first>_<second>_<third>_B<board>_<out>.kvt.
unsigned short BoardOf(const std::string& name) {
  // Conversion starts after the first capital B and ends at the next underscore:
  // run_r01_002_000_000_B002_001.kvt gives 2. A prefix with a capital B of its own would break
  // this.
  return static_cast<unsigned short>(std::stoi(name.substr(name.find('B') + 1)));
}

// Adds each line of the text as a literal; lines with a clock reading have to be pushed separately
// as patterns.
void AddText(std::vector<Line>& lines, const std::string& text) {
  for (const auto& l : testsupport::SplitLines(text)) lines.push_back({l});
}

// What the run must give: standard output, and the events.
struct Reference {
  std::vector<Line> out;
  refbuilder::Run run;
};

// Predicts the whole run in the order in which the program prints: size listing, reading cycles,
// end of loop, last builder pass, summary. The decoder's Data class is used here as well, so the
// builder and the reading are checked independently, but a decoding error would show on both
// sides.
Reference Replay(const std::vector<RawFile>& files, const Scenario& s, const std::string& outName) {
  Reference ref;
  const int n = static_cast<int>(files.size());
  // The buffers own the decoders and data holds plain pointers to them in file order, as the
  // builder expects. The objects live on the heap, so the pointers stay valid while the vector
  // grows.
  std::vector<std::unique_ptr<Data>> buffers;
  std::vector<Data*> data;
  for (const auto& f : files) {
    buffers.push_back(std::make_unique<Data>());
    buffers.back()->boardID = BoardOf(f.name);
    data.push_back(buffers.back().get());
  }

  auto& out = ref.out;
  AddText(out, replay::SizeListing(files));
  const replay::Reading reading = replay::ReplayReadingCycles(files);
  unsigned long long truncated = 0;
  int count = 0;
  for (const auto& turns : reading.cycles) {
    for (const replay::Turn& t : turns) {
      // The offset is known exactly, while the number after it varies with the run and is matched
      // by pattern.
      if (s.verbose) out.push_back({Printf(R"(\*{23} file pos : %llu, \d+)", t.offset), true});
      const RawFile& f = files[t.file];
      Data* d = data[t.file];
      // A turn without an aggregate leaves only its message: nothing is decoded and the aggregate
      // number does not advance.
      if (!t.aggregate) {
        AddText(out, replay::TurnLine(f, t));
        continue;
      }
      const auto& a = *t.aggregate;
      if (s.verbose) out.push_back({Printf("Board Agg. has %d word  = %d bytes", int(a.sizeWords), int(4 * a.sizeWords))});
      AddText(out, replay::TurnLine(f, t));
      // The number runs on over all files and cycles, as in the program's verbose output.
      ++count;
      if (s.verbose) out.push_back({Printf("==================== %d Agg", count)});
      // A truncated aggregate may also be counted as malformed by the decoder. Comparing the
      // counter before and after decoding adds it to truncated only when the decoder did not count
      // it, so each one is reported once.
      const unsigned long long before = d->MalformedAggregates;
      d->DecodeAggregate(const_cast<unsigned char*>(a.bytes.data()), static_cast<unsigned>(a.bytes.size()));
      if (t.truncated && d->MalformedAggregates == before) truncated++;
      // The timing line is expected only when the buffer holds data after decoding; an empty
      // aggregate may give none.
      if (s.verbose && d->hasData) out.push_back({R"(~{16} time used : \d+ usec)", true});
    }
    // The reference builder appends to one growing text. Remembering its length lets just the
    // lines of this pass be added, in their place between the reading lines.
    const size_t textBefore = ref.run.text.size();
    refbuilder::BuilderPass(ref.run, data.data(), n, s.timeWindow, s.traceOn != 0, false, s.verbose);
    AddText(out, ref.run.text.substr(textBefore));
    if (s.verbose) out.push_back({Printf("---------- event built : %llu ", ref.run.evID)});
    // Release comes after the builder pass and once per cycle, when all files have had their turn.
    for (Data* d : data) d->ReleaseAggregate();
  }
  AddText(out, replay::kEndOfLoop);
  const size_t textBefore = ref.run.text.size();
  // The flag true marks the final pass, which runs once after the loop to deal with what the
  // cycles left in the buffers. Without it the last events would be missing from the reference.
  refbuilder::BuilderPass(ref.run, data.data(), n, s.timeWindow, s.traceOn != 0, true, s.verbose);
  AddText(out, ref.run.text.substr(textBefore));

  // The two sources of malformed aggregates are added up here: those the decoder counted and the
  // truncated ones it did not. Unread bytes are each file's size minus the position where its next
  // read would start.
  replay::Losses losses;
  losses.malformed = truncated;
  losses.passedOver = ref.run.passedOver;
  losses.earlyFlushes = ref.run.earlyFlushes;
  for (int i = 0; i < n; i++) {
    for (int k = 0; k < Data::ChannelsPerBoard; k++) losses.dropped += data[i]->DroppedHits[k];
    losses.malformed += data[i]->MalformedAggregates;
    losses.unread += files[i].size - reading.next[i];
  }
  AddText(out, replay::Summary(ref.run.evID, outName, losses));
  return ref;
}

// The read-back the events must give.
json ExpectedTree(const refbuilder::Run& run, bool traceOn) {
  json evID = json::array(), multi = json::array(), bd = json::array(), ch = json::array(), e = json::array(),
       et = json::array(), ef = json::array(), length = json::array(), trace = json::array();
  for (const auto& ev : run.events) {
    evID.push_back(jsreadback::U64(ev.evID));
    multi.push_back(ev.hits.size());
    json b = json::array(), c = json::array(), en = json::array(), t = json::array(), f = json::array(),
         l = json::array(), g = json::array();
    for (const auto& h : ev.hits) {
      b.push_back(h.bd);
      c.push_back(h.ch);
      en.push_back(h.e);
      t.push_back(jsreadback::U64(h.e_t));
      f.push_back(h.e_f);
      if (traceOn) {
        // The cast wraps lengths above 65535 in the same way as a 16-bit leaf.
        l.push_back(static_cast<unsigned short>(h.trace.size()));
        json x = json::array();
        // The x values of a trace are its sample numbers, 0 to size - 1.
        for (size_t k = 0; k < h.trace.size(); k++) x.push_back(k);
        g.push_back({{"fNpoints", h.trace.size()}, {"fX", x}, {"fY", h.trace}});
      }
    }
    bd.push_back(b);
    ch.push_back(c);
    e.push_back(en);
    et.push_back(t);
    ef.push_back(f);
    length.push_back(l);
    trace.push_back(g);
  }
  json values = {{"evID", evID}, {"multi_evt", multi}, {"bd", bd}, {"ch", ch}, {"e", e}, {"e_t", et}, {"e_f", ef}};
  // With traces off the two trace branches are left out of the expectation. Expected objects are
  // partial, so their presence in the file is then not checked.
  if (traceOn) {
    values["traceLength"] = length;
    values["trace"] = trace;
  }
  return {{"entries", run.events.size()}, {"values", values}};
}

class WholeRun : public ::testing::TestWithParam<Scenario> {};

// Generates a run, builds it with the real program and compares output and tree with the replay.
// The size of the input is up to kvtgen and its fixed seed, so no numbers are written down here.
TEST_P(WholeRun, MatchesTheReplayedReference) {
  const Scenario& s = GetParam();
  TempDir dir;
  std::vector<std::string> genArgs = {"--dir", dir.path(), "--quiet"};
  genArgs.insert(genArgs.end(), s.kvtgen.begin(), s.kvtgen.end());
  const auto gen = RunProgram(KVTGEN, genArgs, dir.path());
  ASSERT_EQ(gen.status, 0) << gen.err;

  std::vector<RawFile> files;
  // The order of this listing is used for the command line and for the replay, so both sides see
  // the same sequence of files.
  for (const auto& name : dir.List()) ASSERT_TRUE(replay::LoadRawFile(dir.path(), name, files.emplace_back()));
  ASSERT_GE(files.size(), 2u);
  // The output name is the part before the second underscore plus the three characters after the
  // last one: run_r01_000_000_000_B000_001.kvt gives run_r01_001.root.
  const std::string outName = files[0].name.substr(0, files[0].name.find('_', files[0].name.find('_') + 1)) +
                              "_" + files[0].name.substr(files[0].name.rfind('_') + 1, 3) + ".root";

  std::vector<std::string> args = {std::to_string(s.timeWindow), std::to_string(s.traceOn), std::to_string(s.verbose)};
  for (const auto& f : files) args.push_back(f.name);
  const auto r = RunProgram(EB_PROGRAM, args, dir.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "");

  const Reference ref = Replay(files, s, outName);
  std::vector<Line> expected;
  AddText(expected, replay::StartupListing(files, s.timeWindow, outName));
  expected.insert(expected.end(), ref.out.begin(), ref.out.end());
  const auto lines = testsupport::SplitLines(r.out);
  // Comparing the common part first makes a failure point to the first line that differs; a mere
  // difference in length is reported afterwards.
  for (size_t i = 0; i < std::min(lines.size(), expected.size()); i++) {
    const bool same = expected[i].pattern ? std::regex_match(lines[i], std::regex(expected[i].text))
                                          : lines[i] == expected[i].text;
    ASSERT_TRUE(same) << "line " << i << "\n  got:      " << lines[i] << "\n  expected: " << expected[i].text;
  }
  ASSERT_EQ(lines.size(), expected.size()) << r.out;

  // Two empty results would agree as well, so the reference must hold at least one event.
  EXPECT_GT(ref.run.events.size(), 0u);
  EXPECT_NE(r.out.find(s.mustShow), std::string::npos) << r.out;
  EXPECT_TRUE(jsreadback::MatchesJsroot(dir / outName, ExpectedTree(ref.run, s.traceOn != 0)));
}

// The fragments tie a scenario to its effect: in VerboseTracesOn, 2 boards with 3 aggregates each
// must reach aggregate 6. Boards are numbered from 0, so a fault on board 1 shows up in the second
// file.
const Scenario kScenarios[] = {
    {"FourBoardsTracesOff", {"--boards", "4", "--aggregates", "5", "--hits", "20", "--seed", "11"}, 1, 0, 0, "#### number of files: 4 \n"},
    {"ThreeBoardsTracesOn", {"--boards", "3", "--aggregates", "3", "--hits", "12", "--ns", "2", "--seed", "12"}, 2, 1, 0, "=======> saved to run_r01_001.root \n"},
    {"DualTraceWideWindow", {"--boards", "2", "--aggregates", "3", "--hits", "10", "--ns", "1", "--dual", "--seed", "21"}, 10, 5, 0, " Time Window = 10 \n"},
    {"UnequalLengths", {"--boards", "3", "--aggregates", "6", "--hits", "10", "--fault", "unequal", "--seed", "13"}, 1, 0, 0, "bytes of input left unread.\n"},
    {"SecondFileLacksTheTag", {"--boards", "3", "--aggregates", "4", "--hits", "10", "--fault", "garbage", "--fault-board", "1", "--fault-at", "2", "--seed", "14"}, 1, 0, 0, "#### No board aggregate header in run_r01_001_000_000_B001_001.kvt at byte "},
    {"VerboseTracesOn", {"--boards", "2", "--aggregates", "3", "--hits", "8", "--ns", "1", "--seed", "15"}, 1, 1, 1, "==================== 6 Agg\n"},
    {"VerboseTruncatedLastAggregate", {"--boards", "3", "--aggregates", "3", "--hits", "8", "--fault", "truncate", "--fault-board", "2", "--seed", "16"}, 1, 0, -1, "#### Truncated board aggregate in run_r01_002_000_000_B002_001.kvt at byte "},
    {"SizeZeroHeader", {"--boards", "2", "--aggregates", "4", "--hits", "8", "--fault", "zero-size", "--fault-board", "0", "--fault-at", "2", "--seed", "17"}, 1, 0, 0, "#### Board aggregate of size 0 in run_r01_000_000_000_B000_001.kvt at byte "},
    {"FileEndsInsideAHeader", {"--boards", "2", "--aggregates", "4", "--hits", "8", "--fault", "unequal", "--fault", "partial-header=3", "--fault-board", "1", "--seed", "18"}, 1, 0, 1, "#### Incomplete board aggregate header in run_r01_001_000_000_B001_001.kvt at byte "},
    {"ZeroTimeWindow", {"--boards", "3", "--aggregates", "3", "--hits", "15", "--seed", "19"}, 0, 0, 0, " Time Window = 0 \n"},
};

// The scenario name becomes the test name and must be unique, with letters and digits only.
INSTANTIATE_TEST_SUITE_P(Runs, WholeRun, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
