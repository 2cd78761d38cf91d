// Our tree, branch and leaf objects set beside those of files written by
// ROOT: same class versions and checksums, the same fields with the same
// kinds of values, and the split clones layout ROOT builds.
#include <unistd.h>

#include <cstdio>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/support/JsReadback.h"
#include "TClonesArray.h"
#include "TFile.h"
#include "TGraph.h"
#include "TTree.h"
#include "TestFiles.h"

using nlohmann::json;

namespace {

json DumpStructure(const std::string& path) {
  jsreadback::NodeRun run = jsreadback::RunScript("../rootio/dump_structure.mjs", {path});
  if (run.status != 0) throw std::runtime_error("dump_structure.mjs " + path + ": " + run.err);
  return json::parse(run.out);
}

std::string RefFile(const char* name) { return std::string(ROOTIO_REF_DIR) + "/" + name; }

// The kind of a field's value: what a reader decodes it as.
std::string Kind(const json& v) {
  if (v.is_null()) return "pointer";  // null and non-null pointers are the same field
  if (v.is_object()) return v.contains("_typename") ? "pointer" : (v.contains("length") ? "array" : "object");
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  return "other";
}

using Shape = std::map<std::string, std::string>;  // field -> kind

// One shape per class: the fields of its first object met in the tree.
void Collect(const json& obj, std::map<std::string, Shape>& shapes) {
  const std::string cls = obj["_typename"];
  if (!shapes.count(cls)) {
    Shape& s = shapes[cls];
    for (const auto& [k, v] : obj.items())
      if (k != "_typename" && k != "fBranches" && k != "fLeaves" && k[0] != '$') s[k] = Kind(v);
  }
  if (obj.contains("fLeaves"))
    for (const auto& l : obj["fLeaves"])
      if (l.is_object()) Collect(l, shapes);
  if (obj.contains("fBranches"))
    for (const auto& b : obj["fBranches"]) Collect(b, shapes);
}

// A file shaped like the event builder's output, with every leaf type.
std::string WriteOurs() {
  // One per process: the suite's tests run side by side under ctest.
  const std::string path = ::testing::TempDir() + "rootio_structure_" + std::to_string(::getpid()) + ".root";
  TFile file(path.c_str(), "recreate", "", 101);
  TTree* tree = new TTree("tree", "structure", 99);
  UShort_t multi = 2, bd[2] = {1, 2};
  ULong64_t id = 7, et[2] = {1, 2};
  Char_t b = 1;
  UChar_t ub = 1;
  Short_t s = 1;
  Int_t i = 1;
  UInt_t ui = 1;
  Long64_t l = 1;
  Float_t f = 1;
  Double_t d = 1;
  Bool_t o = true;
  tree->Branch("evID", &id, "event_ID/l");
  tree->Branch("multi_evt", &multi, "multi_evt/s");
  tree->Branch("bd", bd, "bd[multi_evt]/s");
  tree->Branch("e_t", et, "e_timestamp[multi_evt]/l");
  tree->Branch("B", &b, "B/B");
  tree->Branch("b", &ub, "b/b");
  tree->Branch("S", &s, "S/S");
  tree->Branch("I", &i, "I/I");
  tree->Branch("i", &ui, "i/i");
  tree->Branch("L", &l, "L/L");
  tree->Branch("F", &f, "F/F");
  tree->Branch("D", &d, "D/D");
  tree->Branch("O", &o, "O/O");
  TClonesArray clones("TGraph", 1000, false);
  tree->Branch("trace", &clones, 2560000, 99);
  for (int e = 0; e < 3; ++e) {
    clones.Clear("C");
    for (int k = 0; k <= e; ++k) static_cast<TGraph*>(clones.ConstructedAt(k, "C"))->SetPoint(0, 1, 2);
    multi = static_cast<UShort_t>(e % 3);
    tree->Fill();
  }
  tree->Write();
  file.Close();
  delete tree;
  return path;
}

class Structure : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string path = WriteOurs();
    ours = new json(DumpStructure(path));
    std::remove(path.c_str());
    leafRef = new json(DumpStructure(RefFile("uproot-sample-6.20.04-uncompressed.root")));
    clonesRef = new json(DumpStructure(RefFile("uproot-issue213.root")));
  }
  static void TearDownTestSuite() {
    delete ours;
    delete leafRef;
    delete clonesRef;
  }
  static std::map<std::string, Shape> Shapes(const json& d) {
    std::map<std::string, Shape> shapes;
    for (const auto& [name, tree] : d["trees"].items()) Collect(tree, shapes);
    return shapes;
  }
  static json* ours;
  static json* leafRef;
  static json* clonesRef;
};
json* Structure::ours = nullptr;
json* Structure::leafRef = nullptr;
json* Structure::clonesRef = nullptr;

TEST_F(Structure, ClassVersionsAndChecksumsAreROOTs) {
  const auto& mine = (*ours)["streamerInfos"];
  int compared = 0;
  for (const json* ref : {leafRef, clonesRef})
    for (const auto& [cls, info] : (*ref)["streamerInfos"].items())
      // TH1F is ROOT 6.22's (version 3), as our TGraph; the 6.14 reference
      // has version 2 of the same layout.
      if (mine.contains(cls) && cls != "TH1F") {
        EXPECT_EQ(mine[cls], info) << cls;
        ++compared;
      }
  for (const char* cls : {"TTree", "TBranch", "TLeaf", "TLeafB", "TLeafS", "TLeafI", "TLeafL", "TLeafF",
                          "TLeafD", "TLeafO", "TBranchElement", "TLeafElement", "TObjArray", "TNamed"})
    EXPECT_TRUE(mine.contains(cls)) << cls;
  EXPECT_GE(compared, 20);
  // TGraph's description as ROOT writes it (no tree of the reference files
  // holds one; its version and checksum are those of TGraph v4).
  EXPECT_EQ(mine["TGraph"], json({{"version", 4}, {"checksum", 100136037}}));
}

TEST_F(Structure, ObjectsHaveROOTsFieldsOfTheSameKinds) {
  std::map<std::string, Shape> mine = Shapes(*ours);
  std::map<std::string, Shape> ref = Shapes(*leafRef);
  for (auto& [cls, shape] : Shapes(*clonesRef)) ref.emplace(cls, shape);
  for (const char* cls : {"TTree", "TBranch", "TLeafB", "TLeafS", "TLeafI", "TLeafL", "TLeafF", "TLeafD",
                          "TLeafO", "TBranchElement", "TLeafElement"}) {
    ASSERT_TRUE(mine.count(cls)) << cls;
    ASSERT_TRUE(ref.count(cls)) << cls;
    EXPECT_EQ(mine[cls], ref[cls]) << cls;
  }
}

const json& Branch(const json& tree, const std::string& name) {
  for (const auto& b : tree["fBranches"]) {
    if (b["fName"] == name) return b;
    for (const auto& s : b["fBranches"])
      if (s["fName"] == name) return s;
  }
  throw std::runtime_error("no branch " + name);
}

TEST_F(Structure, LeafListBranchesFollowROOTsRules) {
  const json& t = (*ours)["trees"]["tree"];
  EXPECT_EQ(t["fEntries"], 3);
  // The count leaf: fIsRange, and fMaximum the largest count filled.
  const json& count = Branch(t, "multi_evt")["fLeaves"][0];
  EXPECT_EQ(count["fIsRange"], true);
  EXPECT_EQ(count["fMaximum"], 2);
  // An entry-offset table exactly for variable-size entries.
  EXPECT_EQ(Branch(t, "evID")["fEntryOffsetLen"], 0);
  EXPECT_EQ(Branch(t, "multi_evt")["fEntryOffsetLen"], 0);
  EXPECT_GT(Branch(t, "bd")["fEntryOffsetLen"], 0);
  EXPECT_GT(Branch(t, "e_t")["fEntryOffsetLen"], 0);
  const json& bd = Branch(t, "bd")["fLeaves"][0];
  EXPECT_EQ(bd["fTitle"], "bd[multi_evt]");
  EXPECT_EQ(bd["fIsUnsigned"], true);
  EXPECT_EQ(bd["fLeafCount"]["fName"], "multi_evt");
  // One basket each; fBasketEntry ends with fEntries; at least 10 slots.
  const json& evID = Branch(t, "evID");
  EXPECT_EQ(evID["fWriteBasket"], 1);
  EXPECT_EQ(evID["fMaxBaskets"], 10);
  EXPECT_EQ(evID["fBasketEntry"]["length"], 10);
}

TEST_F(Structure, CloneBranchIsSplitAsROOTSplitsIt) {
  const json& t = (*ours)["trees"]["tree"];
  const json& top = Branch(t, "trace");
  EXPECT_EQ(top["_typename"], "TBranchElement");
  EXPECT_EQ(top["fTitle"], "trace_");
  EXPECT_EQ(top["fType"], 3);
  EXPECT_EQ(top["fStreamerType"], -1);
  EXPECT_EQ(top["fID"], 0);
  EXPECT_EQ(top["fClassName"], "TClonesArray");
  EXPECT_EQ(top["fClonesName"], "TGraph");
  EXPECT_EQ(top["fMaximum"], 3);  // the largest number of graphs filled
  EXPECT_EQ(top["fLeaves"][0]["fName"], "trace_");
  // Same kind of branch as the clones branches of ROOT's file (there a
  // member of an object, so its class and streamer type are the parent's).
  const json& refTop = Branch((*clonesRef)["trees"]["T"]["fBranches"][0], "fMCHits");
  EXPECT_EQ(refTop["fType"], top["fType"]);
  EXPECT_EQ(refTop["fLeaves"][0]["fName"], "fMCHits_");

  const std::vector<std::tuple<std::string, std::string, int, int>> members = {
      {"fUniqueID", "TObject", 0, 13},   {"fBits", "TObject", 1, 15},       {"fName", "TNamed", 1, 65},
      {"fTitle", "TNamed", 2, 65},       {"fLineColor", "TAttLine", 0, 2},  {"fLineStyle", "TAttLine", 1, 2},
      {"fLineWidth", "TAttLine", 2, 2},  {"fFillColor", "TAttFill", 0, 2},  {"fFillStyle", "TAttFill", 1, 2},
      {"fMarkerColor", "TAttMarker", 0, 2}, {"fMarkerStyle", "TAttMarker", 1, 2},
      {"fMarkerSize", "TAttMarker", 2, 5}, {"fNpoints", "TGraph", 4, 6}, {"fX", "TGraph", 5, 48},
      {"fY", "TGraph", 6, 48},          {"fFunctions", "TGraph", 7, 64},   {"fHistogram", "TGraph", 8, 64},
      {"fMinimum", "TGraph", 9, 8},      {"fMaximum", "TGraph", 10, 8}};
  ASSERT_EQ(top["fBranches"].size(), members.size());
  for (size_t k = 0; k < members.size(); ++k) {
    const auto& [member, cls, id, type] = members[k];
    const json& b = top["fBranches"][k];
    SCOPED_TRACE(member);
    EXPECT_EQ(b["fName"], "trace." + member);
    EXPECT_EQ(b["fTitle"], member + "[trace_]");
    EXPECT_EQ(b["fType"], 31);
    EXPECT_EQ(b["fClassName"], cls);
    EXPECT_EQ(b["fParentName"], "TGraph");
    EXPECT_EQ(b["fID"], id);
    EXPECT_EQ(b["fStreamerType"], type);
    EXPECT_EQ(b["fBranchCount"]["fName"], "trace");
    EXPECT_EQ(b["fBranchCount2"].is_null(), member != "fX" && member != "fY");
    EXPECT_GT(b["fEntryOffsetLen"], 0);
    EXPECT_EQ(b["fLeaves"][0]["fLeafCount"]["fName"], "trace_");
    EXPECT_EQ(b["fLeaves"][0]["fType"], type);
  }
  EXPECT_EQ(Branch(t, "trace.fX")["fBranchCount2"]["fName"], "trace.fNpoints");
  // TObject's members split as in ROOT's file.
  const json& refUid = Branch(refTop, "fMCHits.fUniqueID");
  EXPECT_EQ(refUid["fType"], 31);
  EXPECT_EQ(refUid["fClassName"], "TObject");
  EXPECT_EQ(refUid["fStreamerType"], 13);
}

}  // namespace

namespace {

// The TObject members of the clones elements, field by field beside ROOT's
// (uproot-issue213.root): all but names, sizes and the bookkeeping of the
// data, which differ between any two files.
TEST_F(Structure, CloneMemberBranchesMatchROOTsFieldByField) {
  const std::set<std::string> differ = {"fName", "fTitle", "fParentName", "fBranchCount", "fLeafCount",
                                        "fCompress", "fBasketSize", "fEntryOffsetLen", "fWriteBasket",
                                        "fEntryNumber", "fEntries", "fTotBytes", "fZipBytes", "fMaxBaskets",
                                        "fBasketBytes", "fBasketEntry", "fBasketSeek"};
  const json& mine = (*ours)["trees"]["tree"];
  const json& root = (*clonesRef)["trees"]["T"]["fBranches"][0];
  for (const char* member : {"fUniqueID", "fBits"}) {
    SCOPED_TRACE(member);
    const json& a = Branch(mine, std::string("trace.") + member);
    const json& b = Branch(Branch(root, "fMCHits"), std::string("fMCHits.") + member);
    int compared = 0;
    for (const auto& [field, value] : a.items()) {
      if (differ.count(field) || field == "fBranches" || field == "fLeaves") continue;
      EXPECT_EQ(value, b[field]) << field;
      ++compared;
    }
    EXPECT_GE(compared, 15);
    for (const auto& [field, value] : a["fLeaves"][0].items()) {
      if (differ.count(field)) continue;
      // fLenType of a kBits leaf is 4 in ROOT 6.14 (this file) but 0 from
      // 6.20 on (uproot-issue513.root); we write as the newer ROOT.
      if (field == "fLenType" && std::string(member) == "fBits") {
        EXPECT_EQ(value, 0);
        continue;
      }
      EXPECT_EQ(value, b["fLeaves"][0][field]) << "leaf " << field;
    }
  }
}

}  // namespace
