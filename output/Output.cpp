// The output file and its tree: creation, one entry per event, closing.
//
// The file is written under a temporary name beside its final one and renamed
// over it only after a successful close, so an aborted or failed run leaves
// no partial file and an earlier file of the same name stays whole until the
// new one is complete.  Inside the file every recorded name (the file's own
// name, the tree's title) is the final output name.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <string>

#include "CompressionSettings.h"
#include "output/Branches.h"
#include "output/FillingThread.h"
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
int tempLock = -1;       // the temporary file, open and locked while it exists
TString outputName;      // the output name as given, for the message
std::string conDirectory;  // the directory entered to create and to close the output
EventObserver observer = nullptr;
// With more than one CPU the tree is filled on a thread of its own
// (output/FillingThread.h); null: WriteEvent fills it.
std::unique_ptr<FillingThread> filling;
int fillingThreadSetting = -1;  // TEST_UseFillingThread

bool UseFillingThread() {
  return fillingThreadSetting < 0 ? rootio::DefaultCompressionWorkers() > 0 : fillingThreadSetting > 0;
}

// Joins the filling thread, if there is one, without filling what is left.
void StopFilling() {
  if (filling) filling->Stop();
  filling.reset();
}

// A copy of tempPath for RemoveTemporaryOutput, which may run in a signal
// handler or another thread: published only while the file exists, read
// with one atomic load, never freed there.
std::atomic<char*> tempForRemoval{nullptr};
static_assert(std::atomic<char*>::is_always_lock_free);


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

// Gives up the temporary file's lock (its descriptor), when it is held.
void ReleaseTempLock() {
  if (tempLock >= 0) ::close(tempLock);
  tempLock = -1;
}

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

// The directory part of `path` ("" or ending in "/") and its base name.
std::string DirectoryOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}
std::string BaseOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The temporary names of an output of base name `base` are this prefix and
// six characters of mkstemp's.  Within NAME_MAX for every base name that is
// itself a legal name: a long one is cut and ends in a hash of the whole, so
// that two long names that share their start still get prefixes of their own.
constexpr size_t kTempSuffix = 6;
constexpr size_t kNameMax = 255;
std::string TempPrefix(const std::string& base) {
  const size_t room = kNameMax - kTempSuffix - 2;  // the two dots
  if (base.size() <= room) return "." + base + ".";
  uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : base) h = (h ^ c) * 16777619u;
  char hash[10];
  std::snprintf(hash, sizeof hash, "~%08x", h);
  return "." + base.substr(0, room - 9) + hash + ".";
}
static_assert(kNameMax - kTempSuffix - 2 > 9, "a long base name keeps a part of its own");

bool IsTempSuffix(const char* s) {
  size_t n = 0;
  for (; s[n]; n++) {
    const char c = s[n];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return n == kTempSuffix;
}

// Removes the temporaries of this output name that a killed run left: those
// whose lock nobody holds.  A writer locks its file right after creating it
// and then checks that the file is still in place (see CreateLockedTemp), so
// a file taken here in that moment is simply made again by its writer.
void RemoveStaleTemporaries(const std::string& dir, const std::string& prefix) {
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return;
  }
  while (const dirent* ent = ::readdir(d)) {
    if (std::strncmp(ent->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    if (!IsTempSuffix(ent->d_name + prefix.size())) continue;
    const int fd = ::openat(dfd, ent->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held, named;
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dfd, ent->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      (void)::unlinkat(dfd, ent->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(d);
}

// Creates a temporary file from `templ` (its XXXXXX replaced) and locks it;
// the descriptor, or -1 with errno set.  The lock is taken after the file
// exists, so a sweep of another run may remove the file in between: then the
// file is made again under a new name.
int CreateLockedTemp(std::string& templ) {
  const std::string pattern = templ;
  for (int attempt = 0; attempt < 100; attempt++) {
    templ = pattern;
    const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat held, named;
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &held) == 0 && held.st_nlink > 0 &&
        ::stat(templ.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      return fd;
    }
    ::close(fd);
  }
  errno = EEXIST;
  return -1;
}

// Whether the process has CAP_FOWNER, which lets it replace any file in a
// sticky directory.
bool MayOwnAnyFile() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    const unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (caps >> 3) & 1;  // CAP_FOWNER
  }
  return ::geteuid() == 0;
}

// 0 when the rename at the end can replace whatever stands at `name` now,
// else the errno it would fail with: a directory cannot be replaced by a
// file, and in a sticky directory (a shared conversion directory) only the
// owner of the file or of the directory may replace it.
int ReplaceError(const char* name) {
  struct stat st;
  if (::lstat(name, &st) != 0) return 0;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  struct stat dir;
  const std::string dirName = DirectoryOf(name);
  if (::stat(dirName.empty() ? "." : dirName.c_str(), &dir) != 0) return 0;
  const uid_t me = ::geteuid();
  if ((dir.st_mode & S_ISVTX) && st.st_uid != me && dir.st_uid != me && !MayOwnAnyFile()) return EPERM;
  return 0;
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
  ReleaseTempLock();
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
  ReleaseTempLock();
  StopFilling();
  longTraces = 0;

  gSystem->ChangeDirectory(conDirectory.c_str());
  const char* name = outFileName.Data();

  // An output that the rename at the end could not replace: stop now rather
  // than after the whole run.
  if (const int err = ReplaceError(name)) {
    ReportFailure(err);
    return false;
  }

  // The unique temporary name is reserved by creating it; the new file then
  // gets the permissions a freshly created output has.
  const std::string prefix = TempPrefix(BaseOf(name));
  RemoveStaleTemporaries(DirectoryOf(name), prefix);
  std::string temp = Absolute((DirectoryOf(name) + prefix + "XXXXXX").c_str());
  const sigset_t hold = TemporaryOutputSignals();
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &hold, &before);
  int fd = CreateLockedTemp(temp);
  const int err = errno;
  if (fd >= 0) {
    tempPath = temp;
    tempLock = fd;
    PublishTemp();
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (fd < 0) {
    ReportFailure(err);
    return false;
  }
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
  OutputArrays arrays{&evID, &multi_evt, bd, ch, e, e_t, e_f};
  if (traceOn) {
    arrayTrace = new TClonesArray("TGraph", 1000, false);
    arrays.traceLength = traceLength;
    arrays.trace = arrayTrace;
  }
  if (UseFillingThread()) {
    // The branches read the filling thread's copy of each event; the
    // clones array is that thread's while it runs.
    filling = std::make_unique<FillingThread>(evID, traceOn ? arrayTrace : nullptr);
    FillingThread::Entry* f = filling->entry();
    arrays = OutputArrays{&f->evID, &f->multi, f->bd, f->ch, f->e, f->et, f->ef,
                          traceOn ? f->traceLength : nullptr, arrays.trace};
  }
  MakeOutputBranches(*tree, arrays);

  if (FileErrno() != 0) {
    ReportFailure(FileErrno());
    filling.reset();
    RemoveTemp();
    return false;
  }
  if (filling) filling->Start(tree, outRootFile);
  return true;
}

void WriteEvent() {
  if (observer) observer();
  // After a failure nothing more is written: the run is about to abort.
  if (!failed && tree && filling) {
    // A failed fill on the filling thread is seen here, or by OutputFailed.
    if (const int err = filling->Failure()) {
      ReportFailure(err);
      filling->ForgetOpenEvent();
    } else {
      filling->Hand();
      ++evID;
    }
  } else if (filling) {
    filling->ForgetOpenEvent();
  } else if (!failed && tree) {
    outRootFile->cd();
    if (tree->Fill() < 0 || FileErrno() != 0) {
      ReportFailure(FileErrno());
    } else {
      ++evID;
    }
  }
  multi_evt = 0;
}

void TEST_ObserveEvents(EventObserver o) { observer = o; }

bool CloseOutput() {
  gSystem->ChangeDirectory(conDirectory.c_str());
  if (filling && !failed && !discarded) {
    if (const int err = filling->Finish()) ReportFailure(err);
  }
  StopFilling();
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
  ReleaseTempLock();
  return true;
}

bool OutputFailed() {
  if (!failed && filling) {
    if (const int err = filling->Failure()) ReportFailure(err);
  }
  return failed;
}

FillingThread* OutputFillingThread() { return filling.get(); }

void TEST_UseFillingThread(int use) { fillingThreadSetting = use < 0 ? -1 : use > 0; }

sigset_t TemporaryOutputSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2,
                  SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS}) {
    sigaddset(&set, sig);
  }
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) sigaddset(&set, sig);
  return set;
}

void RemoveTemporaryOutput() {
  const char* path = tempForRemoval.load();
  if (path) ::unlink(path);
}

const char* OutputFilePath() { return finalPath.c_str(); }

void DiscardOutput() {
  // The file is not closed: closing would write its closing records, and the
  // process ends right after.  Its descriptor goes with the process.
  StopFilling();
  discarded = true;
  RemoveTemp();
}
