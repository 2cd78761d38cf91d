/*
 * Frees the output globals, the tree before the file, because a TFile deletes the trees attached
 * to it.
 */
#include "tests/support/OutputTeardown.h"

#include "output/Record.h"
#include "TClonesArray.h"
#include "TFile.h"
#include "TTree.h"

namespace testsupport {

void ReleaseOutput() {
  delete tree;
  tree = nullptr;
  delete outRootFile;
  outRootFile = nullptr;
  delete arrayTrace;
  arrayTrace = nullptr;
  trace = nullptr;
}

}  // namespace testsupport
