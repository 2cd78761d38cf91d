// Placeholder until the output file is written: keeps the program linkable.
#include "Record.h"

bool CreateOutput(const TString&, bool) { return true; }
void WriteEvent() {
  ++evID;
  multi_evt = 0;
}
bool CloseOutput() { return true; }
bool OutputFailed() { return false; }
void DiscardOutput() {}
void StoreTrace(const std::vector<unsigned short>&, bool) {}
