// Resource-requirement parser.
#ifndef KZ_INTLIB_RESREQ_H
#define KZ_INTLIB_RESREQ_H

void initParse(void);

#endif
