// A whole trace set at once: the same graph, and the same file, as one
// SetPoint per sample, whatever the graph held before.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "TClonesArray.h"
#include "TFile.h"
#include "TGraph.h"
#include "TTree.h"
#include "TestFiles.h"
#include "tests/support/TestSupport.h"

namespace {

using rootio_test::TestFile;

std::vector<UShort_t> Samples(int n, int seed) {
  std::vector<UShort_t> s(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<UShort_t>((seed * 977 + i * 131) % 65536);
  return s;
}

// What a graph held before the trace: the fast graph and the reference graph
// go through it alike, the fast one then takes the trace in one call.
struct History {
  const char* name;
  std::function<void(TGraph&, bool fast)> before;
  int n;  // samples of the trace
};

void SetEach(TGraph& g, const std::vector<UShort_t>& s) {
  for (size_t i = 0; i < s.size(); ++i) g.SetPoint(static_cast<int>(i), static_cast<double>(i), s[i]);
}
void SetTrace(TGraph& g, const std::vector<UShort_t>& s, bool fast) {
  if (fast) g.SetPoints(static_cast<int>(s.size()), s.data());
  else SetEach(g, s);
}

const std::vector<History>& Histories() {
  static const std::vector<History> h = {
      {"fresh", [](TGraph&, bool) {}, 40},
      {"empty trace", [](TGraph&, bool) {}, 0},
      {"longer trace, cleared", [](TGraph& g, bool f) { SetTrace(g, Samples(90, 1), f); g.Clear(); }, 30},
      {"shorter trace, cleared", [](TGraph& g, bool f) { SetTrace(g, Samples(5, 2), f); g.Clear(); }, 70},
      {"not cleared: later points stay", [](TGraph& g, bool f) { SetTrace(g, Samples(50, 3), f); }, 20},
      {"x moved by SetPoint, cleared",
       [](TGraph& g, bool f) { SetTrace(g, Samples(60, 4), f); g.SetPoint(7, 3.5, 1); g.Clear(); }, 10},
      {"x moved by SetPoint, not cleared",
       [](TGraph& g, bool f) { SetTrace(g, Samples(60, 5), f); g.SetPoint(45, 3.5, 1); }, 20},
      {"x = -0 at point 0", [](TGraph& g, bool f) { SetTrace(g, Samples(8, 6), f); g.SetPoint(0, -0.0, 1); }, 0},
      {"x written through GetX",
       [](TGraph& g, bool f) { SetTrace(g, Samples(30, 7), f); g.GetX()[12] = 99; }, 5},
      {"gap left by SetPoint",
       [](TGraph& g, bool f) { SetTrace(g, Samples(30, 8), f); g.Clear(); g.SetPoint(20, 20, 5); }, 3},
      // The graph keeps a trace's samples until its y values are asked for.
      {"not cleared: a longer trace", [](TGraph& g, bool f) { SetTrace(g, Samples(50, 10), f); }, 70},
      {"y moved by SetPoint, not cleared",
       [](TGraph& g, bool f) { SetTrace(g, Samples(60, 11), f); g.SetPoint(40, 40, 0.25); }, 20},
      {"y written through GetY, not cleared",
       [](TGraph& g, bool f) { SetTrace(g, Samples(30, 12), f); g.GetY()[25] = -3; }, 10},
  };
  return h;
}

bool SameBits(const double* a, const double* b, int n) {
  return n == 0 || std::memcmp(a, b, 8 * static_cast<size_t>(n)) == 0;
}

TEST(GraphSetPoints, SamePointsAsOneSetPointPerSample) {
  for (const History& h : Histories()) {
    TGraph fast, each;
    h.before(fast, true);
    h.before(each, false);
    const std::vector<UShort_t> s = Samples(h.n, 9);
    SetTrace(fast, s, true);
    SetTrace(each, s, false);
    ASSERT_EQ(fast.GetN(), each.GetN()) << h.name;
    const TGraph& f = fast;
    EXPECT_TRUE(SameBits(f.GetX(), static_cast<const TGraph&>(each).GetX(), f.GetN())) << h.name;
    EXPECT_TRUE(SameBits(f.GetY(), static_cast<const TGraph&>(each).GetY(), f.GetN())) << h.name;
    // Whenever the graph says its x are the indexes, they are, to the bit.
    std::vector<double> index(static_cast<size_t>(f.GetN()));
    for (int i = 0; i < f.GetN(); ++i) index[static_cast<size_t>(i)] = i;
    if (f.XIsIndex()) {
      EXPECT_TRUE(SameBits(f.GetX(), index.data(), f.GetN())) << h.name;
    }
  }
}

// Every history in turn on the graphs of one clones array, one entry each,
// with the graphs of earlier entries reused: the file is the same bytes
// (apart from dates and UUID) as with one SetPoint per sample.
void WriteHistories(const std::string& path, bool fast) {
  TFile file(path.c_str(), "recreate", "", 101, "graphs.root");
  TTree* tree = new TTree("tree", "graphs", 99);
  TClonesArray* clones = new TClonesArray("TGraph", 1000, false);
  tree->Branch("trace", clones, 4000, 99);
  const auto& histories = Histories();
  for (int round = 0; round < 3; ++round)
    for (size_t i = 0; i < histories.size(); ++i) {
      clones->Clear("C");
      for (int k = 0; k < 4; ++k) {
        TGraph* g = static_cast<TGraph*>(clones->ConstructedAt(k, "C"));
        g->Clear();
        const History& h = histories[(i + static_cast<size_t>(k)) % histories.size()];
        h.before(*g, fast);
        SetTrace(*g, Samples(h.n + round, static_cast<int>(i) + k), fast);
      }
      tree->Fill();
    }
  tree->Write();
  file.Close();
  EXPECT_EQ(file.GetErrno(), 0);
  delete tree;
  delete clones;
}

TEST(GraphSetPoints, FileSameAsWithOneSetPointPerSample) {
  const std::string each = TestFile("_each"), fast = TestFile("_fast");
  WriteHistories(each, false);
  WriteHistories(fast, true);
  EXPECT_TRUE(testsupport::SameContent(each, fast));
}

}  // namespace
