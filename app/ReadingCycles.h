// Reading cycles and end of run.
//
// After the output file exists, the input files are measured, opened and
// given one board buffer each (file i in sorted order feeds data[i], board
// position i), then read side by side: one board aggregate per file per
// cycle, each decoded into its file's buffer, then one builder pass in normal
// mode.  The cycles stop after the first cycle at whose end any file is used
// up; then the files are closed, a final builder pass runs, the output is
// written and closed and the summary printed.
//
// A file is used up when a read ran into its end, when its position is not
// below its measured size, or when reading it had to stop: a word without the
// board-aggregate tag, an aggregate of size 0, an incomplete header word or a
// truncated aggregate.  Each of these is reported with the byte offset.
#pragma once

#include <vector>

#include "app/InputFile.h"

class Data;

extern std::vector<InputFile> inFile;               // the input files, sorted order
extern std::vector<unsigned long long> inFileSize;  // sizes measured before reading
// Board buffers, one per input file (nData of them), created in the opening
// pass and never deleted: they live until the program ends.
extern Data** data;
extern int nData;

// Runs everything from the start of input to the summary and returns the exit
// status of the program: 0 after a complete run, -1 when an input file cannot
// be opened or the output cannot be written (no output file is left then).
int RunReadingCycles();
