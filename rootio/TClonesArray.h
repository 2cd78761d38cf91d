// TClonesArray: an array of objects of one class whose elements are kept and
// reused from entry to entry.  Only "TGraph" is supported as element class.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "TObject.h"

class TClonesArray : public TObject {
 public:
  TClonesArray(const char* classname, Int_t size = 1000, Bool_t call_dtor = kFALSE);
  ~TClonesArray() override;
  const char* ClassName() const override { return "TClonesArray"; }

  const char* GetClassName() const { return fClassName.c_str(); }
  // Empties the array.  With option "C" every element is cleared (its Clear
  // called) and kept for reuse.
  void Clear(Option_t* option = "") override;
  // The element at idx, constructed the first time idx is used and otherwise
  // cleared with clear_options; the array then holds at least idx + 1 entries.
  TObject* ConstructedAt(Int_t idx, Option_t* clear_options);
  // Accepted as ROOT's call; the split layout written here never streams
  // the array as a whole, so there is nothing to bypass.
  void BypassStreamer(Bool_t /*bypass*/ = kTRUE) {}
  Int_t GetEntriesFast() const { return fLast + 1; }
  // Read once per graph and member at every Fill: in line.
  TObject* At(Int_t idx) const {
    if (idx < 0 || idx > fLast || static_cast<size_t>(idx) >= fKeep.size()) return nullptr;
    return fKeep[static_cast<size_t>(idx)].get();
  }

 private:
  std::string fClassName;
  std::vector<std::unique_ptr<TObject>> fKeep;  // constructed elements, kept
  Int_t fLast = -1;                             // index of the last entry in use
};
