/*
 * Supplies tests with scratch directories, file access, encoded raw aggregates and two ways of
 * getting at a program's output. In-process output is caught by pointing descriptor 1 at a
 * temporary file for the duration of a call; a separate program is forked with its streams
 * connected to pipes or a pseudo-terminal, drained until both end, and only then reaped. Failures
 * to set these up throw runtime_error, whereas ReadFile and ListDir answer with an empty result.
 */
#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "decoder/RawFormat.h"
#include "tools/kvtcodec/Codec.h"

namespace testsupport {

// mkdtemp replaces the X's in place, so it gets a writable, null-terminated copy of the pattern.
// An unset or empty TMPDIR falls back to /tmp.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/eb-app-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempDir::List() const { return ListDir(path_); }

void WriteWords(const std::string& path, const std::vector<uint32_t>& words,
                const std::vector<uint8_t>& extraBytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  for (uint32_t w : words) {
    // The bytes are split by shifts, so the file does not depend on the host's byte order:
    // 0x12345678 is stored as 78 56 34 12.
    const char b[4] = {char(w & 0xFF), char(w >> 8 & 0xFF), char(w >> 16 & 0xFF), char(w >> 24 & 0xFF)};
    f.write(b, 4);
  }
  for (uint8_t b : extraBytes) f.put(char(b));
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline is kept, while a final newline adds no empty line. Two
    // newlines in a row give an empty line between them.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Written by kvtcodec's writer, the one encoder of the raw format.
std::vector<uint32_t> Aggregate(const std::vector<RawHit>& hits) {
  // Channels 2p and 2p+1 share pair p, so channel 5 goes to pair 2 as its odd channel. The map
  // yields the pairs in ascending order, and the hits within a pair keep the order they were given
  // in.
  std::map<int, std::vector<RawHit>> byPair;
  for (const RawHit& h : hits) byPair[h.channel / 2].push_back(h);
  std::vector<uint8_t> bytes;
  kvtcodec::AggregateWriter w(bytes);
  w.BeginAggregate(kvt::kTypeSelector139);
  kvtcodec::BlockFormat format;  // NS = 0, extras on, option 0
  format.option = 0;
  for (const auto& [pair, pairHits] : byPair) {
    w.BeginBlock(pair, format);
    for (const RawHit& h : pairHits) w.AddEvent(h.channel % 2 != 0, h.triggerTime, h.energy, 0, false, nullptr);
    w.EndBlock();
  }
  w.EndAggregate();
  std::vector<uint32_t> words(bytes.size() / 4);
  for (size_t i = 0; i < words.size(); i++) words[i] = kvt::LoadWord(bytes.data() + 4 * i);
  return words;
}

std::vector<uint32_t> EmptyAggregate() { return Aggregate({}); }

std::vector<uint32_t> Concat(const std::vector<std::vector<uint32_t>>& parts) {
  std::vector<uint32_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::string CaptureStdout(const std::function<void()>& fn) {
  // Text already buffered must reach the real standard output before the switch; the flush after
  // fn sends its text to the temporary file before the switch back.
  std::fflush(stdout);
  FILE* tmp = std::tmpfile();
  if (!tmp) throw std::runtime_error("tmpfile failed");
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(::fileno(tmp), STDOUT_FILENO);
  fn();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string text;
  std::rewind(tmp);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) text.append(buf, n);
  std::fclose(tmp);
  return text;
}

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd, const RunOptions& options) {
  int outPipe[2], errPipe[2] = {-1, -1};
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (options.terminal) {
    if (::openpty(&errPipe[0], &errPipe[1], nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    ::fcntl(errPipe[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(errPipe[1], F_SETFD, FD_CLOEXEC);
  } else if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argvStrings = {options.argv0.empty() ? program : options.argv0};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  // The child's environment is made here, not after the fork: the child of
  // a process with threads may not allocate.
  std::vector<std::string> envStrings;
  // An inherited entry is left out when the options set the same name, so that the child finds
  // just the new value.
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& mine : options.environment) replaced = replaced || mine.substr(0, mine.find('=')) == name;
    if (!replaced) envStrings.push_back(entry);
  }
  envStrings.insert(envStrings.end(), options.environment.begin(), options.environment.end());
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // From here to the exec nothing allocates. dup2 gives the standard streams descriptors without
  // the close-on-exec flag, while the original pipe ends close at the exec. The exit codes 125,
  // 126 and 127 mark a failed limit, chdir and exec.
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (options.fileSizeLimit >= 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlim_t limit = static_cast<rlim_t>(options.fileSizeLimit);
      const rlimit rl = {limit, limit};
      if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(125);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // Both are read while the child runs, so that it never blocks on a full
  // pipe or terminal.  A terminal's end reads as an error once the child
  // has closed it.
  ProcessResult r;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* texts[2] = {&r.out, &r.err};
  int open = 2;
  // The end of a stream can be seen only because the parent has closed its own copies of the write
  // ends above.
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; k++) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        texts[k]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[k].fd);
        // poll ignores a negative descriptor, so the other stream goes on being read. An
        // interrupted read changes nothing and is tried again in the next round.
        fds[k].fd = -1;
        open--;
      }
    }
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // A child killed by signal 9 gives 137.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return r;
}

bool SameContent(const std::string& a, const std::string& b) {
  return RunProgram(TESTSUPPORT_PYTHON3, {TESTSUPPORT_SAMECONTENT, a, b}, "/").status == 0;
}

}  // namespace testsupport
