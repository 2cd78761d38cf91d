// EventBuilder_raw: builds events from the raw .kvt files of one run.
//
//   EventBuilder_raw timeWindow traceOn verbose inFile1 [inFile2 ...]
//
// Start-up: banner, settings, file list, output name, sorted files and
// groups; then the output file is created and the files are read in cycles
// until the run ends.  Everything is printed to standard output.
#include <cstdio>
#include <new>

#include "app/FileOrder.h"
#include "app/ReadingCycles.h"
#include "output/Output.h"
#include "app/RunSetup.h"
#include "app/Safeguards.h"

namespace {

int Run(int argc, char** argv) {
  PrintBanner();
  if (!HasEnoughArguments(argc)) {
    PrintUsage(argv[0]);
    return 1;
  }
  ReadSettings(argc, argv);
  RaiseDescriptorLimit(nFile);

  FormOutputFileName();
  EchoSettings();

  OrderInputFiles();
  // The listing shows in a log at once, not only when the run ends.
  FlushLog();

  int status = -1;
  // CreateOutput enters the conversion directory (the first change of the
  // working directory) and prints its reason when the file cannot be created.
  if (CreateOutput(path_to_con, outFileName, traceOn != 0)) status = RunReadingCycles();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  GuardProcess();
  try {
    return FinishLog(Run(argc, argv));
  } catch (const std::bad_alloc&) {
    OutOfMemory();
  }
}
