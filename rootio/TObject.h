// TObject: the base of the objects that the ROOT-compatible layer stores.
#pragma once

#include "RtypesCore.h"

class TObject {
 public:
  TObject() = default;
  virtual ~TObject() = default;
  virtual const char* ClassName() const { return "TObject"; }
  virtual void Clear(Option_t* /*option*/ = "") {}

  UInt_t GetUniqueID() const { return fUniqueID; }
  UInt_t TestBits(UInt_t f) const { return fBits & f; }

 protected:
  UInt_t fUniqueID = 0;
  UInt_t fBits = 0x03000000;  // kNotDeleted | kIsOnHeap... as ROOT sets them
};
