// Select evaluation in the Tcl interpreter.
#ifndef KZ_INTLIB_QMXTCL_H
#define KZ_INTLIB_QMXTCL_H

int initTcl(void);

#endif
