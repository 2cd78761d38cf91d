// Safeguards of the process against its surroundings: standard descriptors
// that are closed, built-in directories that cannot be entered, signals,
// exhausted memory, and a log that must show a run's progress.
#pragma once

// Set up first thing in main, before anything is opened:
// - each of the descriptors 0, 1 and 2 that is not open is opened on
//   /dev/null, so that no file of the run takes the place of a standard
//   stream;
// - the directory the program was started in is remembered;
// - SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the temporary output file and
//   the progress line, then end the process by the same signal (a signal
//   ignored when the program started stays ignored);
// - SIGXFSZ is ignored: a write beyond the file-size limit fails and is
//   reported as a lost output;
// - an allocation that fails ends the run with OutOfMemory.
void GuardProcess();

// Enters dir; when it cannot be entered, goes back to the directory the
// program was started in and returns false.
bool EnterDirectory(const char* dir);

// Prints "#### Out of memory. Abort.\n", removes the temporary output file
// and ends the process with exit status -1.
[[noreturn]] void OutOfMemory();

// Standard output is handed to the system now.
void FlushLog();
// The same when more than a second has passed since standard output was
// last handed over, so that a long run's log follows the run.
void FlushLogWhenDue();
