#include "output/FillingThread.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>

#include "TClonesArray.h"
#include "TFile.h"
#include "TGraph.h"
#include "TTree.h"

FillingThread::FillingThread(unsigned long long firstEvID, TClonesArray* clones)
    : nextEvID_(firstEvID), clones_(clones) {
  for (Batch& b : batches_) {
    b.multi.resize(kBatchEvents);
    b.hits.resize(kBatchHits);
    if (clones_) {
      b.storesEnd.resize(kBatchEvents);
      b.traceLength.resize(kBatchHits);
      b.stores.reserve(kBatchHits);
      b.traces.reserve(kBatchHits);
    }
  }
  gather_ = &batches_[0];
}

FillingThread::~FillingThread() { Stop(); }

void FillingThread::Start(TTree* tree, TFile* file) {
  // Every signal blocked while the thread is made, so that it inherits the
  // mask: handlers run on the building thread, as without this thread.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  thread_ = std::thread([this, tree, file] { Run(tree, file); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

std::vector<unsigned short>& FillingThread::NextTrace(int position, bool opensEvent, size_t samples) {
  Batch& b = *gather_;
  if (opensEvent) b.stores.push_back(TraceStore{-1, b.traceCount});
  if (b.traceCount == b.traces.size()) b.traces.emplace_back();
  b.stores.push_back(TraceStore{position, b.traceCount});
  b.sampleCount += samples;
  return b.traces[b.traceCount++];
}

void FillingThread::StoreTrace(int position, const std::vector<unsigned short>& samples, bool opensEvent) {
  NextTrace(position, opensEvent, samples.size()).assign(samples.begin(), samples.end());
}

void FillingThread::TakeTrace(int position, std::vector<unsigned short>& samples, bool opensEvent) {
  NextTrace(position, opensEvent, samples.size()).swap(samples);
}

void FillingThread::Hand() {
  Batch& b = *gather_;
  const size_t m = multi_evt;  // at most MaxMulti: the batch has room for it
  Hit* h = &b.hits[b.hitCount];
  for (size_t k = 0; k < m; ++k) h[k] = Hit{e_t[k], bd[k], ch[k], e[k], e_f[k]};
  if (clones_) {
    std::copy_n(traceLength, m, &b.traceLength[b.hitCount]);
    b.storesEnd[b.events] = static_cast<uint32_t>(b.stores.size());
  }
  b.multi[b.events++] = static_cast<unsigned short>(m);
  b.hitCount += m;
  if (b.events == kBatchEvents || b.hitCount + MaxMulti > kBatchHits || b.sampleCount >= kBatchSamples) Submit();
}

void FillingThread::ForgetOpenEvent() {
  if (!clones_) return;  // no traces, nothing stored
  Batch& b = *gather_;
  const size_t kept = b.events ? b.storesEnd[b.events - 1] : 0;
  if (b.stores.size() == kept) return;
  // The traces of the stores dropped stay as storage for reuse.
  b.traceCount = b.stores[kept].trace;
  b.stores.resize(kept);
}

void FillingThread::Submit() {
  rootio::MutexLock lock(&mu_);
  while (tail_ - head_ == kQueued) {
    full_ = true;
    freed_.Wait();
  }
  full_ = false;
  ++tail_;
  // Not queued, so the filling thread is done with it.
  gather_ = &batches_[tail_ % (kQueued + 1)];
  gather_->events = gather_->hitCount = gather_->traceCount = gather_->sampleCount = 0;
  gather_->stores.clear();
  if (idle_) queued_.Signal();
}

int FillingThread::Finish() {
  if (!thread_.joinable()) return Failure();
  if (gather_->events > 0) Submit();
  {
    rootio::MutexLock lock(&mu_);
    draining_ = true;
    queued_.Signal();
  }
  thread_.join();
  return Failure();
}

void FillingThread::Stop() {
  if (!thread_.joinable()) return;
  {
    rootio::MutexLock lock(&mu_);
    stop_ = true;
    queued_.Signal();
  }
  thread_.join();
}

void FillingThread::Run(TTree* tree, TFile* file) {
  mu_.Lock();
  for (;;) {
    while (!stop_ && !draining_ && head_ == tail_) {
      idle_ = true;
      queued_.Wait();
    }
    idle_ = false;
    if (stop_ || head_ == tail_) break;  // stopped, or drained
    Batch& b = batches_[head_ % (kQueued + 1)];
    mu_.Unlock();
    // After a failed fill nothing more is written; the batches still go by,
    // so that the building thread never waits for a free one in vain.
    if (Failure() == 0) {
      if (const int err = FillBatch(tree, file, b)) failure_.store(err, std::memory_order_release);
    }
    mu_.Lock();
    ++head_;
    if (full_) freed_.Signal();
  }
  mu_.Unlock();
}

void FillingThread::StoreTraces(Batch& b, size_t from, size_t to) {
  // The samples a few traces ahead are fetched while these are stored:
  // they lie wherever the boards' buffers held them.
  constexpr size_t kAhead = 8;
  for (size_t i = from; i < to; ++i) {
    const TraceStore& t = b.stores[i];
    if (t.position < 0) {
      clones_->Clear("C");
      continue;
    }
    if (t.trace + kAhead < b.traceCount) {
      // Every line of its first few: a trace of 32 samples straddles two.
      const std::vector<unsigned short>& next = b.traces[t.trace + kAhead];
      const char* p = reinterpret_cast<const char*>(next.data());
      const size_t bytes = std::min<size_t>(next.size() * sizeof(unsigned short), 4 * 64);
      for (size_t o = 0; o < bytes; o += 64) __builtin_prefetch(p + o);
      if (bytes) __builtin_prefetch(p + bytes - 1);
    }
    TGraph* g = static_cast<TGraph*>(clones_->ConstructedAt(t.position, "C"));
    g->Clear();
    g->TakePoints(b.traces[t.trace]);
  }
}

int FillingThread::FillBatch(TTree* tree, TFile* file, Batch& b) {
  size_t at = 0, stores = 0;
  for (size_t k = 0; k < b.events; ++k) {
    const size_t m = b.multi[k];
    if (clones_) {
      StoreTraces(b, stores, b.storesEnd[k]);
      stores = b.storesEnd[k];
      std::copy_n(&b.traceLength[at], m, entry_.traceLength);
    }
    entry_.evID = nextEvID_;
    entry_.multi = static_cast<unsigned short>(m);
    const Hit* h = &b.hits[at];
    for (size_t i = 0; i < m; ++i) {
      entry_.et[i] = h[i].et;
      entry_.bd[i] = h[i].bd;
      entry_.ch[i] = h[i].ch;
      entry_.e[i] = h[i].e;
      entry_.ef[i] = h[i].ef;
    }
    at += m;
    const bool filled = tree->Fill() >= 0;
    if (const int err = file->GetErrno()) return err;
    if (!filled) return EIO;
    ++nextEvID_;
  }
  return 0;
}
