// The host objects of the datapath process, each owned from its creation to its cleanup by the
// datapath's run. The TUN descriptor is also read by every thread that emits a packet.
#ifndef QN_DATAPATH_BASE_H
#define QN_DATAPATH_BASE_H

#include <atomic>

#include "service/intf_monitor.h"
#include "service/nfqueue.h"
#include "service/tun_device.h"

typedef struct _QN_BASE {
    QNENV_TUN *Tun;
    QNENV_NFQ *Nfq;
    QNENV_INTF_NOTIFY *IntfNotify;
    // The descriptor of Tun, published for the packet-emitting threads; -1 while there is none.
    std::atomic<int> TunFd{-1};
} QN_BASE;

extern QN_BASE sg_QNBase;

// The descriptor of the datapath's TUN device, or -1.
int QN_TunFd(void);
// Publishes (or, with null, withdraws) the TUN device of the datapath.
void QN_TunFdSet(const QNENV_TUN *Tun);

#endif
