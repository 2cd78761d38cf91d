/*
 * Gathers appended bytes in an aligned buffer and writes each full one with O_DIRECT, going over
 * to ordinary writes when one does not go through. Start opens a second descriptor and allocates
 * the buffer; Append fills it and hands it to WriteStage, as Finish does with the remainder. They
 * share directFd_, whose sign tells whether direct writes go on, and stageStart_ with stageLen_,
 * which place the gathered bytes in the file. Append needs a Start that returned true, since it
 * copies into the buffer unchecked.
 */
#include "RDirectOutput.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CompressionSettings.h"

namespace rootio {
namespace {

constexpr size_t kAlign = static_cast<size_t>(DirectOutput::kAlign);
static_assert(DirectOutput::kStageBytes % kAlign == 0, "whole blocks only");

std::atomic<int> gDirectSet{-1};  // TEST_SetDirectWrites
std::atomic<unsigned long long> gDirectBytes{0};

}  // namespace

bool TakesDirectWrites(int fd) {
  struct statfs s;
  if (fstatfs(fd, &s) != 0) return false;
  switch (static_cast<unsigned long>(s.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // XFS
    case 0x9123683EUL:  // Btrfs
      return true;
    default:
      return false;
  }
}

int WriteFully(int fd, const uint8_t* p, size_t n, int64_t at) {
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::pwrite(fd, p + done, n - done, static_cast<off_t>(at) + static_cast<off_t>(done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(w);
  }
  return 0;
}

void TEST_SetDirectWrites(int n) { gDirectSet.store(n < 0 ? -1 : n > 2 ? 2 : n); }

unsigned long long DirectBytesWritten() { return gDirectBytes.load(); }

DirectOutput::~DirectOutput() {
  if (directFd_ >= 0) ::close(directFd_);
  std::free(stage_);
}

bool DirectOutput::Start(int fd, int64_t at) {
  if (gDirectSet.load() == 0 || at % DirectOutput::kAlign != 0 || !TakesDirectWrites(fd)) return false;
  // The same file, opened again: a name could meanwhile stand for another.
  char self[64];
  // Opening through /proc makes a separate open file description, so O_DIRECT does not reach
  // writes through fd.
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  // (For tests, 2: a descriptor that refuses every write.)
  const int d = ::open(self, (gDirectSet.load() == 2 ? O_RDONLY : O_WRONLY) | O_DIRECT | O_CLOEXEC);
  if (d < 0) return false;
  void* stage = nullptr;
  if (posix_memalign(&stage, kAlign, kStageBytes) != 0) {
    ::close(d);
    return false;
  }
  // Set only once both descriptor and buffer exist, so a false return leaves Active() false.
  directFd_ = d;
  stage_ = static_cast<uint8_t*>(stage);
  stageLen_ = 0;
  stageStart_ = at;
  return true;
}

int DirectOutput::Append(const void* p, size_t n, int fd) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    // With 4194300 bytes gathered and n = 10, k is 4: the buffer is written, and the other 6 start
    // the next one.
    const size_t k = n < kStageBytes - stageLen_ ? n : kStageBytes - stageLen_;
    std::memcpy(stage_ + stageLen_, b, k);
    stageLen_ += k;
    b += k;
    n -= k;
    if (stageLen_ == kStageBytes) {
      if (const int e = WriteStage(fd)) return e;
      // WriteStage has freed the buffer here, and stageStart_ is already just past its bytes.
      if (!Active()) return WriteFully(fd, b, n, stageStart_);  // the rest as any other write
    }
  }
  return 0;
}

int DirectOutput::WriteStage(int fd) {
  if (Active() && stageLen_ == kStageBytes) {
    const ssize_t w = ::pwrite(directFd_, stage_, kStageBytes, static_cast<off_t>(stageStart_));
    if (w == static_cast<ssize_t>(kStageBytes)) {
      gDirectBytes.fetch_add(kStageBytes);
      stageStart_ += static_cast<int64_t>(kStageBytes);
      stageLen_ = 0;
      return 0;
    }
    // Refused, cut short or failed: the ordinary descriptor writes the
    // whole buffer again and tells a real failure; no more direct writes.
    ::close(directFd_);
    directFd_ = -1;
  }
  const int e = WriteFully(fd, stage_, stageLen_, stageStart_);
  stageStart_ += static_cast<int64_t>(stageLen_);
  stageLen_ = 0;
  if (!Active()) {
    std::free(stage_);
    stage_ = nullptr;
  }
  return e;
}

// Closing first makes WriteStage take the ordinary path, which accepts a partial length, and free
// the buffer.
int DirectOutput::Finish(int fd) {
  if (!Active()) return 0;
  ::close(directFd_);
  directFd_ = -1;
  return WriteStage(fd);
}

}  // namespace rootio
