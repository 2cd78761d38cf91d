// The event builder pass and the buffer compaction.
#pragma once

class Data;

// One builder pass over the board buffers data[0..nData-1] (board positions in
// input-file order).  Builds events from the earliest pending hits, writes
// each with WriteEvent (and its traces with StoreTrace when traceOn), then
// compacts every buffer so that only pending hits remain (from each channel's
// FirstSlot on).
// isLastEvent: final pass, builds every hit still held.  A normal pass in
// which some channel holds half its capacity or more runs as a final pass.
void EventBuilder_raw(Data** data, int nData, unsigned int timeWindow, bool traceOn,
                      bool isLastEvent, unsigned int verbose);

// The builder remembers from pass to pass, in each buffer (Data::Runs), how
// far each channel's held hits have been cut into time-ordered runs, so that
// it looks at each hit once.  Code that rewrites a buffer's held hits other
// than by decoding into free slots (tests, benchmarks) calls
// Data::ForgetRuns to have that buffer cut again.

// The largest tick difference d for which the window test
// ((d * 4.0) * 1e-9) * 1e6 <= timeWindow holds.  The test is monotonic in d,
// so "d <= BuilderWindowTicks(w)" is the same test in integer arithmetic.
unsigned long long BuilderWindowTicks(unsigned int timeWindow);

// A normal pass runs as a final pass when some channel holds this many hits
// (half of what its 16-bit count can hold).
constexpr unsigned BuilderFlushHeldHits = 32768;

// Run-wide counts the summary reports.
// Hits consumed by the gathering without being built (passed over before a
// later joining hit of their channel).
extern unsigned long long builderPassedOver;
// Normal passes that ran as final passes because a channel was half full.
extern unsigned long long builderEarlyFlushes;

// Work counts of the builder, for the benchmarks: hits looked at by the cut
// into time-ordered runs (each held hit once, in the pass after it arrived),
// and hits moved by the compaction.
extern unsigned long long BenchBuilderHitsCut;
extern unsigned long long BenchBuilderHitsMoved;
