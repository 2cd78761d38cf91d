/*
 * Appends small ROOT objects to a buffer, field by field. Except in WriteTObject, BeginCount opens
 * the object with its class version and returns a position that must go to the matching EndCount
 * once the last field is written. WriteTObject's bare fields nest inside the named and list
 * objects.
 */
#include "RObjects.h"

namespace rootio {

void WriteTObject(RBuffer& b, uint32_t bits, uint32_t uniqueID) {
  b.U16(1);
  b.U32(uniqueID);
  // For example, 0x03000010 is written as 0x03000000.
  b.U32(bits & ~0x10u);  // never kIsReferenced: no pid follows
}

void WriteTNamed(RBuffer& b, std::string_view name, std::string_view title, uint32_t bits) {
  size_t at = b.BeginCount(1);
  WriteTObject(b, bits);
  b.String(name);
  b.String(title);
  b.EndCount(at);
}

void WriteTAttLine(RBuffer& b, int16_t color, int16_t style, int16_t width) {
  size_t at = b.BeginCount(2);
  b.I16(color);
  b.I16(style);
  b.I16(width);
  b.EndCount(at);
}

void WriteTAttFill(RBuffer& b, int16_t color, int16_t style) {
  size_t at = b.BeginCount(2);
  b.I16(color);
  b.I16(style);
  b.EndCount(at);
}

void WriteTAttMarker(RBuffer& b, int16_t color, int16_t style, float size) {
  size_t at = b.BeginCount(2);
  b.I16(color);
  b.I16(style);
  b.F32(size);
  b.EndCount(at);
}

void WriteTIOFeatures(RBuffer& b) {
  size_t at = b.BeginCount(0);
  b.U32(0x1aa12f10);  // class checksum of ROOT::TIOFeatures
  b.U8(0);            // fIOBits
  b.EndCount(at);
}

void WriteEmptyTList(RBuffer& b, uint32_t bits) {
  size_t at = b.BeginCount(5);
  WriteTObject(b, bits);
  b.String("");
  // Zero items, so nothing follows the count.
  b.I32(0);
  b.EndCount(at);
}

}  // namespace rootio
