// Output file name, the numbers in the file names, the sort and the groups.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/FileOrder.h"
#include "app/RunSetup.h"
#include "tests/support/TestSupport.h"

namespace {

void SetFiles(const std::vector<std::string>& names) {
  inFileName.assign(names.begin(), names.end());
  nFile = static_cast<int>(names.size());
}

std::vector<std::string> Names() {
  std::vector<std::string> out;
  for (const TString& n : inFileName) out.emplace_back(n.Data());
  return out;
}

TEST(OutputName, FormedFromTheFirstFileName) {
  struct Case {
    const char* first;
    const char* out;
  };
  const Case cases[] = {
      {"exp_r12_005_003_000_B005_017.kvt", "exp_r12_017.root"},
      {"run5B00017.kvt", "run5B00017.kvt_007.root"},  // no "_": nothing cut, number at B+5
      {"a_b.kvt", "a_b.kvt_000.root"},                // one "_", no "B": number at 4
      // Only the base name counts: directories with "_" and "B" change nothing.
      {"data/exp_r3_001_000_000_B002_0042.kvt", "exp_r3_042.root"},
      {"/data/my_raw/Big_B9_x/run_r01_000_000_000_B000_001.kvt", "run_r01_001.root"},
      {"exp_r12_005_003_000_B005_9999.kvt", "exp_r12_9999.root"},
      {"exp_r12_005_003_000_B005_-01.kvt", "exp_r12_4294967295.root"},  // "_%03u"
      {"x_y_B", "x_y_000.root"},   // B+5 beyond the end reads 0
      {"ab_c_", "ab_c_000.root"},   // cut at the second "_" at the very end
      {"abcd12", "abcd12_012.root"},
  };
  for (const auto& c : cases) EXPECT_STREQ(OutputFileName(c.first).Data(), c.out) << c.first;
}

TEST(OutputName, IsPrinted) {
  SetFiles({"exp_r12_005_003_000_B005_017.kvt", "other_x_1.kvt"});
  EXPECT_EQ(testsupport::CaptureStdout(FormOutputFileName), "-------> Out file name : exp_r12_017.root \n");
  EXPECT_STREQ(outFileName.Data(), "exp_r12_017.root");
}

TEST(FileNumbers, KeyIsThirdTimes1000PlusFirst) {
  struct Case {
    const char* name;
    int key;
    int second;
  };
  const Case cases[] = {
      {"exp_r12_005_003_000_B005_017.kvt", 5, 3},
      {"exp_r12_005_003_001_B005_018.kvt", 1005, 3},
      {"dir/exp_r12_017_042_002_B005_018.kvt", 2017, 42},
      {"/d_1_2/B_3_4_5/exp_r12_017_042_002_B005_018.kvt", 2017, 42},
      {"run5B00017.kvt", 17000, 0},  // no "_": numbers at 0, 4 and 8
      {"a_b_c", 0, 0},               // positions beyond the end read 0
      {"a_b_-05_007_-01", -1005, 7},
      {"a_b_999_000_2147483", -2147483297, 0},  // 2147483 * 1000 + 999 wraps
  };
  std::vector<std::string> names;
  for (const auto& c : cases) names.push_back(c.name);
  SetFiles(names);
  ReadFileKeys();
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(inFileKey[i], cases[i].key) << cases[i].name;
    EXPECT_EQ(inFileNum[i], cases[i].second) << cases[i].name;
  }
}

TEST(FileNumbers, BoardNumberFollowsTheFirstCapitalB) {
  struct Case {
    const char* name;
    unsigned short board;
  };
  const Case cases[] = {
      {"exp_r12_005_003_000_B005_017.kvt", 5},
      {"run_B07.kvt", 7},
      {"run.kvt", 0},        // no "B": read from the first character
      {"12_run.kvt", 12},
      {"abcB", 0},           // "B" at the end
      {"B70000", 4464},      // kept to 16 bits
      {"bigB3_B9", 3},
      {"/raw_B12/run_r01_B07.kvt", 7},  // the base name's "B"
      {"/raw_B12/run.kvt", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(BoardNumber(c.name), c.board) << c.name;
}

// Runs quickSort over keys with names that record each key's original
// position, so the carried arrays can be checked.
struct Sorted {
  std::vector<int> keys;
  std::vector<int> nums;
  std::vector<std::string> names;
};
Sorted Sort(std::vector<int> keys) {
  std::vector<int> nums;
  std::vector<TString> names;
  for (size_t i = 0; i < keys.size(); i++) {
    nums.push_back(static_cast<int>(i) * 10);
    names.push_back(TString(("n" + std::to_string(i)).c_str()));
  }
  quickSort(keys.data(), nums.data(), names.data(), 0, static_cast<int>(keys.size()) - 1);
  Sorted s{keys, nums, {}};
  for (const auto& n : names) s.names.emplace_back(n.Data());
  return s;
}

TEST(QuickSort, EqualKeysKeepTheProgramsOwnUnstableOrder) {
  struct Case {
    std::vector<int> keys;
    std::vector<std::string> order;  // original positions, by name, after the sort
  };
  const Case cases[] = {
      {{}, {}},
      {{42}, {"n0"}},
      {{5, 5}, {"n1", "n0"}},              // two equal keys come out exchanged
      {{5, 5, 5}, {"n1", "n2", "n0"}},     // three: second, third, first
      {{1, 2, 3, 4}, {"n0", "n1", "n2", "n3"}},  // ascending and distinct: unchanged
      {{4, 3, 2, 1}, {"n3", "n2", "n1", "n0"}},
      {{1005, 7, 5, 2005, 5}, {"n2", "n4", "n1", "n0", "n3"}},
  };
  for (const auto& c : cases) {
    const Sorted s = Sort(c.keys);
    EXPECT_EQ(s.names, c.order) << ::testing::PrintToString(c.keys);
  }
}

TEST(QuickSort, SortsAndCarriesNumbersAndNamesAlong) {
  const std::vector<std::vector<int>> inputs = {
      {3, -1, 4, 1, -5, 9, 2, 6, 5, 3, 5},
      {0, 0, 1, 0, 1, 0, 1, 1},
      {2147483647, -2147483647 - 1, 0, -1, 1},
      {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5},
  };
  for (const auto& keys : inputs) {
    const Sorted s = Sort(keys);
    std::vector<int> expected = keys;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(s.keys, expected);
    for (size_t i = 0; i < keys.size(); i++) {
      const int from = std::stoi(s.names[i].substr(1));
      EXPECT_EQ(keys[from], s.keys[i]);
      EXPECT_EQ(s.nums[i], from * 10);
    }
  }
}

// Files f1 to f5 with keys 1005, 7, 5, 2005, 5 in command-line order.
const std::vector<std::string> kFiveFiles = {
    "f1_r_005_001_001.kvt", "f2_r_007_002_000.kvt", "f3_r_005_003_000.kvt",
    "f4_r_005_004_002.kvt", "f5_r_005_005_000.kvt"};

TEST(FileOrder, FiveFilesSortedTableAndGroups) {
  SetFiles(kFiveFiles);
  ReadFileKeys();
  EXPECT_EQ(inFileKey, (std::vector<int>{1005, 7, 5, 2005, 5}));
  SortInputFiles();
  EXPECT_EQ(Names(), (std::vector<std::string>{"f3_r_005_003_000.kvt", "f5_r_005_005_000.kvt",
                                                "f2_r_007_002_000.kvt", "f1_r_005_001_001.kvt",
                                                "f4_r_005_004_002.kvt"}));
  EXPECT_EQ(inFileKey, (std::vector<int>{5, 5, 7, 1005, 2005}));
  EXPECT_EQ(inFileNum, (std::vector<int>{3, 5, 2, 1, 4}));
  EXPECT_EQ(testsupport::CaptureStdout(PrintSortedTable),
            "0 |      5 |   3 | f3_r_005_003_000.kvt \n"
            "1 |      5 |   5 | f5_r_005_005_000.kvt \n"
            "2 |      7 |   2 | f2_r_007_002_000.kvt \n"
            "3 |   1005 |   1 | f1_r_005_001_001.kvt \n"
            "4 |   2005 |   4 | f4_r_005_004_002.kvt \n");

  GroupFiles();
  EXPECT_EQ(groupKey, (std::vector<int>{5, 5, 7}));
  ASSERT_EQ(groupFileName.size(), 3u);
  EXPECT_EQ(groupFileNum, (std::vector<std::vector<int>>{{3, 1, 4}, {5, 1, 4}, {2}}));
  EXPECT_EQ(testsupport::CaptureStdout(PrintGroups),
            "=====================================\n"
            "............ 5 \n"
            "f3_r_005_003_000.kvt | 3\n"
            "f1_r_005_001_001.kvt | 1\n"
            "f4_r_005_004_002.kvt | 4\n"
            "............ 5 \n"
            "f5_r_005_005_000.kvt | 5\n"
            "f1_r_005_001_001.kvt | 1\n"
            "f4_r_005_004_002.kvt | 4\n"
            "............ 7 \n"
            "f2_r_007_002_000.kvt | 2\n");
}

TEST(FileOrder, GroupEdgeCases) {
  struct Case {
    std::vector<std::string> files;
    std::vector<int> groupKeys;
    std::vector<std::vector<int>> groupNums;
  };
  const Case cases[] = {
      // One file: one row, one group.
      {{"exp_r1_009_004_000_B1_000.kvt"}, {9}, {{4}}},
      // A key-1005 file without a group of key 5 joins none but keeps its row.
      {{"a_r_007_001_000.kvt", "a_r_005_002_001.kvt"}, {7}, {{1}}},
      // Only files of third number above 0: no group at all.
      {{"a_r_005_001_001.kvt", "a_r_005_002_003.kvt"}, {}, {}},
      // Key -1005 sorts ahead of the group of key -5 it would join.
      {{"a_r_-05_001_000.kvt", "a_r_-05_002_-01.kvt"}, {-5}, {{1}}},
      {{"a_r_999_001_000", "a_r_-99_002_000", "a_r_000_003_000", "a_r_000_004_001"},
       {-99, 0, 999}, {{2}, {3, 4}, {1}}},
  };
  for (const auto& c : cases) {
    SetFiles(c.files);
    ReadFileKeys();
    SortInputFiles();
    GroupFiles();
    EXPECT_EQ(groupKey, c.groupKeys) << ::testing::PrintToString(c.files);
    EXPECT_EQ(groupFileNum, c.groupNums) << ::testing::PrintToString(c.files);
    EXPECT_EQ(groupFileName.size(), c.groupKeys.size());
    EXPECT_EQ(inFileName.size(), c.files.size());  // every file keeps its row
  }
}

TEST(FileOrder, GroupKeyRangeAndRemainderSign) {
  // Grouped in the order given (no sort): -999 and 999 open groups, 1000 and
  // -1000 find no group of key 0, 1999 joins 999, -1999 joins -999.
  SetFiles({"g0", "g1", "g2", "g3", "g4", "g5"});
  inFileKey = {-999, 999, 1000, -1000, 1999, -1999};
  inFileNum = {0, 1, 2, 3, 4, 5};
  GroupFiles();
  EXPECT_EQ(groupKey, (std::vector<int>{-999, 999}));
  EXPECT_EQ(groupFileNum, (std::vector<std::vector<int>>{{0, 5}, {1, 4}}));
  ASSERT_EQ(groupFileName.size(), 2u);
  EXPECT_STREQ(groupFileName[0][1].Data(), "g5");
  EXPECT_STREQ(groupFileName[1][1].Data(), "g4");
}

TEST(FileOrder, EmptyListHasNoRowsAndNoGroups) {
  SetFiles({});
  ReadFileKeys();
  SortInputFiles();
  GroupFiles();
  EXPECT_EQ(testsupport::CaptureStdout(PrintSortedTable), "");
  EXPECT_EQ(testsupport::CaptureStdout(PrintGroups), "=====================================\n");
}

}  // namespace
