// The three built-in directories, fixed when the program is built: the same
// run control can be linked against another DAQ root (EB_DAQ_ROOT).
#include "app/RunSetup.h"

#ifndef EB_DAQ_ROOT
#error "EB_DAQ_ROOT (the DAQ root directory, ending in /) must be defined"
#endif

const char* path_to_DAQ = EB_DAQ_ROOT;
const char* path_to_con = EB_DAQ_ROOT "Conversion/Raw/";
const char* path_to_run = EB_DAQ_ROOT "Run/";
