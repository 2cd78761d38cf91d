// RKey: the header (TKey, class version 4) in front of every record.
//
// A record is the key followed by the object's bytes (its payload), stored
// compressed when that makes it smaller.  Readers tell a compressed payload by
// fNbytes - fKeylen < fObjlen, so a stored payload is either the raw bytes or
// strictly shorter.  Seeks are 32-bit in the small form (version 4) and 64-bit
// in the large form (version 1004).  ROOT uses the large form for a key placed
// beyond kStartBigFile and for every basket key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "RBuffer.h"

namespace rootio {

// Positions above this (decimal 2e9, not 2^31) switch to the 64-bit forms.
constexpr int64_t kStartBigFile = 2000000000;

struct KeyHeader {
  int32_t nbytes = 0;   // whole record on disk: key + stored payload
  int32_t objlen = 0;   // payload before compression
  uint32_t datime = 0;
  int16_t cycle = 1;
  int64_t seekKey = 0;  // where this record starts
  int64_t seekPdir = 0; // the directory record it belongs to (100)
  bool big = false;
  std::string className, name, title;
  int extraLength = 0;  // bytes of the object's header kept in the key (19 for TBasket)

  int KeyLength() const { return KeyLength(big, className, name, title) + extraLength; }
  static int KeyLength(bool big, std::string_view cls, std::string_view name,
                       std::string_view title) {
    return (big ? 34 : 26) + static_cast<int>(RBuffer::StringSize(cls) + RBuffer::StringSize(name) +
                                              RBuffer::StringSize(title));
  }
  // Appends the key's KeyLength() - extraLength bytes.
  void Write(RBuffer& b) const;
};

// ROOT's TDatime of now, local time: (year-1995)<<26 | month<<22 | day<<17 |
// hour<<12 | minute<<6 | second.
uint32_t DatimeNow();

}  // namespace rootio
