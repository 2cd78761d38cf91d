// The read-back helper on files written by real ROOT: it must see what ROOT
// wrote, and the comparison must catch every kind of difference.
#include <stdexcept>
#include <string>

#include "tests/support/JsReadback.h"

using nlohmann::json;
using jsreadback::U64;

namespace {

// ROOTREF_DIR is a string literal macro, joined to the file name at compile time.
const std::string kLeafList = ROOTREF_DIR "/uproot-leaflist.root";
const std::string kFlat = ROOTREF_DIR "/uproot-small-flat-tree.root";

// The full content of the small file, which the tests below use whole or change in one place. The
// B leaf is a signed byte and comes back as a number, so z runs from 97 to 101.
json LeafListExpected() {
  return json::parse(R"({
    "title": "", "entries": 5,
    "branches": [{"name": "leaflist", "title": "x/D:y/I:z/B", "class": "TBranch",
                  "leaves": [{"name": "x", "class": "TLeafD", "type": "D"},
                             {"name": "y", "class": "TLeafI", "type": "I"},
                             {"name": "z", "class": "TLeafB", "type": "B"}],
                  "branches": []}],
    "values": {"leaflist": [{"x": 1.1, "y": 1, "z": 97}, {"x": 2.2, "y": 2, "z": 98},
                            {"x": 3.3, "y": 3, "z": 99}, {"x": 4, "y": 4, "z": 100},
                            {"x": 5.5, "y": 5, "z": 101}]}})");
}

// Looks at the dump directly, without the comparison script, so a mistake in one of the two
// scripts cannot hide in the other.
TEST(JsReadback, DumpsLeafListTree) {
  json d = jsreadback::DumpTree(kLeafList);
  EXPECT_EQ(d["tree"], "tree");
  EXPECT_EQ(d["entries"], 5);
  ASSERT_EQ(d["branches"].size(), 1u);
  EXPECT_EQ(d["branches"][0]["leaves"].size(), 3u);
  ASSERT_EQ(d["values"]["leaflist"].size(), 5u);
  EXPECT_EQ(d["values"]["leaflist"][4]["x"], 5.5);
  EXPECT_EQ(d["values"]["leaflist"][0]["z"], 97);
}

TEST(JsReadback, MatchesWhatRootWrote) {
  EXPECT_TRUE(jsreadback::MatchesJsroot(kLeafList, LeafListExpected()));
}

// Changes one thing at a time in an expectation that otherwise matches, so each failure can only
// come from that change.
TEST(JsReadback, CatchesEachKindOfDifference) {
  struct Case {
    const char* what;
    json::json_pointer where;
    json value;
  };
  const Case cases[] = {
      {"value", json::json_pointer("/values/leaflist/4/x"), 5.4},
      {"leaf type", json::json_pointer("/branches/0/leaves/2/type"), "b"},
      {"title", json::json_pointer("/title"), "tree"},
      {"entry count", json::json_pointer("/entries"), 4},
      {"branch list", json::json_pointer("/branches/1"), json{{"name", "extra"}}},
      {"missing key", json::json_pointer("/branches/0/basketSizeX"), 1},
  };
  for (const Case& c : cases) {
    json exp = LeafListExpected();
    // Assigning through the pointer also creates what is not there: /branches/1 appends a second
    // branch to a list of one, and basketSizeX becomes a new key. These two cases therefore expect
    // something the file does not have.
    exp[c.where] = c.value;
    auto r = jsreadback::MatchesJsroot(kLeafList, exp);
    EXPECT_FALSE(r) << c.what;
    // The word appears only when the comparison really ran; a script that crashed would also give
    // a failure, but with another message.
    EXPECT_NE(std::string(r.message()).find("differs"), std::string::npos) << r.message();
  }
  // Dropping the last of five entries must fail too: expected arrays are exact, even though
  // expected objects may leave out keys.
  json shorter = LeafListExpected();
  shorter["values"]["leaflist"].erase(4);
  EXPECT_FALSE(jsreadback::MatchesJsroot(kLeafList, shorter));
}

TEST(JsReadback, SixtyFourBitValuesAreDecimalStrings) {
  json d = jsreadback::DumpTree(kFlat);
  EXPECT_EQ(d["title"], "my tree title");
  ASSERT_EQ(d["values"]["UInt64"].size(), 100u);
  EXPECT_EQ(d["values"]["UInt64"][99], U64(99));
  EXPECT_EQ(d["values"]["Int64"][7], "7");
  EXPECT_EQ(d["values"]["UInt32"][7], 7);  // narrower integers stay numbers
  // Counted arrays: N = entry % 10 values per entry.
  for (int entry : {0, 1, 9, 10, 99}) {
    // Entry 9 has nine values and entry 99 also nine, each equal to the entry number, while
    // entries 0 and 10 have none. This covers empty slices at the start and in the middle.
    const json& slice = d["values"]["SliceUInt64"][entry];
    ASSERT_EQ(slice.size(), static_cast<size_t>(entry % 10)) << entry;
    for (const json& v : slice) EXPECT_EQ(v, U64(entry));
  }
  // A safe integer given as a number matches its string form.
  EXPECT_TRUE(jsreadback::MatchesJsroot(kFlat, json{{"values", {{"UInt64", d["values"]["UInt64"]}}},
                                                    {"entries", 100}}));
  // The three entries are right in content, with plain numbers in place of strings, so the length
  // of the outer array is the only thing left to differ.
  json asNumbers = {{"values", {{"SliceUInt64", {json::array(), {1}, {2, 2}}}}}};
  auto r = jsreadback::MatchesJsroot(kFlat, asNumbers);
  EXPECT_FALSE(r);  // only 3 of 100 entries given
  EXPECT_NE(std::string(r.message()).find("expected 3 elements, got 100"), std::string::npos)
      << r.message();
}

// Branch 9 is called ArrayUInt32 but its leaf is called ArrayInt32, so a leaf name alone does not
// identify a branch. The type i, unsigned in ROOT's notation, shows that the leaf was taken from
// the right branch.
TEST(JsReadback, SameLeafNameInTwoBranches) {
  // The empty tree name asks for the default tree, and false leaves out the values, so just the
  // description is returned.
  json d = jsreadback::DumpTree(kFlat, "", false);
  EXPECT_FALSE(d.contains("values"));
  const json& b = d["branches"];
  ASSERT_EQ(b.size(), 20u);
  EXPECT_EQ(b[9]["name"], "ArrayUInt32");
  EXPECT_EQ(b[9]["leaves"][0]["name"], "ArrayInt32");
  EXPECT_EQ(b[9]["leaves"][0]["type"], "i");
  // The count names the leaf that holds the number of elements in each entry.
  EXPECT_EQ(b[16]["leaves"][0]["count"], "N");
}

TEST(JsReadback, StructureNamesTheFileAndItsClasses) {
  json s = jsreadback::Structure(kLeafList);
  EXPECT_EQ(s["records"]["header"]["className"], "TFile");
  // The file name is stored in several records, and all of them have to agree.
  EXPECT_EQ(s["records"]["header"]["name"], s["records"]["directory"]["name"]);
  EXPECT_EQ(s["records"]["keysList"]["name"], s["records"]["header"]["name"]);
  // Stays false if no streamer info for TTree is found, so a missing class fails the test just
  // like a version below 19.
  bool tree = false;
  for (const json& si : s["streamerInfos"])
    if (si["name"] == "TTree") tree = si["version"].get<int>() >= 19;
  EXPECT_TRUE(tree);
  EXPECT_EQ(s["tree"]["branches"][0]["leaves"], json({"TLeafD", "TLeafI", "TLeafB"}));
}

// Three ways to fail: a file that is not in ROOT format, a path that does not exist, and a good
// file without the requested tree.
TEST(JsReadback, UnreadableFileThrows) {
  EXPECT_THROW(jsreadback::DumpTree(ROOTREF_DIR "/README.md"), std::runtime_error);
  EXPECT_THROW(jsreadback::DumpTree("/nonexistent/x.root"), std::runtime_error);
  EXPECT_THROW(jsreadback::DumpTree(kLeafList, "nosuchtree"), std::runtime_error);
  // The comparison reports an unreadable file as a failed assertion instead of throwing, so it can
  // be used directly in EXPECT_TRUE.
  EXPECT_FALSE(jsreadback::MatchesJsroot("/nonexistent/x.root", LeafListExpected()));
}

}  // namespace
