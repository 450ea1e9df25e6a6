// The host objects of the datapath process, each owned from its creation to its cleanup by the
// datapath's run.
#ifndef QN_DATAPATH_BASE_H
#define QN_DATAPATH_BASE_H

#include "service/intf_monitor.h"
#include "service/nfqueue.h"
#include "service/tun_device.h"

typedef struct _QN_BASE {
    QNENV_TUN *Tun;
    QNENV_NFQ *Nfq;
    QNENV_INTF_NOTIFY *IntfNotify;
} QN_BASE;

extern QN_BASE sg_QNBase;

#endif
