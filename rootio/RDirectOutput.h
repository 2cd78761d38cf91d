// The file's bytes on their way to the disk without the page cache (private
// to rootio/).
//
// A file written through the page cache costs a newly allocated page for
// every 4 KiB it grows, and its writeback; on some machines (virtual ones
// whose guest memory the host backs on first touch) that is the slowest part
// of writing a large file: about 100 MB/s, where the same disk took 1 GB/s
// from direct writes.  So the bytes appended at the file's end are gathered
// in an aligned buffer of kStageBytes and written from it with O_DIRECT, a
// whole buffer at a time; what is left at the end, and every write anywhere
// else, go through the ordinary descriptor.  The bytes of the file are the
// same either way.
//
// Only on local file systems known to take direct writes of this size
// (ext2/3/4, XFS, Btrfs): a network or FUSE file system may refuse them, or
// turn each into a synchronous round trip.  A direct write that fails for
// any reason ends the direct writes: the buffer goes through the ordinary
// descriptor, which reports a real failure (a full disk, a size limit) as
// before, and the file goes on without them.
//
// A failed write is thus seen up to kStageBytes later than through the page
// cache: at a later basket or at the close.  TFile starts the direct writes
// only once a file has grown large (kDirectFrom in TFile.cpp), so that a
// small file sees a failure at once, as before.
//
// Thread safety: none of its own; TFile::Impl calls it within its turn.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rootio {

class DirectOutput {
 public:
  static constexpr size_t kStageBytes = size_t(4) << 20;
  // Buffer address, file offset and length of a direct write must be
  // multiples of the device's logical block, 4 KiB at most on the devices
  // these file systems live on.
  static constexpr int64_t kAlign = 4096;

  DirectOutput() = default;
  ~DirectOutput();  // closes its descriptor; bytes still gathered are dropped
  DirectOutput(const DirectOutput&) = delete;
  DirectOutput& operator=(const DirectOutput&) = delete;

  // Starts direct writes of the file open at `fd` from offset `at` (a
  // multiple of kAlign) on.  False, and nothing started, where the file
  // system is not one of the above, direct writes are off
  // (TEST_SetDirectWrites) or the file cannot be opened for them.
  bool Start(int fd, int64_t at);
  bool Active() const { return directFd_ >= 0; }
  // Where the next appended byte goes: the end of what was gathered.
  int64_t End() const { return stageStart_ + static_cast<int64_t>(stageLen_); }
  // Appends n bytes at End(), writing every full buffer.  errno of a failed
  // write through `fd`, or 0.
  int Append(const void* p, size_t n, int fd);
  // Writes what is gathered through `fd` and ends the direct writes.  errno
  // of a failed write, or 0.
  int Finish(int fd);

 private:
  // Writes the gathered bytes: the full buffer directly, or through `fd`
  // once direct writes have ended.
  int WriteStage(int fd);

  int directFd_ = -1;
  uint8_t* stage_ = nullptr;  // kStageBytes, aligned to kAlign
  size_t stageLen_ = 0;
  int64_t stageStart_ = 0;    // file offset of stage_[0]: a multiple of kAlign
};

// Whether the file system of the file open at `fd` is one of those above.
bool TakesDirectWrites(int fd);
// Writes [p, p + n) at file offset `at` through `fd`, again after an
// interruption or a short write: errno of a failure, or 0.  Every write of a
// file goes through it, direct or not.
int WriteFully(int fd, const uint8_t* p, size_t n, int64_t at);

// Bytes written directly so far, by every file: for tests, which check that
// the direct writes were used.
unsigned long long DirectBytesWritten();

}  // namespace rootio
