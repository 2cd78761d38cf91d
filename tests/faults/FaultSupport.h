// The fault tests' exclusive use of the DAQ root their program was built
// with.
#pragma once

#include <string>
#include <vector>

namespace faults {

// The DAQ root that EventBuilder_raw_faultdaq was built with, held
// exclusively (the tests of this folder may run in parallel processes) and
// emptied on entry and on exit.
class DaqRoot {
 public:
  DaqRoot();
  ~DaqRoot();
  DaqRoot(const DaqRoot&) = delete;
  DaqRoot& operator=(const DaqRoot&) = delete;
  // The root, ending in "/"; run() and con() are the directories beneath it.
  std::string root() const;
  std::string run() const { return root() + "Run/"; }
  std::string con() const { return root() + "Conversion/Raw/"; }

 private:
  int lockFd_ = -1;
};

// The name kvtgen gives the file of board b.
std::string BoardFile(int b);

// A kvtgen run into dir with the given seed and further options; returns the
// .kvt names it wrote, in sorted order.  A failing kvtgen fails the test.
std::vector<std::string> Generate(const std::string& dir, const std::string& seed,
                                  const std::vector<std::string>& more);

}  // namespace faults
