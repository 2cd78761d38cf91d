// The reading cycles replayed over raw files, as the oracle of the whole-run
// tests and the whole-run fuzz target: which aggregate of which file the
// program reads in which cycle, where reading stops, and the lines of
// standard output the program prints around the cycles.
//
// The rules: every cycle gives each file, in sorted order, one turn; a turn
// reads the file's next aggregate (a truncated one with the bytes present)
// or, where the file's next word is no aggregate header (no tag, size 0,
// fewer than 4 bytes left), reports where reading stops and ends the turns of
// that cycle.  The run ends after the first cycle in which a file is used up:
// stopped, truncated, or read to its end.
#pragma once

#include <string>
#include <vector>

#include "tools/kvtcodec/Codec.h"

namespace replay {

// A raw input file split into its aggregates as the reading cycles meet it.
struct RawFile {
  std::string name;
  unsigned long long size = 0;
  std::vector<kvtcodec::RawAggregate> aggregates;  // the last one may be truncated
  kvtcodec::Stop why = kvtcodec::Stop::End;        // why the sequence stopped
};
// The file `name` of directory `dir`; false when it cannot be read.
bool LoadRawFile(const std::string& dir, const std::string& name, RawFile& file);

// One file's turn in a cycle.
struct Turn {
  size_t file = 0;
  const kvtcodec::RawAggregate* aggregate = nullptr;  // null: reading stops here
  unsigned long long offset = 0;  // where the aggregate (or the stop) lies
  bool truncated = false;         // the aggregate is shorter than its header claims
};

struct Reading {
  std::vector<std::vector<Turn>> cycles;  // in order, each with its turns in order
  std::vector<size_t> read;               // per file: aggregates read (a truncated one included)
  std::vector<unsigned long long> next;   // per file: where its next aggregate was due
  unsigned long long truncated = 0;       // truncated aggregates read
};
Reading ReplayReadingCycles(const std::vector<RawFile>& files);

// ---- the program's standard output, each line ending in "\n" ----

// The start-up listing of a run of files named as kvtgen names them (boards
// 0, 1, ... in order, so that the key of file i is i, each its own group).
std::string StartupListing(const std::vector<RawFile>& files, unsigned timeWindow,
                           const std::string& outName);
// The reading's opening lines: the file count and the size of each file, or
// of the first `count` files.
std::string SizeListing(const std::vector<RawFile>& files, size_t count = size_t(-1));
// The line a turn prints: where reading stops, or a truncated aggregate;
// empty for a complete aggregate.
std::string TurnLine(const RawFile& file, const Turn& turn);
extern const char* const kEndOfLoop;  // after the cycles, before the final pass
// What the run lost, as the summary reports it.
struct Losses {
  unsigned long long dropped = 0, passedOver = 0, malformed = 0, unread = 0, earlyFlushes = 0;
};
// The summary after the final pass: the end lines and one line per kind of
// loss that occurred.
std::string Summary(unsigned long long events, const std::string& outName, const Losses& losses);

}  // namespace replay
