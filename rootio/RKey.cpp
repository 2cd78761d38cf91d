/*
 * Serialises a record's key and packs local time into the 32-bit date word the key carries.
 */
#include "RKey.h"

#include <ctime>

namespace rootio {

void KeyHeader::Write(RBuffer& b) const {
  b.I32(nbytes);
  b.I16(big ? 1004 : 4);
  b.I32(objlen);
  b.U32(datime);
  // Counts extraLength too, though Write appends none of those bytes; the caller must supply them.
  b.I16(static_cast<int16_t>(KeyLength()));
  b.I16(cycle);
  if (big) {
    b.I64(seekKey);
    b.I64(seekPdir);
  } else {
    b.I32(static_cast<int32_t>(seekKey));
    b.I32(static_cast<int32_t>(seekPdir));
  }
  b.String(className);
  b.String(name);
  b.String(title);
}

uint32_t DatimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  // The year gets six bits, so 1995 to 2058 fit; 2024 is stored as 29.
  return (static_cast<uint32_t>(t.tm_year + 1900 - 1995) << 26) |
         (static_cast<uint32_t>(t.tm_mon + 1) << 22) | (static_cast<uint32_t>(t.tm_mday) << 17) |
         (static_cast<uint32_t>(t.tm_hour) << 12) | (static_cast<uint32_t>(t.tm_min) << 6) |
         static_cast<uint32_t>(t.tm_sec);
}

}  // namespace rootio
