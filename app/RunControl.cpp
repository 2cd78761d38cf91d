// Placeholder until run control is written.
#include "RunSetup.h"
