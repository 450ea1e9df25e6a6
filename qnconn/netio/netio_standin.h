// What the stand-in packet I/O offers its sibling stand-ins: the start record's output function.
#ifndef QN_NETIO_STANDIN_HOOKS_H
#define QN_NETIO_STANDIN_HOOKS_H

#include "qnconn/netio/uspace_datapath.h"

QN_USPACE_OUTPUT_FUNC QN_NetIoStandinOutputFunc(void);

#endif
