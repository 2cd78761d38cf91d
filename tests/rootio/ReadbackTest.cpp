// Files written by rootio, read back by JSROOT value by value.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include "tests/support/JsReadback.h"
#include "TClonesArray.h"
#include "TFile.h"
#include "TGraph.h"
#include "TTree.h"
#include "TestFiles.h"

using jsreadback::MatchesJsroot;
using nlohmann::json;
using rootio_test::CheckedLayout;
using rootio_test::TestFile;

namespace {

// ---------------------------------------------------------------------------
// Every leaf type as a scalar, a fixed array and a counted array.

// Values that reach each type's limits, cycled through by entry and index.
template <class T>
T Sample(int i) {
  if constexpr (std::is_same_v<T, bool>) {
    return i % 3 == 1;
  } else if constexpr (std::is_floating_point_v<T>) {
    // Magnitudes stay below 2^53: the read-back compares larger numbers only
    // as decimal strings.
    const T big = std::is_same_v<T, float> ? T(4194303.5) : T(9007199254740991.0);
    const T v[] = {0, T(1.5), T(-2.25), big, T(-1e15), std::numeric_limits<T>::min(),
                   std::numeric_limits<T>::denorm_min(), T(1.0) / T(3.0)};
    return v[i % 8];
  } else {
    // JSROOT 7.11 misreads a negative 64-bit integer whose low word is below
    // 2^31 (the minimum among them); -(2^40) - 1 is as far as it reads right.
    const T low = std::is_same_v<T, Long64_t> ? T(-(1LL << 40) - 1) : std::numeric_limits<T>::min();
    // One table serves signed and unsigned types. For an unsigned T the cast of -1 wraps to the
    // maximum and the low entry is 0; for Short_t the same slots hold -1 and -32768.
    const T v[] = {0, 1, std::numeric_limits<T>::max(), low, T(-1), T(100),
                   T(std::numeric_limits<T>::max() / 3), T(7)};
    return v[i % 8];
  }
}

// Turns a sample into the JSON the read-back is compared with. 64-bit integers go through I64 and
// U64 instead of plain numbers, since a JavaScript number is exact for integers only up to 2^53. A
// bool stays true or false, which fits scalars; Record converts the elements of bool arrays
// itself.
template <class T>
json Expected(char letter, T v) {
  if (letter == 'L') return jsreadback::I64(static_cast<int64_t>(v));
  if (letter == 'l') return jsreadback::U64(static_cast<uint64_t>(v));
  if constexpr (std::is_same_v<T, bool>) return v;
  return json(v);
}

// The constructor of Columns spells this length as a literal [3] in the leaf list, so both must
// change together.
constexpr int kFixed = 3;
// Bounds the count as well as the buffer: the test takes the entry number modulo kMaxCount + 1, so
// v needs no more than three elements.
constexpr int kMaxCount = 3;

// The three branches of one type and what JSROOT must give back for them.
struct TypeColumns {
  virtual ~TypeColumns() = default;
  // Loads the branch buffers before a Fill. Record then reads the same buffers, so it has to run
  // before the next Set overwrites them.
  virtual void Set(int entry, int count) = 0;
  virtual void Record(int count) = 0;  // appends this entry's expected values
  json scalar = json::array(), fixed = json::array(), counted = json::array();
};

// The tree reads s, a and v through the addresses given to Branch, so a Columns object must stay
// where it was built until the last Fill. The test therefore holds these objects by unique_ptr: a
// growing vector moves the pointers, not the buffers.
template <class T>
struct Columns : TypeColumns {
  char letter;
  T s{};
  T a[kFixed]{};
  T v[kMaxCount]{};
  Columns(TTree& tree, char l) : letter(l) {
    const std::string t(1, l);
    tree.Branch(("s" + t).c_str(), &s, ("s" + t + "/" + t).c_str());
    tree.Branch(("a" + t).c_str(), a, ("a" + t + "[3]/" + t).c_str());
    tree.Branch(("v" + t).c_str(), v, ("v" + t + "[n]/" + t).c_str());
  }
  void Set(int entry, int count) override {
    s = Sample<T>(entry);
    // For Short_t at entry 2 the indices 7, 8 and 9 wrap to 7, 0 and 1 and give the values 7, 0
    // and 1.
    for (int j = 0; j < kFixed; ++j) a[j] = Sample<T>(entry * 3 + j + 1);
    // JSROOT reads a fixed array of signed chars as a string: printable ones.
    if (letter == 'B')
      for (int j = 0; j < kFixed; ++j) a[j] = static_cast<T>('A' + (entry + j) % 26);
    // Elements from count on keep what an earlier entry left and must not reach the file. With
    // entry 3 and count 3 the indices are 5, 10 and 15, which for Short_t pick 100, 32767 and 7.
    for (int j = 0; j < count; ++j) v[j] = Sample<T>(entry + 5 * j + 2);
  }
  void Record(int count) override {
    scalar.push_back(Expected(letter, s));
    if (letter == 'B') {
      // Entry 0 becomes the string "ABC". The letter is tested at run time, so this line is
      // compiled for the other types too but does not run for them.
      fixed.push_back(std::string(a, a + kFixed));
    } else {
      json arr = json::array();
      for (int j = 0; j < kFixed; ++j)  // bool arrays come back as 0/1
        arr.push_back(letter == 'O' ? json(int(a[j])) : Expected(letter, a[j]));
      fixed.push_back(arr);
    }
    json arr = json::array();
    // A counted array of signed chars is expected as numbers, unlike the fixed one, so B has no
    // special case here.
    for (int j = 0; j < count; ++j) arr.push_back(letter == 'O' ? json(int(v[j])) : Expected(letter, v[j]));
    counted.push_back(arr);
  }
};

class LeafTypes : public ::testing::TestWithParam<int> {};

// Nine entries take the scalars through the eight samples and wrap once, and give the counts 0 to
// 3 twice and then a last 0.
TEST_P(LeafTypes, EveryTypeAsScalarFixedAndCountedArray) {
  const std::string path = TestFile();
  const int entries = 9;
  json values;
  {
    TFile file(path.c_str(), "recreate", "", GetParam());
    ASSERT_FALSE(file.IsZombie());
    TTree* tree = new TTree("tree", "all leaf types", 99);
    UShort_t n = 0;
    tree->Branch("n", &n, "n/s");
    std::vector<std::unique_ptr<TypeColumns>> cols;
    cols.push_back(std::make_unique<Columns<Char_t>>(*tree, 'B'));
    cols.push_back(std::make_unique<Columns<UChar_t>>(*tree, 'b'));
    cols.push_back(std::make_unique<Columns<Short_t>>(*tree, 'S'));
    cols.push_back(std::make_unique<Columns<UShort_t>>(*tree, 's'));
    cols.push_back(std::make_unique<Columns<Int_t>>(*tree, 'I'));
    cols.push_back(std::make_unique<Columns<UInt_t>>(*tree, 'i'));
    cols.push_back(std::make_unique<Columns<Long64_t>>(*tree, 'L'));
    cols.push_back(std::make_unique<Columns<ULong64_t>>(*tree, 'l'));
    cols.push_back(std::make_unique<Columns<Float_t>>(*tree, 'F'));
    cols.push_back(std::make_unique<Columns<Double_t>>(*tree, 'D'));
    cols.push_back(std::make_unique<Columns<Bool_t>>(*tree, 'O'));
    json counts = json::array();
    for (int i = 0; i < entries; ++i) {
      n = static_cast<UShort_t>(i % (kMaxCount + 1));  // 0, 1, 2, 3, 0, ...
      // n and the columns must describe the same entry when Fill runs, because the tree takes its
      // values from these buffers at that moment.
      for (auto& c : cols) c->Set(i, n);
      tree->Fill();
      counts.push_back(n);
      for (auto& c : cols) c->Record(n);
    }
    EXPECT_EQ(tree->GetEntries(), entries);
    tree->Write();
    file.Close();
    EXPECT_EQ(file.GetErrno(), 0);
    // Closing the file does not delete the tree here, as it would in ROOT, so it is freed by hand.
    delete tree;
    values["n"] = counts;
    // The order must follow the push_back calls above, since letters[k] names the branches of
    // cols[k]: index 2 pairs S with the Short_t columns.
    const char* letters = "BbSsIiLlFDO";
    for (size_t k = 0; k < cols.size(); ++k) {
      const std::string t(1, letters[k]);
      values["s" + t] = cols[k]->scalar;
      values["a" + t] = cols[k]->fixed;
      values["v" + t] = cols[k]->counted;
    }
  }
  CheckedLayout(path);
  EXPECT_TRUE(MatchesJsroot(path, {{"entries", entries}, {"values", values}}));
}

INSTANTIATE_TEST_SUITE_P(Compression, LeafTypes, ::testing::Values(0, 101),
                         [](const auto& info) { return "setting" + std::to_string(info.param); });

// ---------------------------------------------------------------------------
// Large counts, entries larger than a basket, many baskets.

TEST(Baskets, LargeCountsEntriesBeyondABasketAndManyBaskets) {
  const std::string path = TestFile();
  // Counts of the first six entries. The two large ones take 160000 and 524288 bytes of doubles
  // against a basket size of 32000.
  const UInt_t counts[] = {0, 20000, 1, 65536, 3, 0};
  const int entries = 1500;
  json big = json::array(), small = json::array(), m = json::array();
  {
    TFile file(path.c_str(), "recreate", "", 101);
    TTree tree("tree", "baskets", 99);
    UInt_t count = 0;
    // Sized once for the largest count, because the branch is given the address of the data and a
    // later resize could move it.
    std::vector<Double_t> values(65536);
    Int_t k = 0;
    tree.Branch("m", &count, "m/i");
    tree.Branch("big", values.data(), "big[m]/D", 32000);
    tree.Branch("small", &k, "k/I", 200);  // a few entries per basket
    for (int i = 0; i < entries; ++i) {
      count = i < 6 ? counts[i] : static_cast<UInt_t>(i % 2);
      // j stays below 100000, so a value identifies both its entry and its position: 365535 is
      // element 65535 of entry 3.
      for (UInt_t j = 0; j < count; ++j) values[j] = i * 100000.0 + j;
      k = i * 7 - 3000;
      tree.Fill();
      json arr = json::array();
      for (UInt_t j = 0; j < count; ++j) arr.push_back(values[j]);
      big.push_back(arr);
      small.push_back(k);
      m.push_back(count);
    }
    tree.Write();
    file.Close();
    ASSERT_EQ(file.GetErrno(), 0);
  }
  rootio_test::FileLayout layout = CheckedLayout(path);
  // Each of the two large entries fills a basket by itself, so the counted
  // branch has several baskets; the small branch has many.
  EXPECT_GE(layout.Count("TBasket", "big"), 3);
  // Forty baskets for 1500 ints mean an average of at most 37.5 entries, or 150 bytes of data, in
  // a basket of 200.
  EXPECT_GE(layout.Count("TBasket", "small"), 40);
  EXPECT_TRUE(MatchesJsroot(path, {{"entries", entries}, {"values", {{"m", m}, {"big", big}, {"small", small}}}}));
}

// ---------------------------------------------------------------------------
// The clones branch of TGraph.

struct GraphEntry {
  std::vector<int> points;  // one graph per element, with that many points
};

class Clones : public ::testing::TestWithParam<int> {};

TEST_P(Clones, GraphsOfZeroOneAndManyPointsAndReusedPositions) {
  const std::string path = TestFile();
  // 0, 1 and 65535 points; an entry without graphs; a shorter graph after a
  // longer one at the same position; a position used after a gap of entries.
  const std::vector<std::vector<int>> entries = {{0}, {1}, {65535, 2}, {}, {3}, {0, 1, 5}, {2, 0}};
  json trace = json::array(), lengths = json::array();
  {
    TFile file(path.c_str(), "recreate", "", GetParam());
    TTree* tree = new TTree("tree", "clones", 99);
    UShort_t multi = 0, length[8] = {};
    TClonesArray* clones = new TClonesArray("TGraph", 1000, false);
    tree->Branch("multi_evt", &multi, "multi_evt/s");
    tree->Branch("traceLength", length, "traceLength[multi_evt]/s");
    tree->Branch("trace", clones, 2560000, 99);
    clones->BypassStreamer(true);
    for (size_t e = 0; e < entries.size(); ++e) {
      clones->Clear("C");
      json graphs = json::array(), lens = json::array();
      // multi is the position of the next graph and, by the time of Fill, the count that
      // traceLength is written with; entry 2 leaves it at 2.
      multi = 0;
      for (int n : entries[e]) {
        TGraph* g = static_cast<TGraph*>(clones->ConstructedAt(multi, "C"));
        // ConstructedAt can return a graph used in an earlier entry, while the expected fNpoints
        // is exactly n. Entry 4 puts three points at position 0 and entry 5 wants none there, so
        // leftover points would show up in the file.
        g->Clear();
        json x = json::array(), y = json::array();
        for (int p = 0; p < n; ++p) {
          // Coordinates are whole or half numbers, which doubles hold exactly: point 3 of entry 2
          // is (3, 2001.5). The offset by entry helps to expose data left from another entry.
          g->SetPoint(p, p, 0.5 * p + 1000.0 * e);
          x.push_back(static_cast<double>(p));
          y.push_back(0.5 * p + 1000.0 * e);
        }
        // 65535 is the largest value of a UShort_t, so the longest graph still passes this cast
        // unchanged.
        length[multi] = static_cast<UShort_t>(n);
        lens.push_back(n);
        graphs.push_back({{"fNpoints", n}, {"fX", x}, {"fY", y}});
        ++multi;
      }
      ASSERT_EQ(clones->GetEntriesFast(), multi);
      tree->Fill();
      trace.push_back(graphs);
      lengths.push_back(lens);
    }
    tree->Write();
    file.Close();
    ASSERT_EQ(file.GetErrno(), 0);
    // The tree goes first, because its trace branch refers to clones.
    delete tree;
    delete clones;
  }
  CheckedLayout(path);
  // A default graph's members, as ROOT's default constructor leaves them.
  trace[0][0].update({{"_typename", "TGraph"}, {"fName", ""}, {"fTitle", ""}, {"fUniqueID", 0},
                      {"fBits", 0x03000400}, {"fLineColor", 1}, {"fLineStyle", 1}, {"fLineWidth", 1},
                      {"fFillColor", 0}, {"fFillStyle", 1000}, {"fMarkerColor", 1}, {"fMarkerStyle", 1},
                      {"fMarkerSize", 1}, {"fMinimum", -1111}, {"fMaximum", -1111}, {"fHistogram", nullptr},
                      {"fFunctions", {{"_typename", "TList"}, {"arr", json::array()}}}});
  // fMaximum of the clones branch follows the data: a reader drops the
  // graphs beyond it.
  json branches = json::array({{{"name", "multi_evt"}}, {{"name", "traceLength"}},
                               {{"name", "trace"}, {"element", {{"maximum", 3}}}}});
  // The expected maximum of 3 comes from entry 5, which holds three graphs, of 0, 1 and 5 points.
  EXPECT_TRUE(MatchesJsroot(path, {{"entries", entries.size()},
                                   {"branches", branches},
                                   {"values", {{"trace", trace}, {"traceLength", lengths}}}}));
}

INSTANTIATE_TEST_SUITE_P(Compression, Clones, ::testing::Values(0, 101),
                         [](const auto& info) { return "setting" + std::to_string(info.param); });

// ---------------------------------------------------------------------------
// An empty tree, rewriting, and failures.

TEST(Tree, WithoutEntriesStillHoldsEveryBranch) {
  const std::string path = TestFile();
  {
    TFile file(path.c_str(), "recreate", "", 101);
    TTree* tree = new TTree("tree", "empty", 99);
    ULong64_t id = 0;
    UShort_t multi = 0, bd[4];
    TClonesArray clones("TGraph", 1000, false);
    tree->Branch("evID", &id, "event_ID/l");
    tree->Branch("multi_evt", &multi, "multi_evt/s");
    tree->Branch("bd", bd, "bd[multi_evt]/s");
    tree->Branch("trace", &clones, 2560000, 99);
    tree->Write();
    file.Close();
    delete tree;
  }
  rootio_test::FileLayout layout = CheckedLayout(path);
  EXPECT_EQ(layout.Count("TBasket"), 0);
  EXPECT_EQ(layout.Count("TTree", "tree"), 1);
  json d = jsreadback::DumpTree(path);
  EXPECT_EQ(d["entries"], 0);
  ASSERT_EQ(d["branches"].size(), 4u);
  // Index 3 is trace, the fourth branch created. Its sub-branches are the split members of TGraph
  // and its base classes, present even though no graph was filled.
  EXPECT_EQ(d["branches"][3]["branches"].size(), 19u);
  for (const auto& b : d["branches"]) EXPECT_EQ(b["entries"], 0);
}

TEST(Tree, WrittenTwiceKeepsOneKeyAndEveryEntry) {
  const std::string path = TestFile();
  {
    TFile file(path.c_str(), "recreate", "", 101);
    TTree tree("tree", "twice", 99);
    Int_t v = 0;
    tree.Branch("v", &v, "v/I");
    // v is both loop counter and branch buffer, so this stores 0, 1 and 2; the second loop goes on
    // with 3 and 4.
    for (v = 0; v < 3; ++v) tree.Fill();
    tree.Write();
    for (v = 3; v < 5; ++v) tree.Fill();
    tree.Write();
    file.Close();
  }
  rootio_test::FileLayout layout = CheckedLayout(path);
  // The first tree record is a hole listed among the free segments.
  EXPECT_EQ(layout.Count("TTree"), 2);
  // The hole is one segment; the other is the open one that starts at the end of the file.
  EXPECT_EQ(layout.nfree, 2);
  EXPECT_TRUE(MatchesJsroot(path, {{"entries", 5}, {"values", {{"v", {0, 1, 2, 3, 4}}}}}));
}

TEST(Tree, NotWrittenBeforeCloseIsWrittenByClose) {
  const std::string path = TestFile();
  {
    TFile* file = new TFile(path.c_str(), "recreate", "", 101);
    TTree* tree = new TTree("tree", "close only", 99);
    Double_t v = 0;
    tree->Branch("v", &v, "v/D");
    for (v = 0; v < 4; ++v) tree->Fill();
    // No Write precedes this, so Close has to store the four buffered entries as well as the tree
    // itself.
    file->Close();
    delete file;
    tree->Fill();  // the file is gone: accepted and dropped
    delete tree;
  }
  CheckedLayout(path);
  EXPECT_TRUE(MatchesJsroot(path, {{"entries", 4}, {"values", {{"v", {0.0, 1.0, 2.0, 3.0}}}}}));
}

TEST(File, RecordsTheNameGivenAndGoesToAnotherPath) {
  const std::string path = TestFile(".tmp");
  {
    TFile file(path.c_str(), "recreate", "", 101, "some/dir/final_001.root");
    TTree tree("tree", "final_001.root", 99);
    file.Close();
  }
  rootio_test::FileLayout layout = CheckedLayout(path);
  EXPECT_EQ(layout.records.at(0).name, "some/dir/final_001.root");
  json s = jsreadback::Structure(path);
  for (const char* record : {"header", "directory", "keysList", "freeSegments"})
    EXPECT_EQ(s["records"][record]["name"], "some/dir/final_001.root") << record;
}

TEST(File, CreationFailureIsAZombieWithItsErrno) {
  TFile file("/nonexistent-dir/x.root", "recreate", "", 101);
  EXPECT_TRUE(file.IsZombie());
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(file.GetErrno(), ENOENT);
  TTree tree("tree", "t", 99);  // attached to a zombie: filling and writing do nothing harmful
  Int_t v = 1;
  tree.Branch("v", &v, "v/I");
  tree.Fill();
  tree.Write();
  file.Close();
  // Close must keep the errno of the failed open and not replace it with a result of its own.
  EXPECT_EQ(file.GetErrno(), ENOENT);
}

TEST(File, TreesOutliveTheirFile) {
  TTree* tree;
  {
    TFile zombie("/nonexistent-dir/x.root", "recreate", "", 101);
    // The zombie is destroyed at the end of this block while the tree lives on, so later calls on
    // the tree must not reach for the file.
    tree = new TTree("tree", "t", 99);
  }
  Int_t v = 1;
  tree->Branch("v", &v, "v/I");
  EXPECT_EQ(tree->Fill(), 4);  // the entry is taken, and dropped
  EXPECT_EQ(tree->Write(), 0);
  delete tree;
}

TEST(File, WriteFailureIsReportedByGetErrno) {
  // /dev/full opens normally and refuses writes with ENOSPC, so the failure appears after
  // construction, when data is written out.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  TFile file("/dev/full", "recreate", "", 101);
  ASSERT_FALSE(file.IsZombie());
  TTree tree("tree", "t", 99);
  Int_t v = 1;
  tree.Branch("v", &v, "v/I");
  tree.Fill();
  tree.Write();
  file.Close();
  EXPECT_EQ(file.GetErrno(), ENOSPC);
}

TEST(Branch, MalformedLeafListsAreRefused) {
  const std::string path = TestFile();
  TFile file(path.c_str(), "recreate", "", 0);
  TTree tree("tree", "t", 99);
  Int_t v[4] = {};
  EXPECT_EQ(tree.Branch("a", v, "a[nocount]/I"), nullptr);  // no such count leaf
  EXPECT_EQ(tree.Branch("b", v, "b/Q"), nullptr);           // no such type
  EXPECT_EQ(tree.Branch("c", v, "c[0]/I"), nullptr);
  // The integer buffer serves a float leaf because nothing is filled here; just the declared type
  // matters.
  tree.Branch("f", v, "f/F");
  EXPECT_EQ(tree.Branch("d", v, "d[f]/I"), nullptr);        // a float cannot count
  // Two fixed dimensions are accepted; 2 by 2 makes four ints, which is what v holds.
  EXPECT_NE(tree.Branch("e", v, "e[2][2]/I"), nullptr);
  file.Close();
}

}  // namespace

namespace {

TEST(Tree, DeletedAfterWriteBeforeCloseIsStillDescribed) {
  const std::string path = TestFile();
  {
    TFile file(path.c_str(), "recreate", "", 101);
    TTree* tree = new TTree("tree", "deleted", 99);
    Float_t v = 0;
    tree->Branch("v", &v, "v/F");
    for (v = 0; v < 3; ++v) tree->Fill();
    tree->Write();
    delete tree;  // its leaf classes must still be among the streamer infos
    file.Close();
  }
  CheckedLayout(path);
  // These values must come from what Write stored, since the tree is gone when Close runs.
  EXPECT_TRUE(MatchesJsroot(path, {{"entries", 3}, {"values", {{"v", {0.0, 1.0, 2.0}}}}}));
}

}  // namespace
