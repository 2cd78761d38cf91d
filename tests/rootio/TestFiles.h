// Helpers shared by the rootio tests: file names in the test's temporary
// folder and the record-layout check every written file must pass.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "RecordWalk.h"

namespace rootio_test {

// The files TestFile named during the running test: removed when it passes
// (a failed test leaves them to be looked at).
class TestFileCleaner : public ::testing::EmptyTestEventListener {
 public:
  static std::vector<std::string>& Named() {
    static std::vector<std::string> named;
    return named;
  }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (info.result()->Passed())
      for (const std::string& path : Named()) std::remove(path.c_str());
    Named().clear();
  }
  static bool Register() {
    ::testing::UnitTest::GetInstance()->listeners().Append(new TestFileCleaner);
    return true;
  }
};
inline const bool kTestFileCleanerRegistered = TestFileCleaner::Register();

// A path in the temporary folder named after the running test.
inline std::string TestFile(const std::string& suffix = "") {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "_" + info->name() + suffix;
  for (char& c : name)
    if (c == '/') c = '_';
  std::string path = ::testing::TempDir() + "rootio_" + name + ".root";
  TestFileCleaner::Named().push_back(path);
  return path;
}

// Walks the records of `path`; fails the test on any inconsistency.
inline FileLayout CheckedLayout(const std::string& path) {
  FileLayout layout = WalkRecords(path);
  EXPECT_EQ(layout.error, "") << path;
  return layout;
}

}  // namespace rootio_test
