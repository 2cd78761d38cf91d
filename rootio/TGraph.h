// TGraph: a list of (x, y) points, stored in files as ROOT's TGraph (class
// version 4) with a default-constructed graph's attributes.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "TObject.h"

class TGraph : public TObject {
 public:
  TGraph();
  const char* ClassName() const override { return "TGraph"; }

  // Sets point i, growing the graph to i + 1 points when needed.
  void SetPoint(Int_t i, Double_t x, Double_t y) {
    if (fYSamples) MaterializeY();
    // Fast path of a trace filled in order into storage it already has.
    if (i >= 0 && i <= fNpoints && static_cast<size_t>(i) < fX.size()) {
      fX[i] = x;
      fY[i] = y;
      if (i == fNpoints) ++fNpoints;
      NoteX(i, x);
      return;
    }
    SetPointGrow(i, x, y);
  }
  // A whole trace at once: the points SetPoint(i, i, y[i]) sets for
  // i = 0, 1, ..., n - 1 in that order, without a call per sample.  The
  // samples are kept as given (see YSamples) and become doubles only when
  // asked for.
  void SetPoints(Int_t n, const UShort_t* y);
  // SetPoints(y.size(), y.data()) without the copy where it can: the graph
  // takes y's storage as its samples and leaves its own former sample
  // storage in y (of any size and content).  rootio's own, for a writer
  // that hands samples on rather than copying them.
  void TakePoints(std::vector<UShort_t>& y);
  Int_t GetN() const { return fNpoints; }
  // Writable: what the caller writes is not known, so the x values are no
  // longer taken for the indexes.
  Double_t* GetX() {
    fIndexX = 0;
    return fX.data();
  }
  Double_t* GetY() {
    if (fYSamples) MaterializeY();
    return fY.data();
  }
  const Double_t* GetX() const { return fX.data(); }
  const Double_t* GetY() const {
    if (fYSamples) MaterializeY();
    return fY.data();
  }
  // The y values as the 16-bit samples SetPoints was given (y[i] is the
  // double of sample i), or null once they may be anything else: a writer
  // can then convert each sample straight to the bytes it stores.
  const UShort_t* YSamples() const { return fYSamples ? fSamples.data() : nullptr; }
  // Removes every point (the storage is kept for reuse).
  void Clear(Option_t* option = "") override;
  // True when every point's x is its index 0, 1, 2, ... (as doubles, +0.0
  // first): a writer can then store the x values from a table of its own.
  bool XIsIndex() const { return fIndexX >= fNpoints; }

 private:
  void SetPointGrow(Int_t i, Double_t x, Double_t y);
  // Writes the samples of the last SetPoints into fY as doubles.
  void MaterializeY() const;
  // Room for `need` points in fX and fY.
  void Grow(size_t need);
  // Points 0 .. n - 1 get their index as x (a trace's x values).
  void IndexX(Int_t n);
  // Keeps fIndexX true after fX[i] = x.
  void NoteX(Int_t i, Double_t x) {
    if (i < fIndexX && !(x == static_cast<Double_t>(i) && !std::signbit(x))) fIndexX = i;
  }

  Int_t fNpoints = 0;
  // fX[0 .. fIndexX) hold their own index.  Kept through Clear, like the
  // storage: a reused graph then writes no x for a trace no longer than the
  // longest it has held.
  Int_t fIndexX = 0;
  std::vector<Double_t> fX;
  // Filled from fSamples on demand while fYSamples is set (the samples of
  // the last SetPoints are then the graph's y values).
  mutable std::vector<Double_t> fY;
  mutable bool fYSamples = false;
  std::vector<UShort_t> fSamples;
};
