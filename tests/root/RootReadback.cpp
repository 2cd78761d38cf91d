/*
 * Runs the separate root_read program on a ROOT file, parses the JSON it prints and compares that
 * with an expectation. Dump, Fields and Clusters differ in the options they pass; each goes
 * through RunReader, which starts the program, and Parse, which turns a nonzero status or
 * unreadable output into an exception. Differences walks two JSON values side by side and collects
 * messages with their paths. Matches and AgreesWith join both halves and report a reader failure
 * as a failed assertion instead of letting the exception out.
 */
#include "tests/root/RootReadback.h"

#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace rootreadback {
namespace {

using nlohmann::json;

using Run = testsupport::ProcessResult;

Run RunReader(std::vector<std::string> args) {
  Run run;
#ifdef ROOTREADBACK_READER
  // The reader finds its ROOT through ROOTSYS, whatever ours says.
  testsupport::RunOptions options;
  options.environment = {"ROOTSYS=" ROOTREADBACK_ROOTSYS};
  run = testsupport::RunProgram(ROOTREADBACK_READER, args, ".", options);
#else
  (void)args;
  run.err = "the tests were built without ROOT";
#endif
  return run;
}

json Parse(const std::string& what, const Run& run) {
  // The status is checked before the output is parsed, so that the reader's own messages in err
  // reach the test instead of a JSON syntax error.
  if (run.status != 0)
    throw std::runtime_error("ROOT read-back " + what + " failed (status " +
                             std::to_string(run.status) + "): " + run.err);
  try {
    return json::parse(run.out);
  } catch (const json::exception& e) {
    throw std::runtime_error("ROOT read-back " + what + " printed no JSON: " + e.what());
  }
}

// Takes an optional minus sign and at least one digit: "-12" passes, while "", "-" and "+5" do
// not. Leading zeros pass here, but ScalarEqual compares text, so "007" does not match 7.
bool IsIntegerString(const json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

bool IsSafeInteger(const json& v) {
  if (v.is_number_integer()) return std::llabs(v.get<long long>()) <= 9007199254740991LL ||
                                    (v.is_number_unsigned() && v.get<unsigned long long>() <= 9007199254740991ULL);
  if (v.is_number_float()) {
    // A float counts as an integer when it has no fraction: 5.0 passes and 5.5 does not. NaN fails
    // the first test and infinity the second.
    double d = v.get<double>();
    return std::floor(d) == d && std::fabs(d) <= 9007199254740991.0;
  }
  return false;
}

std::string IntegerText(const json& v) {
  // Unsigned goes first because is_number_integer is true for unsigned values as well.
  if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  return std::to_string(static_cast<long long>(v.get<double>()));
}

// JSROOT reads a signed-char array of fixed size as text: the characters of
// its bytes (Latin-1) up to the first zero.  Expectations written for JSROOT
// give such a string; ROOT gives the numbers.
bool SameAsJsrootText(const json& exp, const json& act) {
  if (!exp.is_string() || !act.is_array()) return false;
  std::string text;
  for (const json& v : act) {
    if (!v.is_number_integer()) return false;
    // Signed bytes above 0x7F arrive as negative numbers: -23 becomes 0xE9 here and is written
    // below as the two UTF-8 bytes 0xC3 0xA9.
    const unsigned char c = static_cast<unsigned char>(v.get<int>());
    if (c == 0) break;
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text == exp.get<std::string>();
}

bool ScalarEqual(const json& exp, const json& act) {
  if (exp == act) return true;
  // An integer may be a number on one side and a decimal string on the other, so 5 equals "5" in
  // either direction.
  if (exp.is_number() && IsSafeInteger(exp) && IsIntegerString(act))
    return IntegerText(exp) == act.get<std::string>();
  if (IsIntegerString(exp) && act.is_number() && IsSafeInteger(act))
    return exp.get<std::string>() == IntegerText(act);
  return false;
}

std::string Show(const json& v) {
  std::string s = v.dump();
  return s.size() > 80 ? s.substr(0, 77) + "..." : s;
}

void Walk(const json& exp, const json& act, const std::string& path,
          std::vector<std::string>& out, size_t limit) {
  // The JSROOT text rule must be tried before ScalarEqual, which would report a string against an
  // array as a difference.
  if (out.size() >= limit || SameAsJsrootText(exp, act)) return;
  if (exp.is_array()) {
    if (!act.is_array()) {
      out.push_back(path + ": expected an array of " + std::to_string(exp.size()) + ", got " + Show(act));
      return;
    }
    if (exp.size() != act.size())
      out.push_back(path + ": expected " + std::to_string(exp.size()) + " elements, got " +
                    std::to_string(act.size()));
    // After a length mismatch the common part is still compared, so [1,2,3] against [1,5] gives
    // two messages.
    for (size_t i = 0; i < std::min(exp.size(), act.size()) && out.size() < limit; ++i)
      Walk(exp[i], act[i], path + "[" + std::to_string(i) + "]", out, limit);
    return;
  }
  if (exp.is_object()) {
    if (!act.is_object()) {
      out.push_back(path + ": expected an object, got " + Show(act));
      return;
    }
    for (auto it = exp.begin(); it != exp.end() && out.size() < limit; ++it) {
      auto a = act.find(it.key());
      if (a == act.end())
        out.push_back(path + "." + it.key() + ": expected " + Show(it.value()) + ", got nothing");
      else
        Walk(it.value(), *a, path + "." + it.key(), out, limit);
    }
    return;
  }
  // This must come before ScalarEqual: an expected 9007199254740993 written as a number is
  // reported even if the reader gave the same digits, since such a number may already have been
  // rounded.
  if (exp.is_number() && !IsSafeInteger(exp) && (exp.is_number_integer())) {
    out.push_back(path + ": expected value " + exp.dump() +
                  " is not exact in JSON numbers; give it as a string");
    return;
  }
  if (!ScalarEqual(exp, act))
    out.push_back(path + ": expected " + Show(exp) + ", got " + Show(act));
}

std::string Lines(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& l : v) s += l + "\n";
  return s;
}

}  // namespace

bool Available() {
#ifdef ROOTREADBACK_READER
  return true;
#else
  return false;
#endif
}

json Dump(const std::string& file, const std::string& treeName, bool withValues) {
  std::vector<std::string> args = {file};
  // An empty name is left out, so the reader picks the tree itself.
  if (!treeName.empty()) args.push_back(treeName);
  if (!withValues) args.push_back("--no-values");
  return Parse(file, RunReader(args));
}

json Fields(const std::string& file, const std::string& treeName) {
  std::vector<std::string> args = {file};
  if (!treeName.empty()) args.push_back(treeName);
  args.push_back("--fields");
  return Parse(file, RunReader(args));
}

json Clusters(const std::string& file, const std::string& treeName) {
  std::vector<std::string> args = {file};
  if (!treeName.empty()) args.push_back(treeName);
  args.push_back("--clusters");
  return Parse(file, RunReader(args));
}

std::vector<std::string> Differences(const json& expected, const json& actual, size_t limit) {
  std::vector<std::string> out;
  // "$" stands for the root, so a message can read "$.values.e[3]: expected 7, got 8".
  Walk(expected, actual, "$", out, limit);
  return out;
}

::testing::AssertionResult Matches(const std::string& file, const json& expected,
                                   const std::string& treeName) {
  json d;
  try {
    // Values are requested only if the expectation has them, as Differences would ignore them
    // otherwise.
    d = Dump(file, treeName, expected.contains("values"));
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << e.what();
  }
  std::vector<std::string> diffs = Differences(expected, d);
  if (diffs.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "ROOT read-back of " << file << " differs:\n" << Lines(diffs);
}

::testing::AssertionResult AgreesWith(const json& jsDump, const std::string& file,
                                      const std::string& treeName, bool withValues) {
  json d;
  try {
    d = Dump(file, treeName, withValues);
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << e.what();
  }
  json expected = jsDump;
  // The reader echoes its path argument as "file"; the key is dropped so that only the tree's
  // content is compared.
  expected.erase("file");
  std::vector<std::string> diffs = Differences(expected, d);
  if (diffs.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "ROOT and JSROOT read " << file << " differently "
                                       << "(expected: JSROOT, got: ROOT):\n" << Lines(diffs);
}

}  // namespace rootreadback
