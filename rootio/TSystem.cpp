/*
 * Thin wrappers over chdir and getcwd, reached through gSystem.
 */
#include "TSystem.h"

#include <unistd.h>

#include <climits>
#include <string>

static TSystem gSystemInstance;
TSystem* gSystem = &gSystemInstance;

Bool_t TSystem::ChangeDirectory(const char* path) { return path && ::chdir(path) == 0; }

const char* TSystem::WorkingDirectory() {
  // Keeps the returned pointer valid until this thread's next call.
  static thread_local std::string cwd;
  char buf[PATH_MAX];
  cwd = ::getcwd(buf, sizeof buf) ? buf : "";
  return cwd.c_str();
}
