// A small, independent reader of a ROOT file's record layout, for checks
// that JSROOT does not make: every record sits where its key says, records
// lie back to back up to fEND, a compressed payload is strictly shorter than
// its object, it inflates to fObjlen bytes, and the keys list holds exact
// copies of the keys it lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rootio_test {

struct Record {
  int64_t pos = 0;
  int32_t nbytes = 0;
  int16_t version = 0;
  int32_t objlen = 0;
  int16_t keylen = 0;
  int16_t cycle = 0;
  int64_t seekKey = 0;
  int64_t seekPdir = 0;
  std::string className, name, title;
  // TBasket records: the basket header after the key.
  int32_t bufferSize = 0, nevBufSize = 0, nevBuf = 0, last = 0;
  std::vector<uint8_t> payload;  // the object's bytes, inflated (when asked for)
};

struct FileLayout {
  std::string error;  // empty when the layout is consistent
  bool big = false;   // header in the 64-bit form
  int32_t version = 0;
  int64_t end = 0, seekFree = 0, seekInfo = 0;
  int32_t nfree = 0, compress = 0;
  std::vector<Record> records;  // from fBEGIN to fEND, in file order
  int Count(const std::string& className, const std::string& name = "") const {
    int n = 0;
    for (const Record& r : records)
      if (r.className == className && (name.empty() || r.name == name)) ++n;
    return n;
  }
};

// Reads and checks `path`; the result's error says what is inconsistent.
// With keepPayloads, each record carries its inflated payload.
FileLayout WalkRecords(const std::string& path, bool keepPayloads = false);

}  // namespace rootio_test
