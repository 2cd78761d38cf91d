// Serialisers of the small ROOT classes that the bigger records are made of.
//
// Each writes exactly what the class's streamer writes, in ROOT's member
// order.  TObject has no byte count; every other class starts with one and its
// class version.  fBits values are copied from files written by ROOT; bit
// 0x10 (kIsReferenced) must never be set, as readers would then expect a
// process id after it.
#pragma once

#include <string_view>

#include "RObjectWriter.h"

namespace rootio {

// fBits as ROOT writes them: kNotDeleted | kIsOnHeap for most objects.
constexpr uint32_t kBitsDefault = 0x03000000;
constexpr uint32_t kBitsNotDeleted = 0x02000000;

void WriteTObject(RBuffer& b, uint32_t bits = kBitsDefault, uint32_t uniqueID = 0);
void WriteTNamed(RBuffer& b, std::string_view name, std::string_view title,
                 uint32_t bits = kBitsDefault);
void WriteTAttLine(RBuffer& b, int16_t color, int16_t style, int16_t width);
void WriteTAttFill(RBuffer& b, int16_t color, int16_t style);
void WriteTAttMarker(RBuffer& b, int16_t color, int16_t style, float size);
// ROOT::TIOFeatures: a "foreign" class of version 1, written as version 0
// followed by its checksum, then fIOBits (0).
void WriteTIOFeatures(RBuffer& b);

// TObjArray (version 3): header and the items, each written by item(i)
// (normally through RObjectWriter::Object).
template <class Item>
void WriteTObjArray(RObjectWriter& w, int n, uint32_t bits, Item&& item) {
  size_t at = w.BeginCount(3);
  WriteTObject(w, bits);
  w.String("");
  w.I32(n);
  w.I32(0);  // fLowerBound
  for (int i = 0; i < n; ++i) item(i);
  w.EndCount(at);
}

// An empty TList (version 5), the whole object after its class tag.
void WriteEmptyTList(RBuffer& b, uint32_t bits = kBitsDefault);

}  // namespace rootio
