// Read-back of ROOT files with a real ROOT, for the tests.
//
// Runs root_read (built only when CMake found a ROOT) and hands its JSON to
// the test.  Its dump has the shape of tests/js/dump.mjs, so the checks made
// on JSROOT's read-back can be made on ROOT's with the same rule; --fields
// gives every stored field, the StreamerInfo list and the baskets.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace rootreadback {

// True when the tests were built with a ROOT.
bool Available();

// The tree of `file` as ROOT reads it (dump.mjs's shape).  Throws
// std::runtime_error with ROOT's messages when ROOT complains or fails.
nlohmann::json Dump(const std::string& file, const std::string& treeName = "",
                    bool withValues = true);

// Every stored field of the tree's branches and leaves, the basket payloads
// and the file's StreamerInfo list.  Throws like Dump.
nlohmann::json Fields(const std::string& file, const std::string& treeName = "");

// The tree's cluster and size fields and every branch's basket table
// (root_read --clusters): for files of any size.  Throws like Dump.
nlohmann::json Clusters(const std::string& file, const std::string& treeName = "");

// The first `limit` differences between `expected` and `actual` under
// compare.mjs's rule: expected objects are partial, arrays and scalars exact,
// 64-bit integers as decimal strings.
std::vector<std::string> Differences(const nlohmann::json& expected, const nlohmann::json& actual,
                                     size_t limit = 10);

// Success when ROOT reads `file` without complaint and its read-back matches
// `expected` under that rule.
::testing::AssertionResult Matches(const std::string& file, const nlohmann::json& expected,
                                   const std::string& treeName = "");

// Success when ROOT reads `file` without complaint and gives everything
// JSROOT gave in `jsDump` (DumpTree's result for the same arguments).
::testing::AssertionResult AgreesWith(const nlohmann::json& jsDump, const std::string& file,
                                      const std::string& treeName, bool withValues);

}  // namespace rootreadback
