// Compression workers: threads that compress full baskets while the filling
// thread goes on filling (private to rootio/).
//
// A basket travels as a BasketJob through a ring of slots, in the order the
// baskets were closed:
//
//   filling thread: Free(bytes) -> fill the job -> Submit()  (the tail)
//   a worker:       takes the oldest submitted job, compresses it, marks it done
//   filling thread: Oldest(wait) -> write it to the file -> Release()  (the head)
//
// A filling thread that must wait for the oldest job takes jobs no worker
// has taken yet and compresses them itself meanwhile (see Oldest).
//
// Only the filling thread writes to the file, and only in ring order, so
// records, their order and every offset are those of a serial writer.  A job
// belongs to the filling thread from Free() to Submit() and from Oldest()
// (done) to Release(), to one worker in between; the slot states change under
// the mutex, which orders the accesses.
//
// The baskets in flight hold at most 2 x (workers + 1) x the largest basket
// seen (and their compressed copies): two of the largest per compressing
// thread (the filling thread compresses too while it waits), or more
// smaller ones, so that the many small baskets of a tree do not keep its few
// large ones from being compressed side by side.  Buffers kept for reuse
// after their basket was written share that budget, widened by three of the
// largest baskets (a buffer is a little larger than its basket), so that
// the large branches find theirs ready when a basket is full.
//
// Workers block every signal, so that handlers run on the filling thread.
// Stop() (also called by the destructor, and at process exit for workers
// still running) joins every thread; nothing waits on a worker after it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RBuffer.h"
#include "TTree.h"

namespace rootio {

class RCompressor;

// A basket's buffer and the one its compressed form goes to.
struct BasketBuffers {
  RBuffer data;
  RBuffer zipped;
};

// A full basket on its way to the file.
struct BasketJob {
  TBranch::Impl* branch = nullptr;
  const std::string* treeName = nullptr;
  RBuffer data;                 // key room, the entries, the offset table
  RBuffer zipped;               // key room, then the compressed payload
  size_t stored = 0;            // compressed payload bytes; 0: stored raw
  // Fixed when the basket was closed.
  int keyLength = 0;
  int entries = 0;     // fNevBuf
  int nevBufSize = 0;  // fNevBufSize
  uint32_t last = 0;   // fLast: where the entries end
  int32_t bufferSize = 0;
  int64_t firstEntry = 0;
  bool failed = false;  // not compressed by a worker: the filling thread does it

  size_t ObjLen() const { return data.Size() - static_cast<size_t>(keyLength); }
};

// Compresses a job's payload into its `zipped` (sets `stored`), on the
// filling thread.
void CompressBasket(BasketJob& job, RCompressor& compressor);

// The workers of a file created now: SetCompressionWorkers' number, or else
// DefaultCompressionWorkers().
int CompressionWorkersOfNewFiles();

class CompressionWorkers {
 public:
  // `workers` threads (started at the first Submit), compressing with ROOT's
  // setting `compress`.
  CompressionWorkers(int workers, int compress);
  ~CompressionWorkers();
  CompressionWorkers(const CompressionWorkers&) = delete;
  CompressionWorkers& operator=(const CompressionWorkers&) = delete;

  // The tail slot for a basket of `bytes`, or null when the slots or the
  // bytes in flight are used up (the oldest must be written and released
  // first).  A basket alone always fits.
  BasketJob* Free(size_t bytes);
  // Hands the job returned by Free() to the workers.
  void Submit();
  // The oldest job in flight once compressed, or null when none is in flight
  // or (without `wait`) the oldest is not done yet.  While it waits, the
  // filling thread compresses with `help` (when given) the jobs no worker has
  // taken yet, oldest first, instead of sitting idle: with fewer workers than
  // the filling thread could keep busy, it then shares their work.
  BasketJob* Oldest(bool wait, RCompressor* help = nullptr);
  // Frees the slot of the job returned by Oldest().
  void Release();
  // Whether some job in flight may be compressed: a check without the lock,
  // for every Fill.
  bool SomeDone() const { return done_count_.load(std::memory_order_relaxed) > head_; }
  // Buffers of written baskets, kept for the next baskets of any branch.
  // Take: the smallest kept pair whose data buffer holds `capacity` bytes (of
  // equal ones, the last given), or an empty pair.  Give: kept while the
  // budget allows, else freed.
  BasketBuffers Take(size_t capacity);
  void Give(BasketBuffers&& buffers);
  // Joins every worker.  Jobs no worker took are then done, uncompressed
  // (`failed`), for the filling thread, so that a later Close writes them.
  void Stop();

 private:
  struct Slot {
    BasketJob job;
    size_t bytes = 0;
    bool taken = false;  // by a worker or the filling thread
    bool done = false;
  };
  static constexpr size_t kSlotsPerWorker = 16;
  static constexpr size_t kKeptLargest = 3;
  void Start();
  void Work(int compress);
  // Moves next_ past the jobs the filling thread took; whether one is left
  // for a worker.  Under mu_.
  bool SkipTaken();

  const int workers_;
  const int compress_;
  std::vector<Slot> slots_;
  std::vector<std::thread> threads_;
  // Counters of jobs, the slot being index % slots: [head, next) are taken by
  // workers (or done), [next, tail) wait for one, apart from those the
  // filling thread took (`taken`).  head and tail are the filling thread's,
  // next the workers'; all change under mu_.
  uint64_t head_ = 0, next_ = 0, tail_ = 0;
  // The filling thread's alone: bytes in flight, the largest basket seen,
  // the size of the basket Free() was asked for.
  size_t inFlight_ = 0, largest_ = 0, asked_ = 0, keptBytes_ = 0;
  std::multimap<size_t, BasketBuffers> kept_;  // by data capacity
  // Two per compressing thread, the filling thread being one while it waits.
  size_t Budget() const { return 2 * (static_cast<size_t>(workers_) + 1) * largest_; }
  bool stop_ = false;
  bool started_ = false;  // the filling thread's
  std::atomic<uint64_t> done_count_{0};  // jobs compressed so far
  std::mutex mu_;
  std::condition_variable work_;  // a job was submitted, or stop
  std::condition_variable done_;  // a job was compressed
};

}  // namespace rootio
