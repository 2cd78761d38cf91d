/*
 * Reads ROOT files by running node scripts as child processes and turning their output into JSON
 * or a test result. Arguments go in through the command line, and an expected tree through a
 * temporary file. The dump and structure calls throw when a script fails or prints no JSON, while
 * the comparison reports a failed script as a test failure. When ROOT is available, dumps and
 * successful comparisons are checked a second time with it.
 */
#include "tests/support/JsReadback.h"

#include "tests/root/RootReadback.h"
#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace jsreadback {
namespace {

// A fresh empty file under TMPDIR (or /tmp); removed by the destructor.
struct TempFile {
  std::string path;
  TempFile() {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one.
    path = std::string(dir && *dir ? dir : "/tmp") + "/jsreadback-XXXXXX";
    // mkstemp replaces the six X characters in place, so path holds the real name afterwards.
    int fd = mkstemp(path.data());
    if (fd < 0) throw std::runtime_error("jsreadback: cannot create a temporary file: " +
                                         std::string(std::strerror(errno)));
    // Only the name is needed; the file is reopened later for writing.
    close(fd);
  }
  ~TempFile() { unlink(path.c_str()); }
  // A copy would delete the file while the other object still uses it.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
};

// Checks before each script run, so that a missing installation gives a clear message rather than
// an import error from node.
void RequireInstalled() {
  struct stat st;
  std::string jsroot = std::string(JSREADBACK_DIR) + "/node_modules/jsroot/package.json";
  if (stat(jsroot.c_str(), &st) != 0)
    throw std::runtime_error("jsreadback: JSROOT is not installed in " JSREADBACK_DIR
                             " (run scripts/setup.sh)");
}

// The status is tested first because a failed script explains itself on standard error, and its
// output need not be JSON.
nlohmann::json ParseOutput(const std::string& what, const NodeRun& run) {
  if (run.status != 0)
    throw std::runtime_error(what + " failed (status " + std::to_string(run.status) +
                             "): " + run.err);
  try {
    return nlohmann::json::parse(run.out);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(what + " printed no JSON: " + e.what());
  }
}

}  // namespace

NodeRun RunScript(const std::string& script, const std::vector<std::string>& args) {
  RequireInstalled();
  std::vector<std::string> argv = {std::string(JSREADBACK_DIR) + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::RunProgram(JSREADBACK_NODE, argv, ".");
}

nlohmann::json DumpTree(const std::string& file, const std::string& treeName, bool withValues) {
  std::vector<std::string> args = {file};
  // An empty name is not passed on, so the script picks its default tree.
  if (!treeName.empty()) args.push_back(treeName);
  if (!withValues) args.push_back("--no-values");
  nlohmann::json d = ParseOutput("dump.mjs " + file, RunScript("dump.mjs", args));
  // With a ROOT at hand, ROOT itself must read the file as JSROOT did.
  if (rootreadback::Available()) {
    // A disagreement marks the running test as failed but does not stop it; the JSROOT result is
    // still returned.
    EXPECT_TRUE(rootreadback::AgreesWith(d, file, treeName, withValues));
  }
  return d;
}

nlohmann::json Structure(const std::string& file, const std::string& treeName) {
  std::vector<std::string> args = {file};
  if (!treeName.empty()) args.push_back(treeName);
  return ParseOutput("structure.mjs " + file, RunScript("structure.mjs", args));
}

::testing::AssertionResult MatchesJsroot(const std::string& file, const nlohmann::json& expected,
                                         const std::string& treeName) {
  // Declared outside the inner block so that the stream is closed, and its data written out,
  // before node opens the file, and the file lives until the comparison ends.
  TempFile exp;
  {
    std::ofstream o(exp.path, std::ios::binary | std::ios::trunc);
    o << expected.dump();
    if (!o) return ::testing::AssertionFailure() << "cannot write " << exp.path;
  }
  std::vector<std::string> args = {file, exp.path};
  if (!treeName.empty()) args.push_back(treeName);
  NodeRun run = RunScript("compare.mjs", args);
  if (run.status == 0)
    return rootreadback::Available() ? rootreadback::Matches(file, expected, treeName)
                                     : ::testing::AssertionSuccess();
  // Status 1 means that the comparison ran and found differences, listed on standard output. Any
  // other nonzero status means that the script itself failed.
  if (run.status == 1)
    return ::testing::AssertionFailure() << "JSROOT read-back of " << file
                                         << " differs:\n" << run.out;
  return ::testing::AssertionFailure() << "compare.mjs " << file << " failed (status "
                                       << run.status << "): " << run.err;
}

}  // namespace jsreadback
