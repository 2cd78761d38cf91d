// TFile: a ROOT file opened for writing ("recreate").
//
// Records are appended as the tree's baskets fill up; Close writes the tree's
// closing records (streamer infos, keys list, free segments) and rewrites the
// file header and the top directory.  A tree never written is written by
// Close (ROOT would drop it); trees stay valid objects after Close, but
// further entries go nowhere.  Failures are not thrown: IsZombie() tells
// that the file could not be created, GetErrno() the errno of the first failed
// create, write or close (0 while everything has succeeded).
//
// Thread safety: a file and its trees are used from one thread, the filling
// thread; no call may run concurrently with another on the same file or its
// trees.  Inside, compression workers (CompressionSettings.h) compress full
// baskets, and whichever thread finds the oldest one compressed writes it:
// the file's append position and the branches' basket tables are written
// only in the file's write turn (RThreadSafety.h), which the pool hands to
// one thread at a time, and the filling thread takes the turn for its own
// records only once no basket is in flight.  GetErrno may be called at any
// time (an atomic); Close and the destructor join the workers.  Files on
// different threads share nothing but the process's list of running workers
// (stopped at exit).
#pragma once

#include <string>

#include "RtypesCore.h"
#include "TObject.h"

class TFile : public TObject {
 public:
  // option: "recreate" (or "new"/"create"; all replace an existing file).
  // compress: ROOT's setting algorithm*100 + level; 101 (zlib, level 1) and 0.
  TFile(const char* fname, Option_t* option = "recreate", const char* ftitle = "",
        Int_t compress = 101);
  // As above, but the records inside the file carry the name `recordedName`
  // while the bytes go to `fname`: lets a caller write under a temporary name
  // and rename the closed file into place.
  TFile(const char* fname, Option_t* option, const char* ftitle, Int_t compress,
        const char* recordedName);
  ~TFile() override;
  const char* ClassName() const override { return "TFile"; }

  // Makes this file the current directory (gDirectory).
  Bool_t cd(const char* path = nullptr);
  // Writes every object attached to the file that was not written yet.
  Int_t Write(const char* name = nullptr, Int_t option = 0, Int_t bufsize = 0);
  void Close(Option_t* option = "");

  Bool_t IsZombie() const;
  Bool_t IsOpen() const;
  Int_t GetErrno() const;
  const char* GetName() const;
  Int_t GetCompressionSettings() const;

  struct Impl;  // the writer state, private to rootio/
  Impl* GetImpl() const { return fImpl; }

 private:
  Impl* fImpl;
};

// The current directory: the file that new trees are attached to.
extern TFile* gDirectory;

// rootio's settings of the compression workers are in CompressionSettings.h.
