// One raw input file of the run: opened (a regular file only), measured, and
// read strictly forward in pieces into a buffer of its own, where its
// aggregates are decoded in place.  A read that fails is kept as the file's
// error, apart from an end of file.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <memory>

class InputFile {
 public:
  InputFile() = default;
  ~InputFile() { Close(); }
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens `name` for reading; its identity goes to `st`.  Only a regular
  // file is taken: a directory has no bytes to read, a FIFO would block the
  // open (hence it does not wait) and a device is no recorded run.  False,
  // with nothing open, for anything else and for a file that cannot be
  // opened.
  bool Open(const char* name, struct stat& st);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  // The size of the open file, found at its end; 0 when it cannot be told.
  // Only before the first read.
  unsigned long long MeasureSize();

  // Makes at least n unread bytes available at Unread(), where the file has
  // them, and returns how many are there: fewer only at the file's end or on
  // a read error (then Error() tells it).  The bytes handed out before, up to
  // Consume(), stay where they are until the next call.
  size_t Available(size_t n);
  unsigned char* Unread() { return bytes_.get() + begin_; }
  // The first n unread bytes are used: they stay in place until the next
  // Available().
  void Consume(size_t n) { begin_ += n; }

  // errno of a read that failed (not an end of file), or 0.
  int Error() const { return error_; }
  // The file's offset after the bytes read so far: where a failed read was.
  unsigned long long ReadOffset() const { return readOffset_; }

 private:
  int fd_ = -1;
  std::unique_ptr<unsigned char[]> bytes_;
  size_t capacity_ = 0;
  size_t begin_ = 0, end_ = 0;  // [begin_, end_): read from the file, not yet used
  unsigned long long readOffset_ = 0;
  int error_ = 0;
};
