#include "app/ReadingCycles.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "decoder/Data.h"
#include "decoder/RawFormat.h"
#include "builder/EventBuilder.h"
#include "app/FileOrder.h"
#include "app/InputFile.h"
#include "app/Progress.h"
#include "output/Output.h"
#include "output/Record.h"
#include "app/RunSetup.h"
#include "app/Safeguards.h"

std::vector<InputFile> inFile;
std::vector<unsigned long long> inFileSize;
Data** data = nullptr;
int nData = 0;

namespace {

// What reading the files left behind, for the summary's loss lines.
std::vector<unsigned long long> nextAggregateAt;  // offset where the next aggregate is due
std::vector<bool> usedUp;                         // the run ends after this cycle because of this file
std::vector<unsigned char*> block;                // this cycle's aggregate of each file (in its buffer)
unsigned long long truncatedAggregates = 0;       // not already counted by the decoder

// Wall-clock reading in microseconds, reduced to its low 32 bits.
uint32_t WallClock() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint32_t>(static_cast<unsigned long long>(tv.tv_sec) * 1000000ULL +
                               static_cast<unsigned long long>(tv.tv_usec));
}

void CloseInputFiles() {
  for (InputFile& f : inFile) f.Close();
}

// An input that cannot be used: the run aborts before writing anything.
int AbortOnInput(const char* format, const TString& name) {
  std::printf(format, name.Data());
  FlushLog();
  CloseInputFiles();
  DiscardOutput();
  return -1;
}

int AbortOnMissingFile(const TString& name) { return AbortOnInput("#### Cannot open file : %s. Abort.\n", name); }

// Ends this cycle's aggregate blocks (they stay in the input buffers until
// the file's next turn); no buffer refers to one afterwards.
void FreeBlocks() {
  for (int i = 0; i < nData; i++) {
    block[i] = nullptr;
    data[i]->ReleaseAggregate();
  }
}

// A failed output write or input read: its reason is already printed.
int AbortRun() {
  ProgressEnd();
  FreeBlocks();
  CloseInputFiles();
  DiscardOutput();
  return -1;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Measures every input file; false (after the message) when one cannot be
// opened, or is the output file of an earlier run (which the run would
// replace by what it builds from it), or is a file given before (whose hits
// would all be built twice).
bool SizePass() {
  inFileSize.assign(static_cast<size_t>(nFile), 0);
  struct stat output;
  const bool outputExists = ::stat(OutputFilePath(), &output) == 0;
  std::vector<struct stat> seen;
  for (int i = 0; i < nFile; i++) {
    struct stat st;
    InputFile f;
    if (!f.Open(inFileName[i].Data(), st)) {
      AbortOnMissingFile(inFileName[i]);
      return false;
    }
    const char* reason = nullptr;
    if (outputExists && SameFile(st, output)) reason = "#### Input file %s is the output file. Abort.\n";
    for (const struct stat& earlier : seen) {
      if (!reason && SameFile(st, earlier)) reason = "#### Input file %s is given twice. Abort.\n";
    }
    if (reason) {
      f.Close();
      AbortOnInput(reason, inFileName[i]);
      return false;
    }
    seen.push_back(st);
    inFileSize[i] = f.MeasureSize();
    std::printf("%s | file size : %llu Byte = %.2f MB\n", inFileName[i].Data(), inFileSize[i],
                static_cast<double>(inFileSize[i]) / 1024. / 1024.);
  }
  return true;
}

// Opens every input file and creates its board buffer; false (after the
// message) when a file measured a moment ago cannot be opened any more.
bool OpeningPass() {
  // The second of the run's two entries into the run directory (see
  // RunReadingCycles).
  EnterDirectory(path_to_run);
  inFile.clear();
  inFile.resize(static_cast<size_t>(nFile));
  data = new Data*[static_cast<size_t>(nFile)]();
  nData = 0;
  for (int i = 0; i < nFile; i++) {
    struct stat st;
    if (!inFile[i].Open(inFileName[i].Data(), st)) {
      AbortOnMissingFile(inFileName[i]);
      return false;
    }
    data[i] = new Data();
    nData = i + 1;
    data[i]->boardID = BoardNumber(inFileName[i]);
    // Without traces in the output nothing reads them: the decoder need not
    // store them.
    data[i]->keepTraces = traceOn != 0;
  }
  return true;
}

enum class Turn { Read, Stop, Abort };

// A read of file i failed (a failing disk, a lost network file system): the
// bytes behind it are unknown, so the run cannot be complete and aborts like
// one whose output cannot be written.
Turn AbortOnReadError(int i) {
  const InputFile& in = inFile[static_cast<size_t>(i)];
  ProgressClear();
  std::printf("#### Cannot read file : %s at byte %llu (%s). Abort.\n", inFileName[i].Data(), in.ReadOffset(),
              std::strerror(in.Error()));
  FlushLog();
  return Turn::Abort;
}

// Reads the next board aggregate of file i (block[i], in the file's input
// buffer) and decodes it.  Stop: the file turns of this cycle end here.
Turn FileTurn(int i, int& aggregateCount) {
  const char* name = inFileName[i].Data();
  const uint32_t t0 = WallClock();
  // Where the last aggregate ended: the file's next unread byte.
  const unsigned long long offset = nextAggregateAt[i];
  if (verbose) {
    std::printf("*********************** file pos : %llu, %lu\n", offset, static_cast<unsigned long>(t0));
  }

  InputFile& in = inFile[static_cast<size_t>(i)];
  const size_t headRead = std::min<size_t>(4, in.Available(4));
  if (in.Error() && headRead < 4) return AbortOnReadError(i);
  const kvt::AggregateHead h = kvt::ReadAggregateHead(in.Unread(), headRead);
  if (h.kind != kvt::HeadKind::Aggregate) {
    // The header word stays unread; usedUp keeps the record.
    ProgressClear();
    const char* what = h.kind == kvt::HeadKind::Incomplete ? "Incomplete board aggregate header"
                       : h.kind == kvt::HeadKind::NoTag    ? "No board aggregate header"
                                                           : "Board aggregate of size 0";
    std::printf("#### %s in %s at byte %llu: reading stops.\n", what, name, offset);
    FlushLog();
    usedUp[i] = true;
    return Turn::Stop;
  }
  const uint32_t words = h.words;
  if (verbose) std::printf("Board Agg. has %d word  = %d bytes\n", static_cast<int>(words), static_cast<int>(4 * words));

  // A corrupt header may claim up to 1 GiB: allocate only what the file can
  // still hold.
  const unsigned long long claimed = 4ULL * words;
  const unsigned long long left = inFileSize[i] > offset ? inFileSize[i] - offset : 0;
  const size_t wanted = static_cast<size_t>(std::min(claimed, left));
  const size_t got = std::min(wanted, in.Available(wanted));
  if (in.Error() && got < wanted) return AbortOnReadError(i);
  block[i] = in.Unread();
  in.Consume(got);
  nextAggregateAt[i] = offset + got;
  const bool truncated = got < claimed;
  if (truncated) {
    ProgressClear();
    std::printf("#### Truncated board aggregate in %s at byte %llu: %llu of %llu bytes read.\n", name, offset,
                static_cast<unsigned long long>(got), claimed);
    FlushLog();
    usedUp[i] = true;
  }

  aggregateCount++;
  if (verbose) std::printf("==================== %d Agg\n", aggregateCount);

  const unsigned long long malformedBefore = data[i]->MalformedAggregates;
  data[i]->DecodeAggregate(block[i], static_cast<unsigned int>(got));
  if (truncated && data[i]->MalformedAggregates == malformedBefore) truncatedAggregates++;

  if (data[i]->hasData) {
    const uint32_t t1 = WallClock();
    if (verbose) std::printf("~~~~~~~~~~~~~~~~ time used : %lu usec\n", static_cast<unsigned long>(uint32_t(t1 - t0)));
  }
  return Turn::Read;
}

// Frees this cycle's blocks and tells whether any file is used up.  Looks at
// every file, also after the first used-up one.
bool EndOfCycle() {
  FreeBlocks();
  bool anyUsedUp = false;
  for (int i = 0; i < nFile; i++) {
    // A file that ended early has already been used up by a short block.
    if (!usedUp[i]) usedUp[i] = nextAggregateAt[i] >= inFileSize[i];
    if (usedUp[i]) anyUsedUp = true;
  }
  return anyUsedUp;
}

void ReportProgress() {
  unsigned long long bytesRead = 0;
  double fraction = 0;
  for (int i = 0; i < nFile; i++) {
    bytesRead += nextAggregateAt[i];
    if (inFileSize[i] > 0) fraction = std::max(fraction, double(nextAggregateAt[i]) / double(inFileSize[i]));
  }
  ProgressUpdate(bytesRead, fraction, evID);
}

// One line per kind of loss that occurred, nothing when there was none.
void PrintLosses() {
  unsigned long long dropped = 0, malformed = truncatedAggregates, unread = 0;
  for (int i = 0; i < nFile; i++) {
    for (int k = 0; k < Data::ChannelsPerBoard; k++) dropped += data[i]->DroppedHits[k];
    malformed += data[i]->MalformedAggregates;
    if (inFileSize[i] > nextAggregateAt[i]) unread += inFileSize[i] - nextAggregateAt[i];
  }
  if (dropped) std::printf("#### %llu hits dropped: a channel was full.\n", dropped);
  if (builderPassedOver) std::printf("#### %llu hits passed over and not built.\n", builderPassedOver);
  if (malformed) std::printf("#### %llu board aggregates malformed or truncated.\n", malformed);
  if (unread) std::printf("#### %llu bytes of input left unread.\n", unread);
  if (builderEarlyFlushes) {
    std::printf("#### %llu builder passes built all held hits early: a channel was half full.\n",
                builderEarlyFlushes);
  }
  if (longTraces) {
    std::printf("#### %llu traces longer than 65,535 samples: traceLength shows 65,535, the graph holds every sample.\n",
                longTraces);
  }
  FlushLog();
}

}  // namespace

int RunReadingCycles() {
  std::printf("##############################################\n");
  // The input files are named relative to the run directory: it is entered
  // here, before they are measured, and again before they are opened.  A
  // directory that cannot be entered sends the process back to the directory
  // it was started in.  The output's own directory changes are CreateOutput's
  // and CloseOutput's.
  EnterDirectory(path_to_run);
  std::printf("#### number of files: %i \n", nFile);
  FlushLog();

  if (!SizePass() || !OpeningPass()) return -1;

  nextAggregateAt.assign(static_cast<size_t>(nFile), 0);
  usedUp.assign(static_cast<size_t>(nFile), false);
  truncatedAggregates = 0;
  block.assign(static_cast<size_t>(nFile), nullptr);
  unsigned long long totalBytes = 0;
  for (unsigned long long size : inFileSize) totalBytes += size;
  ProgressBegin(totalBytes, verbose != 0 && ::isatty(STDOUT_FILENO) == 1);

  // Without input files nothing can be used up: the run goes straight to
  // its end.
  int aggregateCount = 0;
  bool ended = nFile == 0;
  while (!ended) {
    Turn turn = Turn::Read;
    for (int i = 0; i < nFile && turn == Turn::Read; i++) turn = FileTurn(i, aggregateCount);
    if (turn == Turn::Abort) return AbortRun();
    EventBuilder_raw(data, nData, timeWindow, traceOn != 0, false, static_cast<unsigned int>(verbose));
    if (OutputFailed()) return AbortRun();
    if (verbose) std::printf("---------- event built : %llu \n", evID);
    FlushLogWhenDue();
    ended = EndOfCycle();
    ReportProgress();
  }
  ProgressEnd();

  CloseInputFiles();
  std::printf("=======@@@@@@@@###############============= end of loop \n");
  EventBuilder_raw(data, nData, timeWindow, traceOn != 0, true, static_cast<unsigned int>(verbose));
  if (OutputFailed()) return AbortRun();
  // CloseOutput prints its reason and leaves no file behind when it fails.
  if (!CloseOutput()) return -1;
  // "finsihed" is spelt as the program has always printed it, for whatever reads its output.
  std::printf("========================= finsihed.\n");
  std::printf("total events built = %llu \n", evID);
  std::printf("=======> saved to %s \n", outFileName.Data());
  PrintLosses();
  return 0;
}
