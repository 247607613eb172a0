#include "lib/channel.h"

int chanIndex = 0;

// The table of channel entries is sized here; the channel operations
// themselves live beside it.
int chanInit_(void)
{
    return 0;
}
