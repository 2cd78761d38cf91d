// The progress line on standard error while a run is read.
//
// Shown only when standard error is a terminal, so that the listing on
// standard output (and any log captured from a pipe) stays exactly as it is.
// The line is redrawn in place at most a few times a second and erased when
// the reading ends.
#pragma once

#include <string>

// Starts the clock; totalBytes is the size of all input files.  With
// `stdoutOnSameScreen` (diagnostics printed to a terminal) no line is drawn,
// as it would be torn up by the diagnostics.
void ProgressBegin(unsigned long long totalBytes, bool stdoutOnSameScreen);
// Called once per reading cycle.  fractionDone (0..1) is how far the run is
// towards its end: the run stops when the first file is used up, so it is the
// largest share read of any one file.
void ProgressUpdate(unsigned long long bytesRead, double fractionDone, unsigned long long events);
// Erases the line before a message goes to standard output, which may be the
// same terminal; the next update draws it again.
void ProgressClear();
// Erases the line.
void ProgressEnd();
// Erases the line with plain writes to the descriptor, for a process that
// is ending on a signal (safe inside a signal handler).
void ProgressEraseFromSignal();

// The text of the line, without the carriage return: bytes read of all
// input, the read rate, the events built and the estimated time left (the
// elapsed time scaled by the share still to read; "?" before any progress).
std::string FormatProgress(unsigned long long bytesRead, unsigned long long totalBytes,
                           double seconds, double fractionDone, unsigned long long events);
