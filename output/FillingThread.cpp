#include "output/FillingThread.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

#include "TFile.h"
#include "TTree.h"

FillingThread::FillingThread(unsigned long long firstEvID) : nextEvID_(firstEvID) {
  for (Batch& b : batches_) {
    b.multi.resize(kBatchEvents);
    b.hits.resize(kBatchHits);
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

void FillingThread::Hand() {
  const size_t m = multi_evt;
  if (gather_->events == kBatchEvents || gather_->hitCount + m > kBatchHits) Submit();
  Batch& b = *gather_;
  b.multi[b.events++] = static_cast<unsigned short>(m);
  Hit* h = &b.hits[b.hitCount];
  for (size_t k = 0; k < m; ++k) h[k] = Hit{e_t[k], bd[k], ch[k], e[k], e_f[k]};
  b.hitCount += m;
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
  gather_->events = gather_->hitCount = 0;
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
    const Batch& b = batches_[head_ % (kQueued + 1)];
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

int FillingThread::FillBatch(TTree* tree, TFile* file, const Batch& b) {
  size_t at = 0;
  for (size_t k = 0; k < b.events; ++k) {
    const size_t m = b.multi[k];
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
