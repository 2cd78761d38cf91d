// The event record: the process-wide variables that hold the event being
// built, and the output objects it is written to.  All zero at start.  The
// operations on them (creating, writing and closing the output, storing a
// trace) are in output/Output.h.
//
// The builder places hit m of the current event at index m of the per-hit
// arrays and raises multi_evt; WriteEvent turns the record into one tree
// entry.  Entries at and above multi_evt are stale and never written.
#pragma once

class TClonesArray;
class TGraph;
class TFile;
class TTree;

constexpr int MaxMulti = 100;

extern unsigned long long evID;       // events written so far
extern unsigned short multi_evt;      // hits placed in the current event
extern unsigned short bd[MaxMulti];   // boardID of each hit
extern unsigned short ch[MaxMulti];   // channel 0..15
extern unsigned short e[MaxMulti];    // energy
extern unsigned long long e_t[MaxMulti];  // time stamp, ticks of 4 ns
extern unsigned short e_f[MaxMulti];  // fine time
extern unsigned short traceLength[MaxMulti];  // samples per hit (traces on), at most kMaxTraceLength
// The largest sample count traceLength can show; a longer trace shows this.
constexpr unsigned kMaxTraceLength = 65535;
// Traces stored since CreateOutput that were longer than kMaxTraceLength.
extern unsigned long long longTraces;

extern TClonesArray* arrayTrace;      // one TGraph per hit (traces on)
extern TGraph* trace;                 // the graph being stored
extern TFile* outRootFile;
extern TTree* tree;
