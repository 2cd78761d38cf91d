#include "RWorkers.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <system_error>

#include "RCompress.h"
#include "TFile.h"

namespace rootio {

namespace {

std::atomic<int> gWorkersSet{-1};  // SetCompressionWorkers; -1: the default

// Workers still running, stopped at process exit: a run that ends without
// closing its file (an abort) leaves no thread behind.  Never destroyed, so
// that a file closed during exit can still take its workers off the list.
struct LiveWorkers {
  std::mutex mu;
  std::vector<CompressionWorkers*> list;
};
LiveWorkers& Live() {
  static LiveWorkers* live = [] {
    std::atexit([] {
      LiveWorkers& l = Live();
      std::vector<CompressionWorkers*> running;
      {
        std::lock_guard<std::mutex> lock(l.mu);
        running = l.list;
      }
      for (CompressionWorkers* w : running) w->Stop();
    });
    return new LiveWorkers;
  }();
  return *live;
}

void Enlist(CompressionWorkers* w) {
  LiveWorkers& l = Live();
  std::lock_guard<std::mutex> lock(l.mu);
  l.list.push_back(w);
}

void Unlist(CompressionWorkers* w) {
  LiveWorkers& l = Live();
  std::lock_guard<std::mutex> lock(l.mu);
  l.list.erase(std::remove(l.list.begin(), l.list.end(), w), l.list.end());
}

}  // namespace

int DefaultCompressionWorkers() {
  // The CPUs this process may run on, as taskset, cpusets and batch systems
  // set them; room for machines beyond the fixed set's 1024 CPUs.
  constexpr int kMaxCpus = 8192;
  cpu_set_t* set = CPU_ALLOC(kMaxCpus);
  if (!set) return 0;
  const size_t size = CPU_ALLOC_SIZE(kMaxCpus);
  int cpus = 1;
  if (sched_getaffinity(0, size, set) == 0) cpus = CPU_COUNT_S(size, set);
  CPU_FREE(set);
  return std::clamp(cpus - 1, 0, kMaxCompressionWorkers);
}

void SetCompressionWorkers(int n) { gWorkersSet.store(n < 0 ? -1 : std::min(n, kMaxCompressionWorkers)); }

int CompressionWorkersOfNewFiles() {
  const int n = gWorkersSet.load();
  return n < 0 ? DefaultCompressionWorkers() : n;
}

void CompressBasket(BasketJob& job, RCompressor& compressor) {
  const size_t at = static_cast<size_t>(job.keyLength);
  job.zipped.Truncate(0);
  job.zipped.Reserve(at + compressor.Bound(job.ObjLen()));
  job.stored = compressor.Compress(job.data.Data() + at, job.ObjLen(), job.zipped.Data() + at);
}

namespace {

// On a worker: compressed into the worker's own room for the worst case,
// then copied into the job's buffer at its actual size, so that the baskets
// in flight hold only what they will write.
void CompressBasketOnWorker(BasketJob& job, RCompressor& compressor, RBuffer& room) {
  const size_t at = static_cast<size_t>(job.keyLength);
  room.Truncate(0);
  room.Reserve(compressor.Bound(job.ObjLen()));
  job.stored = compressor.Compress(job.data.Data() + at, job.ObjLen(), room.Data());
  job.zipped.Truncate(0);
  if (job.stored) std::memcpy(job.zipped.Extend(at + job.stored) + at, room.Data(), job.stored);
}

}  // namespace

CompressionWorkers::CompressionWorkers(int workers, int compress, CommitFn commit, void* context)
    : workers_(workers), compress_(compress), commit_(commit), context_(context),
      slots_(kSlotsPerWorker * static_cast<size_t>(workers)) {}

CompressionWorkers::~CompressionWorkers() { Stop(); }

void CompressionWorkers::Start() {
  // Every signal blocked while the threads are made, so that they inherit
  // the mask: handlers then run on the filling thread.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  try {
    for (int i = 0; i < workers_; ++i) threads_.emplace_back([this] { Work(compress_); });
  } catch (const std::system_error&) {
    // Fewer threads than asked for (the system's limits): those there are
    // do the work, and without any the filling thread does it all.
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  started_ = true;
  if (!threads_.empty()) Enlist(this);
}

void CompressionWorkers::Work(int compress) {
  // libdeflate's state is per thread.  Out of memory here or below, the
  // basket is left to the filling thread, which compresses it the same way
  // (or meets the shortage itself).
  std::unique_ptr<RCompressor> compressor;
  try {
    compressor = std::make_unique<RCompressor>(compress);
  } catch (const std::bad_alloc&) {
  }
  RBuffer room;
  std::unique_lock<std::mutex> lock(mu_);
  ++awake_;
  for (;;) {
    if (!stop_ && !SkipTaken()) SpinForWork(lock);
    if (!stop_ && !SkipTaken()) {
      --awake_;
      work_.wait(lock, [this] { return stop_ || SkipTaken(); });
      ++awake_;
    }
    if (stop_) {
      --awake_;
      return;
    }
    Slot& s = slots_[next_++ % slots_.size()];
    s.taken = true;
    // More waiting than this worker takes: wake another one (from here, so
    // that the filling thread wakes no one while a worker is about).
    if (SkipTaken()) work_.notify_one();
    lock.unlock();
    s.job.failed = true;
    if (compressor) {
      try {
        CompressBasketOnWorker(s.job, *compressor, room);
        s.job.failed = false;
      } catch (const std::bad_alloc&) {
      }
    }
    lock.lock();
    s.done = true;
    if (s.job.failed) fillerJobs_.fetch_add(1, std::memory_order_relaxed);
    CommitFromHead(lock, nullptr);
    done_.notify_one();
  }
}

void CompressionWorkers::SpinForWork(std::unique_lock<std::mutex>& lock) {
  // A filling thread closes baskets at a steady pace: a worker that has just
  // finished one usually finds the next within this time, and waking a
  // sleeping thread costs the filling thread a system call each time.
  constexpr auto kSpin = std::chrono::microseconds(200);
  const uint64_t seen = tail_;
  lock.unlock();
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (unsigned k = 1;; ++k) {
    if (submitted_.load(std::memory_order_acquire) != seen || stopping_.load(std::memory_order_relaxed)) break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (k % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  lock.lock();
}

void CompressionWorkers::CommitFromHead(std::unique_lock<std::mutex>& lock, RCompressor* compressor) {
  if (committing_) return;
  committing_ = true;
  while (head_ != tail_) {
    Slot& h = slots_[head_ % slots_.size()];
    if (!h.done || (h.job.failed && !compressor)) break;
    lock.unlock();
    bool committed = false;
    try {
      if (h.job.failed) CompressBasket(h.job, *compressor);
      commit_(context_, h.job);  // throws only before it writes
      committed = true;
    } catch (const std::bad_alloc&) {
      if (compressor) {  // the filling thread meets the shortage itself
        lock.lock();
        committing_ = false;
        throw;
      }
    }
    BasketBuffers buffers;
    if (committed) buffers = BasketBuffers{std::move(h.job.data), std::move(h.job.zipped)};
    lock.lock();
    if (!committed) {  // a worker short of memory: the filling thread's turn
      h.job.failed = true;
      fillerJobs_.fetch_add(1, std::memory_order_relaxed);
      break;
    }
    if (h.job.failed) fillerJobs_.fetch_sub(1, std::memory_order_relaxed);
    h.job.failed = false;
    h.done = h.taken = false;
    inFlight_ -= h.bytes;
    ++head_;
    // A job the filling thread took ahead of the workers may be committed
    // before they reach it: they never start behind the head.
    next_ = std::max(next_, head_);
    Keep(std::move(buffers));
  }
  committing_ = false;
}

BasketJob* CompressionWorkers::Free(size_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  largest_ = std::max(largest_, bytes);
  if (tail_ - head_ == slots_.size()) return nullptr;
  if (tail_ != head_ && inFlight_ + bytes > Budget()) return nullptr;
  asked_ = bytes;
  return &slots_[tail_ % slots_.size()].job;
}

void CompressionWorkers::Submit() {
  if (!started_) Start();
  bool wake;
  uint64_t submitted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Slot& s = slots_[tail_ % slots_.size()];
    // Without a thread, the job is the filling thread's to compress.
    s.done = threads_.empty();
    s.taken = s.done;
    s.job.failed = s.done;
    if (s.done) fillerJobs_.fetch_add(1, std::memory_order_relaxed);
    s.bytes = asked_;
    inFlight_ += asked_;
    ++tail_;
    submitted = tail_;
    wake = awake_ == 0;
  }
  // Seen by a waiting worker only once the lock is free, so that it does
  // not block on it; the job is in place before, under the lock.
  submitted_.store(submitted, std::memory_order_release);
  if (wake) work_.notify_one();
}

bool CompressionWorkers::SkipTaken() {
  while (next_ < tail_ && slots_[next_ % slots_.size()].taken) ++next_;
  return next_ < tail_;
}

bool CompressionWorkers::HelpNewest(std::unique_lock<std::mutex>& lock, RCompressor& compressor) {
  if (!SkipTaken() || tail_ - next_ < 2) return false;
  uint64_t k = tail_;
  while (--k > next_ && slots_[k % slots_.size()].taken) {
  }
  if (k == next_) return false;
  Slot& t = slots_[k % slots_.size()];
  t.taken = true;
  lock.unlock();
  // Short of memory, the job stays to be compressed when it is committed,
  // as one a worker could not do.
  t.job.failed = true;
  try {
    CompressBasket(t.job, compressor);
    t.job.failed = false;
  } catch (const std::bad_alloc&) {
  }
  lock.lock();
  t.done = true;
  if (t.job.failed) fillerJobs_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void CompressionWorkers::CommitReady(RCompressor& compressor) {
  std::unique_lock<std::mutex> lock(mu_);
  CommitFromHead(lock, &compressor);
}

void CompressionWorkers::Drain(bool all, RCompressor& compressor) {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t first = head_;
  while (head_ != tail_ && (all || head_ == first)) {
    const Slot& h = slots_[head_ % slots_.size()];
    if (h.done && !committing_) {
      CommitFromHead(lock, &compressor);
      continue;
    }
    if (HelpNewest(lock, compressor)) continue;
    done_.wait(lock);
  }
}

BasketBuffers CompressionWorkers::Take(size_t capacity) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = kept_.lower_bound(capacity);
  if (it == kept_.end()) return BasketBuffers{RBuffer(), RBuffer()};
  // Of the buffers of that size, the one given last: its bytes are the most
  // likely to be still in a cache.
  const auto same = kept_.upper_bound(it->first);
  it = std::prev(same);
  BasketBuffers b = std::move(it->second);
  keptBytes_ -= it->first;
  kept_.erase(it);
  return b;
}

void CompressionWorkers::Keep(BasketBuffers&& buffers) {
  const size_t capacity = buffers.data.Capacity();
  if (inFlight_ + keptBytes_ + capacity > Budget() + kKeptLargest * largest_) return;  // freed
  keptBytes_ += capacity;
  kept_.emplace(capacity, std::move(buffers));
}

void CompressionWorkers::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return;
    stop_ = true;
    stopping_.store(true, std::memory_order_relaxed);
  }
  work_.notify_all();
  done_.notify_all();
  if (threads_.empty()) return;  // every job was the filling thread's already
  for (std::thread& t : threads_) t.join();
  Unlist(this);
  threads_.clear();
  // Jobs no worker took are left to the filling thread, as without threads,
  // so that a later Close still writes every basket.
  std::lock_guard<std::mutex> lock(mu_);
  for (; next_ < tail_; ++next_) {
    Slot& s = slots_[next_ % slots_.size()];
    if (s.taken) continue;  // done by the filling thread
    s.job.failed = true;
    s.done = s.taken = true;
    fillerJobs_.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace rootio
