// Trace storage: each placed hit's samples become graph multi_evt of arrayTrace.
#include <vector>

#include "output/Output.h"
#include "output/Record.h"
#include "TClonesArray.h"
#include "TGraph.h"

void StoreTrace(const std::vector<unsigned short>& samples, bool opensEvent) {
  if (!arrayTrace) return;  // traces off: there is nowhere to store
  const int m = multi_evt;
  if (m >= MaxMulti) return;  // the record holds no such hit

  // The event's first hit empties the array, so the entry carries exactly one
  // graph per hit of its own event.  The graphs themselves are kept for reuse.
  if (opensEvent) arrayTrace->Clear("C");

  // The count is kept to 16 bits; only that many samples become points.
  traceLength[m] = static_cast<unsigned short>(samples.size());
  trace = static_cast<TGraph*>(arrayTrace->ConstructedAt(m, "C"));
  trace->Clear();
  const int n = traceLength[m];
  // Invariant: n <= samples.size(); point i is (i, sample i).
  for (int i = 0; i < n; i++) trace->SetPoint(i, i, samples[static_cast<size_t>(i)]);
}
