// Parts of the whole-run fuzz target built without sanitizers and coverage:
// the board buffer's constructor and destructor, which only set and release
// 16 x 100000 slots and would otherwise dominate every run.
#include "decoder/Data.h"

void DeleteBoardBuffer(Data* d) { delete d; }
