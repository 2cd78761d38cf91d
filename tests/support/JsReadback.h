// Read-back of ROOT files with JSROOT, for the tests.
//
// Runs node on the scripts of tests/js/ (dump.mjs, compare.mjs, structure.mjs)
// and hands their JSON to the test as nlohmann::json.  The JSON format and the
// matching rule are described in tests/js/README.md.  64-bit integers of
// leaf-list leaves come back as decimal strings; build expected ones with U64.
//
// When the tests were built with a ROOT (tests/root), DumpTree and
// MatchesJsroot have real ROOT read the file as well: ROOT must read it
// without complaint and give what JSROOT gave (DumpTree) or what is expected
// (MatchesJsroot); a difference fails the test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/TestSupport.h"

namespace jsreadback {

// The outcome of one node run.
using NodeRun = testsupport::ProcessResult;

// Runs `node <tests/js/script> args...`.
NodeRun RunScript(const std::string& script, const std::vector<std::string>& args);

// The tree `treeName` ("" for dump.mjs's default: "tree", else the first
// tree) of `file` as JSROOT reads it, with every entry's values unless
// withValues is false.  Throws std::runtime_error with node's message when
// JSROOT cannot read the file.
nlohmann::json DumpTree(const std::string& file, const std::string& treeName = "",
                        bool withValues = true);

// The file's structure (records, keys, streamer infos, branch classes), as
// structure.mjs prints it.  Throws like DumpTree.
nlohmann::json Structure(const std::string& file, const std::string& treeName = "");

// Success when JSROOT's read-back of `file` matches `expected` (compare.mjs's
// rule: expected objects are partial, arrays and scalars exact), else failure
// with the first differences.  For EXPECT_TRUE / ASSERT_TRUE.
::testing::AssertionResult MatchesJsroot(const std::string& file, const nlohmann::json& expected,
                                         const std::string& treeName = "");

// A 64-bit integer in the form the read-back gives it: a decimal string.
inline nlohmann::json U64(std::uint64_t v) { return std::to_string(v); }
inline nlohmann::json I64(std::int64_t v) { return std::to_string(v); }

}  // namespace jsreadback
