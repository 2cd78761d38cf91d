// Helpers of the output tests: a fresh conversion directory per test, events
// placed into the record as the builder places them, and a child process for
// runs under a file-size limit.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace outputtest {

// One hit as the builder places it into the record.
struct Hit {
  unsigned short bd, ch, e;
  unsigned long long t;
  unsigned short f;
  std::vector<unsigned short> samples;
};

// Places the hits at positions 0, 1, ... (storing their traces when
// withTraces), then writes the event.
void WriteHits(const std::vector<Hit>& hits, bool withTraces);

// The outcome of RunInChild.
struct ChildRun {
  bool exited = false;  // ended by _exit, not by a signal
  int status = -1;      // its exit status
  std::string out;      // what it printed on standard output
};
// Runs fn in a child process whose files may not grow beyond `limit` bytes,
// with SIGXFSZ ignored so that such writes fail with EFBIG; fn's result is
// the exit status.
ChildRun RunInChild(rlim_t limit, const std::function<int()>& fn);

// A fresh empty conversion directory for CreateOutput, and a zeroed record.
class OutputFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The conversion directory, ending in "/".
  const char* ConDir() const { return conDir_.c_str(); }
  // Path inside the conversion directory.
  std::string Con(const std::string& rel) const { return conDir_ + rel; }
  // Empties the conversion directory again (between cases of a table).
  void ResetDirectory();

 private:
  std::string base_;
  std::string conDir_;  // ends in "/"
  std::string cwd_;
};

}  // namespace outputtest
