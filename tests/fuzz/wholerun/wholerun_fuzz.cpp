// Fuzz target for whole runs: mutated raw files through run control, the
// decoder, the builder and the output, in-process, exactly in the order the
// program's main drives them.
//
// Input: two control bytes, then the files.  Control byte 0: bits 0-1 give
// the number of files (1 + value % 3), bit 2 traces on, bit 3 verbose, bit 4
// a last file that is empty.  Control byte 1: the time window in
// microseconds (255 stands for the largest window, 2^32 - 1).  Every file but
// the last is preceded by a 3-byte little-endian length (cut to what is
// left); the last file takes the rest.
//
// Oracles besides the sanitizers (every aggregate block is a heap allocation
// of exactly the bytes read, so a read past them is caught) and the
// libFuzzer timeout (a run that cycles without end):
// - the run ends with status 0 and its output under the final name, no
//   temporary file left beside it;
// - after the final pass no board buffer holds a hit;
// - every hit the reading cycles must have stored is built or counted as
//   passed over: a replay of the cycles here (which aggregate of which file
//   is read in which cycle, tests/support's oracle) decodes the same bytes
//   into a scratch buffer, and the hits it stores equal the hits of all
//   events written plus the passed-over count;
// - no event holds more than MaxMulti hits, none is empty, no hit is dropped
//   (the inputs are far too small to fill a channel).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "decoder/Data.h"
#include "builder/EventBuilder.h"
#include "app/FileOrder.h"
#include "app/ReadingCycles.h"
#include "output/Output.h"
#include "output/Record.h"
#include "app/RunSetup.h"
#include "tests/support/OutputTeardown.h"
#include "tests/support/ReadingReplay.h"

// The trace branch's baskets are 2.5 MB, and every run creates and deletes
// its own: fresh pages for each would cost far more than the run itself
// (board buffers map pages of their own, touched only where hits go).
// Blocks of 1 MB and more are kept for reuse, each for requests of exactly
// its size (so a read past the end still meets the sanitizer's red zone);
// everything else goes to malloc as usual.
namespace {
constexpr size_t kPooledFrom = 1u << 20;
struct BigBlock {
  void* p;
  size_t size;
  bool inUse;
};
std::vector<BigBlock>& Pool() {
  static std::vector<BigBlock>* pool = new std::vector<BigBlock>;
  return *pool;
}
void* Allocate(size_t size) {
  if (size >= kPooledFrom) {
    for (BigBlock& b : Pool()) {
      if (!b.inUse && b.size == size) {
        b.inUse = true;
        return b.p;
      }
    }
    void* p = std::malloc(size);
    if (!p) throw std::bad_alloc();
    Pool().push_back({p, size, true});
    return p;
  }
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void Release(void* p) {
  if (!p) return;
  for (BigBlock& b : Pool()) {
    if (b.p == p) {
      b.inUse = false;
      return;
    }
  }
  std::free(p);
}
}  // namespace
// Every form of the global operators, so that allocation and release always
// pair up (libFuzzer's own allocations included).
void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t& t) noexcept { return operator new(size, t); }
void* operator new(size_t size, std::align_val_t a) {
  const size_t al = static_cast<size_t>(a);
  void* p = std::aligned_alloc(al, (size + al - 1) / al * al);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size, std::align_val_t a) { return operator new(size, a); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

// Deletes a board buffer (plain.cpp).
void DeleteBoardBuffer(Data* d);

// The built-in directories: here both are the session's scratch directory.
const char* path_to_DAQ = "";
const char* path_to_con = "";
const char* path_to_run = "";

namespace {
unsigned long long hitsWritten = 0;
unsigned long long eventsWritten = 0;
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "whole-run fuzz oracle failed: %s\n", what);
    std::abort();
  }
}
// Sees every event the builder hands to the output, so that the hits built
// can be counted.
void CountEvent() {
  Check(multi_evt >= 1 && multi_evt <= MaxMulti, "an event holds 1..MaxMulti hits");
  hitsWritten += multi_evt;
  ++eventsWritten;
}
}  // namespace

namespace {

std::string dir;        // scratch directory, ends in "/"
std::string dirNoSlash;

void WriteFile(const std::string& path, const uint8_t* p, size_t n) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Check(fd >= 0, "scratch file can be created");
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    Check(w > 0, "scratch file can be written");
    p += w;
    n -= size_t(w);
  }
  ::close(fd);
}

void EmptyDirectory() {
  DIR* d = ::opendir(dirNoSlash.c_str());
  Check(d != nullptr, "scratch directory can be listed");
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    ::unlink((dir + e->d_name).c_str());
  }
  ::closedir(d);
}

std::vector<std::string> Listing() {
  std::vector<std::string> names;
  DIR* d = ::opendir(dirNoSlash.c_str());
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  if (d) ::closedir(d);
  return names;
}

// The hits the reading cycles must store: the replay's aggregates, each
// decoded into a scratch buffer that starts empty.
unsigned long long ExpectedStoredHits(const std::vector<std::string>& names) {
  static Data* scratch = new Data;  // 58 MB, kept for the whole session
  std::vector<replay::RawFile> files(names.size());
  for (size_t i = 0; i < names.size(); i++) Check(replay::LoadRawFile(dirNoSlash, names[i], files[i]), "input file can be read back");
  unsigned long long stored = 0;
  for (const auto& turns : replay::ReplayReadingCycles(files).cycles) {
    for (const replay::Turn& t : turns) {
      if (!t.aggregate) continue;
      // A block of exactly the bytes read, as the program reads it.
      std::vector<uint8_t> block(t.aggregate->bytes);
      for (int k = 0; k < Data::ChannelsPerBoard; k++) scratch->NumEvents[k] = 0;
      scratch->DecodeAggregate(block.data(), unsigned(block.size()));
      for (int k = 0; k < Data::ChannelsPerBoard; k++) stored += scratch->NumEvents[k];
      scratch->ReleaseAggregate();
    }
  }
  return stored;
}

// What a run leaves in the process: the board buffers and the output objects.
void ReleaseRun() {
  for (int i = 0; i < nData; i++) DeleteBoardBuffer(data[i]);
  delete[] data;
  data = nullptr;
  nData = 0;
  testsupport::ReleaseOutput();
}

// The scratch directory as both built-in directories, and standard output
// out of the way.  Done once, on the first input (the corpus replay of
// ordinary builds has no initialization call).
bool Initialize() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/eb-wholerun-fuzz-XXXXXX";
  Check(::mkdtemp(templ.data()) != nullptr, "scratch directory can be made");
  dirNoSlash = templ;
  dir = templ + "/";
  path_to_DAQ = path_to_con = path_to_run = dir.c_str();
  // The run's listing is not looked at; printing it to a pipe or terminal
  // would only slow the session down.
  Check(std::freopen("/dev/null", "w", stdout) != nullptr, "standard output can be redirected");
  TEST_ObserveEvents(CountEvent);
  std::atexit([] {
    EmptyDirectory();
    ::rmdir(dirNoSlash.c_str());
  });
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const bool ready = Initialize();
  (void)ready;
  if (size < 2) return 0;
  const unsigned nFiles = 1 + (bytes[0] & 3) % 3;
  const bool traces = bytes[0] & 4;
  const bool talk = bytes[0] & 8;
  const bool emptyLast = bytes[0] & 16;
  const unsigned window = bytes[1] == 255 ? 0xFFFFFFFFu : bytes[1];
  const uint8_t* p = bytes + 2;
  size_t left = size - 2;

  std::vector<std::vector<uint8_t>> files(nFiles);
  for (unsigned i = 0; i < nFiles; i++) {
    size_t len = left;
    if (i + 1 < nFiles) {
      len = 0;
      if (left >= 3) {
        len = size_t(p[0]) | size_t(p[1]) << 8 | size_t(p[2]) << 16;
        p += 3;
        left -= 3;
      }
      if (len > left) len = left;
    }
    if (emptyLast && i + 1 == nFiles) len = 0;
    files[i].assign(p, p + len);
    p += len;
    left -= len;
  }

  EmptyDirectory();
  std::vector<std::string> args = {"EventBuilder_raw", std::to_string(window), traces ? "1" : "0",
                                   talk ? "1" : "0"};
  std::vector<std::string> names;
  for (unsigned i = 0; i < nFiles; i++) {
    char name[64];
    std::snprintf(name, sizeof name, "fz_r01_%03u_000_000_B%03u_001.kvt", i, i);
    WriteFile(dir + name, files[i].data(), files[i].size());
    names.push_back(name);
    args.push_back(name);
  }
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());

  // The program's own sequence (its main), from the settings on.
  evID = 0;
  multi_evt = 0;
  builderPassedOver = 0;
  builderEarlyFlushes = 0;
  hitsWritten = 0;
  eventsWritten = 0;
  ReadSettings(int(argv.size()), argv.data());
  FormOutputFileName();
  EchoSettings();
  OrderInputFiles();
  Check(CreateOutput(path_to_con, outFileName, traceOn != 0), "the output can be created");
  const int status = RunReadingCycles();
  std::fflush(stdout);

  Check(status == 0, "the run ends with status 0");
  Check(eventsWritten == evID, "every event written is counted");
  unsigned long long dropped = 0;
  for (int i = 0; i < nData; i++) {
    for (int k = 0; k < Data::ChannelsPerBoard; k++) {
      Check(data[i]->NumEvents[k] == 0, "the final pass leaves no hit held");
      dropped += data[i]->DroppedHits[k];
    }
    Check(data[i]->buffer == nullptr && data[i]->nByte == 0, "no aggregate block left behind");
  }
  Check(dropped == 0, "no hit dropped");
  Check(ExpectedStoredHits(names) == hitsWritten + builderPassedOver,
        "every stored hit is built or passed over");
  const std::vector<std::string> listing = Listing();
  Check(listing.size() == nFiles + 1, "the output under its final name and nothing else is added");
  bool found = false;
  for (const std::string& nm : listing) found = found || nm == "fz_r01_001.root";
  Check(found, "the output under its final name");

  ReleaseRun();
  return 0;
}
