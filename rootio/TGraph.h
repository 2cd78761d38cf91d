// TGraph: a list of (x, y) points, stored in files as ROOT's TGraph (class
// version 4) with a default-constructed graph's attributes.
#pragma once

#include <cstddef>
#include <vector>

#include "TObject.h"

class TGraph : public TObject {
 public:
  TGraph();
  const char* ClassName() const override { return "TGraph"; }

  // Sets point i, growing the graph to i + 1 points when needed.
  void SetPoint(Int_t i, Double_t x, Double_t y) {
    // Fast path of a trace filled in order into storage it already has.
    if (i >= 0 && i <= fNpoints && static_cast<size_t>(i) < fX.size()) {
      fX[i] = x;
      fY[i] = y;
      if (i == fNpoints) ++fNpoints;
      return;
    }
    SetPointGrow(i, x, y);
  }
  Int_t GetN() const { return fNpoints; }
  Double_t* GetX() { return fX.data(); }
  Double_t* GetY() { return fY.data(); }
  const Double_t* GetX() const { return fX.data(); }
  const Double_t* GetY() const { return fY.data(); }
  // Removes every point (the storage is kept for reuse).
  void Clear(Option_t* option = "") override;

 private:
  void SetPointGrow(Int_t i, Double_t x, Double_t y);

  Int_t fNpoints = 0;
  std::vector<Double_t> fX;
  std::vector<Double_t> fY;
};
