// The part of the whole-run fuzz target built without sanitizers and
// coverage: the board buffer's destructor, which only releases 16 x 100000
// slots and would otherwise dominate every run.  Its constructor (Data.cpp)
// is built the same way in the fuzz build.
#include "decoder/Data.h"

void DeleteBoardBuffer(Data* d) { delete d; }
