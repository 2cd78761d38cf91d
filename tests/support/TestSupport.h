// Helpers of the tests of every room: temporary directories, files and
// listings, raw files made of 32-bit words, standard output captured
// in-process, and a program run as a child process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh directory under the temporary directory, removed with its contents
// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Names of the entries in the directory, sorted.
  std::vector<std::string> List() const;

 private:
  std::string path_;
};

// Writes the words little-endian, then the extra bytes.
void WriteWords(const std::string& path, const std::vector<uint32_t>& words,
                const std::vector<uint8_t>& extraBytes = {});
// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces the file's content with `bytes`.
void WriteFile(const std::string& path, const std::string& bytes);
// Names in a directory, sorted ("." and ".." left out); empty when it cannot
// be read.
std::vector<std::string> ListDir(const std::string& dir);
std::vector<std::string> SplitLines(const std::string& text);  // without the "\n"

// Raw aggregates.  A hit here is one event word set of a pair block with no
// trace samples and an extras word (extended time stamp 0, fine time 0).
struct RawHit {
  int channel;         // 0..15
  uint32_t triggerTime;  // 31 bits
  uint16_t energy;       // 15 bits
};
// One board aggregate: header (tag 0xA, size, pair mask, type 139), then one
// pair block per pair that has hits, in pair order.
std::vector<uint32_t> Aggregate(const std::vector<RawHit>& hits);
// An aggregate without any pair block (4 header words).
std::vector<uint32_t> EmptyAggregate();
std::vector<uint32_t> Concat(const std::vector<std::vector<uint32_t>>& parts);

// Standard output written by fn, taken from the process's file descriptor 1.
std::string CaptureStdout(const std::function<void()>& fn);

struct ProcessResult {
  int status = -1;  // exit status as the shell sees it (0..255), 128+signal when killed
  std::string out;  // standard output
  std::string err;  // standard error
};
struct RunOptions {
  std::string argv0 = {};        // argv[0]; the program path when empty
  bool terminal = false;         // standard error on a pseudo-terminal
  // With a limit >= 0 the child may not grow any file beyond that many
  // bytes, and SIGXFSZ is ignored before the exec (an ignored signal stays
  // ignored across it), so such writes fail with EFBIG instead of killing
  // the process.
  long long fileSizeLimit = -1;
  // NAME=value entries for the child's environment, each replacing any
  // entry of that name in ours.
  std::vector<std::string> environment = {};
};
// Runs program with the arguments in directory cwd, standard input from
// /dev/null, standard output and error through pipes (which no file-size
// limit touches); with `terminal`, err holds what the program wrote to its
// terminal.
ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd, const RunOptions& options = {});

// Whether two output files are the same apart from their dates and UUID
// (bench/wholerun/samecontent.py).
bool SameContent(const std::string& a, const std::string& b);

}  // namespace testsupport
