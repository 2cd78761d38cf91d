// The reading cycles through the real program (real decoder, builder and
// output) on tiny files written word by word: what standard output shows
// from the start of input on, and the exit status as the shell sees it.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace {

using testsupport::Aggregate;
using testsupport::Concat;
using testsupport::EmptyAggregate;
using Words = std::vector<uint32_t>;

// A file to create for one case. The bytes in extra follow the words, so a file can end in the
// middle of a word. With written set to false the name still goes on the command line but no file
// is made.
struct RawFileSpec {
  std::string name;
  Words words;
  std::vector<uint8_t> extra = {};
  bool written = true;
};

// One run of the program and what it must print. The size listing is not part of tail, since the
// test derives it from files.
struct Case {
  const char* what;
  std::vector<RawFileSpec> files;  // in sorted order (the names sort so)
  int status;
  // Standard output from "#### number of files" on; lines starting with "~"
  // are patterns.
  std::vector<std::string> tail;
};

// Rebuilds the listing line from the spec: 9 words and 2 extra bytes give 4 * 9 + 2 = 38 bytes,
// shown as 0.00 MB.
std::string SizeLine(const RawFileSpec& f) {
  const unsigned long long size = 4 * f.words.size() + f.extra.size();
  char line[256];
  std::snprintf(line, sizeof line, "%s | file size : %llu Byte = %.2f MB", f.name.c_str(), size,
                size / 1024. / 1024.);
  return line;
}

// Each of these two aggregates is 36 bytes long, which is the unit behind the unread counts and
// byte positions in the cases.
const Words kAgg = Aggregate({{0, 100, 7}});         // 9 words
const Words kLate = Aggregate({{1, 120, 8}});        // 9 words, joins the hit at 100
// The low 28 bits of the first word give the size in words: 12 words are 48 bytes, but only 9
// words, 36 bytes, are in the file. The block claims 8 words, 2 of header and 3 for each of two
// events, so the cut falls exactly between the events.
const Words kPairCut = {0xA000000Cu, 1u | 11u << 27, 0, 0,  // 12 words claimed, pair 0
                        0x80000008u, 1u << 28,              // block of two events ...
                        100, 0, 5};                         // ... of which one is present

// Makes googletest name the case in its messages instead of dumping the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class ReadingRun : public ::testing::TestWithParam<Case> {};

TEST_P(ReadingRun, StandardOutputAndExitStatus) {
  const Case& c = GetParam();
  testsupport::TempDir dir;
  // Time window 1, traces off, verbose off; the file names follow.
  std::vector<std::string> args = {"1", "0", "0"};
  for (const auto& f : c.files) {
    if (f.written) testsupport::WriteWords(dir / f.name, f.words, f.extra);
    args.push_back(f.name);
  }
  const auto r = testsupport::RunProgram(EB_PROGRAM, args, dir.path());
  EXPECT_EQ(r.status, c.status) << r.out;

  // The row of hash signs marks where the comparison begins. The count covers every name given,
  // including a file that does not exist.
  std::vector<std::string> expected = {"##############################################",
                                       "#### number of files: " + std::to_string(c.files.size()) + " "};
  for (const auto& f : c.files) {
    // The listing ends at the first file that cannot be opened, so a missing file cuts off the
    // size lines of those behind it too.
    if (!f.written) break;
    expected.push_back(SizeLine(f));
  }
  expected.insert(expected.end(), c.tail.begin(), c.tail.end());

  const auto lines = testsupport::SplitLines(r.out);
  size_t start = 0;
  while (start < lines.size() && lines[start] != expected[0]) start++;
  // If the marker never appears, start equals lines.size() and the difference is 0, which fails
  // here. Stopping at a wrong count also keeps lines[start + i] in range below.
  ASSERT_EQ(lines.size() - start, expected.size()) << r.out;
  for (size_t i = 0; i < expected.size(); i++) {
    const std::string& got = lines[start + i];
    // The empty check must come first, as an expected line may have no first character. A pattern
    // has to match the whole line, not just a part of it.
    if (!expected[i].empty() && expected[i][0] == '~') {
      EXPECT_TRUE(std::regex_match(got, std::regex(expected[i].substr(1)))) << got;
    } else {
      EXPECT_EQ(got, expected[i]);
    }
  }
  if (c.status != 0) {
    // A case with a nonzero status must have exactly one unwritten file: the directory then holds
    // the other inputs and nothing more.
    EXPECT_EQ(dir.List().size(), c.files.size() - 1);  // no output left
  }
}

// These lines are compared character for character, so spelling and trailing spaces must stay as
// the program prints them.
const char* const kEnd = "=======@@@@@@@@###############============= end of loop ";
const char* const kDone = "========================= finsihed.";
const char* const kSaved = "=======> saved to x_r1_000.root ";

// The unread counts follow from one aggregate per file per cycle. In UnequalLengths the first file
// is used up after one cycle, which leaves two of the second file's three aggregates, 2 * 36 = 72
// bytes. In SecondFileLacksTheTag the first file keeps 36 bytes, the bad one its 4, and the third
// all 36, since reading stops before its turn: 76. In SizeZeroHeader 8 bytes and 72 bytes remain,
// 80 in all. A truncated aggregate does not stop its cycle: the second file is still read.
const Case kCases[] = {
    {"TwoFilesOfTwoAggregatesNoEvent",
     {{"x_r1_000_000_000_B001_000.kvt", Concat({EmptyAggregate(), EmptyAggregate()})},
      {"x_r1_001_000_000_B002_000.kvt", Concat({EmptyAggregate(), EmptyAggregate()})}},
     0,
     {kEnd, kDone, "total events built = 0 ", kSaved}},
    {"UnequalLengths",
     {{"x_r1_000_000_000_B001_000.kvt", kAgg}, {"x_r1_001_000_000_B002_000.kvt", Concat({kLate, kAgg, kAgg})}},
     0,
     {kEnd, kDone, "total events built = 1 ", kSaved, "#### 72 bytes of input left unread."}},
    {"SecondFileLacksTheTag",
     {{"x_r1_000_000_000_B001_000.kvt", Concat({kAgg, kAgg})},
      {"x_r1_001_000_000_B002_000.kvt", {0x0BADF00Du}},
      {"x_r1_002_000_000_B003_000.kvt", kLate}},
     0,
     {"#### No board aggregate header in x_r1_001_000_000_B002_000.kvt at byte 0: reading stops.", kEnd, kDone,
      "total events built = 1 ", kSaved, "#### 76 bytes of input left unread."}},
    {"SizeZeroHeader",
     {{"x_r1_000_000_000_B001_000.kvt", Concat({kAgg, {0xA0000000u, 0}})},
      {"x_r1_001_000_000_B002_000.kvt", Concat({kLate, kLate, kLate})}},
     0,
     {"#### Board aggregate of size 0 in x_r1_000_000_000_B001_000.kvt at byte 36: reading stops.", kEnd, kDone,
      "~total events built = \\d+ ", kSaved, "#### 80 bytes of input left unread."}},
    {"FileEndsInsideTheHeaderWord",
     {{"x_r1_000_000_000_B001_000.kvt", kAgg, {0x09, 0x00}},
      {"x_r1_001_000_000_B002_000.kvt", Concat({kLate, kLate})}},
     0,
     {"#### Incomplete board aggregate header in x_r1_000_000_000_B001_000.kvt at byte 36: reading stops.", kEnd,
      kDone, "~total events built = \\d+ ", kSaved, "#### 38 bytes of input left unread."}},
    {"TruncatedPairBlockCountedOnce",
     {{"x_r1_000_000_000_B001_000.kvt", kPairCut}, {"x_r1_001_000_000_B002_000.kvt", Concat({kLate, kLate})}},
     0,
     {"#### Truncated board aggregate in x_r1_000_000_000_B001_000.kvt at byte 0: 36 of 48 bytes read.", kEnd,
      kDone, "~total events built = \\d+ ", kSaved, "#### 1 board aggregates malformed or truncated.",
      "#### 36 bytes of input left unread."}},
    {"HeaderClaimingNearly1GiB",
     {{"x_r1_000_000_000_B001_000.kvt", {0xAFFFFFFFu, 0, 0, 0}}, {"x_r1_001_000_000_B002_000.kvt", kLate}},
     0,
     {"#### Truncated board aggregate in x_r1_000_000_000_B001_000.kvt at byte 0: 16 of 1073741820 bytes read.",
      kEnd, kDone, "total events built = 1 ", kSaved, "#### 1 board aggregates malformed or truncated."}},
    {"MissingFile",
     {{"x_r1_000_000_000_B001_000.kvt", kAgg}, {"x_r1_001_000_000_B002_000.kvt", {}, {}, false}},
     255,
     {"#### Cannot open file : x_r1_001_000_000_B002_000.kvt. Abort."}},
};

// The case name becomes part of the test name, so it must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, ReadingRun, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.what); });

// Two aggregates in each of three files must be numbered 1 to 6 without restarting for a new file
// or cycle. The positions show the order: three reads at byte 0, then three at byte 36.
TEST(ReadingRunVerbose, ThreeFilesCountAggregatesAcrossCycles) {
  testsupport::TempDir dir;
  std::vector<std::string> args = {"1", "0", "1"};
  for (const char* name : {"x_r1_000_000_000_B001_000.kvt", "x_r1_001_000_000_B002_000.kvt",
                           "x_r1_002_000_000_B003_000.kvt"}) {
    testsupport::WriteWords(dir / name, Concat({kAgg, kLate}));
    args.push_back(name);
  }
  const auto r = testsupport::RunProgram(EB_PROGRAM, args, dir.path());
  ASSERT_EQ(r.status, 0) << r.out;
  // The reading lines, in order, among the builder's own diagnostics.
  const std::vector<std::string> wanted = {
      "*********************** file pos : 0, ", "Board Agg. has 9 word  = 36 bytes", "==================== 1 Agg",
      "~~~~~~~~~~~~~~~~ time used : ",         "*********************** file pos : 0, ", "==================== 2 Agg",
      "*********************** file pos : 0, ", "==================== 3 Agg", "---------- event built : ",
      "*********************** file pos : 36, ", "==================== 4 Agg",
      "*********************** file pos : 36, ", "==================== 5 Agg",
      "*********************** file pos : 36, ", "==================== 6 Agg", "---------- event built : ", kEnd,
      kDone, "total events built = "};
  const auto lines = testsupport::SplitLines(r.out);
  size_t at = 0;
  // Each wanted text must begin a line after the one matched before it. Other lines in between are
  // skipped, and the step past a match keeps one line from serving two entries.
  for (const auto& w : wanted) {
    while (at < lines.size() && lines[at].rfind(w, 0) != 0) at++;
    ASSERT_LT(at, lines.size()) << "missing, in order: " << w << "\n" << r.out;
    at++;
  }
  // Three files of two aggregates make six, so a seventh would mean something was read twice.
  EXPECT_EQ(r.out.find("==================== 7 Agg"), std::string::npos);
}

}  // namespace
