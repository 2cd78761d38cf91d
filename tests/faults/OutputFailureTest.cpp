// Output failures of whole runs, and the built-in directories that cannot be
// entered.
//
// A lost output ends the run with the one line
// "#### Cannot write output file : <name> (<reason>). Abort.\n", exit status
// -1 (255 as the shell sees it), no new or partial file left behind, and an
// earlier output of that name untouched.  What the run printed before the
// line is exactly what a good run prints up to that point, so each case is
// compared with the same run made where the output can be written.
//
// The tests run as root: permission bits cannot make a directory
// unwritable, so the failures are made by a directory in the output's place,
// a missing directory part, and a file-size limit (a full disk).
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/faults/FaultSupport.h"
#include "tests/support/JsReadback.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::TempDir;

const std::string kOutput = "run_r01_001.root";
const std::string kStartOfInput = "##############################################\n";
const std::string kEndOfLoop = "=======@@@@@@@@###############============= end of loop \n";

std::string Lost(const std::string& name, const std::string& reason) {
  return "#### Cannot write output file : " + name + " (" + reason + "). Abort.\n";
}

// A kvtgen run into dir; returns the .kvt names in sorted order.
std::vector<std::string> Generate(const std::string& dir, const std::vector<std::string>& more) {
  return faults::Generate(dir, "7", more);
}

std::vector<std::string> Args(const std::vector<std::string>& files, const std::string& prefix = "",
                              const char* traceOn = "0") {
  std::vector<std::string> a = {"1", traceOn, "0"};
  for (const auto& f : files) a.push_back(prefix + f);
  return a;
}

// Standard output of a good run up to (not including) `upTo`.
std::string Before(const std::string& full, const std::string& upTo) {
  const size_t at = full.find(upTo);
  EXPECT_NE(at, std::string::npos) << upTo;
  return full.substr(0, at);
}

TEST(OutputFailure, ADirectoryStandsAtTheOutputName) {
  TempDir good, dir;
  const auto files = Generate(good.path(), {"--boards", "2", "--aggregates", "3", "--hits", "10"});
  Generate(dir.path(), {"--boards", "2", "--aggregates", "3", "--hits", "10"});
  const auto ref = testsupport::RunProgram(EB_PROGRAM, Args(files), good.path());
  ASSERT_EQ(ref.status, 0) << ref.out;

  std::filesystem::create_directory(dir / kOutput);
  testsupport::WriteFile(dir / kOutput + "/inside", "earlier");
  const auto before = testsupport::ListDir(dir.path());
  const auto r = testsupport::RunProgram(EB_PROGRAM, Args(files), dir.path());
  EXPECT_EQ(r.status, 255);
  // Found before any input is read.
  EXPECT_EQ(r.out, Before(ref.out, kStartOfInput) + Lost(kOutput, "Is a directory"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testsupport::ListDir(dir.path()), before);
  EXPECT_EQ(testsupport::ListDir(dir / kOutput), std::vector<std::string>{"inside"});
  EXPECT_EQ(testsupport::ReadFile(dir / kOutput + "/inside"), "earlier");
}

// A full disk: the program runs under a file-size limit.  Depending on the
// limit the output is lost while it is created, while events are written
// during the reading cycles, or when the tree is written at the close.  A
// basket compressed by a worker is written, and its failure seen, at a later
// event or at the close, whichever comes first.
TEST(OutputFailure, TheDiskFillsWhileWriting) {
  TempDir good;
  const std::vector<std::string> gen = {"--boards", "2", "--aggregates", "8", "--hits", "400", "--ns", "0"};
  const auto files = Generate(good.path(), gen);
  const auto ref = testsupport::RunProgram(EB_PROGRAM, Args(files), good.path());
  ASSERT_EQ(ref.status, 0) << ref.out;
  const auto size = static_cast<long long>(std::filesystem::file_size(good / kOutput));

  struct Case {
    long long limit;
    std::string printedBefore;  // a good run's output up to the line
    bool orAtClose;             // or, the failure seen at the close, up to that line
  };
  const Case cases[] = {
      {0, Before(ref.out, kStartOfInput), false},
      {8192, Before(ref.out, kEndOfLoop), true},
      {size - 1, Before(ref.out, kEndOfLoop) + kEndOfLoop, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << " of " << size);
    TempDir dir;
    Generate(dir.path(), gen);
    testsupport::WriteFile(dir / kOutput, "earlier run");
    const auto before = testsupport::ListDir(dir.path());
    const auto r = testsupport::RunProgram(EB_PROGRAM, Args(files), dir.path(), {.fileSizeLimit = c.limit});
    EXPECT_EQ(r.status, 255);
    if (c.orAtClose && r.out == Before(ref.out, kEndOfLoop) + kEndOfLoop + Lost(kOutput, "File too large"))
      SUCCEED();
    else
      EXPECT_EQ(r.out, c.printedBefore + Lost(kOutput, "File too large"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(testsupport::ListDir(dir.path()), before);  // no temporary file left
    EXPECT_EQ(testsupport::ReadFile(dir / kOutput), "earlier run");
  }
  // The same limit raised to the output's size lets the run through.
  TempDir dir;
  Generate(dir.path(), gen);
  testsupport::WriteFile(dir / kOutput, "earlier run");
  const auto r = testsupport::RunProgram(EB_PROGRAM, Args(files), dir.path(), {.fileSizeLimit = size});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, ref.out);
  // (The bytes differ in the creation time and the file's unique id.)
  EXPECT_TRUE(jsreadback::DumpTree(dir / kOutput)["values"] == jsreadback::DumpTree(good / kOutput)["values"]);
}

// A built-in directory that cannot be entered is not reported: the process
// goes back to the directory it was started in.  With only the conversion
// directory missing the output is created there, although the run directory
// is entered afterwards (and is current when the file is closed); with only
// the run directory missing the inputs are looked for there too, not in the
// conversion directory entered before.  Either way the run prints and writes
// what it does when both are the directory it was started in.
TEST(DirectoryFallback, ADirectoryThatCannotBeEnteredLeavesTheWorkingDirectory) {
  const std::vector<std::string> gen = {"--boards", "2", "--aggregates", "3", "--hits", "10"};
  TempDir good;
  const auto files = Generate(good.path(), gen);
  const auto ref = testsupport::RunProgram(EB_PROGRAM, Args(files, "", "1"), good.path());
  ASSERT_EQ(ref.status, 0) << ref.out;
  const nlohmann::json refTree = jsreadback::DumpTree(good / kOutput);
  ASSERT_GT(refTree["entries"].get<int>(), 0);

  for (const bool runDirExists : {true, false}) {
    SCOPED_TRACE(runDirExists ? "no conversion directory" : "no run directory");
    faults::DaqRoot daq;
    TempDir start;
    std::string inputs, output;
    if (runDirExists) {
      std::filesystem::create_directories(daq.run());
      inputs = daq.run();
      output = start.path() + "/";
    } else {
      std::filesystem::create_directories(daq.con());
      inputs = start.path() + "/";
      output = daq.con();
    }
    Generate(inputs, gen);
    const auto r = testsupport::RunProgram(EB_PROGRAM_FAULTDAQ, Args(files, "", "1"), start.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, ref.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(testsupport::ListDir(inputs), files);  // nothing written beside the inputs
    EXPECT_EQ(testsupport::ListDir(output), std::vector<std::string>{kOutput});
    EXPECT_TRUE(jsreadback::DumpTree(output + kOutput)["values"] == refTree["values"]);
  }
}

}  // namespace
