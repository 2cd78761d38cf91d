// Baskets byte for byte beside ROOT's: the tree of a ROOT-written,
// uncompressed file (every leaf type as scalar, fixed and counted array, in
// 100-byte baskets) is written again with rootio from the values JSROOT reads
// out of it, and every basket must be the same: where ROOT cut the baskets,
// the basket header, the entries and the entry-offset table.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "tests/support/JsReadback.h"
#include "TFile.h"
#include "TTree.h"
#include "TestFiles.h"

using nlohmann::json;
using rootio_test::Record;

namespace {

const char* kRef = "uproot-sample-6.20.04-uncompressed.root";

int TypeSize(char t) {
  switch (t) {
    case 'B': case 'b': case 'O': return 1;
    case 'S': case 's': return 2;
    case 'I': case 'i': case 'F': return 4;
    default: return 8;
  }
}

// Stores one value read back by JSROOT (a number, or a decimal string for
// 64-bit integers) in host order at p.
void Store(char t, const json& v, uint8_t* p) {
  auto i64 = [&] { return v.is_string() ? std::stoll(v.get<std::string>()) : v.get<int64_t>(); };
  switch (t) {
    case 'B': case 'b': { int8_t x = static_cast<int8_t>(v.is_boolean() ? v.get<bool>() : v.get<int>()); std::memcpy(p, &x, 1); break; }
    case 'O': { uint8_t x = v.is_boolean() ? v.get<bool>() : v.get<int>() != 0; *p = x; break; }
    case 'S': case 's': { int16_t x = static_cast<int16_t>(v.get<int>()); std::memcpy(p, &x, 2); break; }
    case 'I': case 'i': { int32_t x = static_cast<int32_t>(v.get<int64_t>()); std::memcpy(p, &x, 4); break; }
    case 'F': { float x = v.get<float>(); std::memcpy(p, &x, 4); break; }
    case 'D': { double x = v.get<double>(); std::memcpy(p, &x, 8); break; }
    case 'l': { uint64_t x = v.is_string() ? std::stoull(v.get<std::string>()) : v.get<uint64_t>(); std::memcpy(p, &x, 8); break; }
    default: { int64_t x = i64(); std::memcpy(p, &x, 8); break; }
  }
}

std::map<std::string, std::vector<const Record*>> BasketsByBranch(const rootio_test::FileLayout& l) {
  std::map<std::string, std::vector<const Record*>> out;
  for (const Record& r : l.records)
    if (r.className == "TBasket") out[r.name].push_back(&r);
  return out;
}

TEST(BasketParity, SameBasketsAsROOTForEveryLeafType) {
  const std::string ref = std::string(ROOTIO_REF_DIR) + "/" + kRef;
  json d = jsreadback::DumpTree(ref, "sample");
  const int entries = d["entries"];
  ASSERT_EQ(entries, 30);
  const json& values = d["values"];

  struct Column {
    std::string name;
    char type;
    std::vector<uint8_t> storage = std::vector<uint8_t>(64);
  };
  std::vector<Column> cols;
  const std::string path = rootio_test::TestFile();
  {
    TFile file(path.c_str(), "recreate", "", 100);  // zlib at level 0: stored, as that file
    TTree tree("sample", "", 99);
    for (const json& b : d["branches"]) {
      const std::string name = b["name"], title = b["title"];
      const char type = title.back();
      // Not in our scope: strings (TLeafC), and the signed-char fixed array,
      // which JSROOT reads as a string (its numbers cannot be recovered).
      if (type == 'C' || name == "ai1") continue;
      cols.push_back({name, type});
      tree.Branch(name.c_str(), cols.back().storage.data(), title.c_str(), b["basketSize"].get<int>());
    }
    for (int e = 0; e < entries; ++e) {
      for (Column& c : cols) {
        const json& v = values[c.name][e];
        if (v.is_array()) {
          for (size_t k = 0; k < v.size(); ++k) Store(c.type, v[k], c.storage.data() + k * TypeSize(c.type));
        } else {
          Store(c.type, v, c.storage.data());
        }
      }
      tree.Fill();
    }
    tree.Write();
    file.Close();
    ASSERT_EQ(file.GetErrno(), 0);
  }
  const rootio_test::FileLayout refLayout = rootio_test::WalkRecords(ref, true);
  ASSERT_EQ(refLayout.error, "");
  const rootio_test::FileLayout layout = rootio_test::WalkRecords(path, true);
  ASSERT_EQ(layout.error, "");
  auto theirs = BasketsByBranch(refLayout);
  auto ours = BasketsByBranch(layout);
  ASSERT_GE(cols.size(), 30u);
  for (const Column& c : cols) {
    SCOPED_TRACE(c.name);
    const auto& a = ours[c.name];
    const auto& b = theirs[c.name];
    ASSERT_EQ(a.size(), b.size()) << "baskets";
    for (size_t k = 0; k < a.size(); ++k) {
      SCOPED_TRACE("basket " + std::to_string(k));
      EXPECT_EQ(a[k]->keylen, b[k]->keylen);
      EXPECT_EQ(a[k]->cycle, b[k]->cycle);
      EXPECT_EQ(a[k]->objlen, b[k]->objlen);
      EXPECT_EQ(a[k]->bufferSize, b[k]->bufferSize);
      EXPECT_EQ(a[k]->nevBufSize, b[k]->nevBufSize);
      EXPECT_EQ(a[k]->nevBuf, b[k]->nevBuf);
      EXPECT_EQ(a[k]->last, b[k]->last);
      EXPECT_EQ(a[k]->payload, b[k]->payload);
    }
  }

  // The branches' and leaves' records: every field as ROOT wrote it, but
  // the basket positions (the files differ before the first basket).
  auto structure = [](const std::string& file) {
    jsreadback::NodeRun run = jsreadback::RunScript("../rootio/dump_structure.mjs", {file});
    EXPECT_EQ(run.status, 0) << run.err;
    return json::parse(run.out)["trees"]["sample"];
  };
  json mine = structure(path), root = structure(ref);
  std::map<std::string, const json*> rootBranches;
  for (const json& b : root["fBranches"]) rootBranches[b["fName"]] = &b;
  for (const json& b : mine["fBranches"]) {
    SCOPED_TRACE(b["fName"].get<std::string>());
    const json& r = *rootBranches.at(b["fName"]);
    for (const auto& [field, value] : b.items())
      if (field != "fBasketSeek" && field != "fLeaves") {
        EXPECT_EQ(value, r[field]) << field;
      }
    ASSERT_EQ(b["fLeaves"].size(), 1u);
    for (const auto& [field, value] : b["fLeaves"][0].items()) EXPECT_EQ(value, r["fLeaves"][0][field]) << field;
  }
}

}  // namespace
