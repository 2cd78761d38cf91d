// Tiny runs written word by word, built by the real program, with the events
// worked out by hand and read back with JSROOT.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/JsReadback.h"
#include "tests/support/TestSupport.h"

namespace {

using jsreadback::U64;
using nlohmann::json;
using testsupport::Aggregate;
using testsupport::Concat;
using testsupport::EmptyAggregate;

TEST(SmallRun, HitsOfTwoBoardsWithinTheWindowMakeOneEvent) {
  testsupport::TempDir dir;
  // Board 3 and board 9; the names sort board 3 first.
  const std::string a = "x_r1_000_000_000_B003_000.kvt";
  const std::string b = "x_r1_001_000_000_B009_000.kvt";
  // 1 us = 250 ticks: the hit at 1010 joins the event of the hit at 1000;
  // the hit at 100000 makes an event of its own.
  testsupport::WriteWords(dir / a, Concat({Aggregate({{2, 1000, 111}}), Aggregate({{2, 100000, 333}})}));
  testsupport::WriteWords(dir / b, Concat({Aggregate({{5, 1010, 222}}), EmptyAggregate()}));
  const auto r = testsupport::RunProgram(EB_PROGRAM, {"1", "0", "0", b, a}, dir.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("total events built = 2 \n=======> saved to x_r1_000.root \n"), std::string::npos) << r.out;
  EXPECT_TRUE(jsreadback::MatchesJsroot(dir / "x_r1_000.root",
                                        {{"entries", 2},
                                         {"values",
                                          {{"evID", {U64(0), U64(1)}},
                                           {"multi_evt", {2, 1}},
                                           {"bd", {{3, 9}, {3}}},
                                           {"ch", {{2, 5}, {2}}},
                                           {"e", {{111, 222}, {333}}},
                                           {"e_t", {{U64(1000), U64(1010)}, {U64(100000)}}},
                                           {"e_f", {{0, 0}, {0}}}}}}));
}

TEST(SmallRun, HitsAfterTheShortestFileEndsNeverReachTheOutput) {
  testsupport::TempDir dir;
  const std::string a = "x_r1_000_000_000_B001_000.kvt";
  const std::string b = "x_r1_001_000_000_B002_000.kvt";
  testsupport::WriteWords(dir / a, Aggregate({{0, 500, 10}}));
  testsupport::WriteWords(dir / b, Concat({Aggregate({{1, 50000, 20}}), Aggregate({{1, 60000, 30}})}));
  const auto r = testsupport::RunProgram(EB_PROGRAM, {"1", "0", "0", a, b}, dir.path());
  ASSERT_EQ(r.status, 0) << r.out;
  // b's second aggregate (4 + 2 + 3 words) is never read.
  EXPECT_NE(r.out.find("=======> saved to x_r1_000.root \n#### 36 bytes of input left unread.\n"), std::string::npos)
      << r.out;
  EXPECT_TRUE(jsreadback::MatchesJsroot(dir / "x_r1_000.root",
                                        {{"entries", 2},
                                         {"values",
                                          {{"bd", {{1}, {2}}},
                                           {"e_t", {{U64(500)}, {U64(50000)}}},
                                           {"e", {{10}, {20}}}}}}));
}

}  // namespace
