#include "RWorkers.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <system_error>

#include "CompressionSettings.h"
#include "RCompress.h"

namespace rootio {

namespace {

std::atomic<int> gWorkersSet{-1};    // SetCompressionWorkers; -1: the default
std::atomic<int> gThreadLimit{-1};   // TEST_LimitWorkerThreads; -1: none
std::atomic<int> gHelpersSet{-1};    // TEST_SetFlushHelpers; -1: as the CPUs allow

// Workers still running, stopped at process exit: a run that ends without
// closing its file (an abort) leaves no thread behind.  Never destroyed, so
// that a file closed during exit can still take its workers off the list.
struct LiveWorkers {
  Mutex mu;
  std::vector<CompressionWorkers*> list GUARDED_BY(mu);
};
LiveWorkers& Live() {
  static LiveWorkers* live = [] {
    std::atexit([] {
      LiveWorkers& l = Live();
      std::vector<CompressionWorkers*> running;
      {
        MutexLock lock(&l.mu);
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
  MutexLock lock(&l.mu);
  l.list.push_back(w);
}

void Unlist(CompressionWorkers* w) {
  LiveWorkers& l = Live();
  MutexLock lock(&l.mu);
  l.list.erase(std::remove(l.list.begin(), l.list.end(), w), l.list.end());
}

}  // namespace

namespace {

// The CPUs this process may run on, as taskset, cpusets and batch systems
// set them; room for machines beyond the fixed set's 1024 CPUs.  1 when
// they cannot be told.
int AllowedCpus() {
  constexpr int kMaxCpus = 8192;
  cpu_set_t* set = CPU_ALLOC(kMaxCpus);
  if (!set) return 1;
  const size_t size = CPU_ALLOC_SIZE(kMaxCpus);
  int cpus = 1;
  if (sched_getaffinity(0, size, set) == 0) cpus = CPU_COUNT_S(size, set);
  CPU_FREE(set);
  return cpus;
}

}  // namespace

int DefaultCompressionWorkers() { return std::clamp(AllowedCpus() - 1, 0, kMaxCompressionWorkers); }

void TEST_SetFlushHelpers(int n) { gHelpersSet.store(n < 0 ? -1 : n); }

int FlushHelpersOfNewFiles() {
  if (gHelpersSet.load() >= 0) return gHelpersSet.load();
  if (gWorkersSet.load() >= 0 || gThreadLimit.load() >= 0) return 0;
  return std::max(0, AllowedCpus() - 1 - DefaultCompressionWorkers());
}

void SetCompressionWorkers(int n) { gWorkersSet.store(n < 0 ? -1 : std::min(n, kMaxCompressionWorkers)); }

void TEST_LimitWorkerThreads(int n) { gThreadLimit.store(n < 0 ? -1 : n); }

int CompressionWorkersOfNewFiles() {
  const int n = gWorkersSet.load();
  return n < 0 ? DefaultCompressionWorkers() : n;
}

void PlanParts(BasketJob& job, int setting) {
  const size_t n = job.ObjLen();
  job.parts = job.codec == Codec::kZlib || n <= kPartBytes ? 1 : static_cast<int>((n + kPartBytes - 1) / kPartBytes);
  // A job of one part has all the room; parts have theirs one after another.
  job.partRoom = RCompressor::Bound(setting, job.parts == 1 ? n : kPartBytes);
  job.partStored.assign(static_cast<size_t>(job.parts), 0);
  job.zipped.Truncate(0);
  job.zipped.Reserve(static_cast<size_t>(job.keyLength) + static_cast<size_t>(job.parts) * job.partRoom);
}

void CompressParts(BasketJob& job, RCompressor& compressor, int from, int to) {
  const size_t at = static_cast<size_t>(job.keyLength);
  const size_t room = job.partRoom;
  const uint8_t* in = job.data.Data() + at;
  for (int k = from; k < to; ++k) {
    const size_t first = job.parts == 1 ? 0 : static_cast<size_t>(k) * kPartBytes;
    const size_t n = job.parts == 1 ? job.ObjLen() : std::min(kPartBytes, job.ObjLen() - first);
    uint8_t* out = job.zipped.Data() + at + static_cast<size_t>(k) * room;
    // The last part ends with the entry-offset table, which differs from
    // basket to basket: only the others can repeat.
    PartCache* cache = k + 1 < job.parts ? job.partCache : nullptr;
    size_t stored;
    // A part compressed ahead while the basket was open is any part the
    // entries had filled, the last one too when no table follows.
    bool made = job.parts > 1 && job.aheadParts &&
                job.aheadParts->Take(k, job.codec, compressor.Level(), in + first, n, out, stored);
    if (!made && cache) made = cache->Find(k, job.codec, compressor.Level(), in + first, n, out, stored);
    if (!made) {
      stored = compressor.Compress(in + first, n, out, job.codec);
      if (cache) cache->Remember(k, job.codec, compressor.Level(), in + first, n, out, stored);
    }
    job.partStored[static_cast<size_t>(k)] = static_cast<uint32_t>(stored);
  }
}

void FinishParts(BasketJob& job) {
  job.stored = job.partStored[0];
  if (job.parts == 1) return;
  // The parts side by side, each in the place its predecessors leave, or
  // the payload stored raw when one of them did not shrink.
  const size_t room = job.partRoom;
  uint8_t* out = job.zipped.Data() + job.keyLength;
  size_t total = 0;
  for (int k = 0; k < job.parts; ++k) {
    const size_t c = job.partStored[static_cast<size_t>(k)];
    if (c == 0) {
      job.stored = 0;
      return;
    }
    if (k) std::memmove(out + total, out + static_cast<size_t>(k) * room, c);
    total += c;
  }
  job.stored = total < job.ObjLen() ? total : 0;
}

void CompressBasket(BasketJob& job, RCompressor& compressor) {
  PlanParts(job, compressor.Level());
  CompressParts(job, compressor, 0, job.parts);
  FinishParts(job);
}

CompressionWorkers::CompressionWorkers(int workers, int compress, CommitFn commit, void* context, int helpers)
    : workers_(workers), helpers_(std::max(0, helpers)), compress_(compress), commit_(commit), context_(context),
      slots_(kSlotsPerWorker * static_cast<size_t>(workers)) {
  MutexLock lock(&mu_);
  states_.assign(slots_.size(), State::kFree);
  partsTaken_.assign(slots_.size(), 0);
  partsDone_.assign(slots_.size(), 0);
}

CompressionWorkers::~CompressionWorkers() { Stop(); }

void CompressionWorkers::Move(uint64_t job, State from, State to) {
  State& s = states_[Index(job)];
  assert(s == from);
  (void)from;
  if (s == State::kForFiller) forFiller_.fetch_sub(1, std::memory_order_relaxed);
  if (to == State::kForFiller) forFiller_.fetch_add(1, std::memory_order_relaxed);
  s = to;
}

template <class Body>
void CompressionWorkers::StartThreads(std::vector<std::thread>& into, size_t n, Body body) {
  // Every signal blocked while the threads are made, so that they inherit
  // the mask: handlers then run on the filling thread.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  try {
    for (size_t i = 0; i < n; ++i) into.emplace_back(body);
  } catch (const std::system_error&) {
    // Fewer threads than asked for (the system's limits): those there are
    // do the work, and without any the filling thread does it all.
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void CompressionWorkers::Start() {
  const int limit = gThreadLimit.load();
  const int n = limit < 0 ? workers_ : std::min(workers_, limit);
  StartThreads(threads_, static_cast<size_t>(std::max(0, n)), [this] { Work(compress_); });
  started_ = true;
  if (!threads_.empty()) Enlist(this);
}

void CompressionWorkers::Work(int compress) {
  // A compressor's state is per thread.
  RCompressor compressor(compress);
  mu_.Lock();
  ++awake_;
  for (;;) {
    if (!stop_ && !HasWork()) SpinForWork();
    if (!stop_ && !HasWork()) {
      --awake_;
      while (!stop_ && !HasWork()) work_.Wait();
      ++awake_;
    }
    if (stop_) break;
    ++compressing_;
    if (!FindOldestSealed()) {
      CompressAheadPart(compressor);
      --compressing_;
      continue;
    }
    const bool last = CompressPart(next_, compressor, true);
    --compressing_;
    if (!last) continue;
    WriteFromHead(nullptr);
    done_.Signal();
  }
  --awake_;
  mu_.Unlock();
}

void CompressionWorkers::SpinForWork() {
  // A filling thread closes baskets at a steady pace: a worker that has just
  // finished one usually finds the next within this time, and waking a
  // sleeping thread costs the filling thread a system call each time.
  constexpr auto kSpin = std::chrono::microseconds(200);
  const uint64_t seen = tail_;
  const uint64_t seenAhead = aheadSubmitted_.load(std::memory_order_relaxed);
  mu_.Unlock();
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (unsigned k = 1;; ++k) {
    if (submitted_.load(std::memory_order_acquire) != seen || stopping_.load(std::memory_order_relaxed) ||
        aheadSubmitted_.load(std::memory_order_relaxed) != seenAhead)
      break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (k % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  mu_.Lock();
}

void CompressionWorkers::WriteFromHead(RCompressor* compressor) {
  // Only the head job is ever kWriting: it being so means another thread
  // has the turn.
  if (head_ != tail_ && states_[Index(head_)] == State::kWriting) return;
  while (head_ != tail_) {
    const uint64_t job = head_;
    const State s = states_[Index(job)];
    if (s != State::kCompressed && !(s == State::kForFiller && compressor)) break;
    Move(job, s, State::kWriting);
    const int from = partsTaken_[Index(job)];
    mu_.Unlock();
    Slot& h = slots_[Index(job)];
    if (s == State::kForFiller) {
      // The parts no worker took.
      CompressParts(h.job, *compressor, from, h.job.parts);
      FinishParts(h.job);
    }
    commit_(context_, h.job);
    BasketBuffers buffers{std::move(h.job.data), std::move(h.job.zipped)};
    mu_.Lock();
    Move(job, State::kWriting, State::kFree);
    inFlight_ -= h.bytes;
    inFlightCapacity_ -= h.capacity;
    ++head_;
    // A job the filling thread compressed ahead of the workers may be
    // written before they reach it: they never start behind the head.
    next_ = std::max(next_, head_);
    Keep(std::move(buffers));
  }
}

BasketJob* CompressionWorkers::Reserve(size_t bytes) {
  MutexLock lock(&mu_);
  largest_ = std::max(largest_, bytes);
  if (tail_ - head_ == slots_.size()) return nullptr;
  if (tail_ != head_ && inFlight_ + bytes > Budget()) return nullptr;
  Move(tail_, State::kFree, State::kFilling);
  Slot& s = slots_[Index(tail_)];
  s.bytes = bytes;
  return &s.job;
}

void CompressionWorkers::Submit() {
  if (!started_) Start();
  bool wake;
  uint64_t submitted;
  BasketJob* job;
  {
    MutexLock lock(&mu_);
    job = &slots_[Index(tail_)].job;
  }
  PlanParts(*job, compress_);  // still kFilling: the filling thread's, and allocations outside the mutex
  {
    MutexLock lock(&mu_);
    // Without a thread, the job is the filling thread's to compress.
    Move(tail_, State::kFilling, threads_.empty() ? State::kForFiller : State::kSealed);
    partsTaken_[Index(tail_)] = 0;
    partsDone_[Index(tail_)] = 0;
    Slot& s = slots_[Index(tail_)];
    inFlight_ += s.bytes;
    s.capacity = s.job.data.Capacity();
    inFlightCapacity_ += s.capacity;
    mostInFlight_ = std::max(mostInFlight_, inFlightCapacity_);
    ++tail_;
    submitted = tail_;
    wake = awake_ == 0 || (awake_ == compressing_ && largest_ >= kPartBytes);
  }
  // Seen by a waiting worker only once the lock is free, so that it does
  // not block on it; the job is in place before, under the lock.
  submitted_.store(submitted, std::memory_order_release);
  if (wake) work_.Signal();
}

bool CompressionWorkers::HasPartToTake(uint64_t job) const {
  const size_t i = Index(job);
  const State s = states_[i];
  return s == State::kSealed || (s == State::kCompressing && partsTaken_[i] < slots_[i].job.parts);
}

bool CompressionWorkers::FindOldestSealed() {
  while (next_ < tail_ && !HasPartToTake(next_)) ++next_;
  return next_ < tail_;
}

bool CompressionWorkers::CompressPart(uint64_t job, RCompressor& compressor, bool wakeOthers) {
  const size_t i = Index(job);
  BasketJob& j = slots_[i].job;
  const int part = partsTaken_[i]++;
  if (part == 0) Move(job, State::kSealed, State::kCompressing);
  // More waiting than this worker takes: wake another one (from here, so
  // that the filling thread wakes no one while a worker is about).
  if (wakeOthers && FindOldestSealed()) work_.Signal();
  mu_.Unlock();
  CompressParts(j, compressor, part, part + 1);
  mu_.Lock();
  if (++partsDone_[i] < j.parts) return false;
  mu_.Unlock();
  FinishParts(j);  // every part done: the job is this thread's alone
  mu_.Lock();
  Move(job, State::kCompressing, State::kCompressed);
  return true;
}

void CompressionWorkers::CompressAheadPart(RCompressor& compressor) {
  AheadJob a = std::move(ahead_.front());
  ahead_.pop_front();
  mu_.Unlock();
  std::vector<uint8_t> out(compressor.Bound(a.in.size()));
  const size_t stored = compressor.Compress(a.in.data(), a.in.size(), out.data(), a.codec);
  a.parts->Keep(a.k, a.codec, compressor.Level(), std::move(a.in), std::move(out), stored);
  mu_.Lock();
  --aheadInFlight_;
}

bool CompressionWorkers::Ahead(const std::shared_ptr<AheadParts>& parts, int k, Codec codec, const uint8_t* in,
                               size_t n) {
  if (threads_.empty()) return false;
  {
    MutexLock lock(&mu_);
    // Only for a worker with nothing else to do: none of the sealed jobs'
    // parts is left to take, and fewer workers compress than there are,
    // counting the parts already waiting to be compressed ahead.
    if (stop_ || FindOldestSealed() ||
        static_cast<size_t>(compressing_) + ahead_.size() >= threads_.size() || aheadInFlight_ >= kMostAhead)
      return false;
  }
  if (!AheadParts::Reserve(n)) return false;
  AheadJob a;
  a.parts = parts;
  a.k = k;
  a.codec = codec;
  a.in.assign(in, in + n);  // the basket fills on, and its buffer may move
  {
    MutexLock lock(&mu_);
    if (stop_) {
      AheadParts::Release(n);
      return false;
    }
    ahead_.push_back(std::move(a));
    ++aheadInFlight_;
  }
  aheadSubmitted_.fetch_add(1, std::memory_order_relaxed);
  work_.Signal();
  return true;
}

bool CompressionWorkers::CompressNewest(RCompressor& compressor) {
  if (!FindOldestSealed() || tail_ - next_ < 2) return false;
  uint64_t job = tail_;
  while (--job > next_ && !HasPartToTake(job)) {
  }
  if (job == next_) return false;
  // One part at a time, so that the filling thread is soon back to what it
  // waits for.
  CompressPart(job, compressor, false);
  return true;
}

void CompressionWorkers::FlushLocked(FlushWait wait, RCompressor& compressor) {
  std::vector<std::thread> helpers;
  {
    MutexLock lock(&mu_);
    if (wait == FlushWait::kNone) {
      WriteFromHead(&compressor);
      return;
    }
    if (wait == FlushWait::kAll) StartHelpers(helpers);
    const uint64_t first = head_;
    while (head_ != tail_ && (wait == FlushWait::kAll || head_ == first)) {
      const State h = states_[Index(head_)];
      if (h == State::kCompressed || h == State::kForFiller) {
        WriteFromHead(&compressor);
        continue;
      }
      if (CompressNewest(compressor)) continue;
      done_.Wait();
    }
  }
  // Every job is written: the helpers have found no part left, or will.
  for (std::thread& t : helpers) t.join();
}

void CompressionWorkers::StartHelpers(std::vector<std::thread>& helpers) {
  // Jobs for the filling thread alone (no worker started) are not theirs.
  if (helpers_ == 0 || stop_ || threads_.empty()) return;
  size_t parts = 0;
  for (uint64_t job = next_; job < tail_; ++job)
    if (HasPartToTake(job)) parts += static_cast<size_t>(slots_[Index(job)].job.parts - partsTaken_[Index(job)]);
  const size_t started = threads_.size() + 1;  // the workers and this thread
  if (parts <= started) return;
  StartThreads(helpers, std::min(static_cast<size_t>(helpers_), parts - started), [this] { Help(); });
}

void CompressionWorkers::Help() {
  RCompressor compressor(compress_);
  MutexLock lock(&mu_);
  while (!stop_ && FindOldestSealed()) {
    if (!CompressPart(next_, compressor, true)) continue;
    WriteFromHead(nullptr);
    done_.Signal();
  }
}

BasketBuffers CompressionWorkers::Take(size_t capacity) {
  MutexLock lock(&mu_);
  if (kept_.empty()) return BasketBuffers{RBuffer(), RBuffer()};
  auto it = kept_.lower_bound(capacity);
  // None large enough: the largest, which the caller grows (a large buffer
  // grows without a copy, and the pages it has keep serving), rather than a
  // new one whose pages are all fresh.
  if (it == kept_.end()) it = std::prev(kept_.end());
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
  if (keptBytes_ + capacity > mostInFlight_ + kKeptLargest * largest_) return;  // freed
  keptBytes_ += capacity;
  kept_.emplace(capacity, std::move(buffers));
}

void CompressionWorkers::Stop() {
  {
    MutexLock lock(&mu_);
    if (stop_) return;
    stop_ = true;
    stopping_.store(true, std::memory_order_relaxed);
  }
  work_.SignalAll();
  done_.SignalAll();
  if (threads_.empty()) return;  // every job was the filling thread's already
  for (std::thread& t : threads_) t.join();
  Unlist(this);
  threads_.clear();
  // Jobs no worker took are left to the filling thread, as without threads,
  // so that a later Close still writes every basket.
  MutexLock lock(&mu_);
  // Parts no worker compressed ahead are simply compressed with their
  // baskets.
  for (const AheadJob& a : ahead_) AheadParts::Release(a.in.size());
  aheadInFlight_ -= static_cast<int>(ahead_.size());
  ahead_.clear();
  for (uint64_t job = next_; job < tail_; ++job) {
    const State s = states_[Index(job)];
    // A job of parts some worker compressed keeps them: the filling thread
    // compresses the others (WriteFromHead).
    if (s == State::kSealed || (s == State::kCompressing && HasPartToTake(job))) Move(job, s, State::kForFiller);
  }
  next_ = tail_;
}

}  // namespace rootio
