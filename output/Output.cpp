// The output file and its tree: creation, one entry per event, closing.
//
// The file is written under a temporary name beside its final one and renamed
// over it only after a successful close, so an aborted or failed run leaves
// no partial file and an earlier file of the same name stays whole until the
// new one is complete.  Inside the file every recorded name (the file's own
// name, the tree's title) is the final output name.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "output/Output.h"
#include "output/Record.h"
#include "TClonesArray.h"
#include "TFile.h"
#include "TGraph.h"
#include "TString.h"
#include "TSystem.h"
#include "TTree.h"

namespace {

bool failed = false;     // a create, write, close or rename of the output failed
bool discarded = false;  // the run aborted: the output was thrown away
std::string finalPath;   // where the output goes, absolute
std::string tempPath;    // where it is written until then, absolute
TString outputName;      // the output name as given, for the message
std::string conDirectory;  // the directory entered to create and to close the output
EventObserver observer = nullptr;

// A copy of tempPath for RemoveTemporaryOutput, which may run in a signal
// handler or another thread: published only while the file exists, read
// with one atomic load, never freed there.
std::atomic<char*> tempForRemoval{nullptr};
static_assert(std::atomic<char*>::is_always_lock_free);

// The signals whose handlers remove the temporary file; held back while the
// file is created and its path published, so that no handler runs between.
sigset_t RemovalSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kTemporaryOutputSignals) sigaddset(&set, sig);
  return set;
}

void PublishTemp() {
  char* copy = ::strdup(tempPath.c_str());
  if (!copy) {
    // Not yet published, so no later removal would find it.
    ::unlink(tempPath.c_str());
    tempPath.clear();
    throw std::bad_alloc();
  }
  std::free(tempForRemoval.exchange(copy));
}

void ForgetTemp() { std::free(tempForRemoval.exchange(nullptr)); }

// The one line that reports a lost output; err is the errno of the failure.
void ReportFailure(int err) {
  if (failed) return;
  failed = true;
  std::printf("#### Cannot write output file : %s (%s). Abort.\n", outputName.Data(),
              std::strerror(err ? err : EIO));
  std::fflush(stdout);
}

// `name` made absolute against the working directory, so that the rename and
// the removal do not depend on later directory changes.
std::string Absolute(const char* name) {
  if (name[0] == '/') return name;
  std::string dir = gSystem->WorkingDirectory();
  if (dir.empty()) return name;
  if (dir.back() != '/') dir += '/';
  return dir + name;
}

// The temporary name: ".<base>.XXXXXX" in the directory part of `path`.
std::string TempTemplate(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "." + base + ".XXXXXX";
}

// The error of the output file so far (0 while everything succeeded).
int FileErrno() {
  if (!outRootFile) return EIO;
  return outRootFile->GetErrno();
}

// Removes the temporary file (the objects stay in place, unused).  The
// published path goes only after the file: a signal in between finds it
// still there and removes the file itself.
void RemoveTemp() {
  if (!tempPath.empty()) ::unlink(tempPath.c_str());
  ForgetTemp();
  tempPath.clear();
}

// Flushes the closed temporary file to the disk, so that the rename never
// puts an incomplete file in place of an earlier one.
int SyncTemp() {
  int fd = ::open(tempPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

bool CreateOutput(const char* conDir, const TString& outFileName, bool traceOn) {
  failed = false;
  discarded = false;
  outputName = outFileName;
  conDirectory = conDir;
  finalPath.clear();
  tempPath.clear();
  ForgetTemp();
  longTraces = 0;

  gSystem->ChangeDirectory(conDirectory.c_str());
  const char* name = outFileName.Data();

  // A directory in the place of the output can never be replaced by it: stop
  // now rather than after the whole run.
  struct stat st;
  if (::stat(name, &st) == 0 && S_ISDIR(st.st_mode)) {
    ReportFailure(EISDIR);
    return false;
  }

  // The unique temporary name is reserved by creating it; the new file then
  // gets the permissions a freshly created output has.
  std::string temp = Absolute(TempTemplate(name).c_str());
  const sigset_t hold = RemovalSignals();
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &hold, &before);
  int fd = ::mkstemp(temp.data());
  const int err = errno;
  if (fd >= 0) {
    tempPath = temp;
    PublishTemp();
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (fd < 0) {
    ReportFailure(err);
    return false;
  }
  ::close(fd);
  finalPath = Absolute(name);
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::chmod(tempPath.c_str(), 0644 & ~mask);

  // Compression 101 (zlib, level 1), split level 99 and baskets of 32000
  // bytes (2560000 for the traces): the settings the program's outputs have
  // always been written with, kept on purpose (each shapes the file's bytes).
  outRootFile = new TFile(temp.c_str(), "recreate", "", 101, name);
  if (outRootFile->IsZombie() || FileErrno() != 0) {
    ReportFailure(FileErrno());
    RemoveTemp();
    return false;
  }
  outRootFile->cd();

  tree = new TTree("tree", name, 99);
  tree->Branch("evID", &evID, "event_ID/l", 32000);
  tree->Branch("multi_evt", &multi_evt, "multi_evt/s", 32000);
  tree->Branch("bd", bd, "bd[multi_evt]/s", 32000);
  tree->Branch("ch", ch, "ch[multi_evt]/s", 32000);
  tree->Branch("e", e, "e[multi_evt]/s", 32000);
  tree->Branch("e_t", e_t, "e_timestamp[multi_evt]/l", 32000);
  // The leaf of "e_f" is named "e_timestamp", like the leaf of "e_t": the
  // program's established leaf name, kept on purpose for existing readers.
  tree->Branch("e_f", e_f, "e_timestamp[multi_evt]/s", 32000);

  if (traceOn) {
    arrayTrace = new TClonesArray("TGraph", 1000, false);
    tree->Branch("traceLength", traceLength, "traceLength[multi_evt]/s", 32000);
    tree->Branch("trace", arrayTrace, 2560000, 99);
    arrayTrace->BypassStreamer(true);
  }

  if (FileErrno() != 0) {
    ReportFailure(FileErrno());
    RemoveTemp();
    return false;
  }
  return true;
}

void WriteEvent() {
  if (observer) observer();
  // After a failure nothing more is written: the run is about to abort.
  if (!failed && tree) {
    outRootFile->cd();
    if (tree->Fill() < 0 || FileErrno() != 0) {
      ReportFailure(FileErrno());
    } else {
      ++evID;
    }
  }
  multi_evt = 0;
}

void ObserveEvents(EventObserver o) { observer = o; }

bool CloseOutput() {
  gSystem->ChangeDirectory(conDirectory.c_str());
  if (failed || discarded || !tree) {
    RemoveTemp();
    return false;
  }
  tree->Write();
  int err = FileErrno();
  outRootFile->Close("");
  if (err == 0) err = FileErrno();
  if (err == 0) err = SyncTemp();
  if (err == 0 && ::rename(tempPath.c_str(), finalPath.c_str()) != 0) err = errno;
  if (err != 0) {
    ReportFailure(err);
    RemoveTemp();
    return false;
  }
  // A signal until here unlinks a name that no longer exists.
  ForgetTemp();
  tempPath.clear();
  return true;
}

bool OutputFailed() { return failed; }

void RemoveTemporaryOutput() {
  const char* path = tempForRemoval.load();
  if (path) ::unlink(path);
}

const char* OutputFilePath() { return finalPath.c_str(); }

void DiscardOutput() {
  // The file is not closed: closing would write its closing records, and the
  // process ends right after.  Its descriptor goes with the process.
  discarded = true;
  RemoveTemp();
}
