// The output API: the output file and its tree, created once, one entry per
// event, closed at the end of the run; and the storage of each hit's trace.
// What they write is the event record (output/Record.h).
#pragma once

#include <csignal>

#include <vector>

class TString;

// The output functions report a lost output with the one line
// "#### Cannot write output file : <output name> (<system's reason>). Abort.\n"
// (printed once) and leave no new or partial file behind; ending the run with
// exit status -1 is then the caller's job.  The output is written under a
// temporary name in the output's own directory and renamed over the output
// name by CloseOutput, so an earlier file of that name stays whole until then.

// Enters the directory conDir (the conversion directory; one that cannot be
// entered leaves the working directory as it is), creates the output file
// (the output name resolved against the working directory; a directory part
// must exist), the tree "tree" titled with the output name, and its branches
// (with traceOn the clones array and the branches "traceLength" and
// "trace").  False, after the line above, when the file cannot be created,
// or when an existing output stands where this process could not replace it
// at the end (a directory, or another user's file in a sticky directory):
// found now, before any input is read.
bool CreateOutput(const char* conDir, const TString& outFileName, bool traceOn);
// Fills one tree entry from the record, raises evID and resets multi_evt.
// When the write fails the line above is printed, OutputFailed() turns true,
// and from then on nothing is written or counted (multi_evt is still reset).
// With more than one CPU the entry is filled on a thread of the output's
// own while the caller builds on: a failed fill is then seen at a later
// WriteEvent or OutputFailed (within the few thousand events in flight), as
// a basket whose write failed on a compression worker is.
void WriteEvent();
// Has `observer` called for every event handed to WriteEvent, first thing,
// while the record still holds the event; null (the program's setting)
// calls nothing.  For checks that must see every event go by.
using EventObserver = void (*)();
void TEST_ObserveEvents(EventObserver observer);
// Enters CreateOutput's directory again, writes the tree, closes the file and
// renames it over the output name.
// False, after the line above, when anything of the output failed, now or
// before (without a second line); the temporary file is then removed.  False
// without a line after DiscardOutput.
bool CloseOutput();
// True once a create or write of the output has failed (the line is printed).
bool OutputFailed();
// For tests: whether outputs created from now on fill their tree on a
// thread of their own (1), on the calling thread (0), or as the CPUs say
// (-1, the program's setting).  The file is the same.
void TEST_UseFillingThread(int use);
// Removes the partially written output, for a run that aborts: the file is
// not closed, nothing more is written, and CloseOutput will do nothing.
void DiscardOutput();
// The temporary file is "." + the output's base name + "." + six random
// characters, beside the output (the base name shortened and marked with a
// hash of the whole when that would exceed NAME_MAX).  Its writer holds a
// lock on it (flock) for the file's whole life, so a temporary whose lock
// nobody holds was left by a run that was killed: CreateOutput removes those
// of the same output name before it makes its own.
//
// Removes the temporary file, if one exists, and nothing else: callable at
// any moment from any thread and from a signal handler (it only unlinks a
// path prepared when the file was created), for a process that is about to
// end abnormally.
void RemoveTemporaryOutput();
// The signals whose handlers call RemoveTemporaryOutput: every signal whose
// default action ends the process, but SIGKILL and SIGSTOP (which cannot be
// caught) and SIGXFSZ (ignored, so that a write beyond the file-size limit
// fails and is reported).  CreateOutput holds them back while it creates the
// file and publishes its path.
sigset_t TemporaryOutputSignals();
// Where the output file goes (absolute), once CreateOutput has succeeded;
// empty before.
const char* OutputFilePath();

// Stores the trace of the hit at position multi_evt as graph multi_evt of
// arrayTrace; `opensEvent` for the event's first hit clears the array first.
// With a filling thread (see WriteEvent) the graphs are stored there, from
// a copy of the samples taken now: arrayTrace is then that thread's until
// CloseOutput, and `trace` is not set.
// Every sample becomes a point (i, sample i); traceLength[multi_evt] gets the
// sample count, or kMaxTraceLength for a longer trace (counted in
// longTraces).  Does nothing with traces off (no arrayTrace) or when
// multi_evt is not below MaxMulti.
void StoreTrace(const std::vector<unsigned short>& samples, bool opensEvent);
// StoreTrace for the builder, whose hit is consumed with it: with a filling
// thread the samples are taken rather than copied, and `samples` is left
// holding other storage (of any size and content) for its slot to reuse.
void StoreTakenTrace(std::vector<unsigned short>& samples, bool opensEvent);
