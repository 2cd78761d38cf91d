#include "TGraph.h"

#include <algorithm>

// A graph as ROOT's default constructor leaves it: kNotDeleted and
// kClipFrame, and kIsOnHeap, which ROOT sets for the elements of a clones
// array too (their memory comes from ROOT's object allocator).
TGraph::TGraph() { fBits = 0x03000000 | 0x00000400; }

void TGraph::SetPointGrow(Int_t i, Double_t x, Double_t y) {
  if (i < 0) return;
  const size_t need = static_cast<size_t>(i) + 1;
  if (need > fX.size()) {
    // Storage only grows, and is kept by Clear: a reused graph allocates
    // nothing once it has held its largest trace.
    size_t cap = std::max(need, 2 * fX.size());
    fX.resize(cap);
    fY.resize(cap);
  }
  if (i >= fNpoints) {
    std::fill(fX.begin() + fNpoints, fX.begin() + i, 0.0);
    std::fill(fY.begin() + fNpoints, fY.begin() + i, 0.0);
    fNpoints = i + 1;
  }
  fX[i] = x;
  fY[i] = y;
}

void TGraph::Clear(Option_t* /*option*/) { fNpoints = 0; }
