// An LD_PRELOAD shim that makes read() of one file fail with EIO from a
// chosen byte on, as a failing disk or a lost network file system does.
//
//   EB_READFAULT_FILE  the file (any name of it: matched by device and inode)
//   EB_READFAULT_AT    the byte offset from which its reads fail
//
// A read that would cross the offset returns the bytes before it; the next
// one fails.  Every other descriptor reads as usual.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

using ReadFn = ssize_t (*)(int, void*, size_t);

ReadFn RealRead() {
  static ReadFn real = reinterpret_cast<ReadFn>(::dlsym(RTLD_NEXT, "read"));
  return real;
}

struct Target {
  bool set = false;
  dev_t dev = 0;
  ino_t ino = 0;
  unsigned long long at = 0;
};

const Target& TheTarget() {
  static const Target t = [] {
    Target t;
    const char* file = std::getenv("EB_READFAULT_FILE");
    const char* at = std::getenv("EB_READFAULT_AT");
    struct stat st;
    if (file && at && ::stat(file, &st) == 0) {
      t.set = true;
      t.dev = st.st_dev;
      t.ino = st.st_ino;
      t.at = std::strtoull(at, nullptr, 10);
    }
    return t;
  }();
  return t;
}

}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t count) {
  const Target& t = TheTarget();
  struct stat st;
  if (t.set && ::fstat(fd, &st) == 0 && st.st_dev == t.dev && st.st_ino == t.ino) {
    const off_t pos = ::lseek(fd, 0, SEEK_CUR);
    if (pos >= 0) {
      const unsigned long long here = static_cast<unsigned long long>(pos);
      if (here >= t.at) {
        errno = EIO;
        return -1;
      }
      if (here + count > t.at) count = static_cast<size_t>(t.at - here);
    }
  }
  return RealRead()(fd, buf, count);
}
