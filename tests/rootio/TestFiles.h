// Helpers shared by the rootio tests: file names in the test's temporary
// folder and the record-layout check every written file must pass.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "RecordWalk.h"

namespace rootio_test {

// A path in the temporary folder named after the running test.
inline std::string TestFile(const std::string& suffix = "") {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "_" + info->name() + suffix;
  for (char& c : name)
    if (c == '/') c = '_';
  return ::testing::TempDir() + "rootio_" + name + ".root";
}

// Walks the records of `path`; fails the test on any inconsistency.
inline FileLayout CheckedLayout(const std::string& path) {
  FileLayout layout = WalkRecords(path);
  EXPECT_EQ(layout.error, "") << path;
  return layout;
}

}  // namespace rootio_test
