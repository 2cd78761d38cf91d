// rootio's own settings, beyond ROOT's interface: the compression workers
// and the direct writes.
//
// Full baskets are compressed by worker threads while the filling thread
// fills on; the file's bytes are the same with any number of workers.  A file
// has, from its creation on, the CPUs this process may run on (its affinity
// mask, so taskset, cpusets and batch systems' pinning count) minus one
// workers, at most kMaxCompressionWorkers; with one CPU, none (the filling
// thread compresses).
#pragma once

namespace rootio {

// Ten: with a traces tree's filling thread as lean as it is now, eight
// workers were all busy through a 4-board traces run while it filled.  In
// four sets of 5 to 8 interleaved runs, the fastest with ten took 3.52-4.48
// s against 3.98-4.67 s with eight, and the median was lower in three of
// them; twelve were no faster than eight (their memory traffic slows the
// filling thread).
constexpr int kMaxCompressionWorkers = 10;
int DefaultCompressionWorkers();
// Sets the workers of the files created from now on (n < 0: the default
// again); for tests that compare the bytes.
void SetCompressionWorkers(int n);
// For tests: at most n worker threads start from now on, as when the system
// refuses to create more (n < 0: no limit).  The workers that do start do
// the work, and without any the filling thread does it all.
void TEST_LimitWorkerThreads(int n);
// For tests: the threads a flush of every basket may add to the workers of
// the files created from now on (n < 0: as the CPUs allow, with the default
// workers only).
void TEST_SetFlushHelpers(int n);
// For tests: whether the files created from now on may write directly,
// past the page cache (RDirectOutput.h; n < 0: where the file system takes
// it, as by default; 0: never; 2: tried, and every one refused by the
// system).
void TEST_SetDirectWrites(int n);

}  // namespace rootio
