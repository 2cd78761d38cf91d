// Run set-up: the built-in directories, the run settings read from the
// command line, the number conversion used for every number read from text,
// and the start-up texts (banner, usage, settings echo).
//
// The settings are read once, before any file is touched, and do not change
// during the run; only the order of inFileName changes, once, when the files
// are sorted (FileOrder.h).
#pragma once

#include <vector>

#include "TString.h"

// The three built-in directories, fixed when the program is built (DaqPaths.cpp).
extern const char* path_to_DAQ;  // DAQ root directory, ends in "/"
extern const char* path_to_con;  // conversion directory: the output file
extern const char* path_to_run;  // run directory: the raw input files

// Run settings, each the low 32 bits of its converted argument.
extern unsigned int timeWindow;  // event time window, microseconds (argument 1)
extern int traceOn;              // non-zero: traces stored (argument 2)
extern int verbose;              // non-zero: diagnostics printed (argument 3)
extern int nFile;                // number of input files (arguments after the third)
extern std::vector<TString> inFileName;  // input file names, nFile of them

// Section separator of the start-up listing: 37 "=" and a newline.
inline constexpr const char* kSeparator = "=====================================\n";

// Reads a base-10 integer from text, starting at position pos: leading white
// space is skipped, one optional sign is taken, then decimal digits up to the
// first other character.  Text without a number (a position at or beyond the
// end included) gives 0; a value beyond the range of long saturates to
// LONG_MAX or LONG_MIN.  Characters are reached through the bounds-tested
// element access of TString.
long ConvertNumber(const TString& text, Ssiz_t pos = 0);
// The low 32 bits of ConvertNumber, as the signed value every setting and
// file-name number is held in.
int NumberAt(const TString& text, Ssiz_t pos);

void PrintBanner();
// The six lines printed when too few arguments are given.
void PrintUsage(const char* programName);
// True when the command line holds the three settings and at least one
// input file (argc counts the program name).
bool HasEnoughArguments(int argc);
// Converts arguments 1..3 into the settings and takes every further argument
// as an input file, in command-line order.
void ReadSettings(int argc, const char* const* argv);
// The file list in command-line order and the time window.
void EchoSettings();
