// Number conversion, the settings read from the command line and the
// start-up texts.
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/RunSetup.h"
#include "tests/support/TestSupport.h"

namespace {

// Each row carries two results because the same text is checked through both functions: the full
// long, and the int left after the upper half is cut off.
struct ConversionCase {
  const char* text;
  int pos;
  long value;      // ConvertNumber
  int low32;       // NumberAt
};

TEST(NumberConversion, ReadsLikeBase10StrtolThenKeepsLow32Bits) {
  // The large values need a 64-bit long. 2147483648 is 2^31, so its low half is the sign bit alone
  // and reads as INT_MIN. 4294967297 is 2^32 + 1 and leaves 1. LONG_MAX has a low half of all
  // ones, which reads as -1, while that of LONG_MIN is 0.
  const ConversionCase cases[] = {
      {"5us", 0, 5, 5},
      {"abc", 0, 0, 0},
      {"-1", 0, -1, -1},
      {"1", 0, 1, 1},
      {"", 0, 0, 0},
      {"-", 0, 0, 0},
      {"+", 0, 0, 0},
      {"+42x", 0, 42, 42},
      {" \t\n\v\f\r7", 0, 7, 7},
      {"- 5", 0, 0, 0},       // the sign must touch the digits
      {"--5", 0, 0, 0},
      {"0x1F", 0, 0, 0},      // base 10 only
      {"007", 0, 7, 7},
      {"12 34", 0, 12, 12},
      {"2147483648", 0, 2147483648L, INT_MIN},
      {"4294967297", 0, 4294967297L, 1},
      {"-4294967295", 0, -4294967295L, 1},
      {"9223372036854775807", 0, LONG_MAX, -1},
      {"9223372036854775808", 0, LONG_MAX, -1},    // saturates
      {"99999999999999999999999", 0, LONG_MAX, -1},
      {"-9223372036854775808", 0, LONG_MIN, 0},
      {"-99999999999999999999999", 0, LONG_MIN, 0},
      // Reading from a position inside the text, at its end, beyond it.
      {"exp_005", 4, 5, 5},
      {"abc12", 3, 12, 12},
      {"ab", 2, 0, 0},
      {"ab", 9, 0, 0},
  };
  for (const auto& c : cases) {
    // The rows share the same two EXPECT lines, so the trace tells which row failed.
    SCOPED_TRACE(std::string("text \"") + c.text + "\" at " + std::to_string(c.pos));
    EXPECT_EQ(ConvertNumber(c.text, c.pos), c.value);
    EXPECT_EQ(NumberAt(c.text, c.pos), c.low32);
  }
}

// The program name is skipped, so 7 arguments leave 7 - 4 = 3 files. They are given out of
// alphabetical order so that sorting them here would fail the test.
TEST(Settings, ThreeNumbersThenTheFilesInCommandLineOrder) {
  const char* argv[] = {"EventBuilder_raw", "5us", "2", "-1", "c.kvt", "a.kvt", "b.kvt"};
  ReadSettings(7, argv);
  EXPECT_EQ(timeWindow, 5u);
  EXPECT_EQ(traceOn, 2);
  EXPECT_EQ(verbose, -1);
  // Both sizes are asserted, not just expected, because the lines below index the list.
  ASSERT_EQ(nFile, 3);
  ASSERT_EQ(inFileName.size(), 3u);
  EXPECT_STREQ(inFileName[0].Data(), "c.kvt");
  EXPECT_STREQ(inFileName[1].Data(), "a.kvt");
  EXPECT_STREQ(inFileName[2].Data(), "b.kvt");
}

TEST(Settings, NoDefaultsAndNegativeTimeWindowWraps) {
  struct Case {
    const char* window;
    const char* trace;
    const char* verbosity;
    unsigned int timeWindow;
    int traceOn;
    int verbose;
  };
  // Text without digits gives 0 instead of a default. "-1" becomes 4294967295 in the unsigned
  // window, and 4294967296 is 2^32, whose low 32 bits are 0.
  const Case cases[] = {
      {"abc", "off", "0", 0u, 0, 0},
      {"0", "0", "1", 0u, 0, 1},
      {"-1", "1", "x", 4294967295u, 1, 0},
      {"4294967296", "7", "-2", 0u, 7, -2},
  };
  for (const auto& c : cases) {
    const char* argv[] = {"p", c.window, c.trace, c.verbosity, "f.kvt"};
    ReadSettings(5, argv);
    EXPECT_EQ(timeWindow, c.timeWindow) << c.window;
    EXPECT_EQ(traceOn, c.traceOn) << c.trace;
    EXPECT_EQ(verbose, c.verbose) << c.verbosity;
    // The settings are globals that survive from one row to the next, so a count of 1 each time
    // shows that ReadSettings replaces the file count of the previous call.
    EXPECT_EQ(nFile, 1);
  }
}

TEST(Settings, AFileIsNeededBesidesTheThreeSettings) {
  for (int argc = 0; argc <= 4; argc++) EXPECT_FALSE(HasEnoughArguments(argc)) << argc;
  // Five is the program name, three settings and one file.
  EXPECT_TRUE(HasEnoughArguments(5));
  EXPECT_TRUE(HasEnoughArguments(40));
}

TEST(StartupText, BannerUsageAndEchoAreExact) {
  EXPECT_EQ(testsupport::CaptureStdout(PrintBanner),
            "=====================================\n"
            "===    *.kvt Events Builder       ===\n"
            "=====================================\n");
  EXPECT_EQ(testsupport::CaptureStdout([] { PrintUsage("./eb"); }),
            "Incorrect number of arguments:\n"
            "./eb [timeWindow] [traceOn/Off] [verbose] [inFile1]  [inFile2] .... \n"
            "    timeWindow : in microsecond, default = 1 \n"
            "   traceOn/Off : is traces stored \n"
            "       verbose : > 0 for debug  \n"
            "    Output file name is contructed from inFile1 \n");

  std::vector<const char*> argv = {"p", "12", "0", "0"};
  std::vector<std::string> names;
  // Eleven files take the index to two digits, which exercises the padding: row 9 starts with a
  // space, row 10 does not.
  for (int i = 0; i < 11; i++) names.push_back("f" + std::to_string(i) + ".kvt");
  // The pointers refer to strings held in names, so that vector must be complete first; growing it
  // later could move the strings and leave argv dangling.
  for (const auto& n : names) argv.push_back(n.c_str());
  ReadSettings(static_cast<int>(argv.size()), argv.data());
  std::string expected = " Number of Files : 11 \n";
  for (int i = 0; i < 11; i++) {
    char row[64];
    std::snprintf(row, sizeof row, "%2d | f%d.kvt \n", i, i);
    expected += row;
  }
  expected +=
      "=====================================\n"
      " Time Window = 12 \n"
      "=====================================\n";
  // EchoSettings takes no arguments and prints what ReadSettings stored, so the call above has to
  // come first.
  EXPECT_EQ(testsupport::CaptureStdout(EchoSettings), expected);
}

}  // namespace
