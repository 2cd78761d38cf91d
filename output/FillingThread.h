// The filling thread: the tree is filled on a thread of its own, so that
// building the next events and filling the tree (the branches' buffers, the
// traces' graphs, sealing and handing baskets to the compression workers)
// overlap (private to output/).
//
// WriteEvent copies each event's record (a few bytes per hit) into the
// batch being gathered, and StoreTrace each trace with what it was asked to
// do with it; a full batch goes through a bounded queue to the thread,
// which replays the trace storage into the clones array the tree reads and
// fills the tree from its own copy of the record, one entry per event in
// the order they were handed over.  So the tree, and every byte of the
// file, is what filling on the building thread gives.
//
// The samples are not copied on the way: the builder's trace (a consumed
// hit's) is swapped into the batch, and on the filling thread into its
// graph, each handing back storage it held before (StoreTakenTrace), so
// the vectors go round between the board buffers, the batches and the
// graphs.  The building thread then touches no sample, whatever the number
// of boards whose buffers they lie in; the filling thread fetches the
// samples of the next traces of its batch ahead.
//
// A failed fill stops the thread's filling: nothing more is written.  The
// building thread learns of it at its next event or check (Failure), as it
// learns of a basket whose write failed on a compression worker: a failed
// write is seen within the events in flight (at most kQueued batches),
// never lost, and reported once by the building thread.
//
// With one CPU a second thread would only take turns with the first: the
// tree is then filled by WriteEvent, as without this thread.
//
// Thread safety: StoreTrace, TakeTrace, Hand, ForgetOpenEvent, Failure,
// Finish and Stop are the building thread's; the filling thread runs Run,
// and alone touches the clones array while it runs.  The queue's state is guarded by
// mu_; a batch belongs to the building thread while it gathers into it and
// to the filling thread from the moment it is handed over until it is
// handed back as free.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "RThreadSafety.h"
#include "output/Record.h"

class TClonesArray;
class TFile;
class TTree;

class FillingThread {
 public:
  // The values one tree entry is filled from: the branch addresses of a
  // tree this thread fills (MakeOutputBranches on them).
  struct Entry {
    unsigned long long evID = 0;
    unsigned short multi = 0;
    unsigned short bd[MaxMulti] = {};
    unsigned short ch[MaxMulti] = {};
    unsigned short e[MaxMulti] = {};
    unsigned long long et[MaxMulti] = {};
    unsigned short ef[MaxMulti] = {};
    unsigned short traceLength[MaxMulti] = {};
  };

  // `firstEvID` is the evID of the first event to be handed over; `clones`,
  // null with traces off, the array the tree's trace branch reads.
  FillingThread(unsigned long long firstEvID, TClonesArray* clones);
  ~FillingThread();  // Stop()
  FillingThread(const FillingThread&) = delete;
  FillingThread& operator=(const FillingThread&) = delete;

  // Where the tree's branches must read their values.
  Entry* entry() { return &entry_; }
  // Starts the thread, which fills `tree` (whose branches read entry()) in
  // `file`.
  void Start(TTree* tree, TFile* file);

  // StoreTrace's work for graph `position` of the event being built: the
  // samples are copied now and stored into the clones array on the filling
  // thread, as StoreTrace stores them (Output.h).
  void StoreTrace(int position, const std::vector<unsigned short>& samples, bool opensEvent);
  // The same, taking the samples' storage instead of copying them: `samples`
  // gets storage the batch held before (StoreTakenTrace).
  void TakeTrace(int position, std::vector<unsigned short>& samples, bool opensEvent);
  // Hands over the event in the record (multi_evt hits of bd, ch, e, e_t,
  // e_f, and traceLength with traces) and its traces; it is filled as entry
  // evID = firstEvID + the events before it.  Waits while the queue is full.
  void Hand();
  // Drops the traces stored for an event that is not handed over.
  void ForgetOpenEvent();
  // The system's reason of the first failed fill, or 0: without waiting.
  int Failure() const { return failure_.load(std::memory_order_acquire); }
  // Hands over the batch being gathered, waits until every event is filled
  // and joins the thread.  The reason of a failed fill, or 0.
  int Finish();
  // Joins the thread without filling what is left: for a run that aborts.
  void Stop();

 private:
  // Events handed over together: a batch is as large as a few hundred kB
  // of record and a million samples allow, and the thread then fills them
  // without a word with the building thread.  A batch is handed over once
  // the next event might not fit its record (an event never spans two), or
  // once its traces hold a million samples.
  static constexpr size_t kBatchHits = 16384;
  static constexpr size_t kBatchEvents = 4096;
  static constexpr size_t kBatchSamples = size_t(1) << 20;
  // Batches queued at most.  With traces off and large aggregates the
  // thread idles while the building thread reads and decodes the next one;
  // queues of 12 to 64 batches keep it filling then, but none was faster
  // in interleaved runs: what the two threads do side by side, each does
  // slower (with 64 queued, the same fills took this thread 45 % longer).
  static constexpr size_t kQueued = 4;
  // A hit's values side by side: copied by a loop over the event's hits,
  // not by a call per array (a few bytes each, as events hold a hit or two).
  struct Hit {
    unsigned long long et;
    unsigned short bd, ch, e, ef;
  };
  static_assert(sizeof(Hit) == 16, "four hits to a cache line");
  // One StoreTrace: graph `position` gets the batch's trace `trace`; a
  // position of -1 empties the clones array first.
  struct TraceStore {
    int position;
    size_t trace;
  };
  static constexpr size_t kLine = 64;
  // Each on cache lines of its own: the building thread writes the counts
  // of the one it gathers for every event, while the filling thread reads
  // those of the one it fills, its neighbour in batches_.
  struct alignas(kLine) Batch {
    std::vector<unsigned short> multi;    // per event
    std::vector<uint32_t> storesEnd;      // per event: its trace stores end here
    std::vector<Hit> hits;                // the events' hits back to back
    std::vector<unsigned short> traceLength;  // per hit, with traces
    std::vector<TraceStore> stores;       // the events' trace stores back to back
    // Their traces [0, traceCount); the ones beyond, storage kept for reuse.
    std::vector<std::vector<unsigned short>> traces;
    size_t events = 0, hitCount = 0, traceCount = 0, sampleCount = 0;
  };
  // The gathering batch's next trace, for a store at `position`.
  std::vector<unsigned short>& NextTrace(int position, bool opensEvent, size_t samples);

  void Run(TTree* tree, TFile* file) EXCLUDES(mu_);
  // Hands over the gathering batch (waiting while kQueued are queued); the
  // next one, free, becomes the gathering one.
  void Submit() EXCLUDES(mu_);
  // Fills one batch; the reason of a failed fill, or 0.
  int FillBatch(TTree* tree, TFile* file, Batch& b);
  // The trace stores of one event, as StoreTrace does them.
  void StoreTraces(Batch& b, size_t from, size_t to);

  // Each thread's own fields on cache lines of their own, apart from the
  // failure both read: a line that both threads touched for every event
  // would move between their caches for every event.

  // The filling thread's, while it runs.
  alignas(kLine) Entry entry_;
  unsigned long long nextEvID_;
  // Written once, by the filling thread; read for every event.
  alignas(kLine) std::atomic<int> failure_{0};
  // The gathering batch: the building thread's alone.  The array, read by
  // both for every event, is here, away from nextEvID_, which the filling
  // thread writes for every event.
  alignas(kLine) Batch* gather_ = nullptr;
  TClonesArray* const clones_;
  std::thread thread_;

  // Batches by number, the slot being number % (kQueued + 1): [head_, tail_)
  // are queued, oldest first; batch tail_ is the one the building thread
  // gathers into.
  alignas(kLine) rootio::Mutex mu_;
  rootio::CondVar queued_{&mu_};  // a batch was queued, or stop
  rootio::CondVar freed_{&mu_};   // a batch was filled
  uint64_t head_ GUARDED_BY(mu_) = 0;
  uint64_t tail_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;      // fill nothing more, end
  bool draining_ GUARDED_BY(mu_) = false;  // end once the queue is empty
  bool idle_ GUARDED_BY(mu_) = false;      // the filling thread waits for a batch
  bool full_ GUARDED_BY(mu_) = false;      // the building thread waits for a free one
  Batch batches_[kQueued + 1];
};

// The output's filling thread while one runs, else null (Output.cpp): for
// the trace storage.
FillingThread* OutputFillingThread();
