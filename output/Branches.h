// The branches of the output tree, in one place: the program's output, the
// tool that writes trees of its shape and the filling benchmark all make
// them here.
#pragma once

#include "RtypesCore.h"

class TClonesArray;
class TTree;

// Where the values of one entry are: the event number, the hit count and
// the per-hit arrays (MaxMulti entries each), and with traces the lengths
// and the clones array of TGraph.
struct OutputArrays {
  ULong64_t* evID;
  UShort_t* multi;
  UShort_t* bd;
  UShort_t* ch;
  UShort_t* e;
  ULong64_t* et;
  UShort_t* ef;
  UShort_t* traceLength = nullptr;  // with trace only
  TClonesArray* trace = nullptr;    // null: no trace branches
};

// Makes the branches "evID", "multi_evt", "bd", "ch", "e", "e_t", "e_f" and,
// with a clones array, "traceLength" and "trace" (its streamer bypassed),
// with the basket sizes the program's outputs have always had: 32000 bytes,
// 2560000 for the traces, split level 99.
void MakeOutputBranches(TTree& tree, const OutputArrays& a);
