// Trace storage: each placed hit's samples become graph multi_evt of arrayTrace.
#include <vector>

#include "output/FillingThread.h"
#include "output/Output.h"
#include "output/Record.h"
#include "TClonesArray.h"
#include "TGraph.h"

namespace {

// The record's part of storing the trace of hit m: its length.  The 16-bit
// count cannot show a longer trace: it stops at its largest value, the graph
// still gets every sample, and the run counts the trace.
void NoteTraceLength(int m, size_t n) {
  if (n > kMaxTraceLength) longTraces++;
  traceLength[m] = static_cast<unsigned short>(n > kMaxTraceLength ? kMaxTraceLength : n);
}

}  // namespace

void StoreTakenTrace(std::vector<unsigned short>& samples, bool opensEvent) {
  FillingThread* f = OutputFillingThread();
  if (!f || !arrayTrace || multi_evt >= MaxMulti) {
    StoreTrace(samples, opensEvent);
    return;
  }
  NoteTraceLength(multi_evt, samples.size());
  f->TakeTrace(multi_evt, samples, opensEvent);
}

void StoreTrace(const std::vector<unsigned short>& samples, bool opensEvent) {
  if (!arrayTrace) return;  // traces off: there is nowhere to store
  const int m = multi_evt;
  if (m >= MaxMulti) return;  // the record holds no such hit
  NoteTraceLength(m, samples.size());

  // With a filling thread the graphs are stored there, the same way, from a
  // copy of the samples.
  if (FillingThread* f = OutputFillingThread()) {
    f->StoreTrace(m, samples, opensEvent);
    return;
  }
  // The event's first hit empties the array, so the entry carries exactly one
  // graph per hit of its own event.  The graphs themselves are kept for reuse.
  if (opensEvent) arrayTrace->Clear("C");
  trace = static_cast<TGraph*>(arrayTrace->ConstructedAt(m, "C"));
  trace->Clear();
  // Point i is (i, sample i), set for i = 0, 1, ... in order: SetPoint for
  // each sample, done by the graph in one call.
  trace->SetPoints(static_cast<int>(samples.size()), samples.data());
}
