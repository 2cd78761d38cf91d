// Helpers of the fault tests: the program run as a child under a file-size
// limit, exclusive use of the test program's DAQ root, and directory
// listings.
#pragma once

#include <sys/resource.h>

#include <string>
#include <vector>

namespace faults {

struct Outcome {
  int status = -1;  // exit status as the shell sees it (0..255), 128+signal when killed
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs program with the arguments in directory cwd, standard input from
// /dev/null, standard output and error through pipes (which no file-size
// limit touches).  With `fileSizeLimit` >= 0 the child may not grow any file
// beyond that many bytes, and SIGXFSZ is ignored before the exec (an ignored
// signal stays ignored across it), so such writes fail with EFBIG instead of
// killing the process.
Outcome Run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
            long long fileSizeLimit = -1);

// Names in a directory, sorted ("." and ".." left out); empty when it cannot
// be read.
std::vector<std::string> List(const std::string& dir);
std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& bytes);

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

}  // namespace faults
