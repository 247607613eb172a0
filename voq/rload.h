// Local load sampling.
#ifndef VOQ_RLOAD_H
#define VOQ_RLOAD_H

void initReadLoad(int checkMode, int *loadStatusP);
void initConfInfo(void);
void satIndex(void);
void loadIndex(void);
void readLoad(int loadStatus);

#endif
