/*
 * Defines the one event record that trace storage and output share.
 */
#include "output/Record.h"

unsigned long long evID = 0;
unsigned short multi_evt = 0;
unsigned short bd[MaxMulti] = {};
unsigned short ch[MaxMulti] = {};
unsigned short e[MaxMulti] = {};
unsigned long long e_t[MaxMulti] = {};
unsigned short e_f[MaxMulti] = {};
unsigned short traceLength[MaxMulti] = {};
unsigned long long longTraces = 0;

TClonesArray* arrayTrace = nullptr;
TGraph* trace = nullptr;
TFile* outRootFile = nullptr;
// While this is null, WriteEvent fills nothing and CloseOutput returns false.
TTree* tree = nullptr;
