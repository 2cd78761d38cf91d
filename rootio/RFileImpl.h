// The writer state behind TFile (private to rootio/).
//
// Layout of a file as written here: the 100-byte header, the top directory
// record at byte 100 (both rewritten in place at Close), then records
// appended in order: baskets as they fill up, the tree records, and at Close
// the StreamerInfo, the keys list and the free-segments records.  Writes only
// ever append at fEND, except the final rewrite of the first two records.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "RBuffer.h"
#include "RCompress.h"
#include "RDirectOutput.h"
#include "RKey.h"
#include "RThreadSafety.h"
#include "RTreeImpl.h"
#include "RWorkers.h"
#include "TFile.h"
#include "TTree.h"

namespace rootio {
// Commits a basket job to the file (a TFile::Impl) that `file` points to:
// the workers' CommitFn (RBasket.cpp).
void CommitBasketTo(void* file, BasketJob& job);
}  // namespace rootio

struct TFile::Impl {
  explicit Impl(int compress);

  std::string path;          // where the bytes go
  std::string recordedName;  // the file name recorded inside the file
  std::string title;
  int compress;
  rootio::RCompressor compressor;
  int fd = -1;
  // errno of the first failure; set also by a worker that writes a basket.
  std::atomic<int> err{0};
  bool zombie = false;
  bool open = false;
  // The turn to append records and enter baskets in the branches' tables:
  // the compression pool hands it to the thread that writes the oldest
  // basket; the filling thread takes it (FillerTurn) once no basket is in
  // flight.
  rootio::WriteTurn turn;
  int64_t end GUARDED_BY(turn) = 0;           // fEND: where the next record goes
  int64_t writebackFrom GUARDED_BY(turn) = 0; // bytes before it are on their way to the disk
  // The bytes appended at fEND, written past the page cache where the file
  // system allows (RDirectOutput.h); everything else goes through fd.
  rootio::DirectOutput direct GUARDED_BY(turn);
  bool directTried GUARDED_BY(turn) = false;  // the direct writes were started, or could not be
  uint32_t datimeC = 0;
  uint8_t uuid[16] = {};
  int topKeyLength = 0;
  std::vector<uint8_t> scratch;  // compressed records are staged here
  // Full baskets: compressed by workers when there are any (null: by the
  // filling thread, through serialJob).
  std::unique_ptr<rootio::CompressionWorkers> workers;
  rootio::BasketJob serialJob;
  // Writes the baskets in flight to the file, oldest first, as `wait` says
  // (the workers write those they find ready themselves); nothing without
  // workers.
  void FlushBaskets(rootio::FlushWait wait) {
    if (workers) workers->Flush(wait, compressor);
  }
  std::vector<TTree*> trees;     // trees attached to this file

  // The keys list: the key header of each object record (one per tree).
  struct KeyEntry {
    const void* owner;
    std::vector<uint8_t> header;
    int64_t seek;
    int32_t nbytes;
  };
  std::vector<KeyEntry> keys;
  // The classes of every object written, for the StreamerInfo record.
  std::vector<std::string> streamerClasses;
  void AddStreamerClassesOf(const TTree::Impl& tree);
  // Holes left by replaced records, [first, last] inclusive.
  std::vector<std::pair<int64_t, int64_t>> holes;

  void Fail(int e) {
    int none = 0;
    err.compare_exchange_strong(none, e ? e : -1);
  }
  // Appends n bytes at fEND (once a write has failed, nothing more is written
  // but fEND still advances, so that the bookkeeping stays consistent).
  void Append(const void* p, size_t n) REQUIRES(turn);
  void AppendThroughFd(const uint8_t* p, size_t n) REQUIRES(turn);
  // Starts the writeback of the bytes from writebackFrom to the end.
  void StartWriteback() REQUIRES(turn);
  void WriteAt(int64_t pos, const void* p, size_t n) REQUIRES(turn);
  // Writes an object record: `key` (seekKey set here) with `payload`, whose
  // origin must be the key length.  The payload is compressed when it is
  // longer than 256 bytes and compression makes it shorter.  Returns the key
  // header's bytes.
  std::vector<uint8_t> WriteObjectRecord(rootio::KeyHeader& key, const rootio::RBuffer& payload,
                                         bool allowCompress) REQUIRES(turn);
  // Key length for an object record placed at the current fEND.
  int KeyLengthHere(const std::string& cls, const std::string& name, const std::string& title) const
      REQUIRES(turn) {
    return rootio::KeyHeader::KeyLength(end > rootio::kStartBigFile, cls, name, title);
  }
  void Close();
};

namespace rootio {
// The branches' tables are guarded by their file's turn: within the turn of
// `f`, those of its branch `b` may be read and written (checked in debug
// builds).
inline void InTurnOf(const TFile::Impl& f, const TBranch::Impl& b) ASSERT_CAPABILITY(b.turn) {
  assert(b.turn == &f.turn);
  (void)f;
  (void)b;
}

// The filling thread's write turn for its scope: taken once every basket in
// flight is written, so that its records follow the baskets as those of a
// serial writer would.
class SCOPED_CAPABILITY FillerTurn {
 public:
  explicit FillerTurn(TFile::Impl& f) ACQUIRE(f.turn) : f_(f) {
    f.FlushBaskets(FlushWait::kAll);
    f.turn.Take();
  }
  ~FillerTurn() RELEASE() { f_.turn.Give(); }
  FillerTurn(const FillerTurn&) = delete;
  FillerTurn& operator=(const FillerTurn&) = delete;

 private:
  TFile::Impl& f_;
};
}  // namespace rootio
