// The three built-in directories, fixed when the program is built.
#include "RunSetup.h"

const char* path_to_DAQ = EB_DAQ_ROOT;
const char* path_to_con = EB_DAQ_ROOT "Conversion/Raw/";
const char* path_to_run = EB_DAQ_ROOT "Run/";
