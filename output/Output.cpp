// Placeholder until the output file is written.
#include "Record.h"
