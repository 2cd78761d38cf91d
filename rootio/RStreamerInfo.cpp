#include "RStreamerInfo.h"

#include <iterator>

#include "RObjects.h"

namespace rootio {

const StreamerInfoDesc* FindStreamerInfo(const std::string& className) {
  for (int i = 0; i < kNStreamerInfos; ++i)
    if (className == kStreamerInfos[i].className) return &kStreamerInfos[i];
  return nullptr;
}

namespace {

// Class version of each TStreamerElement subclass as ROOT writes them.
const char* ElementClass(StreamerElementDesc::Kind k, int* version) {
  switch (k) {
    case StreamerElementDesc::kBase: *version = 3; return "TStreamerBase";
    case StreamerElementDesc::kBasicType: *version = 2; return "TStreamerBasicType";
    case StreamerElementDesc::kBasicPointer: *version = 2; return "TStreamerBasicPointer";
    case StreamerElementDesc::kString: *version = 2; return "TStreamerString";
    case StreamerElementDesc::kObject: *version = 2; return "TStreamerObject";
    case StreamerElementDesc::kObjectAny: *version = 2; return "TStreamerObjectAny";
    case StreamerElementDesc::kObjectPointer: *version = 2; return "TStreamerObjectPointer";
    case StreamerElementDesc::kSTL: *version = 3; return "TStreamerSTL";
  }
  *version = 2;
  return "TStreamerElement";
}

void WriteElement(RObjectWriter& w, const StreamerElementDesc& e) {
  int version;
  const char* cls = ElementClass(e.kind, &version);
  w.Object(&e, cls, [&] {
    size_t at = w.BeginCount(static_cast<uint16_t>(version));
    // The TStreamerElement part (version 4), common to all element classes.
    size_t el = w.BeginCount(4);
    WriteTNamed(w, e.name, e.title);
    w.I32(e.type);
    w.I32(e.size);
    w.I32(e.arrayLength);
    w.I32(e.arrayDim);
    for (uint32_t m : e.maxIndex) w.U32(m);
    w.String(e.typeName);
    w.EndCount(el);
    if (e.kind == StreamerElementDesc::kBase) w.I32(e.baseVersion);
    if (e.kind == StreamerElementDesc::kBasicPointer) {
      w.I32(e.countVersion);
      w.String(e.countName);
      w.String(e.countClass);
    }
    if (e.kind == StreamerElementDesc::kSTL) {
      w.I32(e.stlType);
      w.I32(e.ctype);
    }
    w.EndCount(at);
  });
}

void WriteInfo(RObjectWriter& w, const StreamerInfoDesc& info) {
  w.Object(&info, "TStreamerInfo", [&] {
    size_t at = w.BeginCount(9);
    WriteTNamed(w, info.className, "", 0x03010000);
    w.U32(info.checksum);
    w.I32(info.classVersion);
    // fElements: a TObjArray reached through a pointer.
    w.Object(info.elements ? static_cast<const void*>(&info.elements) : &info, "TObjArray", [&] {
      WriteTObjArray(w, info.nElements, kBitsNotDeleted,
                     [&](int i) { WriteElement(w, info.elements[i]); });
    });
    w.EndCount(at);
  });
}

}  // namespace

namespace {

// TTree's read rules, in the text form ROOT stores them (the ROOT 6.14 and
// 6.20 files at hand hold exactly these two strings).
const char* const kTreeRules[] = {
    "type=read sourceClass=\"TTree\" targetClass=\"TTree\" version=\"[-16]\" source=\"\" "
    "target=\"fDefaultEntryOffsetLen\" code=\"{ fDefaultEntryOffsetLen = 1000; }\" ",
    "type=read sourceClass=\"TTree\" targetClass=\"TTree\" version=\"[-18]\" source=\"\" "
    "target=\"fNClusterRange\" code=\"{ fNClusterRange = 0; }\" ",
};

// The rules list: a TList (owner of its strings, bit 14) of TObjString.
// The list needs an identity of its own for the object map (the array's
// address is its first string's).
const int kRulesList = 0;

void WriteRules(RObjectWriter& w) {
  w.Object(&kRulesList, "TList", [&] {
    size_t at = w.BeginCount(5);
    WriteTObject(w, kBitsNotDeleted | 0x00004000);
    w.String("listOfRules");
    w.I32(static_cast<int32_t>(std::size(kTreeRules)));
    for (const char* const& rule : kTreeRules) {
      w.Object(&rule, "TObjString", [&] {
        size_t s = w.BeginCount(1);
        WriteTObject(w, kBitsDefault);
        w.String(rule);
        w.EndCount(s);
      });
      w.U8(0);
    }
    w.EndCount(at);
  });
}

}  // namespace

void WriteStreamerInfoList(RObjectWriter& w, const std::vector<std::string>& classNames) {
  std::vector<const StreamerInfoDesc*> infos;
  bool tree = false;
  for (const std::string& n : classNames)
    if (const StreamerInfoDesc* info = FindStreamerInfo(n)) {
      infos.push_back(info);
      tree = tree || n == "TTree";
    }
  size_t at = w.BeginCount(5);
  WriteTObject(w, kBitsNotDeleted);
  w.String("");
  w.I32(static_cast<int32_t>(infos.size() + (tree ? 1 : 0)));
  for (const StreamerInfoDesc* info : infos) {
    WriteInfo(w, *info);
    w.U8(0);  // the item's option string, empty
  }
  if (tree) {
    WriteRules(w);
    w.U8(0);
  }
  w.EndCount(at);
}

}  // namespace rootio
