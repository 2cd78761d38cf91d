// Safeguards of the process against its surroundings: standard descriptors
// that are closed, built-in directories that cannot be entered, signals,
// exhausted memory, and a log that must show a run's progress.
#pragma once

// Set up first thing in main, before anything is opened:
// - each of the descriptors 0, 1 and 2 that is not open is opened on
//   /dev/null, so that no file of the run takes the place of a standard
//   stream;
// - the directory the program was started in is remembered;
// - every signal whose default action ends the process (SIGINT, SIGTERM,
//   SIGHUP, SIGPIPE, SIGQUIT, SIGXCPU, SIGUSR1, SIGALRM, ... and the
//   real-time signals; see TemporaryOutputSignals) removes the temporary
//   output file and the progress line, then ends the process by the same
//   signal (a signal ignored when the program started stays ignored);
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

// Makes room for a run that holds `files` input files open at once: the
// soft limit of open descriptors is raised toward the hard limit as far as
// the run needs (the inputs and a margin for the standard streams, the
// output and the compression workers).
void RaiseDescriptorLimit(int files);

// Standard output is handed to the system now.  A failed write is kept for
// FinishLog.
void FlushLog();
// The same when more than a second has passed since standard output was
// last handed over, so that a long run's log follows the run.
void FlushLogWhenDue();
// The exit status when standard output could not be written (a full disk,
// a quota) and the run was otherwise complete.
inline constexpr int kLogLostStatus = 3;
// Hands standard output over for the last time.  When any write of it
// failed, one line on standard error names the reason
// ("#### Cannot write standard output (<reason>).") and a status of 0
// becomes kLogLostStatus; other statuses stay.  The output file stays as
// the run left it.
int FinishLog(int status);
