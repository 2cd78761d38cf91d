/*
 * Serialises test processes on one DAQ root through a lock held for a DaqRoot's lifetime, and
 * makes sample inputs by running kvtgen.
 */
#include "tests/faults/FaultSupport.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace faults {

DaqRoot::DaqRoot() {
  // The first parent_path only strips the trailing slash: "/x/daq/" gives "/x/daq", then "/x".
  std::filesystem::create_directories(std::filesystem::path(EB_FAULTDAQ_ROOT).parent_path().parent_path());
  // Beside the root, not in it, so remove_all leaves the lock file alone.
  const std::string lock = std::string(EB_FAULTDAQ_ROOT).substr(0, std::string(EB_FAULTDAQ_ROOT).size() - 1) + ".lock";
  lockFd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd_ < 0 || ::flock(lockFd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + lock);
  // Only after flock returns, else another process's files would vanish mid-test.
  std::filesystem::remove_all(EB_FAULTDAQ_ROOT);
}

DaqRoot::~DaqRoot() {
  // Emptied before close releases the lock; the error_code keeps the destructor from throwing.
  std::error_code ec;
  std::filesystem::remove_all(EB_FAULTDAQ_ROOT, ec);
  ::close(lockFd_);
}

std::string DaqRoot::root() const { return EB_FAULTDAQ_ROOT; }

std::string BoardFile(int b) {
  char name[64];
  std::snprintf(name, sizeof name, "run_r01_%03d_000_000_B%03d_001.kvt", b, b);
  return name;
}

std::vector<std::string> Generate(const std::string& dir, const std::string& seed,
                                  const std::vector<std::string>& more) {
  std::vector<std::string> args = {"--dir", dir, "--quiet", "--seed", seed};
  args.insert(args.end(), more.begin(), more.end());
  const auto g = testsupport::RunProgram(KVTGEN, args, dir);
  EXPECT_EQ(g.status, 0) << g.err;
  std::vector<std::string> names;
  // Skips other files, such as a truth.json written into dir.
  for (const auto& n : testsupport::ListDir(dir))
    if (n.size() > 4 && n.substr(n.size() - 4) == ".kvt") names.push_back(n);
  return names;
}

}  // namespace faults
