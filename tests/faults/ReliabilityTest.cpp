// Whole runs through the real program in surroundings a careless or hostile
// user makes: closed standard streams, the output or one file twice among the
// inputs, names with directories, inputs that are no regular files, signals
// and a file-size limit while a run is written, exhausted memory, and traces
// longer than the 16-bit length can show.
//
// Checked for each: the exit status (or the signal that ended the process),
// standard output, the output file (read back by JSROOT, or an earlier
// output left byte for byte as it was) and what is left in the directories
// (never a temporary file).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/faults/FaultSupport.h"
#include "tests/support/JsReadback.h"
#include "tests/support/TestSupport.h"

namespace {

using nlohmann::json;
using testsupport::TempDir;

const std::string kOutput = "run_r01_001.root";
const std::string kStartOfInput = "##############################################\n";
const std::string kEarlier = "an earlier run's output";

using faults::BoardFile;

// A kvtgen run into dir; returns the .kvt names in sorted order.
std::vector<std::string> Generate(const std::string& dir, const std::vector<std::string>& more) {
  return faults::Generate(dir, "12", more);
}

std::vector<std::string> Args(const char* traceOn, const char* verbose, const std::vector<std::string>& files) {
  std::vector<std::string> a = {"1", traceOn, verbose};
  a.insert(a.end(), files.begin(), files.end());
  return a;
}

// Runs the program through the shell: `shell` is put before the exec (a
// ulimit) and `redirect` after it (closed descriptors); the arguments are
// quoted by the shell itself, a glob among them is expanded.
testsupport::ProcessResult RunThroughShell(const std::string& shell, const std::vector<std::string>& args,
                                const std::string& redirect, const std::string& cwd,
                                const std::string& glob = "") {
  std::vector<std::string> a = {"-c", shell + " exec \"$0\" \"$@\" " + glob + " " + redirect, EB_PROGRAM};
  a.insert(a.end(), args.begin(), args.end());
  return testsupport::RunProgram("/bin/sh", a, cwd);
}

std::string Before(const std::string& full, const std::string& upTo) {
  const size_t at = full.find(upTo);
  EXPECT_NE(at, std::string::npos) << upTo;
  return full.substr(0, at);
}

// A good run's standard output ends with its files' size lines, then the
// line that aborts the run.
void ExpectAbortAfterSizeLines(const std::string& out, int nFiles, const std::string& line) {
  const std::regex tail("#### number of files: " + std::to_string(nFiles) +
                        " \n(?:[^\n]* \\| file size : [0-9]+ Byte = [0-9.]+ MB\n)*" + line + "$");
  EXPECT_TRUE(std::regex_search(out, tail)) << out;
}

// The text with the wall-clock readings of the verbose lines taken out.
std::string Untimed(const std::string& text) {
  static const std::regex pos("(file pos : [0-9]+), [0-9]+\n"), used("time used : [0-9]+ usec");
  return std::regex_replace(std::regex_replace(text, pos, "$1, T\n"), used, "time used : T usec");
}

// Every value of the tree, as JSROOT reads it.
json Values(const std::string& file) { return jsreadback::DumpTree(file)["values"]; }

// The two outputs are byte for byte the same apart from their dates and
// unique id (what differs between two runs of the same inputs).
using testsupport::SameContent;

// A sample run with the output of an earlier run beside it.
struct Scene {
  TempDir dir;
  std::vector<std::string> files;
  std::vector<std::string> before;  // the directory's names before the run

  explicit Scene(const std::vector<std::string>& gen) {
    files = Generate(dir.path(), gen);
    testsupport::WriteFile(dir / kOutput, kEarlier);
    before = testsupport::ListDir(dir.path());
  }
  // Nothing left behind, the earlier output untouched.
  void ExpectUntouched() const {
    EXPECT_EQ(testsupport::ListDir(dir.path()), before);
    EXPECT_EQ(testsupport::ReadFile(dir / kOutput), kEarlier);
  }
};

const std::vector<std::string> kSmallRun = {"--boards", "3", "--aggregates", "3", "--hits", "10"};

// ---- closed standard streams ----

TEST(ClosedStandardStreams, AreTakenByNothingTheRunOpens) {
  TempDir good;
  const auto files = Generate(good.path(), kSmallRun);
  const auto ref = testsupport::RunProgram(EB_PROGRAM, Args("1", "1", files), good.path());
  ASSERT_EQ(ref.status, 0) << ref.out;
  const json refValues = Values(good / kOutput);

  struct Case {
    const char* redirect;
    bool stdoutOpen, stderrOpen;
  };
  for (const Case& c : {Case{">&-", false, true}, Case{"<&-", true, true}, Case{"2>&-", true, false},
                        Case{"<&- >&- 2>&-", false, false}}) {
    SCOPED_TRACE(c.redirect);
    TempDir dir;
    Generate(dir.path(), kSmallRun);
    // Verbose: lines written to a descriptor taken by the output would
    // land among its records.
    const auto r = RunThroughShell("", Args("1", "1", files), c.redirect, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Untimed(r.out), c.stdoutOpen ? Untimed(ref.out) : "");
    EXPECT_EQ(r.err, "");
    std::vector<std::string> expected = files;
    expected.insert(expected.begin(), kOutput);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(testsupport::ListDir(dir.path()), expected);
    EXPECT_TRUE(SameContent(dir / kOutput, good / kOutput));
    EXPECT_TRUE(Values(dir / kOutput) == refValues);
  }
}

// ---- inputs that are the output or another input ----

// The run directory does not exist (the working directory is used): a glob
// of the run's names also takes the output of the last run.
TEST(InputIdentity, TheOutputAmongTheInputsAbortsBeforeAnythingIsWritten) {
  Scene s(kSmallRun);
  ASSERT_EQ(testsupport::RunProgram(EB_PROGRAM, Args("0", "0", s.files), s.dir.path()).status, 0);
  const std::string good = testsupport::ReadFile(s.dir / kOutput);
  const auto before = testsupport::ListDir(s.dir.path());
  const auto r = RunThroughShell("", {"1", "0", "0"}, "", s.dir.path(), "run_r01_*");
  EXPECT_EQ(r.status, 255);
  ExpectAbortAfterSizeLines(r.out, 4, "#### Input file " + kOutput + " is the output file. Abort.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testsupport::ListDir(s.dir.path()), before);
  EXPECT_EQ(testsupport::ReadFile(s.dir / kOutput), good);
}

// One file named twice, or under two names: every hit would be built twice.
TEST(InputIdentity, AFileGivenTwiceAbortsBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    int link;  // 0 the same name again, 1 a symbolic link, 2 a hard link, 3 through a directory
  };
  for (const Case& c : {Case{"the same name twice", 0}, Case{"a symbolic link", 1}, Case{"a hard link", 2},
                        Case{"the same file through its directory", 3}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto files = Generate(dir.path(), kSmallRun);
    testsupport::WriteFile(dir / kOutput, kEarlier);
    // The second name sorts after every other file (board 7).
    std::string second = files[1];
    if (c.link == 1) std::filesystem::create_symlink(files[1], dir / BoardFile(7));
    if (c.link == 2) std::filesystem::create_hard_link(dir / files[1], dir / BoardFile(7));
    if (c.link == 1 || c.link == 2) second = BoardFile(7);
    if (c.link == 3) second = "../" + std::filesystem::path(dir.path()).filename().string() + "/" + files[1];
    const auto before = testsupport::ListDir(dir.path());
    auto args = Args("0", "0", files);
    args.push_back(second);
    const auto r = testsupport::RunProgram(EB_PROGRAM, args, dir.path());
    EXPECT_EQ(r.status, 255);
    // Of two names with one key the sort puts the one given last first, so
    // the name given first is the one found twice.
    const std::string twice = c.link == 3 ? files[1] : second;
    ExpectAbortAfterSizeLines(r.out, 4, "#### Input file " + twice + " is given twice. Abort.\n");
    EXPECT_EQ(testsupport::ListDir(dir.path()), before);
    EXPECT_EQ(testsupport::ReadFile(dir / kOutput), kEarlier);
  }
}

// ---- names with directories ----

// Directories whose names hold "B" and "_" change neither the keys, the
// board numbers nor the output's name and place.  The listings show the
// names as given.
TEST(NamesWithDirectories, OnlyTheBaseNameCounts) {
  const std::vector<std::string> gen = {"--boards", "3", "--aggregates", "3", "--hits", "10", "--first-board", "4"};
  TempDir good;
  const auto files = Generate(good.path(), gen);
  // Given in reverse order, so that the sort has something to do.
  const std::vector<std::string> reversed(files.rbegin(), files.rend());
  const auto ref = testsupport::RunProgram(EB_PROGRAM, Args("1", "0", reversed), good.path());
  ASSERT_EQ(ref.status, 0) << ref.out;
  const json refValues = Values(good / kOutput);

  auto expectedOut = [&](const std::vector<std::string>& given) {
    std::string out = ref.out;
    for (size_t i = 0; i < files.size(); i++) {
      for (size_t at = 0; (at = out.find(files[i], at)) != std::string::npos; at += given[i].size())
        out.replace(at, files[i].size(), given[i]);
    }
    return out;
  };

  {
    SCOPED_TRACE("no built-in directory: the working directory");
    TempDir start;
    const std::string sub = "my_raw_B9/Big_B3_x_1";
    std::filesystem::create_directories(start / sub);
    Generate(start / sub, gen);
    // Relative and absolute names mixed.
    const std::vector<std::string> given = {sub + "/" + files[0], start / sub + "/" + files[1], sub + "/" + files[2]};
    const auto r = testsupport::RunProgram(EB_PROGRAM, Args("1", "0", {given[2], given[1], given[0]}), start.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, expectedOut(given));
    EXPECT_EQ(testsupport::ListDir(start.path()), (std::vector<std::string>{"my_raw_B9", kOutput}));
    EXPECT_EQ(testsupport::ListDir(start / sub), files);
    EXPECT_TRUE(Values(start / kOutput) == refValues);
  }
  {
    SCOPED_TRACE("the output goes to the conversion directory");
    faults::DaqRoot daq;
    std::filesystem::create_directories(daq.run());
    std::filesystem::create_directories(daq.con());
    TempDir elsewhere;
    const std::string sub = elsewhere / "data_B5_raw_2";
    std::filesystem::create_directories(sub);
    Generate(sub, gen);
    const std::vector<std::string> given = {sub + "/" + files[0], sub + "/" + files[1], sub + "/" + files[2]};
    const auto r = testsupport::RunProgram(EB_PROGRAM_FAULTDAQ, Args("1", "0", {given[2], given[1], given[0]}), elsewhere.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, expectedOut(given));
    EXPECT_EQ(testsupport::ListDir(daq.con()), std::vector<std::string>{kOutput});
    EXPECT_TRUE(testsupport::ListDir(daq.run()).empty());
    EXPECT_EQ(testsupport::ListDir(sub), files);
    EXPECT_TRUE(Values(daq.con() + kOutput) == refValues);
  }
}

// ---- inputs that are no regular files ----

TEST(NotARegularFile, IsRefusedLikeAFileThatCannotBeOpened) {
  for (const std::string special : {"fifo", "/dev/zero", "/dev/null", "directory"}) {
    SCOPED_TRACE(special);
    Scene s(kSmallRun);
    std::string name = special;
    if (special == "fifo" || special == "directory") {
      name = BoardFile(7);
      if (special == "fifo") {
        ASSERT_EQ(::mkfifo((s.dir / name).c_str(), 0644), 0);
      } else {
        std::filesystem::create_directory(s.dir / name);
      }
      s.before = testsupport::ListDir(s.dir.path());
    }
    auto args = Args("0", "0", s.files);
    args.push_back(name);
    const auto r = testsupport::RunProgram(EB_PROGRAM, args, s.dir.path());
    EXPECT_EQ(r.status, 255);
    ExpectAbortAfterSizeLines(r.out, 4, "#### Cannot open file : " + name + ". Abort.\n");
    s.ExpectUntouched();
  }
}

// ---- signals and a file-size limit while the output is written ----

// The program as a child whose standard output and error are pipes read by
// the test; the output directory is watched for the temporary file.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& cwd) : cwd_(cwd) {
    watch_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch_ < 0 || ::inotify_add_watch(watch_, cwd.c_str(), IN_CREATE) < 0) throw std::runtime_error("inotify");
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argvStrings = {EB_PROGRAM};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argvStrings) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // A signal that dumps core must not leave a core file among the run's.
      const struct rlimit noCore = {0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);
      const int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    for (int fd : {watch_, out_, err_})
      if (fd >= 0) ::close(fd);
  }

  // Waits for the hidden temporary file of the output to be created and
  // returns its path ("" after 20 s).
  std::string AwaitTemporaryFile() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      alignas(inotify_event) char buf[4096];
      const ssize_t n = ::read(watch_, buf, sizeof buf);
      for (ssize_t at = 0; n > 0 && at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if (ev->len > 0 && ev->name[0] == '.') return cwd_ + "/" + ev->name;
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return "";
  }
  // What standard output holds so far, without waiting.
  std::string ReadAvailable() {
    std::string s;
    char buf[8192];
    for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
    out_text_ += s;
    return s;
  }
  void CloseStdout() {
    ::close(out_);
    out_ = -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // Waits for the end; returns the status as the shell sees it.
  int Wait() {
    for (;;) {
      if (out_ >= 0) ReadAvailable();
      int ws = 0;
      const pid_t got = ::waitpid(pid_, &ws, WNOHANG);
      if (got == pid_) {
        pid_ = -1;
        if (out_ >= 0) ReadAvailable();
        char buf[4096];
        for (ssize_t n; (n = ::read(err_, buf, sizeof buf)) > 0;) err_text_.append(buf, static_cast<size_t>(n));
        return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const std::string& out() const { return out_text_; }
  const std::string& err() const { return err_text_; }

 private:
  std::string cwd_;
  pid_t pid_ = -1;
  int watch_ = -1, out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
};

long long SizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Inputs that take a while to build with traces on (a few tenths of a
// second), so that a signal meets the run in its middle.
const std::vector<std::string> kLongRun = {"--boards", "2", "--size", "3M"};

TEST(EndingSignals, RemoveTheTemporaryFileAndEndTheProcessBySameSignal) {
  TempDir good;
  const auto files = Generate(good.path(), kLongRun);
  const auto ref = testsupport::RunProgram(EB_PROGRAM, Args("1", "0", files), good.path());
  ASSERT_EQ(ref.status, 0) << ref.out;
  const std::string listing = Before(ref.out, kStartOfInput);
  const auto refVerbose = testsupport::RunProgram(EB_PROGRAM, Args("1", "1", files), good.path());

  enum class When { Created, Grown, ReaderGone };
  struct Case {
    int sig;
    When when;
  };
  // Besides the usual four: the CPU-time limit of ulimit -t or a batch
  // system, a quit from the terminal, the user and timer signals and a
  // real-time signal.
  for (const Case& c : {Case{SIGINT, When::Created}, Case{SIGTERM, When::Grown}, Case{SIGHUP, When::Grown},
                        Case{SIGPIPE, When::ReaderGone}, Case{SIGXCPU, When::Grown}, Case{SIGQUIT, When::Grown},
                        Case{SIGUSR1, When::Created}, Case{SIGUSR2, When::Grown}, Case{SIGALRM, When::Grown},
                        Case{SIGVTALRM, When::Grown}, Case{SIGPROF, When::Created},
                        Case{SIGRTMIN + 3, When::Grown}}) {
    SCOPED_TRACE(strsignal(c.sig));
    Scene s(kLongRun);
    // With the reader gone, the verbose lines make the next write fail
    // while the cycles run.
    Child child(Args("1", c.when == When::ReaderGone ? "1" : "0", s.files), s.dir.path());
    const std::string temp = child.AwaitTemporaryFile();
    ASSERT_FALSE(temp.empty()) << "no temporary file appeared";
    if (c.when == When::Created) {
      // Stopped right after the file was created: the start-up listing is
      // in the log already, not held back until the run ends.
      child.Signal(SIGSTOP);
      const std::string sofar = child.ReadAvailable();
      EXPECT_EQ(sofar.substr(0, listing.size()), listing);
      EXPECT_EQ(sofar, ref.out.substr(0, sofar.size()));
      child.Signal(c.sig);
      child.Signal(SIGCONT);
    } else if (c.when == When::Grown) {
      // The cycles are writing baskets.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (SizeOf(temp) < 100000 && SizeOf(temp) >= 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      ASSERT_GE(SizeOf(temp), 100000) << "the run ended before it was signalled";
      child.Signal(c.sig);
    } else {
      child.CloseStdout();
    }
    EXPECT_EQ(child.Wait(), 128 + c.sig);
    EXPECT_EQ(child.err(), "");
    // Whole lines, as a good run prints them.
    const std::string lines = Untimed(child.out().substr(0, child.out().rfind('\n') + 1));
    const std::string full = Untimed(c.when == When::ReaderGone ? refVerbose.out : ref.out);
    EXPECT_EQ(lines, full.substr(0, lines.size()));
    if (c.when != When::ReaderGone) {
      EXPECT_GE(child.out().size(), listing.size());
    }
    s.ExpectUntouched();
  }
}

// A file-size limit does not kill the program: the write fails and the run
// ends like one whose disk is full.
TEST(FileSizeLimit, EndsLikeAFullDisk) {
  for (const char* blocks : {"0", "64"}) {
    SCOPED_TRACE(std::string("ulimit -f ") + blocks);
    Scene s({"--boards", "2", "--aggregates", "8", "--hits", "400", "--ns", "0"});
    const auto r = RunThroughShell(std::string("ulimit -f ") + blocks + ";", Args("0", "0", s.files), "", s.dir.path());
    EXPECT_EQ(r.status, 255);
    const std::string lost = "#### Cannot write output file : " + kOutput + " (File too large). Abort.\n";
    ASSERT_GE(r.out.size(), lost.size());
    EXPECT_EQ(r.out.substr(r.out.size() - lost.size()), lost);
    EXPECT_EQ(r.err, "");
    s.ExpectUntouched();
  }
}

// ---- exhausted memory ----

// The address space is limited; the sanitizers' shadow memory cannot live
// under such a limit, so these runs are left to the plain build.
TEST(OutOfMemory, EndsTheRunWithItsLineAndNoFileLeft) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit leaves no room for the sanitizer";
#else
  const std::string oom = "#### Out of memory. Abort.\n";
  {
    SCOPED_TRACE("board buffers for 40 files under 1 GB of address space");
    Scene s({"--boards", "40", "--aggregates", "1", "--hits", "4"});
    TempDir good;
    Generate(good.path(), {"--boards", "40", "--aggregates", "1", "--hits", "4"});
    const auto ref = testsupport::RunProgram(EB_PROGRAM, Args("0", "0", s.files), good.path());
    ASSERT_EQ(ref.status, 0);
    const auto r = RunThroughShell("ulimit -v 1000000;", Args("0", "0", s.files), "", s.dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, Before(ref.out, "=======@@@@@@@@") + oom);
    EXPECT_EQ(r.err, "");
    s.ExpectUntouched();
  }
  {
    SCOPED_TRACE("an aggregate of 300 MB under 250 MB of address space");
    Scene s({"--boards", "1", "--aggregates", "1", "--hits", "4"});
    // A header that claims the largest size, then a sparse 300 MB.
    const std::string big = BoardFile(1);
    testsupport::WriteFile(s.dir / big, std::string("\xff\xff\xff\xaf", 4));
    std::filesystem::resize_file(s.dir / big, 300u << 20);
    s.before = testsupport::ListDir(s.dir.path());
    const auto r = RunThroughShell("ulimit -v 250000;", Args("0", "0", {s.files[0], big}), "", s.dir.path());
    EXPECT_EQ(r.status, 255);
    const std::string tail = big + " | file size : 314572800 Byte = 300.00 MB\n" + oom;
    ASSERT_GE(r.out.size(), tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    EXPECT_EQ(r.err, "");
    s.ExpectUntouched();
  }
#endif
}

// ---- an input that cannot be read ----

// A read that fails (a failing disk, a lost network file system) is no end
// of file: the run aborts, naming the file, the byte and the reason.
TEST(InputReadError, AbortsTheRunNamingTheFileAndTheByte) {
  struct Case {
    const char* what;
    unsigned long long at;
  };
  for (const Case& c : {Case{"at the first header", 0}, Case{"inside the first header", 2},
                        Case{"in the middle of the file", 150001}}) {
    SCOPED_TRACE(c.what);
    Scene s({"--boards", "3", "--size", "300k"});
    const std::string bad = s.files[1];
    testsupport::RunOptions o;
    const char* asan = std::getenv("ASAN_OPTIONS");
    o.environment = {std::string("LD_PRELOAD=") + READFAULT, "EB_READFAULT_FILE=" + s.dir / bad,
                     "EB_READFAULT_AT=" + std::to_string(c.at),
                     std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
    for (const char* traceOn : {"0", "1"}) {
      const auto r = testsupport::RunProgram(EB_PROGRAM, Args(traceOn, "0", s.files), s.dir.path(), o);
      EXPECT_EQ(r.status, 255) << r.out;
      const std::string line =
          "#### Cannot read file : " + bad + " at byte " + std::to_string(c.at) + " (Input/output error). Abort.\n";
      ASSERT_GE(r.out.size(), line.size()) << r.out;
      EXPECT_EQ(r.out.substr(r.out.size() - line.size()), line);
      EXPECT_EQ(r.out.find("end of loop"), std::string::npos);
      EXPECT_EQ(r.err, "");
      s.ExpectUntouched();
    }
  }
}

// ---- temporary files left by a killed run ----

// A temporary file whose lock nobody holds was left by a killed run and goes
// when the next run of that output starts; one that a running writer holds,
// one of another output and names that only look alike stay.
TEST(StaleTemporaries, AreRemovedWhenTheirLockIsFree) {
  Scene s(kSmallRun);
  const std::string stale = ".run_r01_001.root.Ab12Cd", held = ".run_r01_001.root.Zz99Yy";
  const std::vector<std::string> kept = {held, ".run_r01_002.root.Ab12Cd", ".run_r01_001.root.Ab12Cde",
                                         ".run_r01_001.root.Ab-2Cd", "run_r01_001.root.Ab12Cd"};
  testsupport::WriteFile(s.dir / stale, "left by a killed run");
  for (const std::string& k : kept) testsupport::WriteFile(s.dir / k, "kept");
  const int lock = ::open((s.dir / held).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  const auto r = testsupport::RunProgram(EB_PROGRAM, Args("0", "0", s.files), s.dir.path());
  ::close(lock);
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> expected = s.files;
  expected.push_back(kOutput);
  expected.insert(expected.end(), kept.begin(), kept.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(testsupport::ListDir(s.dir.path()), expected);
  for (const std::string& k : kept) EXPECT_EQ(testsupport::ReadFile(s.dir / k), "kept");
}

// Two conversions of one run at the same time: each keeps its own temporary
// file (the other's is locked) and both end with the whole output.
TEST(StaleTemporaries, TwoRunsOfOneOutputAtOnceBothSucceed) {
  TempDir good;
  const auto files = Generate(good.path(), kLongRun);
  ASSERT_EQ(testsupport::RunProgram(EB_PROGRAM, Args("1", "0", files), good.path()).status, 0);
  for (int round = 0; round < 3; round++) {
    TempDir dir;
    Generate(dir.path(), kLongRun);
    testsupport::ProcessResult a, b;
    std::thread other([&] { b = testsupport::RunProgram(EB_PROGRAM, Args("1", "0", files), dir.path()); });
    a = testsupport::RunProgram(EB_PROGRAM, Args("1", "0", files), dir.path());
    other.join();
    EXPECT_EQ(a.status, 0) << a.out;
    EXPECT_EQ(b.status, 0) << b.out;
    std::vector<std::string> expected = files;
    expected.push_back(kOutput);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(testsupport::ListDir(dir.path()), expected);
    EXPECT_TRUE(SameContent(dir / kOutput, good / kOutput));
  }
}

// ---- an output that cannot be replaced ----

// In a shared conversion directory (sticky, writable by all) another user's
// output cannot be replaced: said at once, before any input is read.  Needs
// root, to run the program as another user.
TEST(OutputNotReplaceable, AnotherUsersOutputInAStickyDirectoryAbortsAtCreation) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  const uid_t nobody = 65534;
  TempDir top;
  ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
  const auto files = Generate(top.path(), kSmallRun);
  const std::string shared = top / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  testsupport::WriteFile(shared + "/" + kOutput, kEarlier);
  std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups", EB_PROGRAM, "1", "0", "0"};
  for (const std::string& f : files) args.push_back("../" + f);

  const auto r = testsupport::RunProgram("/usr/bin/setpriv", args, shared);
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  const std::string line = "#### Cannot write output file : " + kOutput + " (Operation not permitted). Abort.\n";
  ASSERT_GE(r.out.size(), line.size());
  EXPECT_EQ(r.out.substr(r.out.size() - line.size()), line);
  EXPECT_EQ(r.out.find("file size"), std::string::npos) << "an input was read";
  EXPECT_EQ(testsupport::ListDir(shared), std::vector<std::string>{kOutput});
  EXPECT_EQ(testsupport::ReadFile(shared + "/" + kOutput), kEarlier);

  // The user's own earlier output is replaced as usual.
  ASSERT_EQ(::chown((shared + "/" + kOutput).c_str(), nobody, nobody), 0);
  const auto own = testsupport::RunProgram("/usr/bin/setpriv", args, shared);
  EXPECT_EQ(own.status, 0) << own.out << own.err;
  EXPECT_EQ(testsupport::ListDir(shared), std::vector<std::string>{kOutput});
  EXPECT_NE(testsupport::ReadFile(shared + "/" + kOutput), kEarlier);
}

// ---- a log that cannot be written ----

TEST(LogNotWritable, IsSaidOnStandardErrorWithItsOwnStatus) {
  TempDir good;
  const auto files = Generate(good.path(), kSmallRun);
  ASSERT_EQ(testsupport::RunProgram(EB_PROGRAM, Args("1", "0", files), good.path()).status, 0);
  for (const char* verbose : {"0", "1"}) {
    SCOPED_TRACE(std::string("verbose ") + verbose);
    TempDir dir;
    Generate(dir.path(), kSmallRun);
    const auto r = RunThroughShell("", Args("1", verbose, files), ">/dev/full", dir.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "#### Cannot write standard output (No space left on device).\n");
    // The output itself is complete and kept.
    EXPECT_TRUE(SameContent(dir / kOutput, good / kOutput));
  }
  // Failed runs keep their own status.
  Scene s(kSmallRun);
  auto args = Args("0", "0", s.files);
  args.push_back("missing.kvt");
  const auto r = RunThroughShell("", args, ">/dev/full", s.dir.path());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "#### Cannot write standard output (No space left on device).\n");
  s.ExpectUntouched();
}

// ---- limits and names at their bounds ----

// Many boards under a low soft limit of descriptors (the hard limit is
// higher): the program raises its own soft limit.
TEST(DescriptorLimit, ASoftLimitBelowTheBoardCountIsRaised) {
  struct rlimit lim;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 400) GTEST_SKIP() << "hard limit too low";
  TempDir good;
  const std::vector<std::string> gen = {"--boards", "100", "--aggregates", "2", "--hits", "3"};
  const auto files = Generate(good.path(), gen);
  const auto ref = testsupport::RunProgram(EB_PROGRAM, Args("1", "0", files), good.path());
  ASSERT_EQ(ref.status, 0) << ref.out;
  TempDir dir;
  Generate(dir.path(), gen);
  const auto r = RunThroughShell("ulimit -Sn 64;", Args("1", "0", files), "", dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, ref.out);
  EXPECT_TRUE(SameContent(dir / kOutput, good / kOutput));
}

// The longest legal output name (255 bytes): its temporary name fits too.
TEST(LongNames, AnOutputNameOf255BytesIsWritten) {
  TempDir dir;
  const auto files = Generate(dir.path(), {"--boards", "1", "--aggregates", "3", "--hits", "10"});
  // No underscore: the output is the whole name with "_007.root" behind it.
  const std::string input = std::string(236, 'a') + "B00017.kvt";
  const std::string output = input + "_007.root";
  ASSERT_EQ(output.size(), 255u);
  std::filesystem::rename(dir / files[0], dir / input);
  const auto r = testsupport::RunProgram(EB_PROGRAM, Args("0", "0", {input}), dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(testsupport::ListDir(dir.path()), (std::vector<std::string>{input, output}));
  EXPECT_GT(Values(dir / output)["multi_evt"].size(), 0u);
}

// ---- requests the generator cannot fulfil ----

// Each ends at once with one line and status 2, writing nothing (the time
// limit turns a generator that spins into status 124).
TEST(GeneratorRequests, ImpossibleOrAbsurdOnesEndAtOnce) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"--prob", "0", "--noise", "0"}, "no hit would ever be made"},
      {{"--rate", "0", "--noise", "0"}, "--rate or --noise must be above 0"},
      {{"--hits", "18446744073709551615"}, "an aggregate holds at most"},
      {{"--hits", "15000000", "--ns", "4"}, "an aggregate holds at most 14128180 hits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    TempDir dir;
    std::vector<std::string> args = {"20", KVTGEN, "--dir", dir.path(), "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = testsupport::RunProgram("/usr/bin/timeout", args, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("kvtgen: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_TRUE(testsupport::ListDir(dir.path()).empty());
  }
}

// ---- traces longer than 65,535 samples ----

TEST(LongTraces, TheGraphHoldsEverySampleAndTheLengthStopsAt65535) {
  TempDir dir;
  // 8 x 8750 = 70,000 samples per trace.
  const auto files = Generate(dir.path(), {"--boards", "1", "--aggregates", "2", "--hits", "3", "--ns", "8750",
                                           "--truth", dir / "truth.json", "--truth-traces"});
  std::map<std::pair<unsigned, unsigned long long>, std::vector<unsigned>> truth;  // (ch, t) -> samples
  std::istringstream lines(testsupport::ReadFile(dir / "truth.json"));
  for (std::string line; std::getline(lines, line);) {
    const json h = json::parse(line);
    truth[{h["ch"].get<unsigned>(), h["t"].get<unsigned long long>()}] = h["trace"].get<std::vector<unsigned>>();
  }
  ASSERT_EQ(truth.size(), 6u);
  for (const auto& [key, samples] : truth) ASSERT_EQ(samples.size(), 70000u);

  const auto r = testsupport::RunProgram(EB_PROGRAM, Args("1", "0", files), dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string loss =
      "=======> saved to " + kOutput + " \n"
      "#### 6 traces longer than 65,535 samples: traceLength shows 65,535, the graph holds every sample.\n";
  ASSERT_GE(r.out.size(), loss.size());
  EXPECT_EQ(r.out.substr(r.out.size() - loss.size()), loss);

  const json values = Values(dir / kOutput);
  size_t hits = 0;
  for (size_t ev = 0; ev < values["multi_evt"].size(); ev++) {
    for (size_t m = 0; m < values["multi_evt"][ev].get<size_t>(); m++, hits++) {
      EXPECT_EQ(values["traceLength"][ev][m], 65535);
      const json& g = values["trace"][ev][m];
      const auto key = std::make_pair(values["ch"][ev][m].get<unsigned>(),
                                      std::stoull(values["e_t"][ev][m].get<std::string>()));
      ASSERT_TRUE(truth.count(key));
      EXPECT_EQ(g["fNpoints"], 70000);
      EXPECT_TRUE(g["fY"].get<std::vector<unsigned>>() == truth[key]);
      EXPECT_EQ(g["fX"][69999], 69999);
    }
  }
  EXPECT_EQ(hits, 6u);
}

}  // namespace
