#include "decoder/Data.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

// The leak checker, where one is linked in, looks for pointers to heap
// blocks (the traces) in the heap, not in pages the program maps itself:
// these are shown to it.  Without one the functions are absent.
extern "C" void __lsan_register_root_region(const void* p, std::size_t size) __attribute__((weak));
extern "C" void __lsan_unregister_root_region(const void* p, std::size_t size) __attribute__((weak));

namespace {

// The storage most recently handed out by Data::operator new: fresh
// anonymous pages, all zero.  The constructor that runs on it next knows
// that the zero slots need not be written.
void* freshStorage = nullptr;

// True when an empty trace is all zero bits, as with the standard library
// this is built with; otherwise the traces are constructed one by one.
bool EmptyTraceIsZeroBits() {
  const std::vector<unsigned short> empty;
  unsigned char zero[sizeof empty] = {};
  return std::memcmp(static_cast<const void*>(&empty), zero, sizeof empty) == 0;
}

}  // namespace

void* Data::operator new(std::size_t size) {
  for (;;) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
      if (__lsan_register_root_region) __lsan_register_root_region(p, size);
      freshStorage = p;
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void Data::operator delete(void* p, std::size_t size) noexcept {
  if (p == freshStorage) freshStorage = nullptr;
  if (!p) return;
  if (__lsan_unregister_root_region) __lsan_unregister_root_region(p, size);
  ::munmap(p, size);
}

Data::Data()
    : DPPType(139),
      boardID(0),
      nByte(0),
      buffer(nullptr),
      NumEventsDecoded{},
      hasData(false),
      NumEvents{},
      nw(0),
      FirstSlot{},
      DroppedHits{},
      MalformedAggregates(0),
      keepTraces(true) {
  const bool fresh = freshStorage == this && EmptyTraceIsZeroBits();
  freshStorage = nullptr;
  if (fresh) return;  // the slots are zero and the traces empty already
  std::memset(static_cast<void*>(Timestamp), 0, sizeof Timestamp);
  std::memset(static_cast<void*>(fineTime), 0, sizeof fineTime);
  std::memset(static_cast<void*>(Energy), 0, sizeof Energy);
  for (auto& channel : Waveform1) {
    for (auto& slot : channel) new (&slot) std::vector<unsigned short>();
  }
}

namespace {

using Trace = std::vector<unsigned short>;

// Which pages of [begin, begin + bytes) were ever written or read since they
// were mapped (present, or swapped out), from the kernel's page map; false
// when it cannot be read.
bool TouchedPages(uintptr_t begin, size_t bytes, size_t page, std::vector<bool>& touched) {
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const uintptr_t first = begin / page, last = (begin + bytes - 1) / page;
  std::vector<uint64_t> entries(last - first + 1);
  const size_t want = entries.size() * sizeof(uint64_t);
  const ssize_t got = ::pread(fd, entries.data(), want, static_cast<off_t>(first * sizeof(uint64_t)));
  ::close(fd);
  if (got != static_cast<ssize_t>(want)) return false;
  touched.resize(entries.size());
  for (size_t j = 0; j < entries.size(); j++) touched[j] = (entries[j] >> 62) != 0;
  return true;
}

}  // namespace

Data::~Data() {
  Trace* traces = &Waveform1[0][0];
  const size_t count = static_cast<size_t>(ChannelsPerBoard) * MaxNData;
  // A page that was never touched holds only empty traces, whose
  // destruction does nothing; reading it just to find that out would cost a
  // page fault for each of its 4 KB.  Traces on touched pages (all of them
  // when the page map cannot be read) are destroyed one by one.
  const uintptr_t begin = reinterpret_cast<uintptr_t>(traces);
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<bool> touched;
  if (!TouchedPages(begin, count * sizeof(Trace), page, touched)) {
    for (size_t i = 0; i < count; i++) traces[i].~Trace();
    return;
  }
  const uintptr_t firstPage = begin / page;
  size_t next = 0;  // traces before it are destroyed or lie on untouched pages only
  for (size_t j = 0; j < touched.size() && next < count; j++) {
    const uintptr_t pageEnd = (firstPage + j + 1) * page;  // one past the page
    // The traces that start before this page's end.
    const size_t upTo = std::min(count, (pageEnd - begin + sizeof(Trace) - 1) / sizeof(Trace));
    if (touched[j]) {
      for (size_t i = next; i < upTo; i++) traces[i].~Trace();
      next = upTo;
    } else if (upTo > next) {
      // A trace that straddles into the next page is left for that page.
      const bool straddles = begin + upTo * sizeof(Trace) > pageEnd;
      next = straddles ? upTo - 1 : upTo;
    }
  }
}
