// root_read: reads a tree with real ROOT and prints it as one line of JSON.
//
//   root_read FILE [TREE] [--no-values]     the shape of tests/js/dump.mjs
//   root_read FILE [TREE] --fields          every stored field of every branch
//                                           and leaf, the StreamerInfo list and
//                                           the decompressed baskets
//   root_read FILE [TREE] --last N          the dump with the values of the
//                                           last N entries only ("first": the
//                                           number of the first one printed)
//   root_read FILE [TREE] --read-all        reads every entry of every branch
//                                           and prints the entries and bytes
//                                           read (for timing a read)
//   root_read FILE [TREE] --clusters        the tree's cluster and size fields
//                                           and every branch's basket table
//                                           (sizes, first entries), without
//                                           reading the baskets: for files of
//                                           any size
//
// TREE defaults to "tree", else the first TTree of the file.  Any warning or
// error ROOT prints fails the read (status 1, the messages on standard error),
// except the one about ROOT::TIOFeatures that a ROOT 5 gives for every file in
// the ROOT 6 format.  Every entry of every branch is read.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TBasket.h"
#include "TBranch.h"
#include "TBranchElement.h"
#include "TBufferFile.h"
#include "TClass.h"
#include "TClonesArray.h"
#include "TCollection.h"
#include "TDataMember.h"
#include "TError.h"
#include "TFile.h"
#include "TKey.h"
#include "TLeaf.h"
#include "TLeafC.h"
#include "TLeafElement.h"
#include "TList.h"
#include "TObjArray.h"
#include "TObjString.h"
#include "TRealData.h"
#include "TROOT.h"
#include "TStreamerElement.h"
#include "TStreamerInfo.h"
#include "TString.h"
#include "TTree.h"

using nlohmann::json;

namespace {

// What makes a finished read fail: ROOT's warnings and errors from Handler and this program's own
// findings. The helpers below add a line here and carry on with a default value; main looks at the
// list last and then prints no JSON.
std::vector<std::string> complaints;

void Handler(int level, Bool_t abort, const char* location, const char* msg) {
  // Null pointers become empty strings, because a std::string must not be built from null.
  std::string loc = location ? location : "";
  std::string text = msg ? msg : "";
  if (level >= kWarning && !(loc == "TClass::TClass" &&
                             text.find("ROOT::TIOFeatures") != std::string::npos))
    complaints.push_back((level >= kError ? "Error in <" : "Warning in <") + loc + ">: " + text);
  // Passing each message on keeps ROOT's own printing and its abort on fatal errors, also for the
  // warning that is not counted.
  DefaultErrorHandler(level, abort, location, msg);
}

// A stored member of a ROOT object by name, through its class's dictionary
// (many of the fields a file holds have no public accessor).
template <class T>
T Member(TObject* o, const char* name) {
  TRealData* rd = o->IsA()->GetRealData(name);
  if (!rd) {
    complaints.push_back(std::string("root_read: no member ") + name + " in " + o->ClassName());
    return T();
  }
  T v;
  // T must be exactly the member's type, because sizeof v bytes are copied without a check:
  // fClassVersion needs Short_t, not int. The offset counts from the start of the whole object, so
  // inherited members are reached in the same way.
  std::memcpy(&v, reinterpret_cast<const char*>(o) + rd->GetThisOffset(), sizeof v);
  return v;
}

json Number(double x) {
  // JSON has no NaN or infinity, and the library would dump them as null, so they go out as
  // strings.
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  return x;
}

json Integer(long long v) {
  // Up to 2^53 - 1 a double holds each integer exactly. Beyond that the value goes out as text, so
  // 9007199254740992 becomes "9007199254740992".
  if (v > 9007199254740991LL || v < -9007199254740991LL) return std::to_string(v);
  return v;
}

json Unsigned(unsigned long long v) {
  // Kept apart from Integer because a value above the signed 64-bit range would turn negative
  // there: 18446744073709551615 would become -1.
  if (v > 9007199254740991ULL) return std::to_string(v);
  return v;
}

// Leaf-list type letter (lower case: unsigned), as dump.mjs gives it; for a
// TLeafElement its streamer type as a string.
std::string LeafType(TLeaf* leaf) {
  std::string cls = leaf->ClassName();
  if (cls == "TLeafElement") return std::to_string(Member<Int_t>(leaf, "fType"));
  static const char* const kLetters[][2] = {
      {"TLeafB", "B"}, {"TLeafS", "S"}, {"TLeafI", "I"}, {"TLeafL", "L"}, {"TLeafF", "F"},
      {"TLeafD", "D"}, {"TLeafO", "O"}, {"TLeafC", "C"}};
  for (auto& l : kLetters)
    if (cls == l[0]) {
      std::string t = l[1];
      // Adding 32 gives the ASCII lower case, so an unsigned TLeafS turns from "S" into "s". The
      // letters F, D, O and C stay as they are.
      if (leaf->IsUnsigned() && std::strchr("BSIL", t[0])) t[0] = static_cast<char>(t[0] + 32);
      return t;
    }
  // A class outside the table is given by its name without a complaint; LeafValue is where reading
  // its values fails the run.
  return cls;
}

json DescribeLeaf(TLeaf* leaf) {
  json d = {{"name", leaf->GetName()}, {"title", leaf->GetTitle()}, {"class", leaf->ClassName()},
            {"type", LeafType(leaf)}, {"len", leaf->GetLenStatic()}};
  // A leaf such as bd[multi_evt] names its count leaf here; a leaf without one gives null.
  d["count"] = leaf->GetLeafCount() ? json(leaf->GetLeafCount()->GetName()) : json(nullptr);
  return d;
}

json DescribeBranch(TBranch* br) {
  json d = {{"name", br->GetName()}, {"title", br->GetTitle()}, {"class", br->ClassName()},
            {"basketSize", br->GetBasketSize()}, {"entries", br->GetEntries()}};
  json leaves = json::array();
  TIter nl(br->GetListOfLeaves());
  while (TLeaf* l = static_cast<TLeaf*>(nl())) leaves.push_back(DescribeLeaf(l));
  d["leaves"] = leaves;
  // A branch made from a leaf list is a plain TBranch and gets no "element" key.
  if (TBranchElement* be = dynamic_cast<TBranchElement*>(br)) {
    // Both members are pointers to other branches. Only their names go out, which keeps the JSON a
    // tree.
    TBranchElement* c1 = Member<TBranchElement*>(be, "fBranchCount");
    TBranchElement* c2 = Member<TBranchElement*>(be, "fBranchCount2");
    d["element"] = {{"className", be->GetClassName()},
                    {"parentName", be->GetParentName()},
                    {"clonesName", be->GetClonesName()},
                    {"type", be->GetType()},
                    {"streamerType", be->GetStreamerType()},
                    {"id", be->GetID()},
                    {"classVersion", static_cast<int>(Member<Short_t>(be, "fClassVersion"))},
                    {"maximum", Member<Int_t>(be, "fMaximum")},
                    {"branchCount", c1 ? json(c1->GetName()) : json(nullptr)},
                    {"branchCount2", c2 ? json(c2->GetName()) : json(nullptr)}};
  }
  // Sub-branches are nested by recursion here, whereas BasketTables puts them in one flat list.
  json subs = json::array();
  TIter nb(br->GetListOfBranches());
  while (TBranch* s = static_cast<TBranch*>(nb())) subs.push_back(DescribeBranch(s));
  d["branches"] = subs;
  return d;
}

// ---- values ----

template <class T>
json Element(const void* p, int i) {
  T v;
  // Copying the bytes lets p have any alignment. The index counts elements, not bytes: with
  // Short_t, element 3 starts at byte 6.
  std::memcpy(&v, static_cast<const char*>(p) + i * sizeof(T), sizeof v);
  return v;
}

// Element i of an array of ROOT basic type `t` (TStreamerInfo's numbering).
json Basic(int t, const void* p, int i) {
  switch (t) {
    case TStreamerInfo::kChar: return Element<Char_t>(p, i);
    case TStreamerInfo::kShort: return Element<Short_t>(p, i);
    case TStreamerInfo::kInt: case TStreamerInfo::kCounter: return Element<Int_t>(p, i);
    // The long and 64-bit types go through Integer or Unsigned, so that values a double cannot
    // hold exactly become strings. Long_t has 32 or 64 bits depending on the platform.
    case TStreamerInfo::kLong: return Integer(Element<Long_t>(p, i).get<long long>());
    case TStreamerInfo::kFloat: case TStreamerInfo::kFloat16:
      return Number(Element<Float_t>(p, i).get<double>());
    case TStreamerInfo::kDouble: case TStreamerInfo::kDouble32:
      return Number(Element<Double_t>(p, i).get<double>());
    case TStreamerInfo::kUChar: return Element<UChar_t>(p, i);
    case TStreamerInfo::kUShort: return Element<UShort_t>(p, i);
    case TStreamerInfo::kUInt: case TStreamerInfo::kBits: return Element<UInt_t>(p, i);
    case TStreamerInfo::kULong: return Unsigned(Element<ULong_t>(p, i).get<unsigned long long>());
    case TStreamerInfo::kLong64: return Integer(Element<Long64_t>(p, i).get<long long>());
    case TStreamerInfo::kULong64:
      return Unsigned(Element<ULong64_t>(p, i).get<unsigned long long>());
    // Inside an object a bool is 1 or 0, whereas LeafValue gives true or false for a scalar
    // TLeafO.
    case TStreamerInfo::kBool: return Element<Bool_t>(p, i).get<bool>() ? 1 : 0;
  }
  // The null keeps the element count of the surrounding array right, and the complaint makes the
  // whole run fail.
  complaints.push_back("root_read: basic type " + std::to_string(t) + " not handled");
  return nullptr;
}

// Declared ahead because PointedObject calls it and is itself reached from it through Members.
json ObjectValue(TClass* cl, const char* addr);

// An object reached through a pointer member, as JSROOT gives it.
json PointedObject(TObject* o) {
  if (!o) return nullptr;
  // The contents of a collection are reached by iterating, not by listing its data members as
  // Members does, so collections are taken out before ObjectValue.
  if (TCollection* c = dynamic_cast<TCollection*>(o)) {
    json arr = json::array(), opt = json::array();
    TIter next(c);
    while (TObject* x = next()) {
      arr.push_back(PointedObject(x));
      // The option belongs to the object that next() has just returned, so it must be read before
      // the iterator moves on. This keeps "arr" and "opt" the same length.
      opt.push_back(next.GetOption());
    }
    // The stored name (GetName gives the class name for an unnamed list).
    TRealData* rd = o->IsA()->GetRealData("fName");
    const TString* name = rd ? reinterpret_cast<const TString*>(reinterpret_cast<const char*>(o) +
                                                                rd->GetThisOffset())
                             : 0;
    return {{"_typename", o->ClassName()}, {"fUniqueID", o->GetUniqueID()},
            {"fBits", o->TestBits(0xffffffffu)}, {"name", name ? name->Data() : c->GetName()},
            {"arr", arr}, {"opt", opt}};
  }
  return ObjectValue(o->IsA(), reinterpret_cast<const char*>(o));
}

// Adds the members of class `cl` of the object at `addr` to `out`, its bases
// flattened into it as JSROOT does.
void Members(TClass* cl, const char* addr, json& out) {
  // TObject ends the recursion through the bases. Its two fields are taken from accessors, not
  // from streamer elements.
  if (std::strcmp(cl->GetName(), "TObject") == 0) {
    const TObject* o = reinterpret_cast<const TObject*>(addr);
    out["fUniqueID"] = o->GetUniqueID();
    // TestBits masks fBits with its argument, so a full mask returns the whole word.
    out["fBits"] = o->TestBits(0xffffffffu);
    return;
  }
  TStreamerInfo* info = static_cast<TStreamerInfo*>(cl->GetStreamerInfo());
  TIter next(info->GetElements());
  while (TStreamerElement* e = static_cast<TStreamerElement*>(next())) {
    // The offset is the element's place in memory within class cl, so addr must point at the cl
    // part of the object. For a base the recursion below passes this shifted address on.
    const char* at = addr + e->GetOffset();
    // Type codes are composed: a basic code alone is one value, plus kOffsetL (20) a fixed-size
    // array, plus kOffsetP (40) a pointer to a counted array. Double is 8, so a double[3] has type
    // 28 and a counted double* has 48; taking the offset off again gives Basic its code.
    const int t = e->GetType();
    // Bases must be tested first. Their codes, such as 0 for a plain base or 66 for TObject, fit
    // none of the ranges below and would end in the complaint.
    if (TStreamerBase* b = dynamic_cast<TStreamerBase*>(e)) {
      Members(b->GetClassPointer(), at, out);
    } else if (t > 0 && t < TStreamerInfo::kOffsetL) {
      out[e->GetName()] = Basic(t, at, 0);
    } else if (t > TStreamerInfo::kOffsetL && t < TStreamerInfo::kOffsetP) {
      json a = json::array();
      for (int i = 0; i < e->GetArrayLength(); ++i) a.push_back(Basic(t - TStreamerInfo::kOffsetL, at, i));
      out[e->GetName()] = a;
    } else if (t > TStreamerInfo::kOffsetP && t < TStreamerInfo::kObject) {
      TStreamerBasicPointer* bp = static_cast<TStreamerBasicPointer*>(e);
      // The length stands in another member that the element names: for the fX array of a TGraph
      // it is fNpoints. It is read from the same object, so addr must be the start of its cl part,
      // not the address of the array member.
      const int n = *reinterpret_cast<const Int_t*>(addr + cl->GetDataMemberOffset(bp->GetCountName()));
      const void* p = *reinterpret_cast<void* const*>(at);
      json a = json::array();
      // A null pointer gives an empty array, whatever the count says.
      for (int i = 0; p && i < n; ++i) a.push_back(Basic(t - TStreamerInfo::kOffsetP, p, i));
      out[e->GetName()] = a;
    } else if (t == TStreamerInfo::kTString) {
      out[e->GetName()] = reinterpret_cast<const TString*>(at)->Data();
    } else if (t == TStreamerInfo::kObjectp || t == TStreamerInfo::kObjectP) {
      // The member holds a pointer, hence the extra dereference. PointedObject turns a null one
      // into JSON null.
      out[e->GetName()] = PointedObject(*reinterpret_cast<TObject* const*>(at));
    } else {
      complaints.push_back(std::string("root_read: member ") + e->GetName() + " of type " +
                           std::to_string(t) + " not handled");
    }
  }
}

json ObjectValue(TClass* cl, const char* addr) {
  json o = {{"_typename", cl->GetName()}};
  Members(cl, addr, o);
  return o;
}

// A leaf's values of the current entry: a number for a scalar, an array for
// a counted or fixed-size leaf; 64-bit leaves always as decimal strings.
json LeafValue(TLeaf* leaf) {
  std::string cls = leaf->ClassName();
  // A TLeafC holds a zero-terminated string, which goes out whole and not as an array of
  // characters.
  if (cls == "TLeafC") return static_cast<TLeafC*>(leaf)->GetValueString();
  // The shape follows the declaration and not the number of values found: a counted leaf with one
  // value gives [7], and with none it gives [].
  const bool isArray = leaf->GetLeafCount() || leaf->GetLenStatic() > 1;
  // For a counted leaf the length depends on the count of the entry last read, so GetEntry must
  // have run on the branch before this.
  const int n = leaf->GetLen();
  const void* p = leaf->GetValuePointer();
  const bool u = leaf->IsUnsigned();
  json a = json::array();
  for (int i = 0; i < n; ++i) {
    json v;
    if (cls == "TLeafB") v = u ? Element<UChar_t>(p, i) : Element<Char_t>(p, i);
    else if (cls == "TLeafS") v = u ? Element<UShort_t>(p, i) : Element<Short_t>(p, i);
    else if (cls == "TLeafI") v = u ? Element<UInt_t>(p, i) : Element<Int_t>(p, i);
    else if (cls == "TLeafL")
      v = u ? std::to_string(Element<ULong64_t>(p, i).get<unsigned long long>())
            : std::to_string(Element<Long64_t>(p, i).get<long long>());
    else if (cls == "TLeafF") v = Number(Element<Float_t>(p, i).get<double>());
    else if (cls == "TLeafD") v = Number(Element<Double_t>(p, i).get<double>());
    // A bool: true/false alone, 0/1 in an array (as dump.mjs gives them).
    else if (cls == "TLeafO") v = isArray ? json(Element<Bool_t>(p, i).get<bool>() ? 1 : 0)
                                          : json(Element<Bool_t>(p, i).get<bool>());
    else {
      complaints.push_back("root_read: leaf class " + cls + " not handled");
      return nullptr;
    }
    a.push_back(v);
  }
  if (isArray) return a;
  // Arrays have returned by now, so an empty one here means a scalar without a value, and a[0]
  // would be undefined.
  if (a.empty()) {
    complaints.push_back(std::string("root_read: no value in leaf ") + leaf->GetName());
    return nullptr;
  }
  return a[0];
}

// Gives, for each top-level branch, an array with one item per entry from `first` to the end. The
// objects are made once and filled again by each GetEntry, so an entry must be turned into JSON
// before the next one is read.
json Values(TTree* tree, Long64_t first) {
  json values = json::object();
  struct Top {
    TBranch* br;
    TClonesArray* clones = 0;
    void* object = 0;
    TClass* cl = 0;
  };
  std::vector<Top> tops;
  TIter nb(tree->GetListOfBranches());
  while (TBranch* br = static_cast<TBranch*>(nb())) {
    Top t;
    t.br = br;
    if (TBranchElement* be = dynamic_cast<TBranchElement*>(br)) {
      t.cl = TClass::GetClass(be->GetClassName());
      // A TClonesArray has to know the class of its elements before it can be filled, and the
      // branch holds that as its clones name. TClass::New below has no way to pass it.
      if (std::strcmp(be->GetClassName(), "TClonesArray") == 0) {
        t.clones = new TClonesArray(be->GetClonesName());
        t.object = t.clones;
      } else if (t.cl) {
        t.object = t.cl->New();
      }
    }
    tops.push_back(t);
    values[br->GetName()] = json::array();
  }
  // SetAddress gets the address of t.object, a pointer that lives inside the vector. This loop
  // must therefore wait until tops is complete: a later push_back could move the elements and
  // leave ROOT with a dangling address.
  for (Top& t : tops)
    if (t.object) t.br->SetAddress(&t.object);
  const Long64_t n = tree->GetEntries();
  for (Long64_t i = first; i < n; ++i) {
    for (Top& t : tops) {
      // A negative result is a read error, while zero bytes are accepted. Skipping leaves this
      // branch's array one item short, so its later items no longer line up with the entry
      // numbers; the complaint keeps such a result from being printed.
      if (t.br->GetEntry(i) < 0) {
        complaints.push_back("root_read: entry " + std::to_string(i) + " of " + t.br->GetName() +
                             " unreadable");
        continue;
      }
      json v;
      if (t.clones) {
        v = json::array();
        for (int k = 0; k < t.clones->GetEntriesFast(); ++k) {
          TObject* o = t.clones->UncheckedAt(k);
          v.push_back(ObjectValue(o->IsA(), reinterpret_cast<const char*>(o)));
        }
      } else if (t.object) {
        v = ObjectValue(t.cl, static_cast<const char*>(t.object));
      } else {
        // No address was set for these branches, so ROOT reads them into a buffer of its own,
        // which LeafValue reaches through the leaf.
        TObjArray* leaves = t.br->GetListOfLeaves();
        // A branch with one leaf gives the bare value; a leaf list such as x/I:y/I gives an
        // object, {"x": 1, "y": 2}.
        if (leaves->GetEntriesFast() == 1) {
          v = LeafValue(static_cast<TLeaf*>(leaves->UncheckedAt(0)));
        } else {
          v = json::object();
          for (int k = 0; k < leaves->GetEntriesFast(); ++k) {
            TLeaf* l = static_cast<TLeaf*>(leaves->UncheckedAt(k));
            v[l->GetName()] = LeafValue(l);
          }
        }
      }
      values[t.br->GetName()].push_back(v);
    }
  }
  return values;
}

// ---- fields ----

std::string Hex(const char* p, int n) {
  static const char* const kDigits = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (int i = 0; i < n; ++i) {
    // Without the cast a byte from 0x80 up could be negative and index before the digits. The byte
    // 0xAF gives "af".
    unsigned char c = static_cast<unsigned char>(p[i]);
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

json LeafFields(TLeaf* leaf) {
  json d = {{"class", leaf->ClassName()}, {"name", leaf->GetName()}, {"title", leaf->GetTitle()},
            {"fLen", leaf->GetLenStatic()}, {"fLenType", leaf->GetLenType()},
            {"fOffset", leaf->GetOffset()}, {"fIsUnsigned", leaf->IsUnsigned()},
            {"fIsRange", leaf->IsRange()}, {"fBits", leaf->TestBits(0xffffffffu)}};
  d["count"] = leaf->GetLeafCount() ? json(leaf->GetLeafCount()->GetName()) : json(nullptr);
  // Only TLeafElement has these two members; asking Member for them on another leaf class would
  // record a complaint.
  if (std::strcmp(leaf->ClassName(), "TLeafElement") == 0) {
    d["fID"] = Member<Int_t>(leaf, "fID");
    d["fType"] = Member<Int_t>(leaf, "fType");
  } else if (std::strcmp(leaf->ClassName(), "TLeafC") != 0) {
    d["fMaximum"] = Number(leaf->GetMaximum());
  }
  return d;
}

// The decompressed baskets of a branch: per basket its header counts, the
// data bytes and the entry offsets.
json Baskets(TBranch* br) {
  json out = json::array();
  // GetWriteBasket is the index of the basket to be filled next, so the written ones run from 0 to
  // one below it.
  for (int i = 0; i < br->GetWriteBasket(); ++i) {
    TBasket* b = br->GetBasket(i);
    if (!b) {
      complaints.push_back(std::string("root_read: basket ") + std::to_string(i) + " of " +
                           br->GetName() + " unreadable");
      continue;
    }
    const int keylen = b->GetKeylen();
    // The buffer starts with the key header, and both GetLast and the entry offsets count from the
    // start of that buffer. With a key of 70 bytes and a last of 110 there are 40 data bytes, or
    // 80 hex digits, and an entry offset of 74 goes out as 4.
    const int last = b->GetLast();
    json d = {{"fNevBuf", b->GetNevBuf()}, {"fNevBufSize", b->GetNevBufSize()},
              {"fBufferSize", b->GetBufferSize()},
              {"data", Hex(b->GetBufferRef()->Buffer() + keylen, last - keylen)}};
    json offsets = json::array();
    // The pointer is null when the basket stores no offsets, as with entries of fixed size, and
    // the list then stays empty.
    if (Int_t* eo = b->GetEntryOffset())
      for (int k = 0; k < b->GetNevBuf(); ++k) offsets.push_back(eo[k] - keylen);
    d["entryOffsets"] = offsets;
    out.push_back(d);
  }
  return out;
}

// Goes through the branches as DescribeBranch does, but uses ROOT's member names as keys and adds
// the basket contents. The result grows with the data, as each basket is loaded and written out in
// hex.
json BranchFields(TBranch* br) {
  json d = {{"name", br->GetName()}, {"title", br->GetTitle()}, {"class", br->ClassName()},
            {"fBits", br->TestBits(0xffffffffu)}, {"fCompress", br->GetCompressionSettings()},
            {"fBasketSize", br->GetBasketSize()}, {"fEntryOffsetLen", br->GetEntryOffsetLen()},
            {"fWriteBasket", br->GetWriteBasket()}, {"fOffset", br->GetOffset()},
            {"fSplitLevel", br->GetSplitLevel()}, {"fEntries", br->GetEntries()},
            {"fTotBytes", br->GetTotBytes()}};
  if (TBranchElement* be = dynamic_cast<TBranchElement*>(br)) {
    TBranchElement* c1 = Member<TBranchElement*>(be, "fBranchCount");
    TBranchElement* c2 = Member<TBranchElement*>(be, "fBranchCount2");
    d["fClassName"] = be->GetClassName();
    d["fParentName"] = be->GetParentName();
    d["fClonesName"] = be->GetClonesName();
    d["fCheckSum"] = Member<UInt_t>(be, "fCheckSum");
    d["fClassVersion"] = static_cast<int>(Member<Short_t>(be, "fClassVersion"));
    d["fID"] = be->GetID();
    d["fType"] = be->GetType();
    d["fStreamerType"] = be->GetStreamerType();
    d["fMaximum"] = Member<Int_t>(be, "fMaximum");
    d["fBranchCount"] = c1 ? json(c1->GetName()) : json(nullptr);
    d["fBranchCount2"] = c2 ? json(c2->GetName()) : json(nullptr);
  }
  json leaves = json::array();
  TIter nl(br->GetListOfLeaves());
  while (TLeaf* l = static_cast<TLeaf*>(nl())) leaves.push_back(LeafFields(l));
  d["leaves"] = leaves;
  d["baskets"] = Baskets(br);
  json subs = json::array();
  TIter nb(br->GetListOfBranches());
  while (TBranch* s = static_cast<TBranch*>(nb())) subs.push_back(BranchFields(s));
  d["branches"] = subs;
  return d;
}

// The basket tables of a branch and of its sub-branches, flattened.
void BasketTables(TBranch* br, json& out) {
  json first = json::array(), bytes = json::array();
  // Both tables belong to the branch itself and are indexed by basket, so no basket is loaded. A
  // basketEntry of [0, 500] means that the first basket holds entries 0 to 499.
  const Long64_t* entry = br->GetBasketEntry();
  const Int_t* nbytes = br->GetBasketBytes();
  for (int i = 0; i < br->GetWriteBasket(); ++i) {
    first.push_back(entry[i]);
    bytes.push_back(nbytes[i]);
  }
  // A branch is added before its sub-branches, so the flat list is in depth-first order.
  out.push_back({{"name", br->GetName()}, {"fBasketSize", br->GetBasketSize()},
                 {"fWriteBasket", br->GetWriteBasket()}, {"fEntries", br->GetEntries()},
                 {"fTotBytes", br->GetTotBytes()}, {"fZipBytes", br->GetZipBytes()},
                 {"fCompress", br->GetCompressionSettings()},
                 {"basketEntry", first}, {"basketBytes", bytes}});
  TIter nb(br->GetListOfBranches());
  while (TBranch* s = static_cast<TBranch*>(nb())) BasketTables(s, out);
}

json Clusters(TFile* file, TTree* tree) {
  json d = {{"fAutoFlush", tree->GetAutoFlush()}, {"fAutoSave", tree->GetAutoSave()},
            {"fTotBytes", tree->GetTotBytes()}, {"fZipBytes", tree->GetZipBytes()},
            {"fSavedBytes", Member<Long64_t>(tree, "fSavedBytes")},
            {"fFlushedBytes", Member<Long64_t>(tree, "fFlushedBytes")},
            {"fNClusterRange", Member<Int_t>(tree, "fNClusterRange")},
            {"fileSize", file->GetSize()}};
  json keys = json::array();
  // A key is told by name and cycle, as in "tree;2", so that several saved states of one tree stay
  // apart.
  TIter next(file->GetListOfKeys());
  while (TKey* k = static_cast<TKey*>(next()))
    keys.push_back(std::string(k->GetName()) + ";" + std::to_string(k->GetCycle()));
  d["keys"] = keys;
  json bs = json::array();
  TIter nb(tree->GetListOfBranches());
  while (TBranch* b = static_cast<TBranch*>(nb())) BasketTables(b, bs);
  d["branches"] = bs;
  return d;
}

json StreamerInfos(TFile* file) {
  json out = json::array();
  TList* list = file->GetStreamerInfoList();
  if (!list) {
    complaints.push_back("root_read: no StreamerInfo list");
    return out;
  }
  TIter next(list);
  while (TObject* o = next()) {
    // The list can hold more than TStreamerInfo objects: ROOT 6 may add a TList of schema
    // evolution rules. Such a list is given by the names of its items, and another object by class
    // and name alone.
    if (TStreamerInfo* si = dynamic_cast<TStreamerInfo*>(o)) {
      json elements = json::array();
      TIter ne(si->GetElements());
      while (TStreamerElement* e = static_cast<TStreamerElement*>(ne())) {
        json ed = {{"class", e->ClassName()}, {"name", e->GetName()}, {"title", e->GetTitle()},
                   {"type", e->GetType()}, {"size", e->GetSize()},
                   {"arrayLength", e->GetArrayLength()}, {"arrayDim", e->GetArrayDim()},
                   {"typeName", e->GetTypeName()}};
        json mi = json::array();
        // ROOT keeps room for five dimensions in each element; arrayDim tells how many of them are
        // in use.
        for (int k = 0; k < 5; ++k) mi.push_back(e->GetMaxIndex(k));
        ed["maxIndex"] = mi;
        if (TStreamerBase* b = dynamic_cast<TStreamerBase*>(e)) ed["baseVersion"] = b->GetBaseVersion();
        // Only pointers to counted arrays have these fields. The count name is the one Members
        // follows to find the length.
        if (TStreamerBasicPointer* bp = dynamic_cast<TStreamerBasicPointer*>(e)) {
          ed["countName"] = bp->GetCountName();
          ed["countClass"] = bp->GetCountClass();
          ed["countVersion"] = bp->GetCountVersion();
        }
        elements.push_back(ed);
      }
      out.push_back({{"class", "TStreamerInfo"}, {"name", si->GetName()},
                     {"classVersion", si->GetClassVersion()}, {"checksum", si->GetCheckSum()},
                     {"elements", elements}});
    } else if (TList* l = dynamic_cast<TList*>(o)) {
      json items = json::array();
      TIter ni(l);
      while (TObject* x = ni()) items.push_back(x->GetName());
      out.push_back({{"class", o->ClassName()}, {"name", l->GetName()}, {"items", items}});
    } else {
      out.push_back({{"class", o->ClassName()}, {"name", o->GetName()}});
    }
  }
  return out;
}

TTree* FindTree(TFile* file, const char* name) {
  // A name that was asked for has no fallback: if the object is absent or is not a tree, the
  // result is null and main fails.
  if (name) return dynamic_cast<TTree*>(file->Get(name));
  if (TTree* t = dynamic_cast<TTree*>(file->Get("tree"))) return t;
  TIter next(file->GetListOfKeys());
  // The class name must match exactly, so a TNtuple is passed over although it derives from TTree.
  // The first matching key wins.
  while (TKey* k = static_cast<TKey*>(next()))
    if (std::strcmp(k->GetClassName(), "TTree") == 0)
      return dynamic_cast<TTree*>(k->ReadObj());
  return 0;
}

// Prints the reason and the complaints gathered so far, and returns the exit status 1 for main to
// pass on. Wrong usage gives 2 instead.
int Fail(const std::string& why) {
  std::fprintf(stderr, "root_read: %s\n", why.c_str());
  for (const std::string& c : complaints) std::fprintf(stderr, "  %s\n", c.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool withValues = true, fields = false, clusters = false, readAll = false;
  long long last = -1;
  std::vector<const char*> pos;
  for (int i = 1; i < argc; ++i) {
    // The option takes the next argument with it. As the very last word it has no number and falls
    // through to the positional arguments; text that is not a number counts as 0.
    if (std::strcmp(argv[i], "--last") == 0 && i + 1 < argc) last = std::atoll(argv[++i]);
    else if (std::strcmp(argv[i], "--no-values") == 0) withValues = false;
    else if (std::strcmp(argv[i], "--fields") == 0) fields = true;
    else if (std::strcmp(argv[i], "--clusters") == 0) clusters = true;
    else if (std::strcmp(argv[i], "--read-all") == 0) readAll = true;
    else pos.push_back(argv[i]);
  }
  if (pos.empty() || pos.size() > 2) {
    std::fprintf(stderr, "usage: root_read FILE [TREE] [--no-values | --fields | --clusters | --read-all | --last N]\n");
    return 2;
  }
  // Installed before the file is opened, so that warnings given while opening it are counted too.
  SetErrorHandler(Handler);
  gROOT->SetBatch(kTRUE);
  TFile* file = TFile::Open(pos[0], "READ");
  if (!file || file->IsZombie()) return Fail(std::string("cannot open ") + pos[0]);
  TTree* tree = FindTree(file, pos.size() > 1 ? pos[1] : 0);
  if (!tree) return Fail(std::string("no tree ") + (pos.size() > 1 ? pos[1] : "") + " in " + pos[0]);
  json out = {{"file", pos[0]}, {"tree", tree->GetName()}, {"title", tree->GetTitle()},
              {"entries", tree->GetEntries()}};
  // The modes are tested in a fixed order: with several options --read-all wins, then --clusters,
  // then --fields. --no-values and --last have an effect only in the plain dump.
  if (readAll) {
    Long64_t bytes = 0;
    for (Long64_t i = 0; i < tree->GetEntries(); ++i) {
      const Int_t n = tree->GetEntry(i);
      // The tree's GetEntry returns the bytes read over its branches. Zero is a failure here as
      // well as a negative value, unlike in Values.
      if (n <= 0) return Fail("entry " + std::to_string(i) + " unreadable");
      bytes += n;
    }
    out["bytesRead"] = bytes;
  } else if (clusters) {
    // Puts the cluster keys beside the file, tree, title and entries already in the object.
    out.update(Clusters(file, tree));
  } else if (fields) {
    out["fAutoFlush"] = tree->GetAutoFlush();
    out["fVersion"] = file->GetVersion();
    json bs = json::array();
    TIter nb(tree->GetListOfBranches());
    while (TBranch* b = static_cast<TBranch*>(nb())) bs.push_back(BranchFields(b));
    out["branches"] = bs;
    out["streamerInfos"] = StreamerInfos(file);
  } else {
    json bs = json::array();
    TIter nb(tree->GetListOfBranches());
    while (TBranch* b = static_cast<TBranch*>(nb())) bs.push_back(DescribeBranch(b));
    out["branches"] = bs;
    // With 10 entries, --last 3 starts at entry 7, while --last 20 starts at 0 and gives them all.
    // --last 0 starts at 10, so the value arrays stay empty. A negative number counts as no
    // --last.
    const Long64_t first = last >= 0 && last < tree->GetEntries() ? tree->GetEntries() - last : 0;
    if (last >= 0) out["first"] = first;
    if (withValues) out["values"] = Values(tree, first);
  }
  // This comes after all reading because the helpers only record their problems. On failure
  // nothing has gone to standard output, so a caller cannot take a partial dump for a good one.
  if (!complaints.empty()) return Fail(std::string("complaints reading ") + pos[0]);
  std::string s = out.dump();
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
