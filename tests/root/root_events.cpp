// root_events: writes the event builder's tree with real ROOT, through the
// calls the program's output makes (file, tree, branches, buffer sizes, split
// level, clones array of TGraph, trace storage), so that our files can be
// set beside ROOT's.
//
//   root_events write DIR NAME EVENTS.json
//       EVENTS.json: {"traceOn": bool, "events": [[hit, ...], ...]}, a hit
//       {"bd", "ch", "e", "t" (decimal string), "f", "samples": [...]}
//   root_events rewrite IN.root DIR
//       the entries of one of our outputs, written again; the name is IN's
//       tree title, as the program names its tree after its output
//   --empty-graphs (last, with either): a reused graph is emptied before
//       its points are set.  ROOT's TGraph has no Clear of its own (TObject's
//       does nothing), so through the plain calls a graph keeps the points of
//       a longer trace stored at its place before; our TGraph::Clear empties
//       it.  With this option ROOT writes what our calls mean.
//
// The file is DIR/NAME, NAME as recorded in the file (the program creates its
// output relative to the conversion directory).  Any warning or error ROOT
// prints fails the run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TClonesArray.h"
#include "TError.h"
#include "TFile.h"
#include "TGraph.h"
#include "TROOT.h"
#include "TSystem.h"
#include "TTree.h"

namespace {

const int kMaxMulti = 100;

// The event record, as the program holds it.
ULong64_t evID = 0;
UShort_t multi_evt = 0;
UShort_t bd[kMaxMulti], ch[kMaxMulti], e[kMaxMulti], e_f[kMaxMulti], traceLength[kMaxMulti];
ULong64_t e_t[kMaxMulti];
TClonesArray* arrayTrace = 0;
TGraph* trace = 0;
TFile* outRootFile = 0;
TTree* tree = 0;

int complaints = 0;
bool emptyGraphs = false;

bool Is(const char* location, const char* msg, const char* where, const char* what) {
  return location && msg && std::strcmp(location, where) == 0 && std::strstr(msg, what);
}

// Two warnings are expected: a ROOT 5 reading a file in the ROOT 6 format,
// and ROOT splitting TGraph, whose own streamer the split layout bypasses
// (ROOT says so for every split clones array of TGraph).
void Handler(int level, Bool_t abort, const char* location, const char* msg) {
  if (level >= kWarning && !Is(location, msg, "TClass::TClass", "ROOT::TIOFeatures") &&
      !Is(location, msg, "TTree::Bronch", "Using split mode on a class: TGraph with a custom Streamer"))
    ++complaints;
  DefaultErrorHandler(level, abort, location, msg);
}

void CreateOutput(const char* dir, const char* name, bool traceOn) {
  gSystem->ChangeDirectory(dir);
  outRootFile = new TFile(name, "recreate", "", 101);
  tree = new TTree("tree", name, 99);
  tree->Branch("evID", &evID, "event_ID/l", 32000);
  tree->Branch("multi_evt", &multi_evt, "multi_evt/s", 32000);
  tree->Branch("bd", bd, "bd[multi_evt]/s", 32000);
  tree->Branch("ch", ch, "ch[multi_evt]/s", 32000);
  tree->Branch("e", e, "e[multi_evt]/s", 32000);
  tree->Branch("e_t", e_t, "e_timestamp[multi_evt]/l", 32000);
  tree->Branch("e_f", e_f, "e_timestamp[multi_evt]/s", 32000);
  if (traceOn) {
    arrayTrace = new TClonesArray("TGraph", 1000, false);
    tree->Branch("traceLength", traceLength, "traceLength[multi_evt]/s", 32000);
    tree->Branch("trace", arrayTrace, 2560000, 99);
    arrayTrace->BypassStreamer(true);
  }
}

void StoreTrace(const std::vector<UShort_t>& samples, bool opensEvent) {
  const int m = multi_evt;
  if (opensEvent) arrayTrace->Clear("C");
  traceLength[m] = static_cast<UShort_t>(samples.size());
  trace = static_cast<TGraph*>(arrayTrace->ConstructedAt(m, "C"));
  trace->Clear();
  if (emptyGraphs) trace->Set(0);
  for (int i = 0; i < traceLength[m]; i++) trace->SetPoint(i, i, samples[i]);
}

void WriteEvent() {
  outRootFile->cd();
  tree->Fill();
  ++evID;
  multi_evt = 0;
}

void CloseOutput() {
  tree->Write();
  outRootFile->Close("");
}

struct Hit {
  UShort_t bd, ch, e, f;
  ULong64_t t;
  std::vector<UShort_t> samples;
};

void PlaceHits(const std::vector<Hit>& hits) {
  for (size_t k = 0; k < hits.size() && k < static_cast<size_t>(kMaxMulti); ++k) {
    const int m = multi_evt;
    bd[m] = hits[k].bd;
    ch[m] = hits[k].ch;
    e[m] = hits[k].e;
    e_t[m] = hits[k].t;
    e_f[m] = hits[k].f;
    if (arrayTrace) StoreTrace(hits[k].samples, k == 0);
    ++multi_evt;
  }
  WriteEvent();
}

int Write(const char* dir, const char* name, const char* eventsPath) {
  std::ifstream in(eventsPath);
  nlohmann::json d = nlohmann::json::parse(in);
  CreateOutput(dir, name, d.at("traceOn").get<bool>());
  for (const nlohmann::json& ev : d.at("events")) {
    std::vector<Hit> hits;
    for (const nlohmann::json& h : ev) {
      Hit hit;
      hit.bd = h.at("bd").get<UShort_t>();
      hit.ch = h.at("ch").get<UShort_t>();
      hit.e = h.at("e").get<UShort_t>();
      hit.t = std::strtoull(h.at("t").get<std::string>().c_str(), 0, 10);
      hit.f = h.at("f").get<UShort_t>();
      if (h.contains("samples")) hit.samples = h.at("samples").get<std::vector<UShort_t> >();
      hits.push_back(hit);
    }
    PlaceHits(hits);
  }
  CloseOutput();
  return 0;
}

int Rewrite(const char* inPath, const char* dir) {
  TFile* in = TFile::Open(inPath, "READ");
  if (!in || in->IsZombie()) return 1;
  TTree* t = dynamic_cast<TTree*>(in->Get("tree"));
  if (!t) return 1;
  static UShort_t inMulti, inBd[kMaxMulti], inCh[kMaxMulti], inE[kMaxMulti], inF[kMaxMulti];
  static ULong64_t inT[kMaxMulti];
  TClonesArray* inTrace = 0;
  t->SetBranchAddress("multi_evt", &inMulti);
  t->SetBranchAddress("bd", inBd);
  t->SetBranchAddress("ch", inCh);
  t->SetBranchAddress("e", inE);
  t->SetBranchAddress("e_t", inT);
  t->SetBranchAddress("e_f", inF);
  const bool traceOn = t->GetBranch("trace") != 0;
  if (traceOn) t->SetBranchAddress("trace", &inTrace);
  const std::string name = t->GetTitle();
  CreateOutput(dir, name.c_str(), traceOn);
  const Long64_t n = t->GetEntries();
  for (Long64_t i = 0; i < n; ++i) {
    if (t->GetEntry(i) <= 0) return 1;
    std::vector<Hit> hits(inMulti);
    for (int k = 0; k < inMulti; ++k) {
      Hit& h = hits[k];
      h.bd = inBd[k];
      h.ch = inCh[k];
      h.e = inE[k];
      h.t = inT[k];
      h.f = inF[k];
      if (traceOn) {
        TGraph* g = static_cast<TGraph*>(inTrace->At(k));
        for (int p = 0; g && p < g->GetN(); ++p) h.samples.push_back(static_cast<UShort_t>(g->GetY()[p]));
      }
    }
    PlaceHits(hits);
  }
  CloseOutput();
  in->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  SetErrorHandler(Handler);
  gROOT->SetBatch(kTRUE);
  int rc = 2;
  if (argc > 1 && std::strcmp(argv[argc - 1], "--empty-graphs") == 0) {
    emptyGraphs = true;
    --argc;
  }
  if (argc == 5 && std::strcmp(argv[1], "write") == 0) {
    rc = Write(argv[2], argv[3], argv[4]);
  } else if (argc == 4 && std::strcmp(argv[1], "rewrite") == 0) {
    rc = Rewrite(argv[2], argv[3]);
  } else {
    std::fprintf(stderr,
                 "usage: root_events write DIR NAME EVENTS.json | rewrite IN.root DIR  [--empty-graphs]\n");
    return 2;
  }
  if (rc == 0 && complaints) rc = 1;
  return rc;
}
