#include "service/datapath_base.h"

QN_BASE sg_QNBase;

int QN_TunFd(void)
{
    return sg_QNBase.TunFd.load(std::memory_order_acquire);
}

void QN_TunFdSet(const QNENV_TUN *Tun)
{
    sg_QNBase.TunFd.store(Tun != nullptr ? Tun->Fd : -1, std::memory_order_release);
}
