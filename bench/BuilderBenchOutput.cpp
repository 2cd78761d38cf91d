// The output side as the builder benchmark needs it: WriteEvent does to the
// record what the real one does, without a tree; traces are not stored.
#include "output/Output.h"
#include "output/Record.h"

void WriteEvent() {
  ++evID;
  multi_evt = 0;
}
void StoreTrace(const std::vector<unsigned short>&, bool) {}
void StoreTakenTrace(std::vector<unsigned short>&, bool) {}
