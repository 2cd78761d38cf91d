#include "app/Safeguards.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "app/Progress.h"
#include "output/Output.h"
#include "TSystem.h"

namespace {

int startDirectory = -1;  // the directory the program was started in
std::chrono::steady_clock::time_point lastFlush = std::chrono::steady_clock::now();
int logErrno = 0;  // why the first write of standard output failed

// Only async-signal-safe calls: the temporary file's path was prepared when
// the file was created.
void OnEndingSignal(int sig) {
  const int savedErrno = errno;
  RemoveTemporaryOutput();
  ProgressEraseFromSignal();
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // Held back until the handler returns, then ends the process with the
  // default action, so the caller sees the usual status.
  ::raise(sig);
  errno = savedErrno;
}

void OpenMissingStandardDescriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is fd itself: 0..fd-1 are open by now.
    const int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got >= 0 && got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

// Every signal that would end the process removes the temporary file first.
// A signal whose action is not the default when the program starts keeps
// it: one ignored by the caller stays ignored, and one taken by a runtime
// before main (a sanitizer's fault handler) stays with it.
void HandleEndingSignals() {
  struct sigaction sa = {};
  sa.sa_handler = OnEndingSignal;
  sa.sa_mask = TemporaryOutputSignals();
  for (int sig = 1; sig < NSIG; sig++) {
    if (sigismember(&sa.sa_mask, sig) != 1) continue;
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    const bool isDefault = (old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_DFL;
    if (isDefault) ::sigaction(sig, &sa, nullptr);
  }
  ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace

void GuardProcess() {
  OpenMissingStandardDescriptors();
  startDirectory = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  HandleEndingSignals();
  std::set_new_handler(OutOfMemory);
}

bool EnterDirectory(const char* dir) {
  if (gSystem->ChangeDirectory(dir)) return true;
  // Should the start directory be gone as well, the working directory stays.
  if (startDirectory >= 0) (void)::fchdir(startDirectory);
  return false;
}

void OutOfMemory() {
  RemoveTemporaryOutput();
  ProgressEraseFromSignal();
  // What is buffered goes first, whole lines, then the reason.
  std::fflush(stdout);
  std::fputs("#### Out of memory. Abort.\n", stdout);
  std::fflush(stdout);
  ::_exit(255);
}

void RaiseDescriptorLimit(int files) {
  // Beyond the inputs: the standard streams, the output, its lock, the
  // directories held and what the compression workers and libraries open.
  constexpr rlim_t kMargin = 64;
  const rlim_t want = static_cast<rlim_t>(files > 0 ? files : 0) + kMargin;
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= want) return;
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min(want, lim.rlim_max);
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

void FlushLog() {
  if (std::fflush(stdout) != 0 && logErrno == 0) logErrno = errno;
  lastFlush = std::chrono::steady_clock::now();
}

int FinishLog(int status) {
  FlushLog();
  if (!std::ferror(stdout)) return status;
  std::fprintf(stderr, "#### Cannot write standard output (%s).\n", std::strerror(logErrno ? logErrno : EIO));
  std::fflush(stderr);
  return status == 0 ? kLogLostStatus : status;
}

void FlushLogWhenDue() {
  if (std::chrono::steady_clock::now() - lastFlush > std::chrono::seconds(1)) FlushLog();
}
