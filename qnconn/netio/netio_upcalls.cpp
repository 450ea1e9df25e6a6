/*
 * Keeps one published pointer to the function record and a fixed array of listener slots. The
 * pointer is stored with release and loaded with acquire, so a thread that gets it also sees the
 * record as it was filled before the store. The slots are guarded by a mutex, and null marks a
 * free one.
 */
#include "qnconn/netio/netio_upcalls.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <mutex>

QN_CONN_RX_STATS g_QnConnRxStats;

namespace {

std::atomic<const QN_NETIO_UPCALLS *> s_Upcalls{nullptr};

std::mutex s_ListenerLock;
QN_NETIO_TBL_LISTENER s_Listeners[QN_NETIO_TBL_LISTENER_MAX];

} // namespace

void QN_NetIoUpcallsSet(const QN_NETIO_UPCALLS *Upcalls)
{
    s_Upcalls.store(Upcalls, std::memory_order_release);
}

const QN_NETIO_UPCALLS *QN_NetIoUpcalls(void)
{
    const QN_NETIO_UPCALLS *u = s_Upcalls.load(std::memory_order_acquire);
    if (u == nullptr) {
        fprintf(stderr, "netio: called upward before the datapath filled its upcalls\n");
        abort();
    }
    return u;
}

int QN_NetIoTblListenerRegister(QN_NETIO_TBL_LISTENER Listener)
{
    std::lock_guard<std::mutex> guard(s_ListenerLock);
    // All slots are searched for a duplicate first, since unregistering can leave a hole ahead of
    // an entry still in use.
    for (auto &l : s_Listeners) {
        if (l == Listener)
            return -EEXIST;
    }
    for (auto &l : s_Listeners) {
        if (l == nullptr) {
            l = Listener;
            return 0;
        }
    }
    return -ENOSPC;
}

void QN_NetIoTblListenerUnregister(QN_NETIO_TBL_LISTENER Listener)
{
    std::lock_guard<std::mutex> guard(s_ListenerLock);
    for (auto &l : s_Listeners) {
        if (l == Listener)
            l = nullptr;
    }
}

void QN_NetIoTblChanged(uint8_t Table, uint8_t Op, uint32_t Id)
{
    // Listeners run from a copy with the lock released, so one may register or unregister without
    // deadlock; one removed meanwhile can still get this call.
    QN_NETIO_TBL_LISTENER copy[QN_NETIO_TBL_LISTENER_MAX];
    {
        std::lock_guard<std::mutex> guard(s_ListenerLock);
        for (uint32_t i = 0; i < QN_NETIO_TBL_LISTENER_MAX; i++)
            copy[i] = s_Listeners[i];
    }
    for (auto l : copy) {
        if (l != nullptr)
            l(Table, Op, Id);
    }
}
