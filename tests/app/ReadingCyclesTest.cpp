// The reading cycles and the end of run, with recording stand-ins for the
// decoder, the builder and the output (RunDoubles.h).  The files are written
// by the tests word by word into a temporary directory that is the working
// directory during the run (the program under test has no DAQ root, so the
// directory changes leave it there).
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "decoder/Data.h"
#include "app/FileOrder.h"
#include "app/ReadingCycles.h"
#include "output/Record.h"
#include "RunDoubles.h"
#include "app/RunSetup.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::Aggregate;
using testsupport::Concat;
using testsupport::EmptyAggregate;
using Words = std::vector<uint32_t>;

// Runs RunReadingCycles over small files and compares its status, its printed text and the order
// of calls recorded by the doubles. A test writes its files, which also registers their names in
// the run's globals, then calls Run, which keeps the captured output for the checks. In a cycle
// each file in turn gives one board aggregate to the decoder, and a builder pass follows. After
// the last cycle come a final builder pass and the closing of the output, while a run that aborts
// discards the output instead.
const char* const kStart =
    "##############################################\n";
const char* const kEndOfLoop = "=======@@@@@@@@###############============= end of loop \n";

// The run takes its settings and file list from globals, so the fixture has to set them before
// each test; a value left over from one test would otherwise reach the next.
class ReadingCycles : public ::testing::Test {
 protected:
  void SetUp() override {
    doubles::Reset();
    char buf[PATH_MAX];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    savedCwd_ = buf;
    // From here on relative names such as "a_B1.kvt" resolve inside the temporary directory, which
    // lets the expected output show bare names without a path.
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    timeWindow = 1;
    traceOn = 0;
    verbose = 0;
    outFileName = "out.root";
    // nFile and inFileName describe the same list and must agree; File and MissingFile recompute
    // nFile from the vector after each addition.
    nFile = 0;
    inFileName.clear();
  }
  void TearDown() override {
    // The working directory is restored here, before the destructor of dir_ runs, so the process
    // isn't left inside the temporary directory when that member goes away.
    ASSERT_EQ(::chdir(savedCwd_.c_str()), 0);
    doubles::Reset();
  }

  // Adds an input file (in sorted order) made of words and extra bytes.
  void File(const std::string& name, const Words& words, const std::vector<uint8_t>& extra = {}) {
    testsupport::WriteWords(dir_ / name, words, extra);
    inFileName.emplace_back(name.c_str());
    nFile = static_cast<int>(inFileName.size());
  }
  // Adds a name that is not written.
  void MissingFile(const std::string& name) {
    inFileName.emplace_back(name.c_str());
    nFile = static_cast<int>(inFileName.size());
  }

  // Returns the status of the run and leaves its text in out_, replacing that of an earlier run.
  // The status starts at INT_MIN, a value none of the tests expects, so a status that was never
  // assigned can't pass for 0 or -1.
  int Run() {
    int status = INT_MIN;
    out_ = testsupport::CaptureStdout([&] { status = RunReadingCycles(); });
    return status;
  }
  std::vector<std::string> Lines() const { return testsupport::SplitLines(out_); }

  // Forms the line for one file in the size pass. Dividing by 1024. makes the result a double: 32
  // bytes print as 0.00 MB. The buffer holds 255 characters, and snprintf would cut a longer line
  // short, so test file names have to stay brief.
  static std::string SizeLine(const std::string& name, unsigned long long size) {
    char line[256];
    std::snprintf(line, sizeof line, "%s | file size : %llu Byte = %.2f MB\n", name.c_str(), size,
                  size / 1024. / 1024.);
    return line;
  }
  // The name out.root is fixed here and has to match the outFileName given in SetUp.
  static std::string Summary(unsigned long long events) {
    return "========================= finsihed.\ntotal events built = " + std::to_string(events) +
           " \n=======> saved to out.root \n";
  }

  testsupport::TempDir dir_;
  std::string savedCwd_;
  std::string out_;
};

TEST_F(ReadingCycles, TwoFilesOfTwoAggregates) {
  File("a_B1.kvt", Concat({EmptyAggregate(), EmptyAggregate()}));
  File("b_B2.kvt", Concat({EmptyAggregate(), EmptyAggregate()}));
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(out_, std::string(kStart) + "#### number of files: 2 \n" + SizeLine("a_B1.kvt", 32) +
                      SizeLine("b_B2.kvt", 32) + kEndOfLoop + Summary(0));
  // A recorded "decode 0 16" names the file's index and the bytes handed over. Both files end
  // exactly after their second aggregate, so there are two cycles, with no third builder pass
  // before the final one.
  EXPECT_EQ(doubles::calls,
            (std::vector<std::string>{"decode 0 16", "decode 1 16", "build normal", "decode 0 16", "decode 1 16",
                                      "build normal", "build final", "close"}));
  // Between cycles and after the run no buffer holds a block; files are closed.
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(data[i]->buffer, nullptr);
    EXPECT_EQ(data[i]->nByte, 0u);
    EXPECT_FALSE(inFile[i].IsOpen());
    EXPECT_EQ(inFileSize[i], 32u);
  }
}

// The run ends after the first cycle because b_B2.kvt has nothing more to give, although the other
// two files do. The 108 bytes left unread are 72 of the first file plus 36 of the third; that this
// equals the size of the first file is a coincidence.
TEST_F(ReadingCycles, TheShortestFileEndsTheRunAndTheRestIsLeftUnread) {
  const Words agg = Aggregate({{3, 100, 50}});  // 4 + 2 + 3 words = 36 bytes
  File("a_B1.kvt", Concat({agg, agg, agg}));
  File("b_B2.kvt", agg);
  File("c_B3.kvt", Concat({agg, agg}));
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(doubles::calls, (std::vector<std::string>{"decode 0 36", "decode 1 36", "decode 2 36", "build normal",
                                                       "build final", "close"}));
  // a: 72 bytes, c: 36 bytes never read.
  EXPECT_EQ(out_, std::string(kStart) + "#### number of files: 3 \n" + SizeLine("a_B1.kvt", 108) +
                      SizeLine("b_B2.kvt", 36) + SizeLine("c_B3.kvt", 72) + kEndOfLoop + Summary(0) +
                      "#### 108 bytes of input left unread.\n");
  // The block passed to the decoder begins with the aggregate's header word, so the header is not
  // stripped after its size has been read.
  EXPECT_EQ(doubles::decodes[1].firstWord, agg[0]);
}

TEST_F(ReadingCycles, VerboseDiagnosticsAndTheAggregateCountAcrossFiles) {
  verbose = -1;  // any non-zero value
  // Makes the decoder double report hits, without which the "time used" line isn't printed;
  // NoTimingLineWithoutHits covers the other case.
  doubles::decodeSetsHasData = true;
  doubles::eventsPerNormalPass = 2;
  doubles::eventsInFinalPass = 1;
  const Words agg = Aggregate({{0, 1, 2}, {5, 3, 4}});
  const unsigned bytes = 4 * static_cast<unsigned>(agg.size());
  for (const char* name : {"a_B1.kvt", "b_B2.kvt", "c_B3.kvt"}) File(name, Concat({agg, agg}));
  EXPECT_EQ(Run(), 0);

  const std::string words = std::to_string(agg.size());
  const std::string n = std::to_string(bytes);
  std::vector<std::string> expected = {"##############################################", "#### number of files: 3 "};
  for (const char* name : {"a_B1.kvt", "b_B2.kvt", "c_B3.kvt"}) {
    std::string line = SizeLine(name, 2 * bytes);
    // The expected lines are used as regular expressions, so "." and "|" in a size line are
    // escaped to stand for themselves. The last character is dropped because the lines to compare
    // carry no newline.
    expected.push_back(std::regex_replace(line.substr(0, line.size() - 1), std::regex(R"([.|])"), R"(\$&)"));
  }
  // The counter runs over files and cycles alike, reaching 3 x 2 = 6, while the file position
  // depends on the cycle only: 0 in the first and one aggregate's length in the second. Digits
  // that change from run to run, such as the time used, are matched by \d+.
  int count = 0;
  for (int cycle = 0; cycle < 2; cycle++) {
    for (int file = 0; file < 3; file++) {
      expected.push_back(R"(\*{23} file pos : )" + std::to_string(cycle * bytes) + R"(, \d+)");
      expected.push_back(R"(Board Agg\. has )" + words + " word  = " + n + " bytes");
      expected.push_back("={20} " + std::to_string(++count) + " Agg");
      expected.push_back(R"(~{16} time used : \d+ usec)");
    }
    expected.push_back("-{10} event built : " + std::to_string(2 * (cycle + 1)) + " ");
  }
  expected.push_back("=======@@@@@@@@###############============= end of loop ");
  expected.push_back("={25} finsihed\\.");
  // Two cycles of 2 events and 1 from the final pass give 5; the "event built" lines above show
  // the running totals 2 and 4.
  expected.push_back("total events built = 5 ");
  expected.push_back("=======> saved to out\\.root ");

  const auto lines = Lines();
  // The equal line count is asserted first because the loop indexes both vectors with the same i,
  // and it also catches an additional line that no pattern would report.
  ASSERT_EQ(lines.size(), expected.size()) << out_;
  for (size_t i = 0; i < lines.size(); i++) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << "line " << i << ": " << lines[i];
  }
  // The second cycle counts on: 4, 5, 6.
  EXPECT_NE(out_.find("==================== 4 Agg\n"), std::string::npos);
  EXPECT_NE(out_.find("==================== 6 Agg\n"), std::string::npos);
}

TEST_F(ReadingCycles, NoTimingLineWithoutHits) {
  verbose = 1;
  File("a_B1.kvt", EmptyAggregate());
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(out_.find("time used"), std::string::npos);
  EXPECT_NE(out_.find("==================== 1 Agg\n"), std::string::npos);
}

// The first word of b_B2.kvt doesn't begin with the hex digit A. The word after it does, yet
// reading doesn't search ahead for it. The third file loses its turn in the same cycle, so 16 + 8
// + 32 = 56 bytes stay unread.
TEST_F(ReadingCycles, AFileLackingTheTagStopsTheTurnsAndEndsTheRun) {
  File("a_B1.kvt", Concat({EmptyAggregate(), EmptyAggregate()}));
  File("b_B2.kvt", {0x12345678u, 0xA0000004u});
  File("c_B3.kvt", Concat({EmptyAggregate(), EmptyAggregate()}));
  EXPECT_EQ(Run(), 0);
  // Only the first file is read; the builder still runs, then the final pass.
  EXPECT_EQ(doubles::calls, (std::vector<std::string>{"decode 0 16", "build normal", "build final", "close"}));
  EXPECT_EQ(out_, std::string(kStart) + "#### number of files: 3 \n" + SizeLine("a_B1.kvt", 32) +
                      SizeLine("b_B2.kvt", 8) + SizeLine("c_B3.kvt", 32) +
                      "#### No board aggregate header in b_B2.kvt at byte 0: reading stops.\n" + kEndOfLoop +
                      Summary(0) + "#### 56 bytes of input left unread.\n");
}

// One file whose reading has to stop: the message names the byte offset, the
// run ends after the cycle, and the loss lines count what was lost.
TEST_F(ReadingCycles, ReadingStopsWithAMessageAtTheOffendingOffset) {
  struct Case {
    const char* what;
    Words words;
    std::vector<uint8_t> extra;
    std::vector<std::string> calls;
    std::string message;
    std::string losses;
  };
  const Words agg = EmptyAggregate();
  // The top four bits of a header word are the tag 0xA and the lower 28 the length in 4-byte
  // words: 0xA0000008 announces 32 bytes, 0xAFFFFFFF 268435455 x 4 = 1073741820. A bad header is
  // not decoded and its bytes count as unread. A truncated aggregate is decoded with the bytes
  // present and counts as malformed instead. In both cases the builder pass of that cycle still
  // runs, hence the second "build normal" where a good aggregate came first.
  const Case cases[] = {
      {"tag missing after one aggregate", Concat({agg, {0x50000004u, 0, 0, 0}}), {},
       {"decode 0 16", "build normal", "build normal", "build final", "close"},
       "#### No board aggregate header in a_B1.kvt at byte 16: reading stops.\n",
       "#### 16 bytes of input left unread.\n"},
      {"size 0", Concat({agg, {0xA0000000u, 0, 0, 0}}), {},
       {"decode 0 16", "build normal", "build normal", "build final", "close"},
       "#### Board aggregate of size 0 in a_B1.kvt at byte 16: reading stops.\n",
       "#### 16 bytes of input left unread.\n"},
      {"file ends inside the header word", agg, {0x04, 0x00, 0x00},
       {"decode 0 16", "build normal", "build normal", "build final", "close"},
       "#### Incomplete board aggregate header in a_B1.kvt at byte 16: reading stops.\n",
       "#### 3 bytes of input left unread.\n"},
      {"empty file", {}, {}, {"build normal", "build final", "close"},
       "#### Incomplete board aggregate header in a_B1.kvt at byte 0: reading stops.\n", ""},
      {"truncated aggregate", {0xA0000008u, 0, 0, 0, 0}, {},
       {"decode 0 20", "build normal", "build final", "close"},
       "#### Truncated board aggregate in a_B1.kvt at byte 0: 20 of 32 bytes read.\n",
       "#### 1 board aggregates malformed or truncated.\n"},
      {"truncated with a partial last word", Concat({agg, {0xA0000008u}}), {0xAB, 0xCD},
       {"decode 0 16", "build normal", "decode 0 6", "build normal", "build final", "close"},
       "#### Truncated board aggregate in a_B1.kvt at byte 16: 6 of 32 bytes read.\n",
       "#### 1 board aggregates malformed or truncated.\n"},
      {"header claiming nearly 1 GiB", {0xAFFFFFFFu, 0, 0, 0, 0, 0}, {},
       {"decode 0 24", "build normal", "build final", "close"},
       "#### Truncated board aggregate in a_B1.kvt at byte 0: 24 of 1073741820 bytes read.\n",
       "#### 1 board aggregates malformed or truncated.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one fixture, so the recorded calls and the file list are cleared by hand;
    // SetUp runs only once for the whole loop. File then sets nFile back to 1.
    doubles::Reset();
    inFileName.clear();
    File("a_B1.kvt", c.words, c.extra);
    const unsigned long long size = 4 * c.words.size() + c.extra.size();
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(doubles::calls, c.calls);
    EXPECT_EQ(out_, std::string(kStart) + "#### number of files: 1 \n" + SizeLine("a_B1.kvt", size) + c.message +
                        kEndOfLoop + Summary(0) + c.losses);
  }
}

// Unlike a missing tag, a truncated aggregate does not end the turns of its cycle: b_B2.kvt still
// delivers its first 16 bytes. No further cycle starts, so its second aggregate is the 16 bytes
// left unread. The decoder double reports the truncated block as malformed too, yet the total must
// stay 1.
TEST_F(ReadingCycles, ATruncatedAggregateLetsTheOtherFilesTakeTheirTurn) {
  doubles::malformedWhenTruncated = true;  // counted once, not by both
  File("a_B1.kvt", {0xA0000008u, 0, 0, 0, 0});
  File("b_B2.kvt", Concat({EmptyAggregate(), EmptyAggregate()}));
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(doubles::calls, (std::vector<std::string>{"decode 0 20", "decode 1 16", "build normal", "build final",
                                                       "close"}));
  const auto lines = Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "#### 1 board aggregates malformed or truncated.");
  EXPECT_EQ(lines.back(), "#### 16 bytes of input left unread.");
}

TEST_F(ReadingCycles, TheTruncationLineComesBeforeTheAggregateCount) {
  verbose = 1;
  File("a_B1.kvt", {0xA0000008u, 0, 0, 0, 0});
  EXPECT_EQ(Run(), 0);
  const size_t truncation = out_.find("#### Truncated board aggregate");
  const size_t count = out_.find("==================== 1 Agg\n");
  ASSERT_NE(truncation, std::string::npos);
  ASSERT_NE(count, std::string::npos);
  // The verbose line gives the size claimed by the header, 8 words, though only 20 bytes exist. It
  // needs no check of its own for npos, since npos is the largest size_t and would fail this
  // comparison.
  EXPECT_LT(out_.find("Board Agg. has 8 word  = 32 bytes\n"), truncation);
  EXPECT_LT(truncation, count);
}

// The totals follow from the doubles: 4 decodes x 3 dropped hits = 12, 3 passes x 1 passed over =
// 3 and 3 passes x 2 early flushes = 6. The second file ends in a lone header word, which gives
// the one truncated aggregate, and the third aggregate of the first file is the 16 bytes unread.
TEST_F(ReadingCycles, LossLinesInTheirOrder) {
  doubles::droppedPerDecode = 3;
  doubles::passedOverPerPass = 1;
  doubles::earlyFlushesPerPass = 2;
  File("a_B1.kvt", Concat({EmptyAggregate(), EmptyAggregate(), EmptyAggregate()}));
  File("b_B2.kvt", Concat({EmptyAggregate(), {0xA0000008u}}));
  EXPECT_EQ(Run(), 0);
  // Two cycles: 4 decodes, 2 normal passes and the final one.
  const auto lines = Lines();
  // Guards the iterator arithmetic below, which steps back five lines from the end, and the look
  // at the sixth line from the end.
  ASSERT_GE(lines.size(), 8u);
  const std::vector<std::string> tail(lines.end() - 5, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"#### 12 hits dropped: a channel was full.",
                                             "#### 3 hits passed over and not built.",
                                             "#### 1 board aggregates malformed or truncated.",
                                             "#### 16 bytes of input left unread.",
                                             "#### 6 builder passes built all held hits early: a channel was half full."}));
  EXPECT_EQ(lines[lines.size() - 6], "=======> saved to out.root ");
}

// Each buffer gets the board number from the name of the file with the same index. Without a "B"
// the number is read from the start of the name, so "12_zz.kvt" gives 12 and "run.kvt" 0; a "B" at
// the very end gives 0.
TEST_F(ReadingCycles, BoardIdFromTheName) {
  const char* names[] = {"exp_r1_000_000_000_B07_001.kvt", "run.kvt", "12_zz.kvt", "zzB"};
  const unsigned short boards[] = {7, 0, 12, 0};
  for (const char* name : names) File(name, EmptyAggregate());
  EXPECT_EQ(Run(), 0);
  ASSERT_EQ(nData, 4);
  for (int i = 0; i < 4; i++) EXPECT_EQ(data[i]->boardID, boards[i]) << names[i];
}

// A missing file, or a directory in a file's place (fopen would accept it,
// measure a bogus size and report a run of nothing as complete): nothing is
// read or built, and the output made at start-up is removed.
class ReadingCyclesUnopenable : public ReadingCycles, public ::testing::WithParamInterface<bool> {};

TEST_P(ReadingCyclesUnopenable, AbortsAfterTheSizesOfTheFilesBeforeIt) {
  const bool directory = GetParam();
  File("a_B1.kvt", EmptyAggregate());
  if (directory) std::filesystem::create_directories(dir_ / "d_B2.kvt");
  MissingFile("d_B2.kvt");  // named, but not written as a file
  File("c_B3.kvt", EmptyAggregate());
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(out_, std::string(kStart) + "#### number of files: 3 \n" + SizeLine("a_B1.kvt", 16) +
                      "#### Cannot open file : d_B2.kvt. Abort.\n");
  EXPECT_EQ(doubles::calls, (std::vector<std::string>{"discard"}));
}
// Bool() yields false and then true, so the missing file is tested first and the directory second.
INSTANTIATE_TEST_SUITE_P(MissingOrDirectory, ReadingCyclesUnopenable, ::testing::Bool());

TEST_F(ReadingCycles, AFileThatCannotBeOpenedForReadingAbortsToo) {
  // A relative run directory is entered twice: the size pass measures the
  // files in run/, the opening pass looks for them in run/run/, where they
  // are not.
  std::filesystem::create_directories(dir_ / "run/run");
  testsupport::WriteWords(dir_ / "run/a_B1.kvt", EmptyAggregate());
  testsupport::WriteWords(dir_ / "run/b_B2.kvt", EmptyAggregate());
  // The files exist already, but in run/ and not directly in the temporary directory, so only
  // their names are registered here.
  MissingFile("a_B1.kvt");
  MissingFile("b_B2.kvt");
  const char* const savedRun = path_to_run;
  path_to_run = "run/";
  const int status = Run();
  // path_to_run is a global that SetUp does not reset, so it's put back here, ahead of the checks,
  // or later tests would change into "run/" as well.
  path_to_run = savedRun;
  EXPECT_EQ(status, -1);
  EXPECT_EQ(out_, std::string(kStart) + "#### number of files: 2 \n" + SizeLine("a_B1.kvt", 16) +
                      SizeLine("b_B2.kvt", 16) + "#### Cannot open file : a_B1.kvt. Abort.\n");
  EXPECT_EQ(doubles::calls, (std::vector<std::string>{"discard"}));
}

// The failure shows up after the first builder pass. The second aggregate is then never decoded,
// the final pass is skipped and the output is discarded instead of closed, but the input file must
// still be closed.
TEST_F(ReadingCycles, AnOutputFailureAbortsWithoutSummary) {
  doubles::failOutputAfterFirstPass = true;
  File("a_B1.kvt", Concat({EmptyAggregate(), EmptyAggregate()}));
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(doubles::calls, (std::vector<std::string>{"decode 0 16", "build normal", "discard"}));
  EXPECT_EQ(out_.find("end of loop"), std::string::npos);
  EXPECT_EQ(out_.find("finsihed"), std::string::npos);
  EXPECT_FALSE(inFile[0].IsOpen());
}

// Two cycles of 3 events and a final pass of 4 make 10, so events from the final pass count in the
// total as well, and evID ends at the number printed.
TEST_F(ReadingCycles, EventsBuiltAreCountedInTheSummary) {
  doubles::eventsPerNormalPass = 3;
  doubles::eventsInFinalPass = 4;
  File("a_B1.kvt", Concat({EmptyAggregate(), EmptyAggregate()}));
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(evID, 10u);
  EXPECT_NE(out_.find("total events built = 10 \n"), std::string::npos);
}

}  // namespace
