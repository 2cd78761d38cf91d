// TSystem: operating-system services of the ROOT-compatible layer.
#pragma once

#include "RtypesCore.h"

class TSystem {
 public:
  // Changes the process working directory; kFALSE when it cannot be entered
  // (the working directory then stays what it was).
  Bool_t ChangeDirectory(const char* path);
  // The current working directory ("" when it cannot be told).
  const char* WorkingDirectory();
};

extern TSystem* gSystem;
