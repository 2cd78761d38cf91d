/*
 * Hands out graphs by index and keeps them when the array is emptied, so that refilling it reuses
 * the objects instead of allocating.
 */
#include "TClonesArray.h"

#include "TGraph.h"

TClonesArray::TClonesArray(const char* classname, Int_t size, Bool_t /*call_dtor*/)
    : fClassName(classname ? classname : "") {
  if (size > 0) fKeep.reserve(static_cast<size_t>(size));
}

TClonesArray::~TClonesArray() = default;

void TClonesArray::Clear(Option_t* option) {
  const bool clearElements = option && option[0] == 'C';
  if (clearElements)
    for (Int_t i = 0; i <= fLast; ++i)
      if (fKeep[i]) fKeep[i]->Clear(option);
  fLast = -1;
}

TObject* TClonesArray::ConstructedAt(Int_t idx, Option_t* clear_options) {
  if (idx < 0) return nullptr;
  const size_t i = static_cast<size_t>(idx);
  // Indices may be skipped: a first call with idx 5 leaves slots 0 to 4 null, which is why Clear
  // tests each element.
  if (i >= fKeep.size()) fKeep.resize(i + 1);
  if (!fKeep[i]) {
    if (fClassName != "TGraph") return nullptr;  // the only element class supported
    fKeep[i] = std::make_unique<TGraph>();
  } else if (clear_options && clear_options[0]) {
    fKeep[i]->Clear(clear_options);
  }
  if (idx > fLast) fLast = idx;
  return fKeep[i].get();
}
