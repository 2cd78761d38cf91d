#include "output/Branches.h"

#include "TClonesArray.h"
#include "TTree.h"

void MakeOutputBranches(TTree& tree, const OutputArrays& a) {
  tree.Branch("evID", a.evID, "event_ID/l", 32000);
  tree.Branch("multi_evt", a.multi, "multi_evt/s", 32000);
  tree.Branch("bd", a.bd, "bd[multi_evt]/s", 32000);
  tree.Branch("ch", a.ch, "ch[multi_evt]/s", 32000);
  tree.Branch("e", a.e, "e[multi_evt]/s", 32000);
  tree.Branch("e_t", a.et, "e_timestamp[multi_evt]/l", 32000);
  // The leaf of "e_f" is named "e_timestamp", like the leaf of "e_t": the
  // program's established leaf name, kept on purpose for existing readers.
  tree.Branch("e_f", a.ef, "e_timestamp[multi_evt]/s", 32000);
  if (a.trace) {
    tree.Branch("traceLength", a.traceLength, "traceLength[multi_evt]/s", 32000);
    tree.Branch("trace", a.trace, 2560000, 99);
    a.trace->BypassStreamer(true);
  }
}
