// The output file as JSROOT reads it back: branches, entries, graphs, names,
// and what is left on disk when the output cannot be written.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/JsReadback.h"
#include "tests/output/OutputTestSupport.h"
#include "tests/support/OutputTeardown.h"
#include "tests/support/TestSupport.h"
#include "output/Output.h"
#include "output/Record.h"
#include "TClonesArray.h"
#include "TGraph.h"
#include "TString.h"

using nlohmann::json;
using jsreadback::U64;

namespace {

using namespace outputtest;

// Leaf-list branches as the file must hold them: name, leaf list, leaf title.
struct LeafBranch {
  const char* name;
  const char* title;
  const char* leaf;
  const char* leafTitle;
  const char* type;
  bool counted;
};
const LeafBranch kRecordBranches[] = {
    {"evID", "event_ID/l", "event_ID", "event_ID", "l", false},
    {"multi_evt", "multi_evt/s", "multi_evt", "multi_evt", "s", false},
    {"bd", "bd[multi_evt]/s", "bd", "bd[multi_evt]", "s", true},
    {"ch", "ch[multi_evt]/s", "ch", "ch[multi_evt]", "s", true},
    {"e", "e[multi_evt]/s", "e", "e[multi_evt]", "s", true},
    {"e_t", "e_timestamp[multi_evt]/l", "e_timestamp", "e_timestamp[multi_evt]", "l", true},
    {"e_f", "e_timestamp[multi_evt]/s", "e_timestamp", "e_timestamp[multi_evt]", "s", true},
};
const LeafBranch kTraceLength = {"traceLength", "traceLength[multi_evt]/s", "traceLength",
                                 "traceLength[multi_evt]", "s", true};

// TGraph split as ROOT splits it inside a clones array.
const char* const kGraphMembers[] = {
    "fUniqueID",   "fBits",       "fName",       "fTitle",    "fLineColor",
    "fLineStyle",  "fLineWidth",  "fFillColor",  "fFillStyle", "fMarkerColor",
    "fMarkerStyle", "fMarkerSize", "fNpoints",   "fX",        "fY",
    "fFunctions",  "fHistogram",  "fMinimum",    "fMaximum"};

json Expect(const LeafBranch& b) {
  return {{"name", b.name},
          {"title", b.title},
          {"class", "TBranch"},
          {"basketSize", 32000},
          {"leaves",
           {{{"name", b.leaf},
             {"title", b.leafTitle},
             {"class", b.type[0] == 'l' ? "TLeafL" : "TLeafS"},
             {"type", b.type},
             {"count", b.counted ? json("multi_evt") : json(nullptr)}}}},
          {"branches", json::array()}};
}

json ExpectTraceBranch() {
  json subs = json::array();
  for (const char* m : kGraphMembers) {
    std::string title = std::string(m) + "[trace_]";
    subs.push_back({{"name", std::string("trace.") + m},
                    {"title", title},
                    {"class", "TBranchElement"},
                    {"basketSize", 2560000},
                    // The counted arrays' leaves keep their count in the name.
                    {"leaves", {{{"name", std::string("trace.") + m +
                                              (std::string(m) == "fX" || std::string(m) == "fY" ? "[fNpoints]" : "")},
                                 {"title", title},
                                 {"class", "TLeafElement"}, {"count", "trace_"}}}},
                    {"element", {{"parentName", "TGraph"}, {"type", 31},
                                 {"branchCount", "trace"}}},
                    {"branches", json::array()}});
  }
  return {{"name", "trace"},
          {"title", "trace_"},
          {"class", "TBranchElement"},
          {"basketSize", 2560000},
          {"leaves", {{{"name", "trace_"}, {"title", "trace_"}, {"class", "TLeafElement"},
                       {"count", nullptr}}}},
          {"element", {{"className", "TClonesArray"}, {"clonesName", "TGraph"}, {"type", 3}}},
          {"branches", subs}};
}

json ExpectBranches(bool traceOn) {
  json b = json::array();
  for (const LeafBranch& lb : kRecordBranches) b.push_back(Expect(lb));
  if (traceOn) {
    b.push_back(Expect(kTraceLength));
    b.push_back(ExpectTraceBranch());
  }
  return b;
}

// The graph JSROOT must read back for a trace: the points and the attributes
// of a default-constructed graph.
json ExpectGraph(const std::vector<unsigned short>& samples) {
  json x = json::array(), y = json::array();
  for (size_t i = 0; i < samples.size(); i++) {
    x.push_back(static_cast<double>(i));
    y.push_back(static_cast<double>(samples[i]));
  }
  return {{"_typename", "TGraph"}, {"fNpoints", samples.size()}, {"fX", x}, {"fY", y},
          {"fName", ""}, {"fTitle", ""}, {"fUniqueID", 0}, {"fLineColor", 1},
          {"fLineStyle", 1}, {"fLineWidth", 1}, {"fFillColor", 0}, {"fFillStyle", 1000},
          {"fMarkerColor", 1}, {"fMarkerStyle", 1}, {"fMarkerSize", 1},
          {"fMinimum", -1111}, {"fMaximum", -1111}, {"fHistogram", nullptr}};
}

using OutputFile = OutputFixture;

TEST_F(OutputFile, SevenBranchesWithTracesOffAndNoEntries) {
  ASSERT_TRUE(CreateOutput(ConDir(), "exp_r12_017.root", false));
  EXPECT_EQ(arrayTrace, nullptr);
  ASSERT_TRUE(CloseOutput());
  EXPECT_EQ(evID, 0u);
  json values = json::object();
  for (const LeafBranch& b : kRecordBranches) values[b.name] = json::array();
  EXPECT_TRUE(jsreadback::MatchesJsroot(
      Con("exp_r12_017.root"),
      {{"tree", "tree"}, {"title", "exp_r12_017.root"}, {"entries", 0},
       {"branches", ExpectBranches(false)}, {"values", values}}));
}

TEST_F(OutputFile, NineBranchesWithTracesOn) {
  ASSERT_TRUE(CreateOutput(ConDir(), "exp_r12_017.root", true));
  ASSERT_NE(arrayTrace, nullptr);
  EXPECT_STREQ(arrayTrace->GetClassName(), "TGraph");
  ASSERT_TRUE(CloseOutput());
  EXPECT_TRUE(jsreadback::MatchesJsroot(
      Con("exp_r12_017.root"),
      {{"title", "exp_r12_017.root"}, {"entries", 0}, {"branches", ExpectBranches(true)}}));
}

// Two events, 5 hits then 3: the second entry holds exactly 3 values per
// branch and 3 graphs, whatever the first left in the record.
TEST_F(OutputFile, EntriesCarryOnlyTheirOwnHits) {
  // The clones array is looked into: the caller's only without a filling
  // thread (which stores the same graphs: TheFillingThreadWritesWhatTheCallerWouldHave).
  TEST_UseFillingThread(0);
  ASSERT_TRUE(CreateOutput(ConDir(), "run_005.root", true));
  const std::vector<Hit> first = {
      {1, 0, 100, 0, 1, {7, 8, 9}},
      {2, 15, 65535, (1ull << 47) - 1, 1023, {}},
      {3, 3, 2, 18446744073709551615ull, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {4, 4, 1, 9007199254740993ull, 65535, {65535}},
      {5, 5, 0, 12, 7, {0, 0}},
  };
  const std::vector<Hit> second = {
      {9, 1, 11, 1000, 1, {42, 43}},
      {8, 2, 12, 999, 2, {5}},
      {7, 3, 13, 1001, 3, {}},
  };
  WriteHits(first, true);
  TGraph* reused = static_cast<TGraph*>(arrayTrace->At(0));
  WriteHits(second, true);
  EXPECT_EQ(arrayTrace->At(0), reused);  // graphs are kept, not made per hit
  EXPECT_EQ(arrayTrace->GetEntriesFast(), 3);
  ASSERT_TRUE(CloseOutput());
  EXPECT_EQ(evID, 2u);

  json values = json::object();
  for (const char* n : {"bd", "ch", "e", "e_t", "e_f", "traceLength", "trace"})
    values[n] = json::array();
  values["evID"] = {U64(0), U64(1)};
  values["multi_evt"] = {5, 3};
  for (const auto* ev : {&first, &second}) {
    json bdv = json::array(), chv = json::array(), ev_e = json::array(), et = json::array(),
         ef = json::array(), tl = json::array(), gr = json::array();
    for (const Hit& h : *ev) {
      bdv.push_back(h.bd);
      chv.push_back(h.ch);
      ev_e.push_back(h.e);
      et.push_back(U64(h.t));
      ef.push_back(h.f);
      tl.push_back(h.samples.size());
      gr.push_back(ExpectGraph(h.samples));
    }
    values["bd"].push_back(bdv);
    values["ch"].push_back(chv);
    values["e"].push_back(ev_e);
    values["e_t"].push_back(et);
    values["e_f"].push_back(ef);
    values["traceLength"].push_back(tl);
    values["trace"].push_back(gr);
  }
  EXPECT_TRUE(jsreadback::MatchesJsroot(Con("run_005.root"),
                                        {{"entries", 2}, {"values", values}}));
}

TEST_F(OutputFile, EvIdEqualsTheEntriesWithTracesOff) {
  ASSERT_TRUE(CreateOutput(ConDir(), "plain_001.root", false));
  for (int i = 0; i < 40; i++) {
    std::vector<Hit> hits;
    for (int k = 0; k <= i % 4; k++)
      hits.push_back({static_cast<unsigned short>(k), static_cast<unsigned short>(i % 16),
                      static_cast<unsigned short>(i), 1000ull * i + k, 0, {1, 2, 3}});
    WriteHits(hits, false);
  }
  EXPECT_EQ(traceLength[0], 0);  // no trace storage with traces off
  ASSERT_TRUE(CloseOutput());
  EXPECT_EQ(evID, 40u);
  json d = jsreadback::DumpTree(Con("plain_001.root"));
  EXPECT_EQ(d["entries"], 40);
  ASSERT_EQ(d["values"]["evID"].size(), 40u);
  for (int i = 0; i < 40; i++) {
    EXPECT_EQ(d["values"]["evID"][i], U64(i));
    EXPECT_EQ(d["values"]["multi_evt"][i], i % 4 + 1);
    EXPECT_EQ(d["values"]["e_t"][i].size(), static_cast<size_t>(i % 4 + 1));
    EXPECT_EQ(d["values"]["e_t"][i].back(), U64(1000ull * i + i % 4));
  }
}

// The tree may be filled on a thread of its own: the file is the same, for
// events of every size (batches end by their events, their hits and their
// samples, the largest events and longest traces among them), traces off
// with enough events to cross the first cluster, and traces on.
TEST_F(OutputFile, TheFillingThreadWritesWhatTheCallerWouldHave) {
  struct Case {
    bool traces;
    int events;
  };
  for (const Case c : {Case{false, 1200000}, Case{true, 40000}}) {
    SCOPED_TRACE(c.traces ? "traces on" : "traces off");
    ResetDirectory();
    std::vector<unsigned short> samples;
    for (int use : {0, 1}) {
      TEST_UseFillingThread(use);
      evID = 0;
      // The same name both times: it is written inside the file.
      ASSERT_TRUE(CreateOutput(ConDir(), "fill_001.root", c.traces));
      for (int i = 0; i < c.events; i++) {
        // Mostly a hit or two, now and then a full record, and a few empty ones.
        const int m = i % 997 == 0 ? MaxMulti : i % 1009 == 0 ? 0 : 1 + (i * 7 / 3) % 3;
        multi_evt = 0;
        for (int k = 0; k < m; k++) {
          bd[k] = static_cast<unsigned short>(k % 5);
          ch[k] = static_cast<unsigned short>((i + k) % 16);
          e[k] = static_cast<unsigned short>(i * 31 + k);
          e_t[k] = 0x9E3779B97F4A7C15ull * static_cast<unsigned long long>(i + 1) + k;
          e_f[k] = static_cast<unsigned short>(i ^ k);
          if (c.traces) {
            // 32 samples mostly; now and then none, or more than a batch holds.
            const size_t n = i % 211 == 0 ? 0 : i == 30001 && k == 1 ? (size_t(1) << 20) + 7 : 32 + (i + k) % 5;
            samples.resize(n);
            for (size_t j = 0; j < n; j++) samples[j] = static_cast<unsigned short>(i + 3 * j + k);
            // The builder's call hands its samples over (and gets other storage back).
            if ((i + k) % 2) StoreTakenTrace(samples, k == 0);
            else StoreTrace(samples, k == 0);
          }
          multi_evt = static_cast<unsigned short>(k + 1);
        }
        WriteEvent();
      }
      ASSERT_FALSE(OutputFailed());
      ASSERT_TRUE(CloseOutput());
      testsupport::ReleaseOutput();  // before the next CreateOutput
      EXPECT_EQ(evID, static_cast<unsigned long long>(c.events));
      if (use == 0) {
        ASSERT_EQ(std::rename(Con("fill_001.root").c_str(), Con("serial.root").c_str()), 0);
      }
    }
    TEST_UseFillingThread(-1);
    EXPECT_TRUE(testsupport::SameContent(Con("serial.root"), Con("fill_001.root")));
    EXPECT_EQ(jsreadback::DumpTree(Con("fill_001.root"), "", false)["entries"], c.events);
  }
}

// Traces of 65,536 + 5 samples, none, and one shorter than what its position
// held before: point counts follow the 16-bit traceLength, no stale points.
TEST_F(OutputFile, TraceLengthsAndPoints) {
  TEST_UseFillingThread(0);  // the clones array is looked into, as above
  ASSERT_TRUE(CreateOutput(ConDir(), "traces_002.root", true));
  std::vector<unsigned short> longTrace(65536 + 5);
  for (size_t i = 0; i < longTrace.size(); i++) longTrace[i] = static_cast<unsigned short>(i * 7 + 3);
  std::vector<unsigned short> ten = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  WriteHits({{0, 0, 1, 5, 0, ten}, {0, 1, 1, 6, 0, ten}}, true);
  std::vector<unsigned short> justFits(65535, 9);
  // A longer trace shows the largest length and keeps every sample.
  WriteHits({{0, 0, 1, 7, 0, longTrace}, {0, 1, 1, 8, 0, {}}, {0, 2, 1, 8, 0, justFits}}, true);
  EXPECT_EQ(traceLength[0], 65535);
  EXPECT_EQ(traceLength[1], 0);
  EXPECT_EQ(traceLength[2], 65535);
  EXPECT_EQ(static_cast<TGraph*>(arrayTrace->At(0))->GetN(), 65536 + 5);
  EXPECT_EQ(static_cast<TGraph*>(arrayTrace->At(1))->GetN(), 0);
  EXPECT_EQ(longTraces, 1u);
  WriteHits({{0, 0, 1, 9, 0, {500, 501}}}, true);
  ASSERT_TRUE(CloseOutput());

  EXPECT_TRUE(jsreadback::MatchesJsroot(
      Con("traces_002.root"),
      {{"values",
        {{"traceLength", {{10, 10}, {65535, 0, 65535}, {2}}},
         {"trace",
          {{ExpectGraph(ten), ExpectGraph(ten)},
           {ExpectGraph(longTrace), ExpectGraph({}), ExpectGraph(justFits)},
           {ExpectGraph({500, 501})}}}}}}));
}

// The name as given, directory part included, is the tree's title and every
// name the file records about itself; the file lands in that directory.
TEST_F(OutputFile, RecordsTheFinalNameInside) {
  std::filesystem::create_directory(Con("sub"));
  ASSERT_TRUE(CreateOutput(ConDir(), "sub/exp_r12_017.root", false));
  // Run control works in the run directory meanwhile; the close finds the
  // output again through the conversion directory.
  ASSERT_EQ(chdir("/"), 0);
  WriteHits({{1, 2, 3, 4, 5, {}}}, false);
  EXPECT_EQ(testsupport::ListDir(Con("sub")).size(), 1u);  // the temporary file, beside its final place
  EXPECT_EQ(testsupport::ListDir(Con("")), std::vector<std::string>{"sub"});
  ASSERT_TRUE(CloseOutput());
  EXPECT_EQ(testsupport::ListDir(Con("sub")), std::vector<std::string>{"exp_r12_017.root"});
  EXPECT_EQ(testsupport::ListDir(Con("")), std::vector<std::string>{"sub"});
  json s = jsreadback::Structure(Con("sub/exp_r12_017.root"));
  const std::string name = "sub/exp_r12_017.root";
  for (const char* record : {"header", "directory", "keysList", "freeSegments"})
    EXPECT_EQ(s["records"][record]["name"], name) << record;
  EXPECT_EQ(s["tree"]["title"], name);
  EXPECT_EQ(s["compress"], 101);
}

// Until the close the earlier file of that name stays as it was, and the new
// one grows beside it under another name.
TEST_F(OutputFile, EarlierFileStaysUntilTheClose) {
  testsupport::WriteFile(Con("x_017.root"), "earlier run");
  ASSERT_TRUE(CreateOutput(ConDir(), "x_017.root", true));
  WriteHits({{1, 2, 3, 4, 5, {6, 7}}}, true);
  EXPECT_EQ(testsupport::ReadFile(Con("x_017.root")), "earlier run");
  EXPECT_EQ(testsupport::ListDir(Con("")).size(), 2u);
  ASSERT_TRUE(CloseOutput());
  EXPECT_EQ(testsupport::ListDir(Con("")), std::vector<std::string>{"x_017.root"});
  struct stat st;
  ASSERT_EQ(stat(Con("x_017.root").c_str(), &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);  // as a freshly created file
  json s = jsreadback::Structure(Con("x_017.root"));
  for (const char* record : {"header", "directory", "keysList", "freeSegments"})
    EXPECT_EQ(s["records"][record]["name"], "x_017.root") << record;
  EXPECT_EQ(s["tree"]["title"], "x_017.root");
  json d = jsreadback::DumpTree(Con("x_017.root"));
  EXPECT_EQ(d["entries"], 1);
  EXPECT_EQ(d["values"]["trace"][0][0]["fY"], json({6, 7}));
}

TEST_F(OutputFile, DiscardLeavesNothingNewBehind) {
  struct Case {
    bool earlier;
    int events;
  };
  for (Case c : {Case{false, 0}, Case{false, 3}, Case{true, 3}}) {
    SCOPED_TRACE(testing::Message() << "earlier " << c.earlier << ", events " << c.events);
    ResetDirectory();
    if (c.earlier) testsupport::WriteFile(Con("y_001.root"), "keep me");
    ASSERT_TRUE(CreateOutput(ConDir(), "y_001.root", false));
    for (int i = 0; i < c.events; i++) WriteHits({{1, 1, 1, 1, 1, {}}}, false);
    DiscardOutput();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(CloseOutput());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    if (c.earlier) {
      EXPECT_EQ(testsupport::ListDir(Con("")), std::vector<std::string>{"y_001.root"});
      EXPECT_EQ(testsupport::ReadFile(Con("y_001.root")), "keep me");
    } else {
      EXPECT_TRUE(testsupport::ListDir(Con("")).empty());
    }
    testsupport::ReleaseOutput();
  }
}

// Files that cannot be created: one line with the system's reason, false,
// nothing new on disk.
TEST_F(OutputFile, CannotBeCreated) {
  struct Case {
    const char* name;
    const char* reason;
  };
  const Case cases[] = {
      {"taken_017.root", "Is a directory"},          // a directory holds the name
      {"nodir/x_017.root", "No such file or directory"},  // missing directory part
      {"file/x_017.root", "Not a directory"},        // directory part is a file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetDirectory();
    std::filesystem::create_directory(Con("taken_017.root"));
    testsupport::WriteFile(Con("file"), "plain file");
    const std::vector<std::string> before = testsupport::ListDir(Con(""));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(CreateOutput(ConDir(), c.name, true));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("#### Cannot write output file : ") + c.name + " (" + c.reason +
                  "). Abort.\n");
    EXPECT_TRUE(OutputFailed());
    EXPECT_EQ(testsupport::ListDir(Con("")), before);
    EXPECT_TRUE(testsupport::ListDir(Con("taken_017.root")).empty());
    testsupport::ReleaseOutput();
  }
}

// The rename is the last step that can fail: a directory that took the
// output name during the run stays, and the closed file goes away.
TEST_F(OutputFile, RenameFails) {
  ASSERT_TRUE(CreateOutput(ConDir(), "late_017.root", true));
  WriteHits({{1, 2, 3, 4, 5, {6}}}, true);
  std::filesystem::create_directories(Con("late_017.root/inside"));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(CloseOutput());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "#### Cannot write output file : late_017.root (Is a directory). Abort.\n");
  EXPECT_EQ(testsupport::ListDir(Con("")), std::vector<std::string>{"late_017.root"});
  EXPECT_EQ(testsupport::ListDir(Con("late_017.root")), std::vector<std::string>{"inside"});
}

// A full disk, made by a file-size limit (SIGXFSZ ignored, so writes fail
// with EFBIG) in a child process: the run reports the loss once, an earlier
// file of that name stays whole and no temporary file is left.
TEST_F(OutputFile, FullDisk) {
  struct Case {
    rlim_t limit;
    int events;
    int hits;
    const char* stage;  // where the failure must show: "create/close", "write"
  };
  const Case cases[] = {
      {0, 3, 2, "create/close"},
      {2000, 5, 4, "create/close"},
      {60000, 3000, 100, "write"},
  };
  // The filling thread sees a failed write a few events later than the
  // caller would: still while the events are written.  With traces, the
  // traces of the events it no longer takes are dropped.
  for (int use : {0, 1})
  for (bool traces : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << (use ? ", filling thread" : "")
                                    << (traces ? ", traces" : ""));
    ResetDirectory();
    testsupport::WriteFile(Con("full_017.root"), "earlier run");
    ChildRun run = RunInChild(c.limit, [&]() -> int {
      TEST_UseFillingThread(use);
      if (!CreateOutput(ConDir(), "full_017.root", traces)) return 1;
      for (int i = 0; i < c.events; i++) {
        std::vector<Hit> hits;
        for (int k = 0; k < c.hits; k++)
          hits.push_back({static_cast<unsigned short>(k * 31 + i), static_cast<unsigned short>(k),
                          static_cast<unsigned short>(i * 977 + k * 131),
                          0x9E3779B97F4A7C15ull * (i * 100 + k + 1), static_cast<unsigned short>(i ^ k),
                          {static_cast<unsigned short>(i), 1, 2, 3, 4, 5, 6, static_cast<unsigned short>(k)}});
        WriteHits(hits, traces);
        if (OutputFailed()) {
          DiscardOutput();
          return 2;
        }
      }
      return CloseOutput() ? 0 : 3;
    });
    ASSERT_TRUE(run.exited) << run.out;
    if (std::string(c.stage) == "write")
      EXPECT_EQ(run.status, 2) << run.out;
    else
      EXPECT_TRUE(run.status == 1 || run.status == 3) << run.status << run.out;
    EXPECT_EQ(run.out, "#### Cannot write output file : full_017.root (File too large). Abort.\n");
    EXPECT_EQ(testsupport::ListDir(Con("")), std::vector<std::string>{"full_017.root"});
    EXPECT_EQ(testsupport::ReadFile(Con("full_017.root")), "earlier run");
  }
}

TEST(TraceStorage, NothingWithoutClonesArray) {
  ASSERT_EQ(arrayTrace, nullptr);
  multi_evt = 0;
  traceLength[0] = 0;
  StoreTrace({1, 2, 3}, true);
  EXPECT_EQ(traceLength[0], 0);
  EXPECT_EQ(trace, nullptr);
}

}  // namespace
