// The event record: the process-wide variables that hold the event being
// built, and the output objects it is written to.  All zero at start.
//
// The builder places hit m of the current event at index m of the per-hit
// arrays and raises multi_evt; WriteEvent turns the record into one tree
// entry.  Entries at and above multi_evt are stale and never written.
#pragma once

#include <vector>

class TClonesArray;
class TGraph;
class TFile;
class TTree;
class TString;

constexpr int MaxMulti = 100;

extern unsigned long long evID;       // events written so far
extern unsigned short multi_evt;      // hits placed in the current event
extern unsigned short bd[MaxMulti];   // boardID of each hit
extern unsigned short ch[MaxMulti];   // channel 0..15
extern unsigned short e[MaxMulti];    // energy
extern unsigned long long e_t[MaxMulti];  // time stamp, ticks of 4 ns
extern unsigned short e_f[MaxMulti];  // fine time
extern unsigned short traceLength[MaxMulti];  // samples per hit (traces on)

extern TClonesArray* arrayTrace;      // one TGraph per hit (traces on)
extern TGraph* trace;                 // the graph being stored
extern TFile* outRootFile;
extern TTree* tree;

// Creates the output file (in the conversion directory), the tree "tree" and
// its branches.  Returns false, after printing the one-line reason, when the
// file cannot be created; the caller then ends the run with exit status -1.
bool CreateOutput(const TString& outFileName, bool traceOn);
// Fills one tree entry from the record, raises evID and resets multi_evt.
void WriteEvent();
// Writes the tree, closes the file and moves it to its final name.  Returns
// false, after printing the one-line reason, when anything of the output
// failed; no partial file is then left behind.
bool CloseOutput();
// True once a write of the output has failed (the reason is already printed).
bool OutputFailed();
// Removes the partially written output (a run that aborts).
void DiscardOutput();

// Stores the trace of the hit at position multi_evt as graph multi_evt of
// arrayTrace; `opensEvent` for the event's first hit clears the array first.
void StoreTrace(const std::vector<unsigned short>& samples, bool opensEvent);
