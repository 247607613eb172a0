// Channels: small integers indexing the channel table.
#ifndef KZ_LIB_CHANNEL_H
#define KZ_LIB_CHANNEL_H

extern int chanIndex;   // number of slots of the channel table

// Creates the channel table; 0, or -1 with kzerrno set.
int chanInit_(void);

#endif
