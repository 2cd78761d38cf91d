#include "app/InputFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// An input is read in pieces of 64 KiB (or what an aggregate needs) into a
// buffer of 1 MiB unless an aggregate needs more, and an aggregate is
// decoded where it lies in that buffer: its bytes are copied once, by the
// kernel.  Aggregates are often a few KB, so the reads are few; the pages
// become resident only as far as the file fills them, so a small file costs
// little.
constexpr size_t kInputBufferBytes = size_t(1) << 20;
constexpr size_t kReadAhead = size_t(64) << 10;
static_assert(kReadAhead <= kInputBufferBytes, "a piece fits the usual buffer");

}  // namespace

InputFile::InputFile(InputFile&& other) noexcept { *this = std::move(other); }

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    bytes_ = std::move(other.bytes_);
    capacity_ = std::exchange(other.capacity_, 0);
    begin_ = std::exchange(other.begin_, 0);
    end_ = std::exchange(other.end_, 0);
    readOffset_ = std::exchange(other.readOffset_, 0);
    error_ = std::exchange(other.error_, 0);
  }
  return *this;
}

bool InputFile::Open(const char* name, struct stat& st) {
  Close();
  const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void InputFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  bytes_.reset();
  capacity_ = begin_ = end_ = 0;
  readOffset_ = 0;
  error_ = 0;
}

unsigned long long InputFile::MeasureSize() {
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  const unsigned long long size = end < 0 ? 0 : static_cast<unsigned long long>(end);
  (void)::lseek(fd_, 0, SEEK_SET);
  return size;
}

size_t InputFile::Available(size_t n) {
  const size_t unread = end_ - begin_;
  if (unread >= n) return unread;
  // The unread bytes go to the front, into a buffer that can hold n.  One
  // grown for a large aggregate keeps its size while the aggregates stay
  // large, and goes back to the usual size for the first that is not (a
  // header word alone does not tell).
  const size_t want = std::max(n, kInputBufferBytes);
  const bool shrink = capacity_ > kInputBufferBytes && n > 4 && n <= kInputBufferBytes;
  if (capacity_ < want || shrink) {
    std::unique_ptr<unsigned char[]> bigger(new unsigned char[want]);
    if (unread) std::memcpy(bigger.get(), bytes_.get() + begin_, unread);
    bytes_ = std::move(bigger);
    capacity_ = want;
  } else if (begin_ > 0 && unread) {
    std::memmove(bytes_.get(), bytes_.get() + begin_, unread);
  }
  begin_ = 0;
  end_ = unread;
  while (end_ < n) {
    // What is needed, and a little more: bytes read far ahead would leave
    // the caches before the decoder comes to them.
    const size_t piece = std::max(n - end_, std::min(capacity_ - end_, kReadAhead));
    const ssize_t r = ::read(fd_, bytes_.get() + end_, piece);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) error_ = errno;
    if (r <= 0) break;
    end_ += static_cast<size_t>(r);
    readOffset_ += static_cast<unsigned long long>(r);
  }
  return end_ - begin_;
}
