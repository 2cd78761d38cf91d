// RStreamerInfo: the StreamerInfo record, ROOT's description of the classes
// whose objects a file holds.
//
// JSROOT decodes the tree, its branches and leaves through these descriptions,
// and every reader decodes split-branch members through the description of
// the class named by the branch (with the same version and checksum).  The
// tables (RStreamerTables.cpp) are copied from files written by ROOT.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "RObjectWriter.h"

namespace rootio {

struct StreamerElementDesc {
  enum Kind { kBase, kBasicType, kBasicPointer, kString, kObject, kObjectAny, kObjectPointer, kSTL };
  Kind kind;
  const char* name;
  const char* title;
  int type, size, arrayLength, arrayDim;
  uint32_t maxIndex[5];  // for a base: [1] holds the base class's checksum
  const char* typeName;
  int baseVersion;       // TStreamerBase only
  int countVersion;      // TStreamerBasicPointer only: the count member
  const char* countName;
  const char* countClass;
  int stlType;           // TStreamerSTL only: the container kind and its
  int ctype;             // element type
};

struct StreamerInfoDesc {
  const char* className;
  uint32_t checksum;
  int classVersion;
  const StreamerElementDesc* elements;
  int nElements;
};

extern const StreamerInfoDesc kStreamerInfos[];
extern const int kNStreamerInfos;

const StreamerInfoDesc* FindStreamerInfo(const std::string& className);

// The payload of the StreamerInfo record: a TList of the TStreamerInfo of
// each named class, in the given order, then, when TTree is among them, the
// list "listOfRules" with TTree's two schema-evolution rules (how a reader
// fills the members that older TTree versions lack).  `w` has the record's
// key length as origin, as class tags are positions in the record.
void WriteStreamerInfoList(RObjectWriter& w, const std::vector<std::string>& classNames);

}  // namespace rootio
