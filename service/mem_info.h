// The "meminfo" command of the control sockets.
#ifndef QN_MEM_INFO_H
#define QN_MEM_INFO_H

// Memory modules and pools in use, into the process log.
void QN_MemInfoShow(void);

#endif
