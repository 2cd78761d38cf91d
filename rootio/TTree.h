// TTree: a tree of branches written entry by entry into the current file.
//
// Branch addresses are read at every Fill(); each branch keeps a basket buffer
// of its own that is written to the file as a record when it is full and at
// Write().  Memory stays bounded by the basket buffers and, with compression
// workers, the baskets in flight to them (at most 2 x (workers + 1) times
// the largest basket, 256 MB once baskets are large) and the buffers kept
// for reuse (as many, and 3 more of the largest), with their compressed
// copies: RWorkers.h.
//
// Thread safety: a tree is filled and written from its file's filling thread
// only (TFile.h); Fill may hand full baskets to the file's compression
// workers, which write them while Fill goes on, and Write waits for them.
// The branch addresses are read during Fill alone.
#pragma once

#include <memory>
#include <vector>

#include "RtypesCore.h"
#include "TObject.h"

class TFile;
class TClonesArray;
class TBranch;

class TTree : public TObject {
 public:
  // Attaches the tree to the current directory (gDirectory).
  TTree(const char* name, const char* title, Int_t splitlevel = 99);
  ~TTree() override;
  const char* ClassName() const override { return "TTree"; }

  // Leaf-list branch: leaflist as "name/T", "name[N]/T" or "name[count]/T",
  // several separated by ':', with T one of B b S s I i L l F D O.  A
  // "[count]" names a leaf of an earlier branch of this tree.
  TBranch* Branch(const char* name, void* address, const char* leaflist, Int_t bufsize = 32000);
  // Object branch for a clones array of TGraph, split into one sub-branch per
  // data member as ROOT splits it.
  TBranch* Branch(const char* name, TClonesArray* clones, Int_t bufsize = 32000,
                  Int_t splitlevel = 99);

  Int_t Fill();
  Int_t Write(const char* name = nullptr, Int_t option = 0, Int_t bufsize = 0);
  Long64_t GetEntries() const;
  // The entries of a cluster once the first one is complete; before, minus
  // the compressed bytes that will complete it (ROOT's fAutoFlush).
  Long64_t GetAutoFlush() const;
  const char* GetName() const;
  const char* GetTitle() const;

  struct Impl;  // the writer state, private to rootio/
  Impl* GetImpl() const { return fImpl; }

 private:
  Impl* fImpl;
};

// A branch of a tree; owned by the tree.
class TBranch : public TObject {
 public:
  const char* ClassName() const override { return "TBranch"; }
  const char* GetName() const;
  Long64_t GetEntries() const;

  struct Impl;
  explicit TBranch(Impl* impl) : fImpl(impl) {}
  Impl* GetImpl() const { return fImpl; }

 private:
  Impl* fImpl;
};
