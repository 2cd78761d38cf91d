// Helpers for the run-control tests: temporary directories, raw files made
// of 32-bit words, standard output captured in-process, and the program run
// as a child process.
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
std::string ReadFile(const std::string& path);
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
  std::string out;
  std::string err;
};
// Runs program with argv[0] = argv0 (the program path when empty) and the
// arguments, in directory cwd, standard input from /dev/null.
ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd, const std::string& argv0 = "");

// As RunProgram, but with standard error on a pseudo-terminal: err holds what
// the program wrote to that terminal.
ProcessResult RunProgramOnTerminal(const std::string& program, const std::vector<std::string>& args,
                                   const std::string& cwd);

}  // namespace testsupport
