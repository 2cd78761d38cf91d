// The program run as a process: the usage text and its exit status, the
// whole listing of a quiet run byte for byte, a missing input file as the
// shell sees it, the built-in directories, and the progress line.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace {

using testsupport::Concat;
using testsupport::EmptyAggregate;
using testsupport::RunProgram;
using testsupport::TempDir;

const std::string kBanner =
    "=====================================\n"
    "===    *.kvt Events Builder       ===\n"
    "=====================================\n";

// The program name is a parameter because the usage line repeats the name the program was started
// under.
std::string Usage(const std::string& argv0) {
  return "Incorrect number of arguments:\n" + argv0 +
         " [timeWindow] [traceOn/Off] [verbose] [inFile1]  [inFile2] .... \n"
         "    timeWindow : in microsecond, default = 1 \n"
         "   traceOn/Off : is traces stored \n"
         "       verbose : > 0 for debug  \n"
         "    Output file name is contructed from inFile1 \n";
}

TEST(Startup, TooFewArgumentsPrintTheUsageAndExitWith1) {
  // The longest list has all three settings but no file, one argument short of a valid call.
  const std::vector<std::vector<std::string>> argLists = {{}, {"1"}, {"1", "0"}, {"1", "0", "0"}};
  // Two different names show that the usage echoes argv[0] in full, directory included, and not a
  // fixed name.
  for (const std::string argv0 : {"./EventBuilder_raw", "/opt/daq/bin/eb"}) {
    for (const auto& args : argLists) {
      TempDir dir;
      const auto r = RunProgram(EB_PROGRAM_NODAQ, args, dir.path(), {.argv0 = argv0});
      EXPECT_EQ(r.status, 1) << args.size();
      EXPECT_EQ(r.out, kBanner + Usage(argv0)) << args.size();
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(dir.List().empty());  // nothing created
    }
  }
}

// The expected keys fit 1000 times the third number after the run plus the first: 005_003_001
// gives 1005 and 005_002_000 gives 5. The output name takes its 018 from the first file on the
// command line, not from the first in sorted order, which ends in 019.
TEST(Startup, QuietRunListingIsExact) {
  TempDir dir;
  // Command-line order: keys 1005, 7, 5.
  const std::string f0 = "exp_r12_005_003_001_B005_018.kvt";
  const std::string f1 = "exp_r12_007_001_000_B007_017.kvt";
  const std::string f2 = "exp_r12_005_002_000_B002_019.kvt";
  // An empty aggregate takes 16 bytes, so two of them give the 32 bytes listed for each file,
  // which round to 0.00 MB.
  for (const auto& f : {f0, f1, f2}) testsupport::WriteWords(dir / f, Concat({EmptyAggregate(), EmptyAggregate()}));

  const auto r = RunProgram(EB_PROGRAM_NODAQ, {"5us", "1", "0", f0, f1, f2}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The file echo keeps the command-line order, while the table and the sizes follow the keys. The
  // groups in between join keys 5 and 1005 under 5, although 7 lies between them in key order.
  EXPECT_EQ(r.out, kBanner +
                       "-------> Out file name : exp_r12_018.root \n"
                       " Number of Files : 3 \n"
                       " 0 | " + f0 + " \n"
                       " 1 | " + f1 + " \n"
                       " 2 | " + f2 + " \n"
                       "=====================================\n"
                       " Time Window = 5 \n"
                       "=====================================\n"
                       "0 |      5 |   2 | " + f2 + " \n"
                       "1 |      7 |   1 | " + f1 + " \n"
                       "2 |   1005 |   3 | " + f0 + " \n"
                       "=====================================\n"
                       "............ 5 \n" +
                       f2 + " | 2\n" +
                       f0 + " | 3\n"
                       "............ 7 \n" +
                       f1 + " | 1\n"
                       "##############################################\n"
                       "#### number of files: 3 \n" +
                       f2 + " | file size : 32 Byte = 0.00 MB\n" +
                       f1 + " | file size : 32 Byte = 0.00 MB\n" +
                       f0 + " | file size : 32 Byte = 0.00 MB\n"
                       "=======@@@@@@@@###############============= end of loop \n"
                       "========================= finsihed.\n"
                       "total events built = 0 \n"
                       "=======> saved to exp_r12_018.root \n");
  // The output lands beside the inputs (no DAQ root), under its final name only.
  EXPECT_EQ(dir.List(), (std::vector<std::string>{f2, f0, f1, "exp_r12_018.root"}));
}

TEST(Startup, AMissingFileEndsWithStatus255AndLeavesNoOutput) {
  TempDir dir;
  const std::string present = "exp_r1_001_000_000_B001_000.kvt";
  testsupport::WriteWords(dir / present, EmptyAggregate());
  // Sorted, the missing file (key 2) comes after the present one (key 1).
  const auto r = RunProgram(EB_PROGRAM_NODAQ, {"1", "0", "0", "exp_r1_002_000_000_B002_000.kvt", present}, dir.path());
  EXPECT_EQ(r.status, 255);
  const auto lines = testsupport::SplitLines(r.out);
  // Without this stop, a shorter listing would make size() - 3 wrap round to a huge index.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "#### number of files: 2 ");
  // The size of the present file shows that it was opened before the run gave up, although the
  // command line names it second.
  EXPECT_EQ(lines[lines.size() - 2], present + " | file size : 16 Byte = 0.00 MB");
  EXPECT_EQ(lines.back(), "#### Cannot open file : exp_r1_002_000_000_B002_000.kvt. Abort.");
  // Only the input may remain, so this catches a partial output left under its final name as well
  // as one under a temporary name.
  EXPECT_EQ(dir.List(), std::vector<std::string>{present});
}

TEST(Startup, InputIsReadFromTheRunDirectoryOfTheDaqRoot) {
  // This path is fixed at build time and, unlike a TempDir, outlasts the test. That is why the
  // file has a name of its own and the output is removed at the end.
  const std::filesystem::path root = EB_TESTDAQ_ROOT;
  std::filesystem::create_directories(root / "Run");
  std::filesystem::create_directories(root / "Conversion/Raw");
  const std::string name = "daqtest_r1_003_000_000_B004_000.kvt";
  testsupport::WriteWords((root / "Run" / name).string(), Concat({EmptyAggregate(), EmptyAggregate()}));
  // The program starts in an empty directory, so a lookup relative to the current directory could
  // not find the input.
  TempDir elsewhere;
  const auto r = RunProgram(EB_PROGRAM_TESTDAQ, {"1", "0", "0", name}, elsewhere.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(name + " | file size : 32 Byte = 0.00 MB\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("=======> saved to daqtest_r1_000.root \n"), std::string::npos);
  EXPECT_TRUE(elsewhere.List().empty());  // nothing written where the program was started
  const auto output = root / "Conversion/Raw/daqtest_r1_000.root";
  EXPECT_TRUE(std::filesystem::is_regular_file(output));
  // A result left here would let the file check above pass in a later run that wrote nothing. The
  // checks are EXPECTs, which do not end the test, so a failed one still leads to this cleanup.
  std::filesystem::remove(output);
}

TEST(Startup, ProgressLineOnlyOnATerminalAndNeverOnStandardOutput) {
  TempDir dir;
  const std::string name = "exp_r1_001_000_000_B001_000.kvt";
  testsupport::WriteWords(dir / name, Concat({EmptyAggregate(), EmptyAggregate(), EmptyAggregate()}));
  const auto piped = RunProgram(EB_PROGRAM_NODAQ, {"1", "0", "0", name}, dir.path());
  // The same input runs again in the same directory, so this run meets the output of the first one
  // and must still succeed with an identical listing.
  const auto onTerminal = RunProgram(EB_PROGRAM_NODAQ, {"1", "0", "0", name}, dir.path(), {.terminal = true});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(onTerminal.status, 0);
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(onTerminal.out, piped.out);  // standard output unchanged
  // An empty text ends the test here, because back() below needs at least one character.
  ASSERT_FALSE(onTerminal.err.empty());
  // Three empty aggregates are 48 bytes, which shows as 0.0 MB. The leading carriage return makes
  // each update overwrite the line before it.
  EXPECT_NE(onTerminal.err.find("\rread 0.0 of 0.0 MB, "), std::string::npos) << onTerminal.err;
  EXPECT_NE(onTerminal.err.find(" events built, "), std::string::npos);
  // Ending on a carriage return without a newline leaves the cursor at the start of the line, so
  // later text begins there.
  EXPECT_EQ(onTerminal.err.back(), '\r');  // erased at the end
}

}  // namespace
