// Compression workers: threads that compress full baskets while the filling
// thread goes on filling (private to rootio/).
//
// A basket travels as a BasketJob through a ring of slots, in the order the
// baskets were closed.  Each slot is in one state, changed only under the
// pool's mutex by the transitions below:
//
//   kFree --Reserve--> kFilling --Submit--> kSealed --(a compressor takes a part)--> kCompressing
//        --(every part compressed)--> kCompressed --(its turn)--> kWriting --(written)--> kFree
//
//   Submit without worker threads, or Stop for a job with parts no worker took:
//        kSealed or kCompressing ... kForFiller --(its turn, on the filling thread)--> kWriting
//
// A job of several parts (PlanParts) stays kCompressing while compressors
// take its parts one by one; the one that finishes the last joins them.
//
// [head, tail) are the jobs in flight, oldest first; the slot at tail is
// kFree or kFilling.  Only the head job is ever kWriting, so one thread at a
// time writes, and only in ring order: records, their order and every offset
// are those of a serial writer.  That writing is the file's write turn
// (RThreadSafety.h): the commit function writes the file and the branch's
// tables only inside it, and the filling thread writes its other records
// only once no job is in flight (Flush(kAll)), so the turn is its own then.
//
// Who may touch a job's buffers follows from its slot's state: the filling
// thread in kFilling, the thread that moved it to kCompressing until it moves
// it on, the writer in kWriting; nobody in the other states.  The states,
// the counters and the kept buffers are guarded by the mutex.
//
// The baskets in flight hold at most 2 x (workers + 1) x the largest basket
// seen (and their compressed copies): two of the largest per compressing
// thread (the filling thread compresses too while it waits), or more
// smaller ones, so that the many small baskets of a tree do not keep its few
// large ones from being compressed side by side.  Buffers kept for reuse
// after their basket was written are bounded on their own, by the most
// buffer capacity that has been in flight at once, widened by three of the
// largest baskets: when the workers fall behind (a cluster's end sends every
// branch's basket at once) that much comes back together once they catch
// up, and the next time they fall behind it is taken again.  Were fewer
// kept, the pool would free buffers after each catch-up and map new ones
// at the next burst (on a 4 GB run, 1.4 M page faults instead of 0.26 M);
// were they squeezed by the baskets in flight, it would run dry in each
// burst.  Fresh pages cost a fault each.
//
// An allocation that fails on a worker is not caught: the program's
// new-handler ends the process with its own message first (without one,
// std::terminate does).  Fewer threads than asked for (the system's limits)
// do the work; without any, the filling thread does it all.
//
// Workers block every signal, so that handlers run on the filling thread.
// Stop() (also called by the destructor, and at process exit for workers
// still running) joins every thread; nothing waits on a worker after it.
//
// Parts of open baskets may also be compressed ahead (Ahead, RAheadParts.h)
// while the workers are idle: they wait beside the ring, not in it, and a
// worker takes one only when no sealed job has a part to take; they are
// never written, and Stop drops those no worker took.
//
// A Flush(kAll) with more parts left than the workers and the filling
// thread start at once may add helpers for its duration, on CPUs the workers
// leave idle (a process allowed more CPUs than workers + 1): the filling
// thread waits then, and the building thread beside it has little left to
// do at the close.  A helper takes parts as a worker does, writes the head
// when it finishes it, and ends once no part is left to take; the flush
// joins it before it returns.
//
// Thread safety: Reserve, Submit, Flush, Take, NeedsFillingThread, Ahead and
// Stop are the filling thread's (one thread); the workers run Work, a
// flush's helpers Help.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RAheadParts.h"
#include "RBuffer.h"
#include "RCompress.h"
#include "RPartCache.h"
#include "RThreadSafety.h"

namespace rootio {

// A basket's buffer and the one its compressed form goes to.
struct BasketBuffers {
  RBuffer data;
  RBuffer zipped;
};

// A full basket on its way to the file.
struct BasketJob {
  void* branch = nullptr;       // its branch, for the commit function (opaque here)
  const std::string* treeName = nullptr;
  RBuffer data;                 // key room, the entries, the offset table
  RBuffer zipped;               // key room, then the compressed payload
  size_t stored = 0;            // compressed payload bytes; 0: stored raw
  Codec codec = Codec::kZlib;   // the compressor that makes them
  PartCache* partCache = nullptr;  // its branch's, when it keeps its parts (RPartCache.h)
  AheadParts* aheadParts = nullptr;  // its branch's parts compressed ahead, if any (RAheadParts.h)
  // The payload's parts, compressed each on its own (PlanParts); each one's
  // compressed bytes, 0 when it did not shrink.  Part k is written by the
  // thread that took it, into its own place in `zipped`.
  int parts = 1;
  size_t partRoom = 0;  // the room of each part in `zipped`, past the key room
  std::vector<uint32_t> partStored;
  // Fixed when the basket was closed.
  int keyLength = 0;
  int entries = 0;     // fNevBuf
  int nevBufSize = 0;  // fNevBufSize
  uint32_t last = 0;   // fLast: where the entries end
  int32_t bufferSize = 0;
  int64_t firstEntry = 0;

  size_t ObjLen() const { return data.Size() - static_cast<size_t>(keyLength); }
};

// A large basket of our own codecs is compressed in parts of kPartBytes,
// each a block of ROOT's format, so that several threads share it: a
// tree's fitted baskets reach tens of MB, and one thread on each would hold
// the others up.  (zlib's baskets stay whole: their bytes are ROOT's.)
// Readers take blocks of any size; every part's size follows from the
// payload alone, so the bytes are the same whoever compresses them.
constexpr size_t kPartBytes = size_t(1) << 20;
// Cuts a sealed job into parts and makes room in its `zipped` for them
// (ROOT's compression `setting`).
void PlanParts(BasketJob& job, int setting);
// Compresses parts [from, to) of a planned job.
void CompressParts(BasketJob& job, RCompressor& compressor, int from, int to);
// Once every part is compressed: joins them and sets `stored`.
void FinishParts(BasketJob& job);
// Plans a job and compresses it whole (sets `stored`).
void CompressBasket(BasketJob& job, RCompressor& compressor);

// The workers of a file created now: SetCompressionWorkers' number, or else
// DefaultCompressionWorkers().
int CompressionWorkersOfNewFiles();
// The helpers of a file created now: with the default workers, the CPUs this
// process may run on that neither they nor the flushing thread take; none
// when the workers were set (SetCompressionWorkers) or the threads limited.
int FlushHelpersOfNewFiles();

// How long Flush waits.
enum class FlushWait {
  kNone,    // only the jobs the filling thread can finish now, without waiting
  kOldest,  // until the oldest job in flight at the call is written
  kAll,     // until no job is in flight
};

class CompressionWorkers {
 public:
  // Writes a compressed job to the file and enters it in its branch's
  // tables, inside the file's write turn.  Called for one job at a time, in
  // the order of the jobs, by whichever thread finds the oldest job
  // compressed.
  using CommitFn = void (*)(void* context, BasketJob& job);

  // `workers` threads (started at the first Submit), compressing with ROOT's
  // setting `compress` and committing through `commit`.  `helpers`: how many
  // threads more a Flush(kAll) may start for its duration, on CPUs the
  // workers leave idle (FlushHelpersOfNewFiles).
  CompressionWorkers(int workers, int compress, CommitFn commit, void* context, int helpers = 0);
  ~CompressionWorkers();
  CompressionWorkers(const CompressionWorkers&) = delete;
  CompressionWorkers& operator=(const CompressionWorkers&) = delete;

  // The tail slot for a basket of `bytes` (kFree -> kFilling), or null when
  // the slots or the bytes in flight are used up (the oldest must be
  // written first).  A basket alone always fits.
  BasketJob* Reserve(size_t bytes) EXCLUDES(mu_);
  // Hands the job returned by Reserve() on (kFilling -> kSealed).
  void Submit() EXCLUDES(mu_);
  // The filling thread's part: writes the oldest jobs that are compressed,
  // compressing those only it can finish (with `compressor`), and waits as
  // `wait` says.  While it waits it compresses the newest job no worker has
  // taken, if an older one is left for the workers, instead of sitting idle:
  // with fewer workers than the filling thread could keep busy, it then
  // shares their work.
  // In line when there is nothing to do without waiting: Fill asks after
  // every entry.
  void Flush(FlushWait wait, RCompressor& compressor) EXCLUDES(mu_) {
    if (wait == FlushWait::kNone && !NeedsFillingThread()) return;
    FlushLocked(wait, compressor);
  }
  // Whether some job waits that only the filling thread can finish: Flush's
  // cheap test for every Fill.
  bool NeedsFillingThread() const { return forFiller_.load(std::memory_order_relaxed) > 0; }
  // Buffers of written baskets, kept for the next baskets of any branch.
  // Take: the smallest kept pair whose data buffer holds `capacity` bytes (of
  // equal ones, the last given), else the largest kept pair, or an empty
  // pair when none is kept.
  BasketBuffers Take(size_t capacity) EXCLUDES(mu_);
  // Joins every worker.  Jobs no worker took are then left, uncompressed, to
  // the filling thread (kSealed -> kForFiller), so that a later Close writes
  // them.
  void Stop() EXCLUDES(mu_);
  // Offers part k of an open basket, in[0, n), to be compressed ahead into
  // `parts` (RAheadParts.h): taken, as a copy, only while a worker is idle
  // and no sealed basket waits, so that it costs the baskets nothing.
  // Whether it was taken.  The filling thread's.
  bool Ahead(const std::shared_ptr<AheadParts>& parts, int k, Codec codec, const uint8_t* in, size_t n)
      EXCLUDES(mu_);

 private:
  enum class State : uint8_t { kFree, kFilling, kSealed, kCompressing, kCompressed, kForFiller, kWriting };
  // A part of an open basket, copied, to be compressed ahead.
  struct AheadJob {
    std::shared_ptr<AheadParts> parts;
    int k = 0;
    Codec codec = Codec::kZlib;
    std::vector<uint8_t> in;
  };
  struct Slot {
    BasketJob job;
    size_t bytes = 0;     // the size Reserve was asked for
    size_t capacity = 0;  // its data buffer's, from Submit on
  };
  static constexpr size_t kSlotsPerWorker = 16;
  // Parts compressed ahead at once, at most: enough to compress a run's
  // open baskets as they fill, few enough to leave the other CPUs (and
  // their caches) to the building and the filling thread while they work.
  static constexpr int kMostAhead = 2;
  static constexpr size_t kKeptLargest = 3;

  // Up to n threads more in `into`, each running `body` with every signal
  // blocked; fewer when the system refuses them.
  template <class Body>
  static void StartThreads(std::vector<std::thread>& into, size_t n, Body body);
  void Start();
  void Work(int compress) EXCLUDES(mu_);
  // Flush(kAll) with more parts left to take than the workers and the
  // flushing thread start at once: up to helpers_ threads more, each of
  // which compresses (and writes, as a worker does) until no part is left
  // to take, then ends.  The caller joins them once it holds no lock.
  void StartHelpers(std::vector<std::thread>& helpers) REQUIRES(mu_);
  void Help() EXCLUDES(mu_);
  size_t Index(uint64_t job) const { return static_cast<size_t>(job % slots_.size()); }
  // The one place a state changes; keeps forFiller_ equal to the number of
  // kForFiller slots.
  void Move(uint64_t job, State from, State to) REQUIRES(mu_);
  // Whether a compressor may take a part of `job`.
  bool HasPartToTake(uint64_t job) const REQUIRES(mu_);
  // Moves next_ to the oldest job with a part to take; whether there is one.
  bool FindOldestSealed() REQUIRES(mu_);
  // Whether a worker has anything to do: a part of a sealed job, or a part
  // to compress ahead.
  bool HasWork() REQUIRES(mu_) { return FindOldestSealed() || !ahead_.empty(); }
  // Compresses the oldest part waiting to be compressed ahead (there is
  // one), outside the mutex.
  void CompressAheadPart(RCompressor& compressor) REQUIRES(mu_);
  // A worker without a job waits a moment for one before it sleeps (the
  // wake rule is awake_'s).
  void SpinForWork() REQUIRES(mu_);
  // Flush, past its test in line.
  void FlushLocked(FlushWait wait, RCompressor& compressor) EXCLUDES(mu_);
  // Writes the oldest jobs while they are compressed (the filling thread,
  // `compressor` set: also those only it can finish), unless another thread
  // is writing.
  void WriteFromHead(RCompressor* compressor) REQUIRES(mu_);
  // Holds the buffers of a written job for reuse while the budget allows.
  void Keep(BasketBuffers&& buffers) REQUIRES(mu_);
  // Takes the next part of `job` (which has one to take) and compresses it
  // outside the mutex; the thread that finishes the last part joins them
  // and marks the job kCompressed.  Whether it did.
  bool CompressPart(uint64_t job, RCompressor& compressor, bool wakeOthers) REQUIRES(mu_);
  // The filling thread, waiting: compresses a part of the newest job with
  // one to take while an older one is left for the workers.  False when
  // there is none.
  bool CompressNewest(RCompressor& compressor) REQUIRES(mu_);
  // Two per compressing thread, the filling thread being one while it waits,
  // but no more than kMaxBudget once baskets are large (a tree's fitted
  // baskets reach tens of MB): a few of those keep the threads busy, and
  // memory is better spent elsewhere.
  size_t Budget() const REQUIRES(mu_) {
    const size_t perThread = 2 * (static_cast<size_t>(workers_) + 1) * largest_;
    return std::max(std::min(perThread, kMaxBudget), 2 * largest_);
  }
  static constexpr size_t kMaxBudget = size_t(256) << 20;

  const int workers_;
  const int helpers_;
  const int compress_;
  const CommitFn commit_;
  void* const context_;
  // The jobs; who may touch one follows from its state (see above).
  std::vector<Slot> slots_;
  // The filling thread's (Start, Stop).
  std::vector<std::thread> threads_;
  bool started_ = false;

  mutable Mutex mu_;
  CondVar work_{&mu_};  // a job was submitted, or stop
  CondVar done_{&mu_};  // a job was compressed or written
  std::vector<State> states_ GUARDED_BY(mu_);
  // Per slot: the parts of its job taken by a compressor, and finished.
  std::vector<int> partsTaken_ GUARDED_BY(mu_);
  std::vector<int> partsDone_ GUARDED_BY(mu_);
  // Jobs by number, the slot being number % slots: [head_, tail_) are in
  // flight; no job in [head_, next_) has a part left to take.
  uint64_t head_ GUARDED_BY(mu_) = 0;
  uint64_t next_ GUARDED_BY(mu_) = 0;
  uint64_t tail_ GUARDED_BY(mu_) = 0;
  // Bytes in flight, the largest basket seen, the bytes kept.
  size_t inFlight_ GUARDED_BY(mu_) = 0;
  size_t largest_ GUARDED_BY(mu_) = 0;
  size_t keptBytes_ GUARDED_BY(mu_) = 0;
  // The data buffers' capacity in flight, and the most it has been.
  size_t inFlightCapacity_ GUARDED_BY(mu_) = 0;
  size_t mostInFlight_ GUARDED_BY(mu_) = 0;
  std::multimap<size_t, BasketBuffers> kept_ GUARDED_BY(mu_);  // by data capacity
  bool stop_ GUARDED_BY(mu_) = false;
  // Parts of open baskets waiting to be compressed ahead, oldest first: at
  // most one per worker.  Workers take them only when no sealed job has a
  // part to take.
  std::deque<AheadJob> ahead_ GUARDED_BY(mu_);
  int compressing_ GUARDED_BY(mu_) = 0;  // workers compressing a part (of either kind)
  int aheadInFlight_ GUARDED_BY(mu_) = 0;  // parts waiting to be compressed ahead, or being so
  // Workers not asleep (compressing, writing or waiting a moment for a job).
  // While one is not compressing, it takes the next job itself and the
  // filling thread wakes none; a worker that leaves jobs behind when it takes
  // one wakes the next.  Once the pool has seen a basket of a part's size or
  // more, the filling thread also wakes one for its job when every awake
  // worker is compressing: such parts take milliseconds (a whole zlib basket
  // of 2.5 MB in the first cluster about 20 ms), and the job would wait for
  // the first of them to end while other workers sleep.  Small baskets'
  // parts end soon: a wake per job would cost the filling thread more than
  // the wait.
  int awake_ GUARDED_BY(mu_) = 0;
  // Read without the mutex: the kForFiller jobs (written under it, by Move),
  // tail_ and stop_ for the spinning workers to watch.
  std::atomic<int> forFiller_{0};
  std::atomic<uint64_t> submitted_{0};
  std::atomic<uint64_t> aheadSubmitted_{0};  // parts offered ahead and taken, for the spinning workers
  std::atomic<bool> stopping_{false};
};

}  // namespace rootio
