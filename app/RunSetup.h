// Run settings and the built-in directories.
#pragma once

extern const char* path_to_DAQ;  // DAQ root directory, ends in "/"
extern const char* path_to_con;  // conversion directory: the output file
extern const char* path_to_run;  // run directory: the raw input files
