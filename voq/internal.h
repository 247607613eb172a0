// Master election.
#ifndef VOQ_INTERNAL_H
#define VOQ_INTERNAL_H

void initNewMaster(void);

#endif
