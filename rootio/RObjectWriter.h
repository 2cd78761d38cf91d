// RObjectWriter: a record buffer that knows which objects and classes it has
// already written, so that pointers become ROOT's tags and references.
//
// A pointer member or collection element is written as
//   - 0 for null;
//   - (position of the object's byte-count word + 2) if the object is already
//     in this buffer;
//   - a byte count, then 0xFFFFFFFF and the class name with a terminating 0
//     the first time a class occurs, or 0x80000000 | (position of that
//     0xFFFFFFFF word + 2) later, then the object's own bytes.
// The object is registered before its members are written, so a member may
// refer back to an object still being written (a sub-branch to its parent).
// Maps start empty for every record (and, in baskets, for every entry).
#pragma once

#include <cstring>
#include <string>
#include <unordered_map>

#include "RBuffer.h"

namespace rootio {

class RObjectWriter : public RBuffer {
 public:
  using RBuffer::RBuffer;

  static constexpr uint32_t kNewClassTag = 0xFFFFFFFF;
  static constexpr uint32_t kClassMask = 0x80000000;
  static constexpr uint32_t kMapOffset = 2;

  // Writes the pointer `obj` of class `cls`; `body` writes the object's own
  // streamer output (starting with its byte count and version).
  template <class Body>
  void Object(const void* obj, const char* cls, Body&& body) {
    if (!obj) {
      U32(0);
      return;
    }
    auto found = fObjects.find(obj);
    if (found != fObjects.end()) {
      U32(found->second + kMapOffset);
      return;
    }
    size_t at = BeginCountOnly();
    fObjects.emplace(obj, Origin() + static_cast<uint32_t>(at));
    ClassTag(cls);
    body();
    EndCount(at);
  }

  void ClassTag(const char* cls) {
    auto found = fClasses.find(cls);
    if (found != fClasses.end()) {
      U32(kClassMask | (found->second + kMapOffset));
    } else {
      fClasses.emplace(cls, Pos());
      U32(kNewClassTag);
      Bytes(cls, std::strlen(cls) + 1);
    }
  }

 private:
  std::unordered_map<const void*, uint32_t> fObjects;
  std::unordered_map<std::string, uint32_t> fClasses;
};

}  // namespace rootio
