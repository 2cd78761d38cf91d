/*
 * Fills the global event record for tests and gives each one its own temporary directory.
 * WriteHits copies hits into the record's parallel arrays and writes one event. SetUp and TearDown
 * both release the output, since the record and output are globals shared by successive tests.
 * RunInChild forks so that the file-size limit and ignored signal stay out of the test process.
 */
#include "tests/output/OutputTestSupport.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "output/Output.h"
#include "output/Record.h"
#include "tests/support/OutputTeardown.h"
#include "TClonesArray.h"
#include "TFile.h"
#include "TGraph.h"
#include "TTree.h"

namespace outputtest {
void WriteHits(const std::vector<Hit>& hits, bool withTraces) {
  multi_evt = 0;
  for (size_t k = 0; k < hits.size(); k++) {
    const Hit& h = hits[k];
    bd[multi_evt] = h.bd;
    ch[multi_evt] = h.ch;
    e[multi_evt] = h.e;
    e_t[multi_evt] = h.t;
    e_f[multi_evt] = h.f;
    if (withTraces) StoreTrace(h.samples, k == 0);
    multi_evt++;
  }
  WriteEvent();
}

ChildRun RunInChild(rlim_t limit, const std::function<int()>& fn) {
  ChildRun run;
  int fds[2];
  if (pipe(fds) != 0) {
    run.out = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  // Text still buffered here would be copied by fork and printed a second time, into the pipe.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {limit, limit};
    setrlimit(RLIMIT_FSIZE, &rl);
    int status = fn();
    std::fflush(stdout);
    // _exit skips stdio's own flush, hence the fflush before it.
    _exit(status);
  }
  // While the parent holds this write end, read would never report end of file.
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  // Drained before waitpid, because a child blocked on a full pipe would never exit.
  while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) run.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  run.exited = WIFEXITED(wstatus);
  run.status = run.exited ? WEXITSTATUS(wstatus) : -1;
  return run;
}

void OutputFixture::SetUp() {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  cwd_ = cwd;
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/eb-output-XXXXXX";
  ASSERT_NE(mkdtemp(templ.data()), nullptr) << std::strerror(errno);
  base_ = templ;
  conDir_ = base_ + "/con/";
  std::filesystem::create_directory(conDir_);

  evID = 0;
  multi_evt = 0;
  for (int i = 0; i < MaxMulti; i++) bd[i] = ch[i] = e[i] = e_f[i] = traceLength[i] = 0;
  for (int i = 0; i < MaxMulti; i++) e_t[i] = 0;
  testsupport::ReleaseOutput();
}

void OutputFixture::TearDown() {
  testsupport::ReleaseOutput();
  TEST_UseFillingThread(-1);
  // Leaves the temporary tree, in case a test changed into it, before it is removed.
  if (chdir(cwd_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << cwd_;
  std::error_code ec;
  std::filesystem::remove_all(base_, ec);
}

void OutputFixture::ResetDirectory() {
  testsupport::ReleaseOutput();
  std::error_code ec;
  std::filesystem::remove_all(conDir_, ec);
  std::filesystem::create_directory(conDir_);
}

}  // namespace outputtest
