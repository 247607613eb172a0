#include "voq/rload.h"

// Sampling steps: no load source is read yet.
void initReadLoad(int checkMode, int *loadStatusP)
{
    (void)checkMode;
    (void)loadStatusP;
}

void initConfInfo(void) {}
void satIndex(void) {}
void loadIndex(void) {}

void readLoad(int loadStatus)
{
    (void)loadStatus;
}
