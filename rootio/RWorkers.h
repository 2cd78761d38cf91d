// Compression workers: threads that compress full baskets while the filling
// thread goes on filling (private to rootio/).
//
// A basket travels as a BasketJob through a ring of slots, in the order the
// baskets were closed:
//
//   filling thread: Free(bytes) -> fill the job -> Submit()  (the tail)
//   a worker:       takes the oldest submitted job, compresses it, marks it done
//   any thread:     finding the oldest job done, commits it (the head): writes
//                   it to the file, enters it in its branch's tables
//
// One thread at a time commits, and only in ring order, so records, their
// order and every offset are those of a serial writer.  The filling thread
// writes nothing else to the file while baskets are in flight (it drains them
// first), reads the file's error without the lock (an atomic), and reads the
// branches' tables only after a drain.  A job belongs to the filling thread
// from Free() to Submit(), then to the thread that took it until done, then
// to its committer; the slot states change under the mutex, which orders the
// accesses.  A filling thread that must wait compresses jobs no worker has
// taken yet meanwhile (see Drain); jobs a worker could not compress or commit
// (memory) are left to the filling thread.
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
  // Writes a compressed job to the file and enters it in its branch's
  // tables.  Called for one job at a time, in the order of the jobs, by
  // whichever thread finds the oldest job compressed.  An allocation that
  // fails throws before anything is written.
  using CommitFn = void (*)(void* context, BasketJob& job);

  // `workers` threads (started at the first Submit), compressing with ROOT's
  // setting `compress` and committing through `commit`.
  CompressionWorkers(int workers, int compress, CommitFn commit, void* context);
  ~CompressionWorkers();
  CompressionWorkers(const CompressionWorkers&) = delete;
  CompressionWorkers& operator=(const CompressionWorkers&) = delete;

  // The tail slot for a basket of `bytes`, or null when the slots or the
  // bytes in flight are used up (the oldest must be committed first).  A
  // basket alone always fits.
  BasketJob* Free(size_t bytes);
  // Hands the job returned by Free() to the workers.
  void Submit();
  // The filling thread's part.  CommitReady commits the oldest jobs that
  // are compressed or that no worker could compress (compressed here with
  // `compressor`), without waiting; NeedsFillingThread is its cheap test,
  // for every Fill: some job only the filling thread can finish.  Drain
  // waits until the oldest job in flight at the call is committed (`all`:
  // until none is in flight), committing what it can meanwhile, and
  // compresses the newest job no worker has taken while an older one is
  // left for the workers, instead of sitting idle: with fewer workers than
  // the filling thread could keep busy, it then shares their work.
  void CommitReady(RCompressor& compressor);
  bool NeedsFillingThread() const { return fillerJobs_.load(std::memory_order_relaxed) > 0; }
  void Drain(bool all, RCompressor& compressor);
  // Buffers of written baskets, kept for the next baskets of any branch.
  // Take: the smallest kept pair whose data buffer holds `capacity` bytes (of
  // equal ones, the last given), or an empty pair.
  BasketBuffers Take(size_t capacity);
  // Joins every worker.  Jobs no worker took are then left, uncompressed, to
  // the filling thread, so that a later Close writes them.
  void Stop();

 private:
  struct Slot {
    BasketJob job;
    size_t bytes = 0;
    bool taken = false;  // by a worker or the filling thread
    bool done = false;   // compressed, or left to the filling thread (job.failed)
  };
  static constexpr size_t kSlotsPerWorker = 16;
  static constexpr size_t kKeptLargest = 3;
  void Start();
  void Work(int compress);
  // Under mu_.  SkipTaken moves next_ past the jobs the filling thread took
  // and tells whether one is left for a worker.  CommitFromHead commits the
  // oldest jobs while they are done, unless another thread is at it; with
  // `compressor` (the filling thread) also those left to it.  Keep holds
  // the buffers of a committed job for reuse while the budget allows.
  bool SkipTaken();
  // A worker without a job waits a moment for one before it sleeps; the
  // filling thread wakes a worker only when none is awake.
  void SpinForWork(std::unique_lock<std::mutex>& lock);
  void CommitFromHead(std::unique_lock<std::mutex>& lock, RCompressor* compressor);
  void Keep(BasketBuffers&& buffers);
  // The filling thread, waiting: compresses the newest untaken job while
  // an older one is left for the workers.  False when there is none.
  bool HelpNewest(std::unique_lock<std::mutex>& lock, RCompressor& compressor);

  const int workers_;
  const int compress_;
  const CommitFn commit_;
  void* const context_;
  std::vector<Slot> slots_;
  std::vector<std::thread> threads_;
  // Counters of jobs, the slot being index % slots: [head, next) are taken
  // (or done), [next, tail) wait for a worker, apart from those the filling
  // thread took (`taken`).  All change under mu_, as does everything below
  // but started_.
  uint64_t head_ = 0, next_ = 0, tail_ = 0;
  // Bytes in flight, the largest basket seen, the size of the basket
  // Free() was asked for, the bytes kept.
  size_t inFlight_ = 0, largest_ = 0, asked_ = 0, keptBytes_ = 0;
  std::multimap<size_t, BasketBuffers> kept_;  // by data capacity
  // Two per compressing thread, the filling thread being one while it waits.
  size_t Budget() const { return 2 * (static_cast<size_t>(workers_) + 1) * largest_; }
  bool stop_ = false;
  bool committing_ = false;  // a thread is committing
  bool started_ = false;     // the filling thread's
  std::atomic<int> fillerJobs_{0};  // done jobs left to the filling thread
  // Workers not asleep (compressing, writing or waiting a moment for a job):
  // while there is one, the filling thread wakes none, and a worker that
  // leaves jobs behind when it takes one wakes the next.
  int awake_ = 0;
  std::atomic<uint64_t> submitted_{0};  // tail_, for them to watch
  std::atomic<bool> stopping_{false};   // stop_, for them to watch
  std::mutex mu_;
  std::condition_variable work_;  // a job was submitted, or stop
  std::condition_variable done_;  // a job was compressed or committed
};

}  // namespace rootio
