#include "app/Safeguards.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <new>

#include "app/Progress.h"
#include "output/Output.h"
#include "TSystem.h"

namespace {

int startDirectory = -1;  // the directory the program was started in
std::chrono::steady_clock::time_point lastFlush = std::chrono::steady_clock::now();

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

void HandleEndingSignals() {
  struct sigaction sa = {};
  sa.sa_handler = OnEndingSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : kTemporaryOutputSignals) sigaddset(&sa.sa_mask, sig);
  for (int sig : kTemporaryOutputSignals) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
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

void FlushLog() {
  std::fflush(stdout);
  lastFlush = std::chrono::steady_clock::now();
}

void FlushLogWhenDue() {
  if (std::chrono::steady_clock::now() - lastFlush > std::chrono::seconds(1)) FlushLog();
}
