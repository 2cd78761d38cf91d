#include "tests/support/JsReadback.h"

#include "tests/root/RootReadback.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace jsreadback {
namespace {

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh empty file under TMPDIR (or /tmp); removed by the destructor.
struct TempFile {
  std::string path;
  TempFile() {
    const char* dir = std::getenv("TMPDIR");
    path = std::string(dir && *dir ? dir : "/tmp") + "/jsreadback-XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) throw std::runtime_error("jsreadback: cannot create a temporary file: " +
                                         std::string(std::strerror(errno)));
    close(fd);
  }
  ~TempFile() { unlink(path.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
};

void RequireInstalled() {
  struct stat st;
  std::string jsroot = std::string(JSREADBACK_DIR) + "/node_modules/jsroot/package.json";
  if (stat(jsroot.c_str(), &st) != 0)
    throw std::runtime_error("jsreadback: JSROOT is not installed in " JSREADBACK_DIR
                             " (run scripts/setup.sh)");
}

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
  TempFile out, err;
  std::string scriptPath = std::string(JSREADBACK_DIR) + "/" + script;
  std::vector<std::string> argv = {JSREADBACK_NODE, scriptPath};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.path.c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.path.c_str(), O_WRONLY | O_TRUNC, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, JSREADBACK_NODE, &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  NodeRun run;
  if (rc != 0) {
    run.err = std::string("cannot run " JSREADBACK_NODE ": ") + std::strerror(rc);
    return run;
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  run.out = ReadWhole(out.path);
  run.err = ReadWhole(err.path);
  return run;
}

nlohmann::json DumpTree(const std::string& file, const std::string& treeName, bool withValues) {
  std::vector<std::string> args = {file};
  if (!treeName.empty()) args.push_back(treeName);
  if (!withValues) args.push_back("--no-values");
  nlohmann::json d = ParseOutput("dump.mjs " + file, RunScript("dump.mjs", args));
  // With a ROOT at hand, ROOT itself must read the file as JSROOT did.
  if (rootreadback::Available()) {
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
  if (run.status == 1)
    return ::testing::AssertionFailure() << "JSROOT read-back of " << file
                                         << " differs:\n" << run.out;
  return ::testing::AssertionFailure() << "compare.mjs " << file << " failed (status "
                                       << run.status << "): " << run.err;
}

}  // namespace jsreadback
