// What guards the state that rootio's threads share, said so that clang's
// thread-safety analysis (-Wthread-safety) checks it: the annotation macros,
// a mutex and its scoped lock and condition variable, and the write turn of
// a file.  The turn is rootio's own; the rest also serves the threads of
// rootio's users (the output's filling thread).  Other compilers see plain
// code.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define ROOTIO_TSA(x) __attribute__((x))
#else
#define ROOTIO_TSA(x)
#endif

#define CAPABILITY(x) ROOTIO_TSA(capability(x))
#define SCOPED_CAPABILITY ROOTIO_TSA(scoped_lockable)
#define GUARDED_BY(x) ROOTIO_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) ROOTIO_TSA(pt_guarded_by(x))
#define REQUIRES(...) ROOTIO_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ROOTIO_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ROOTIO_TSA(release_capability(__VA_ARGS__))
#define EXCLUDES(...) ROOTIO_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ROOTIO_TSA(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS ROOTIO_TSA(no_thread_safety_analysis)

namespace rootio {

class CondVar;

// A mutex the analysis knows.
class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// A condition variable waited on with its Mutex held.
class CondVar {
 public:
  explicit CondVar(Mutex* mu) : mu_(mu) {}
  // Releases the mutex while it waits; holds it again on return.
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  Mutex* const mu_;
  std::condition_variable cv_;
};

// The turn to write a file: whoever holds it may append records and enter
// baskets in the branches' tables.  Not a lock: the turn is handed over by
// the compression pool's state (one thread at a time writes the oldest
// compressed basket; the filling thread writes its other records only when
// no basket is in flight), and these annotations let the compiler check
// that every write happens inside a turn.
class CAPABILITY("write turn") WriteTurn {
 public:
  void Take() ACQUIRE() {}
  void Give() RELEASE() {}
  // For the pool's commit function: it runs only inside a turn.
  void AssertTaken() const ASSERT_CAPABILITY(this) {}
};

}  // namespace rootio
