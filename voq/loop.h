// Main loop and request dispatch.
#ifndef VOQ_LOOP_H
#define VOQ_LOOP_H

void rearmPeriodicTimer(void);
void clearClientMaps(void);
[[noreturn]] void mainLoop(void);

#endif
