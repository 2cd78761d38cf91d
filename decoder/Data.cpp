#include "decoder/Data.h"

#include <sys/mman.h>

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
      DroppedHits{},
      MalformedAggregates(0) {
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

Data::~Data() {
  // Reading the traces of slots never used touches no resident page: they
  // still map the system's shared zero page.
  for (auto& channel : Waveform1) {
    for (auto& slot : channel) slot.~vector();
  }
}
