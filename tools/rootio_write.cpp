// rootio_write: writes a tree shaped like the event builder's output, for
// manual checks of large files with external readers (not a test).
//
//   rootio_write OUT.root ENTRIES [TRACE_POINTS [COMPRESS]]
//
// Entry i holds m = i % 6 hits; with TRACE_POINTS > 0 the "trace" branch is
// added and hit k of entry i gets a graph of (TRACE_POINTS + k) % 7 ... points,
// y = sample values derived from i and k.  Values are deterministic, so a
// reader can check them: evID = i, bd[k] = k % 4, ch[k] = k, e[k] = 1000 + k,
// e_t[k] = i * 1000 + k, e_f[k] = (i + k) & 1023, traceLength[k] = points.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "output/Branches.h"
#include "TClonesArray.h"
#include "TFile.h"
#include "TGraph.h"
#include "TTree.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUT.root ENTRIES [TRACE_POINTS [COMPRESS]]\n", argv[0]);
    return 1;
  }
  const long long entries = std::atoll(argv[2]);
  const int points = argc > 3 ? std::atoi(argv[3]) : 0;
  const int compress = argc > 4 ? std::atoi(argv[4]) : 101;
  auto t0 = std::chrono::steady_clock::now();

  TFile* file = new TFile(argv[1], "recreate", "", compress);
  if (file->IsZombie()) {
    std::fprintf(stderr, "cannot create %s (errno %d)\n", argv[1], file->GetErrno());
    return 1;
  }
  TTree* tree = new TTree("tree", argv[1], 99);
  ULong64_t evID = 0;
  UShort_t multi = 0, bd[100], ch[100], e[100], ef[100], traceLength[100];
  ULong64_t et[100];
  TClonesArray* clones = points > 0 ? new TClonesArray("TGraph", 1000, false) : nullptr;
  MakeOutputBranches(*tree, OutputArrays{&evID, &multi, bd, ch, e, et, ef, traceLength, clones});
  long long hits = 0;
  for (long long i = 0; i < entries; ++i) {
    multi = static_cast<UShort_t>(i % 6);
    if (clones) clones->Clear("C");
    for (int k = 0; k < multi; ++k) {
      bd[k] = static_cast<UShort_t>(k % 4);
      ch[k] = static_cast<UShort_t>(k);
      e[k] = static_cast<UShort_t>(1000 + k);
      et[k] = static_cast<ULong64_t>(i) * 1000 + k;
      ef[k] = static_cast<UShort_t>((i + k) & 1023);
      if (clones) {
        const int n = points + k;
        traceLength[k] = static_cast<UShort_t>(n);
        TGraph* g = static_cast<TGraph*>(clones->ConstructedAt(k, "C"));
        g->Clear();
        for (int p = 0; p < n; ++p) g->SetPoint(p, p, static_cast<double>((i + p) & 0x3fff));
      }
    }
    hits += multi;
    file->cd();
    tree->Fill();
    ++evID;
  }
  tree->Write();
  file->Close();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::fprintf(stderr, "%lld entries, %lld hits in %.2f s (%.3g hits/s), errno %d\n", entries, hits, s,
               hits / s, file->GetErrno());
  int err = file->GetErrno();
  delete tree;
  delete file;
  delete clones;
  return err ? 1 : 0;
}
