// The IP filter's front: argument checks, the filter mutex and the table of platform functions
// that fill the kernel address sets.
#include <errno.h>
#include <string.h>

#include <mutex>

#include "qnconn/netio/netio_tables.h"
#include "tessel/common/qn_log.h"

namespace {

// Held across the calls through s_Funcs as well as around its replacement, so the back end's own
// state needs no lock. Recursive, so a function called under it may install a table on the same
// thread without deadlock.
std::recursive_mutex s_FilterLock;
// Empty until a platform installs its functions; a null slot makes the matching call answer
// -ENOSYS.
QN_IP_FILTER_FUNCS s_Funcs = {nullptr, nullptr, nullptr};

// The whole structure is compared, so a single set byte anywhere in it makes the address count as
// given.
bool IsZero(const QN_INET_ADDR *Addr)
{
    static const QN_INET_ADDR kZero = {};
    return memcmp(Addr, &kZero, sizeof(kZero)) == 0;
}

// Op is 0 for add and 1 for delete, as the two callers below pass it. The back end's result is
// handed on unchanged: only negative values are logged here, while a positive one reaches the
// caller without a message from this function.
int PeerConfig(int Op, const QN_INET_ADDR *Addr, uint16_t IsIpv6)
{
    if (Addr == nullptr || IsZero(Addr)) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_WARN, "LinkPeerIp is NULL.\n");
        return -EINVAL;
    }
    std::lock_guard<std::recursive_mutex> g(s_FilterLock);
    if (s_Funcs.InternalConfig == nullptr)
        return -ENOSYS;
    int ret = s_Funcs.InternalConfig(Op, Addr, IsIpv6);
    if (ret < 0 && Op == 0)
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Failed to add internal ip filter: ret=%d\n", ret);
    else if (ret < 0)
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Failed to del internal ip filter: ret=%d\n", ret);
    return ret;
}

} // namespace

int QN_NetIoIpFilterInit(void)
{
    // Called without the filter mutex; the table is installed through QN_NetIoIpFilterFuncsSet,
    // which takes it.
    int ret = QN_PlatformIpFilterInit();
    if (ret < 0)
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Failed to init platform ip filter: ret=%d\n", ret);
    return ret;
}

int QN_NetIoIpFilterRelease(void)
{
    // Waits for a running load, peer change or listing to end before the platform clears its
    // state. s_Funcs stays installed afterwards.
    std::lock_guard<std::recursive_mutex> g(s_FilterLock);
    return QN_PlatformIpFilterRelease();
}

void QN_NetIoIpFilterFuncsSet(const QN_IP_FILTER_FUNCS *Funcs)
{
    if (Funcs == nullptr)
        return;
    std::lock_guard<std::recursive_mutex> g(s_FilterLock);
    // The table is copied, so the caller's structure may live on its stack. A null Funcs leaves
    // the present table in place.
    s_Funcs = *Funcs;
}

int QN_NetIoIpFilterConfig(int Type, const QN_CONF_IP_FILTER *List)
{
    // The back end may index per-type state with Type, so values outside 0 to 2 must stop here.
    if (Type < 0 || Type > 2) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Unknown ip filter type: %d.\n", Type);
        return -EINVAL;
    }
    if (List == nullptr)
        return -EINVAL;
    std::lock_guard<std::recursive_mutex> g(s_FilterLock);
    if (s_Funcs.ExternalConfig == nullptr)
        return -ENOSYS;
    int ret = s_Funcs.ExternalConfig(Type, List);
    if (ret < 0)
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Failed to set external ip filter: ret=%d\n", ret);
    return ret;
}

int QN_NetIoIpFilterLinkPeerIpAdd(const QN_INET_ADDR *Addr, uint16_t IsIpv6)
{
    return PeerConfig(0, Addr, IsIpv6);
}

int QN_NetIoIpFilterLinkPeerIpDel(const QN_INET_ADDR *Addr, uint16_t IsIpv6)
{
    return PeerConfig(1, Addr, IsIpv6);
}

// Serialised with the loads: both use the type's work area.
int QN_NetIoIpFilterGet(int Type, char *Buf, uint32_t Size)
{
    if (Type < 0 || Type > 2 || Buf == nullptr)
        return -EINVAL;
    std::lock_guard<std::recursive_mutex> g(s_FilterLock);
    if (s_Funcs.Get == nullptr)
        return -ENOSYS;
    return s_Funcs.Get(Type, Buf, Size);
}
