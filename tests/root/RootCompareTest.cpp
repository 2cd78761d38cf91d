// Our output beside ROOT's own: the same events written by the program's
// output functions and by real ROOT through the same calls (root_events),
// then read by ROOT and compared field by field: every branch and leaf, the
// decompressed baskets and the StreamerInfo list.  Only what ROOT writes
// differently from one major version to the next is left out of the
// comparison (see KnownVersionDifference and rootio/README.md).
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/output/OutputTestSupport.h"
#include "tests/root/RootReadback.h"
#include "tests/support/OutputTeardown.h"
#include "output/Output.h"
#include "output/Record.h"
#include "RClusters.h"
#include "TString.h"

namespace {

using nlohmann::json;
using outputtest::Hit;
using Events = std::vector<std::vector<Hit>>;

// Runs root_events with `args`; its messages go to the test's output.
int RunRootEvents(const std::string& args) {
  std::string cmd = "ROOTSYS='" ROOT_PREFIX "' '" ROOT_EVENTS "' " + args;
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

json EventsJson(bool traceOn, const Events& events) {
  json ev = json::array();
  for (const auto& hits : events) {
    json hs = json::array();
    for (const Hit& h : hits)
      hs.push_back({{"bd", h.bd}, {"ch", h.ch}, {"e", h.e}, {"t", std::to_string(h.t)},
                    {"f", h.f}, {"samples", h.samples}});
    ev.push_back(hs);
  }
  return {{"traceOn", traceOn}, {"events", ev}};
}

// ---- the comparison ----

constexpr unsigned kZombie = 0x04000000;     // TObject: construction failed
constexpr unsigned kBranchAny = 0x00020000;  // TBranch: an object of any class

struct Differ {
  std::vector<std::string> out;
  void Add(const std::string& path, const json& ours, const json& root) {
    std::string a = ours.dump(), b = root.dump();
    if (a.size() > 120) a = a.substr(0, 117) + "...";
    if (b.size() > 120) b = b.substr(0, 117) + "...";
    out.push_back(path + ": ours " + a + ", ROOT's " + b);
  }
  // Every key of either object, compared, but those in `skip`.
  void Fields(const std::string& path, const json& ours, const json& root,
              const std::set<std::string>& skip) {
    std::set<std::string> keys;
    for (auto it = ours.begin(); it != ours.end(); ++it) keys.insert(it.key());
    for (auto it = root.begin(); it != root.end(); ++it) keys.insert(it.key());
    for (const std::string& k : keys) {
      if (skip.count(k)) continue;
      const json a = ours.contains(k) ? ours[k] : json("(none)");
      const json b = root.contains(k) ? root[k] : json("(none)");
      if (a != b) Add(path + "." + k, a, b);
    }
  }
};

// Member `k` of `o`, null when it has none (operator[] of a const json
// requires the key).
const json& At(const json& o, const char* k) {
  static const json kNull;
  auto it = o.find(k);
  return it == o.end() ? kNull : *it;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The fill attributes of a graph: TAttFill's 0/1000 in ROOT 6's TGraph, 1/1001
// in ROOT 5's.
bool IsFillMember(const std::string& name) { return EndsWith(name, ".fFillColor") || EndsWith(name, ".fFillStyle"); }

// The values of a read-back with the graphs' fill attributes left out.
json WithoutFill(json values) {
  for (auto& [branch, entries] : values.items())
    for (auto& entry : entries)
      if (entry.is_array())
        for (auto& object : entry)
          if (object.is_object()) {
            object.erase("fFillColor");
            object.erase("fFillStyle");
          }
  return values;
}

bool IsCountedArrayLeaf(const json& leaf) {
  const std::string name = At(leaf, "name").is_string() ? At(leaf, "name").get<std::string>() : "";
  return At(leaf, "class") == "TLeafElement" && name.find('[') != std::string::npos;
}

void CompareLeaves(Differ& d, const std::string& path, const json& ours, const json& root) {
  if (ours.size() != root.size()) return d.Add(path + ".leaves", ours.size(), root.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    const json& a = ours[i];
    const json& b = root[i];
    const std::string p = path + ".leaf[" + At(a, "name").dump() + "]";
    // fLenType: ROOT 6 writes the element size, ROOT 5 a fixed 4 or 0.
    std::set<std::string> skip = {"fLenType"};
    // fIsUnsigned of an element leaf: ROOT 6 sets it for unsigned members.
    if (At(a, "class") == "TLeafElement") skip.insert("fIsUnsigned");
    if (IsCountedArrayLeaf(a)) {
      // The leaf of fX/fY: its count is not found under its own name, so the
      // constructor marks it a zombie with fLen -1; ROOT 6 undoes both when the
      // count leaf is set (TLeaf::SetLeafCount), ROOT 5 does not.  (The
      // zombie bit is masked by the caller.)
      skip.insert("fLen");
      if (At(a, "fLen") != 1) d.Add(p + ".fLen", At(a, "fLen"), 1);
    }
    d.Fields(p, a, b, skip);
  }
}

// The branch fields compared as they are, but the fBits of a member holding
// an object pointer: ROOT 5 sets kBranchAny beside kBranchObject, ROOT 6 only
// kBranchObject (TBranchElement::Init takes one or the other).
void CompareBranches(Differ& d, const std::string& path, const json& ours, const json& root);

// The entry-offset table of a basket that outgrows it: ROOT 5 only doubles it
// from 1000 (TBasket::Update) and carries that size to the next basket; ROOT 6
// also refits it to twice the entries of each basket written
// (TBranch::WriteBasket).  A ROOT 5 size, 1000 doubled, is a version
// difference where ours differs.
bool IsDoubledTableSize(const json& v) {
  if (!v.is_number_integer()) return false;
  long long n = v.get<long long>();
  if (n < 2000 || n % 1000) return false;
  for (n /= 1000; n % 2 == 0; n /= 2) {
  }
  return n == 1;
}

void CompareBranch(Differ& d, const std::string& path, const json& a, const json& b) {
  const std::string p = path + "[" + At(a, "name").get<std::string>() + "]";
  d.Fields(p, a, b, {"baskets", "branches", "leaves", "fBits", "fEntryOffsetLen"});
  if (At(a, "fEntryOffsetLen") != At(b, "fEntryOffsetLen") && !IsDoubledTableSize(At(b, "fEntryOffsetLen")))
    d.Add(p + ".fEntryOffsetLen", At(a, "fEntryOffsetLen"), At(b, "fEntryOffsetLen"));
  unsigned rootBits = At(b, "fBits").get<unsigned>();
  if (At(a, "fStreamerType") == 64 || At(a, "fStreamerType") == 63) rootBits &= ~kBranchAny;
  if (At(a, "fBits") != rootBits) d.Add(p + ".fBits", At(a, "fBits"), At(b, "fBits"));
  json al = At(a, "leaves"), bl = At(b, "leaves");
  // A counted-array leaf's zombie bit, see CompareLeaves.
  for (auto& l : bl)
    if (IsCountedArrayLeaf(l)) l["fBits"] = l["fBits"].get<unsigned>() & ~kZombie;
  CompareLeaves(d, p, al, bl);
  const json& ab = At(a, "baskets");
  const json& bb = At(b, "baskets");
  if (ab.size() != bb.size()) {
    d.Add(p + ".baskets", ab.size(), bb.size());
  } else {
    const bool fillDefault = IsFillMember(At(a, "name").get<std::string>());
    for (size_t i = 0; i < ab.size(); ++i) {
      const std::string q = p + ".basket[" + std::to_string(i) + "]";
      std::set<std::string> skip = {"fNevBufSize"};
      if (fillDefault) skip.insert("data");
      d.Fields(q, ab[i], bb[i], skip);
      if (At(ab[i], "fNevBufSize") != At(bb[i], "fNevBufSize") && !IsDoubledTableSize(At(bb[i], "fNevBufSize")))
        d.Add(q + ".fNevBufSize", At(ab[i], "fNevBufSize"), At(bb[i], "fNevBufSize"));
    }
  }
  CompareBranches(d, p, At(a, "branches"), At(b, "branches"));
}

void CompareBranches(Differ& d, const std::string& path, const json& ours, const json& root) {
  if (ours.size() != root.size()) return d.Add(path + ".branches", ours.size(), root.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    if (At(ours[i], "name") != At(root[i], "name")) {
      d.Add(path + ".branch[" + std::to_string(i) + "].name", At(ours[i], "name"), At(root[i], "name"));
      continue;
    }
    CompareBranch(d, path, ours[i], root[i]);
  }
}

// Classes whose layout ROOT 6 changed (a new class version): their streamer
// infos are ROOT 6's in our files and ROOT 5's in ROOT 5's.
const std::set<std::string> kNewInRoot6 = {"TTree", "TBranch", "TBranchElement", "TH1", "TH1F",
                                           "TAxis", "TBranchRef"};

void CompareStreamerInfos(Differ& d, const json& ours, const json& root) {
  std::map<std::string, json> mine, theirs;
  for (const json& s : ours) mine[At(s, "name").get<std::string>()] = s;
  for (const json& s : root) theirs[At(s, "name").get<std::string>()] = s;
  for (const auto& [name, s] : mine) {
    const std::string p = "streamerInfo[" + name + "]";
    // A ROOT 5 knows no ROOT::TIOFeatures, so never describes it.
    if (name == "ROOT::TIOFeatures") continue;
    if (!theirs.count(name)) {
      d.Add(p, "present", "absent");
      continue;
    }
    const json& t = theirs[name];
    if (At(s, "class") != "TStreamerInfo") {
      d.Fields(p, s, t, {});
      continue;
    }
    if (kNewInRoot6.count(name)) continue;
    d.Fields(p, s, t, {"elements"});
    const json& se = At(s, "elements");
    const json& te = At(t, "elements");
    if (se.size() != te.size()) {
      d.Add(p + ".elements", se.size(), te.size());
      continue;
    }
    for (size_t i = 0; i < se.size(); ++i)
      // Type names are spelled by each version its own way ("UInt_t" and
      // "unsigned int"), and titles are the comments of each version's
      // headers ("Line color" and "line color").
      d.Fields(p + ".element[" + std::to_string(i) + "]", se[i], te[i],
               {"typeName", "title"});
  }
  for (const auto& [name, t] : theirs)
    if (!mine.count(name)) d.Add("streamerInfo[" + name + "]", "absent", "present");
}

std::vector<std::string> CompareFiles(const json& ours, const json& root) {
  Differ d;
  d.Fields("$", ours, root, {"file", "fVersion", "branches", "streamerInfos"});
  CompareBranches(d, "$", At(ours, "branches"), At(root, "branches"));
  CompareStreamerInfos(d, At(ours, "streamerInfos"), At(root, "streamerInfos"));
  return d.out;
}

std::string Lines(const std::vector<std::string>& v) {
  std::string s;
  for (size_t i = 0; i < v.size() && i < 40; ++i) s += v[i] + "\n";
  if (v.size() > 40) s += "... " + std::to_string(v.size() - 40) + " more\n";
  return s;
}

// ---- the cases ----

std::vector<unsigned short> Ramp(size_t n, unsigned short start) {
  std::vector<unsigned short> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<unsigned short>(start + 7 * i);
  return s;
}

struct Case {
  const char* name;
  bool traceOn;
  Events events;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  cases.push_back({"no_events_traces_off", false, {}});
  cases.push_back({"no_events_traces_on", true, {}});
  Events small = {
      {{1, 0, 100, 5, 1, Ramp(10, 3)}, {2, 15, 65535, (1ull << 47) - 1, 1023, Ramp(1, 9)},
       {3, 3, 2, 18446744073709551615ull, 0, {}}, {4, 7, 8, 9, 10, Ramp(300, 0)},
       {5, 1, 1, 1, 1, Ramp(2, 1)}},
      {},
      {{6, 2, 7, 100, 3, Ramp(4, 100)}, {7, 2, 7, 101, 3, {}}, {8, 2, 7, 102, 3, Ramp(1, 0)}},
  };
  cases.push_back({"few_events_traces_off", false, small});
  cases.push_back({"few_events_traces_on", true, small});
  // Several baskets of every branch, trace baskets of about 2.5 MB.
  Events many;
  for (int i = 0; i < 3000; ++i) {
    std::vector<Hit> hits;
    for (int k = 0; k < i % 7; ++k)
      hits.push_back({static_cast<unsigned short>(k % 4), static_cast<unsigned short>(k),
                      static_cast<unsigned short>(1000 + i), 1000ull * i + k,
                      static_cast<unsigned short>((i + k) & 1023),
                      Ramp(static_cast<size_t>(40 + (i * 13 + k) % 60), static_cast<unsigned short>(i))});
    many.push_back(hits);
  }
  cases.push_back({"many_baskets", true, many});
  return cases;
}

class RootCompare : public outputtest::OutputFixture {
 protected:
  // Our file: the program's output functions.
  std::string WriteOurs(const Case& c) {
    evID = 0;
    multi_evt = 0;
    const std::string name = std::string(c.name) + "_001.root";
    EXPECT_TRUE(CreateOutput(ConDir(), name.c_str(), c.traceOn));
    for (const auto& hits : c.events) outputtest::WriteHits(hits, c.traceOn);
    EXPECT_TRUE(CloseOutput());
    testsupport::ReleaseOutput();
    return Con(name);
  }
};

TEST_F(RootCompare, OurFilesHoldWhatRootWritesThroughTheSameCalls) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string ours = WriteOurs(c);
    const std::string dir = Con(std::string("root_") + c.name);
    ASSERT_EQ(std::system(("mkdir -p " + Quote(dir)).c_str()), 0);
    const std::string events = dir + "/events.json";
    std::ofstream(events) << EventsJson(c.traceOn, c.events).dump();
    const std::string name = std::string(c.name) + "_001.root";
    ASSERT_EQ(RunRootEvents("write " + Quote(dir) + " " + Quote(name) + " " + Quote(events) +
                            " --empty-graphs"), 0);
    const std::string theirs = dir + "/" + name;

    const json a = rootreadback::Fields(ours);
    const json b = rootreadback::Fields(theirs);
    const std::vector<std::string> diffs = CompareFiles(a, b);
    EXPECT_TRUE(diffs.empty()) << "ours: " << ours << "\nROOT " ROOT_VERSION_TEXT "'s: " << theirs
                               << "\n" << Lines(diffs);
    // And the same values, entry by entry.
    EXPECT_TRUE(WithoutFill(rootreadback::Dump(ours)["values"]) == WithoutFill(rootreadback::Dump(theirs)["values"]));
  }
}

// One of our files read by ROOT and written again by ROOT: the same file.
TEST_F(RootCompare, RootRewritesOurFileToTheSameFields) {
  const Case c = Cases().back();
  const std::string ours = WriteOurs(c);
  const std::string dir = Con("rewrite");
  ASSERT_EQ(std::system(("mkdir -p " + Quote(dir)).c_str()), 0);
  ASSERT_EQ(RunRootEvents("rewrite " + Quote(ours) + " " + Quote(dir) + " --empty-graphs"), 0);
  const std::string theirs = dir + "/" + std::string(c.name) + "_001.root";
  const std::vector<std::string> diffs = CompareFiles(rootreadback::Fields(ours), rootreadback::Fields(theirs));
  EXPECT_TRUE(diffs.empty()) << Lines(diffs);
}

// Through the plain calls, ROOT's TGraph keeps the points of a longer trace
// stored before at its place (its Clear is TObject's, which does nothing);
// ours is emptied by Clear, so its points are the trace's own.
TEST_F(RootCompare, AReusedRootGraphKeepsTheLongerTracesPoints) {
  const Case c = {"reused", true, {{{1, 1, 1, 1, 1, Ramp(5, 10)}}, {{1, 1, 1, 2, 1, Ramp(2, 50)}}}};
  const std::string ours = WriteOurs(c);
  const std::string dir = Con("plain");
  ASSERT_EQ(std::system(("mkdir -p " + Quote(dir)).c_str()), 0);
  std::ofstream(dir + "/events.json") << EventsJson(c.traceOn, c.events).dump();
  ASSERT_EQ(RunRootEvents("write " + Quote(dir) + " reused_001.root " + Quote(dir + "/events.json")), 0);
  json root = rootreadback::Dump(dir + "/reused_001.root")["values"];
  json mine = rootreadback::Dump(ours)["values"];
  EXPECT_EQ(root["traceLength"][1], json({2}));
  EXPECT_EQ(root["trace"][1][0]["fY"], json({50, 57, 24, 31, 38}));
  EXPECT_EQ(mine["traceLength"][1], json({2}));
  EXPECT_EQ(mine["trace"][1][0]["fY"], json({50, 57}));
}

// ---- clusters: runs past ROOT's first auto-flush ----

// A long run, made as it is written: boards and channels in turn, energies
// about a few peaks, times rising by uneven steps, short pulses on a
// baseline.  Compressible about as real data are, and the same every time.
struct LongRun {
  const char* name;
  bool traceOn;
  long events;
  bool justPast;  // ends soon after the first cluster; else holds more than 300 MB
};

void WriteLongRun(const LongRun& run) {
  uint64_t x = 88172645463325252ull;
  auto next = [&x] {  // xorshift64
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  unsigned long long t = 1000;
  std::vector<Hit> hits;
  for (long i = 0; i < run.events; ++i) {
    hits.clear();
    const int multi = 1 + static_cast<int>(next() % 4);
    for (int k = 0; k < multi; ++k) {
      const uint64_t r = next();
      t += 50 + (r & 1023);
      Hit h{static_cast<unsigned short>(r >> 10 & 3), static_cast<unsigned short>(r >> 12 & 15),
            static_cast<unsigned short>(400 * (1 + (r >> 16 & 3)) + (r >> 20 & 63)), t,
            static_cast<unsigned short>(r >> 26 & 1023), {}};
      if (run.traceOn) {
        h.samples.resize(32);
        for (size_t s = 0; s < h.samples.size(); ++s)
          h.samples[s] = static_cast<unsigned short>(
              2000 + (s >= 8 && s < 20 ? h.e / 4 - 20 * static_cast<int>(s > 12 ? s - 12 : 0) : 0) + (next() & 7));
      }
      hits.push_back(std::move(h));
    }
    outputtest::WriteHits(hits, run.traceOn);
  }
}

// The fields of a cluster table that must be ROOT's own.
struct ClusterCheck {
  std::vector<std::string> out;
  void Equal(const std::string& what, const json& a, const json& b) {
    if (a != b) {
      std::string sa = a.dump(), sb = b.dump();
      if (sa.size() > 100) sa = sa.substr(0, 97) + "...";
      if (sb.size() > 100) sb = sb.substr(0, 97) + "...";
      out.push_back(what + ": ours " + sa + ", ROOT's " + sb);
    }
  }
};

// Ours beside ROOT's: the same clusters (fAutoFlush, fAutoSave, the first
// cluster's baskets byte for byte, every cluster boundary a basket boundary
// in every branch), every branch no larger than ROOT's, and with ROOT 5's
// rule for the basket sizes (`asRoot5`) every basket size, count and entry
// range ROOT's.
std::vector<std::string> CompareClusters(const json& ours, const json& root, bool asRoot5) {
  ClusterCheck c;
  for (const char* k : {"entries", "fAutoFlush", "fAutoSave", "fNClusterRange"}) c.Equal(k, ours[k], root[k]);
  const long long cluster = root["fAutoFlush"].get<long long>();
  const long long entries = root["entries"].get<long long>();
  if (cluster <= 0) c.out.push_back("ROOT's file ends before its first cluster");
  c.Equal("branches", ours["branches"].size(), root["branches"].size());
  for (size_t i = 0; cluster > 0 && i < ours["branches"].size() && i < root["branches"].size(); ++i) {
    const json& a = ours["branches"][i];
    const json& b = root["branches"][i];
    const std::string p = a["name"].get<std::string>();
    // The first cluster: the same baskets, compressed to the same bytes.
    std::vector<long long> aFirst, bFirst, aBytes, bBytes;
    for (size_t k = 0; k < a["basketEntry"].size() && a["basketEntry"][k] < cluster; ++k) {
      aFirst.push_back(a["basketEntry"][k]);
      aBytes.push_back(a["basketBytes"][k]);
    }
    for (size_t k = 0; k < b["basketEntry"].size() && b["basketEntry"][k] < cluster; ++k) {
      bFirst.push_back(b["basketEntry"][k]);
      bBytes.push_back(b["basketBytes"][k]);
    }
    c.Equal(p + " first cluster's baskets", aFirst, bFirst);
    // (The graphs' fill attributes are each version's own defaults.)
    if (!IsFillMember(p)) c.Equal(p + " first cluster's basket bytes", aBytes, bBytes);
    // Every cluster starts a basket.
    std::set<long long> starts(a["basketEntry"].begin(), a["basketEntry"].end());
    for (long long e = cluster; e < entries; e += cluster)
      if (!starts.count(e)) c.out.push_back(p + ": no basket starts at entry " + std::to_string(e));
    if (a["fZipBytes"].get<double>() > 1.01 * b["fZipBytes"].get<double>())
      c.Equal(p + " fZipBytes (at most ROOT's + 1 %)", a["fZipBytes"], b["fZipBytes"]);
    if (asRoot5)
      for (const char* k : {"fBasketSize", "fWriteBasket", "basketEntry", "fTotBytes", "fEntries"})
        c.Equal(p + " " + k, a[k], b[k]);
  }
  if (ours["fileSize"] > root["fileSize"]) c.Equal("fileSize (at most ROOT's)", ours["fileSize"], root["fileSize"]);
  return c.out;
}

class RootClusters : public RootCompare, public ::testing::WithParamInterface<LongRun> {};

TEST_P(RootClusters, AsRootPastTheFirstAutoFlush) {
  const LongRun& run = GetParam();
  const std::string name = std::string(run.name) + "_001.root";
  for (const bool asRoot5 : {false, true}) {
    SCOPED_TRACE(asRoot5 ? "ROOT 5's basket-size rule" : "ROOT 6's basket-size rule (ours)");
    rootio::TEST_SetBasketSizeRule(asRoot5 ? rootio::BasketSizeRule::kRoot5 : rootio::BasketSizeRule::kRoot6);
    evID = 0;
    multi_evt = 0;
    ASSERT_TRUE(CreateOutput(ConDir(), name.c_str(), run.traceOn));
    WriteLongRun(run);
    ASSERT_TRUE(CloseOutput());
    testsupport::ReleaseOutput();
    rootio::TEST_SetBasketSizeRule(rootio::BasketSizeRule::kRoot6);
    const std::string ours = Con(name);
    const std::string dir = Con(std::string("root_") + run.name);
    ASSERT_EQ(std::system(("mkdir -p " + Quote(dir)).c_str()), 0);
    const std::string theirs = dir + "/" + name;
    // ROOT's file once: its basket sizes are ROOT 5's whichever rule ours took.
    if (!asRoot5) {
      ASSERT_EQ(RunRootEvents("rewrite " + Quote(ours) + " " + Quote(dir) + " --empty-graphs"), 0);
    }
    const json a = rootreadback::Clusters(ours);
    const json b = rootreadback::Clusters(theirs);
    // The run is what it stands for.
    if (run.justPast)
      EXPECT_LT(b["entries"].get<long long>(), b["fAutoFlush"].get<long long>() * 11 / 10);
    else
      EXPECT_GT(b["fTotBytes"].get<long long>(), 300000000);
    const std::vector<std::string> diffs = CompareClusters(a, b, asRoot5);
    EXPECT_TRUE(diffs.empty()) << "ours: " << ours << "\nROOT " ROOT_VERSION_TEXT "'s: " << theirs << "\n"
                               << Lines(diffs);
    // Our own file, read by ROOT to its last entry.
    EXPECT_EQ(rootreadback::Dump(ours, "", false)["entries"], run.events);
  }
}

// Just past ROOT's first auto-flush (30 MB compressed), and two runs of more
// than 300 MB of data (where ROOT would have made an auto-save), traces off
// and on.
INSTANTIATE_TEST_SUITE_P(LongRuns, RootClusters,
                         ::testing::Values(LongRun{"just_past", false, 1000000, true},
                                           LongRun{"traces_off", false, 4700000, false},
                                           LongRun{"traces_on", true, 190000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The comparison itself sees a difference of a basket byte, of a branch field
// and of the StreamerInfo list.
TEST(RootCompareRule, ReportsWhatDiffers) {
  json f = {{"entries", 1}, {"title", "t"},
            {"branches", {{{"name", "b"}, {"fBits", 0}, {"fOffset", 0}, {"fEntryOffsetLen", 1000},
                           {"leaves", json::array()},
                           {"baskets", {{{"data", "00ff"}, {"fNevBufSize", 1000}, {"entryOffsets", json::array()}}}},
                           {"branches", json::array()}}}},
            {"streamerInfos", {{{"class", "TStreamerInfo"}, {"name", "TGraph"}, {"checksum", 1},
                                {"classVersion", 4}, {"elements", json::array()}}}}};
  EXPECT_TRUE(CompareFiles(f, f).empty());
  json g = f;
  g["branches"][0]["baskets"][0]["data"] = "00fe";
  g["branches"][0]["fOffset"] = 64;
  g["streamerInfos"][0]["checksum"] = 2;
  const std::vector<std::string> d = CompareFiles(f, g);
  ASSERT_EQ(d.size(), 3u) << Lines(d);
  EXPECT_NE(d[0].find("fOffset"), std::string::npos);
  EXPECT_NE(d[1].find("basket[0].data"), std::string::npos);
  EXPECT_NE(d[2].find("TGraph].checksum"), std::string::npos);
}

}  // namespace
