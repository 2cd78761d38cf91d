#include "TGraph.h"

#include <algorithm>

// A graph as ROOT's default constructor leaves it: kNotDeleted and
// kClipFrame, and kIsOnHeap, which ROOT sets for the elements of a clones
// array too (their memory comes from ROOT's object allocator).
TGraph::TGraph() { fBits = 0x03000000 | 0x00000400; }

void TGraph::Grow(size_t need) {
  if (need <= fX.size()) return;
  // Storage only grows, and is kept by Clear: a reused graph allocates
  // nothing once it has held its largest trace.
  const size_t cap = std::max(need, 2 * fX.size());
  fX.resize(cap);
  fY.resize(cap);
}

void TGraph::SetPointGrow(Int_t i, Double_t x, Double_t y) {
  if (i < 0) return;
  Grow(static_cast<size_t>(i) + 1);
  if (i >= fNpoints) {
    std::fill(fX.begin() + fNpoints, fX.begin() + i, 0.0);
    std::fill(fY.begin() + fNpoints, fY.begin() + i, 0.0);
    if (i > fNpoints && fIndexX > fNpoints) fIndexX = fNpoints;  // zeros from there
    fNpoints = i + 1;
  }
  fX[i] = x;
  fY[i] = y;
  NoteX(i, x);
}

void TGraph::IndexX(Int_t n) {
  // The x values are written once per slot over the graph's life.
  Double_t* px = fX.data();
  for (Int_t i = fIndexX; i < n; ++i) px[i] = static_cast<Double_t>(i);
  if (fIndexX < n) fIndexX = n;
}

void TGraph::SetPoints(Int_t n, const UShort_t* y) {
  if (n <= 0) return;
  const size_t need = static_cast<size_t>(n);
  // Points beyond n keep their values, so the samples can stand for the y
  // values only when they cover them all.
  if (n < fNpoints) MaterializeY();
  Grow(need);
  IndexX(n);
  if (n >= fNpoints) {
    if (fSamples.size() < need) fSamples.resize(fX.size());
    std::copy_n(y, need, fSamples.data());
    fYSamples = true;
    fNpoints = n;
  } else {
    Double_t* py = fY.data();
    for (size_t i = 0; i < need; ++i) py[i] = static_cast<Double_t>(y[i]);
  }
}

void TGraph::TakePoints(std::vector<UShort_t>& y) {
  const Int_t n = static_cast<Int_t>(y.size());
  // Fewer points than the graph has: SetPoints's own case, by copy.
  if (n <= 0 || n < fNpoints) {
    SetPoints(n, y.data());
    return;
  }
  Grow(y.size());
  IndexX(n);
  fSamples.swap(y);
  fYSamples = true;
  fNpoints = n;
}

void TGraph::MaterializeY() const {
  if (!fYSamples) return;
  fYSamples = false;
  for (Int_t i = 0; i < fNpoints; ++i) fY[static_cast<size_t>(i)] = static_cast<Double_t>(fSamples[static_cast<size_t>(i)]);
}

void TGraph::Clear(Option_t* /*option*/) {
  fNpoints = 0;
  fYSamples = false;
}
