#include "voq/internal.h"

// Taking over as master needs the election, which is not there yet.
void initNewMaster(void) {}
