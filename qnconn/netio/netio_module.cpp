// NetIo start and release, its memory module, switches and host hooks.
#include "qnconn/netio/netio.h"

#include <errno.h>
#include <string.h>

#include <atomic>

#include "qnconn/netio/dns_relay.h"
#include "qnconn/netio/netio_pkt.h"
#include "qnconn/netio/netio_tables.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_mem.h"

namespace {

std::atomic<int> s_Inited{0};
std::atomic<int> s_MemModId{-1};
std::atomic<uint32_t> s_Bypass{0};
std::atomic<int> s_DpBypass{0};
std::atomic<uint32_t> s_PktDebugLevel{0};
std::atomic<uint32_t> s_DebugFilterProto{0};
std::atomic<QN_NETWORK_PROTECT_FUNC> s_NetworkProtect{nullptr};
std::atomic<QN_IO_EVENT_REGISTER_FUNC> s_IoEventRegister{nullptr};
std::atomic<QN_IO_EVENT_UNREGISTER_FUNC> s_IoEventUnregister{nullptr};

constexpr char kMemModName[] = "netio";

void _QN_NetIoSetFeatures(int Enable)
{
    (void)Enable;
}

} // namespace

const char *QN_NetIOVersion(void)
{
    return QN_NETIO_VERSION;
}

int QN_NetIoMemModRegister(void)
{
    int id = QN_MemModRegister(kMemModName, sizeof(kMemModName) - 1);
    if (id < 0)
        return -EINVAL;
    s_MemModId.store(id, std::memory_order_release);
    return 0;
}

void QN_NetIoMemModUnregister(void)
{
    int id = s_MemModId.exchange(-1, std::memory_order_acq_rel);
    if (id >= 0)
        QN_MemModUnRegister(id);
}

int QN_NetIoMemModIdGet(void)
{
    return s_MemModId.load(std::memory_order_acquire);
}

void *QN_NetIoMemZeroAlloc(size_t Size)
{
    return QN_MemZeroAlloc_NoTrace(QN_NetIoMemModIdGet(), Size, 0);
}

void *QN_NetIoMemZeroAllocAtomic(size_t Size)
{
    return QN_NetIoMemZeroAlloc(Size);
}

void *QN_NetIoMemAlloc(size_t Size)
{
    return QN_MemAlloc_NoTrace(QN_NetIoMemModIdGet(), Size, 0);
}

void QN_NetIoMemFree(void *Ptr)
{
    if (Ptr != nullptr)
        QN_MemFree_NoTrace(QN_NetIoMemModIdGet(), Ptr);
}

void *QN_NetIoVmemZeroAlloc(size_t Size)
{
    return QN_VmemZeroAlloc(QN_NetIoMemModIdGet(), Size);
}

void *QN_NetIoVmemAlloc(size_t Size)
{
    return QN_VmemAlloc(QN_NetIoMemModIdGet(), Size);
}

void QN_NetIoVmemFree(void *Ptr)
{
    if (Ptr != nullptr)
        QN_VmemFree(QN_NetIoMemModIdGet(), Ptr);
}

int QN_NetIoInit(void)
{
    if (s_Inited.load(std::memory_order_acquire) != 0) {
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_WARN, "NetIO(%s) already init, no need to init again.\n",
               QN_NETIO_VERSION);
        return -EMFILE;
    }
    QN_LogModuleRegister(QN_LOG_MOD_NETIO, "NETIO", QN_LOG_LEVEL_INFO, 5, 30);

    bool pkt = false, defConf = false, config = false;
    int ret = QN_NetIoMemModRegister();
    if (ret < 0) {
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_ERROR, "QN_NetIoMemRegister failed(ret: %d)\n", ret);
        goto fail;
    }
    ret = QN_IfTblInit();
    if (ret < 0) {
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_ERROR, "QN_IfTblInit failed(ret: %d)\n", ret);
        goto fail;
    }
    ret = QN_LanTblInit();
    if (ret < 0) {
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_ERROR, "QN_NetIoLanTblInit failed(ret: %d).\n", ret);
        goto fail;
    }
    ret = QN_WanTblInit();
    if (ret < 0) {
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_ERROR, "QN_NetIoWanTblInit failed(ret: %d).\n", ret);
        goto fail;
    }
    ret = QN_NetIoDefaultConfAdd();
    if (ret < 0) {
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_ERROR, "QN_NetIoDefaultConfAdd failed(ret: %d).\n", ret);
        goto fail;
    }
    defConf = true;
    ret = QN_NetIoPktInit();
    if (ret < 0) {
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_ERROR, "QN_NetIoPktInit failed(ret: %d).\n", ret);
        goto fail;
    }
    pkt = true;
    _QN_NetIoSetFeatures(1);
    ret = QN_NetIoConfigInit();
    if (ret < 0) {
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_ERROR, "QN_NetIoConfigInit faild(ret = %d)\n", ret);
        goto fail;
    }
    config = true;
    ret = QN_NetIoPcapDirInit();
    if (ret < 0) {
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_ERROR, "QN_NetIoPcapDirInit failed(ret: %d)\n", ret);
        goto fail;
    }
    s_Inited.store(1, std::memory_order_release);
    QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_INFO, "NetIO(%s) init OK.\n", QN_NETIO_VERSION);
    return 0;

fail:
    s_Inited.store(0, std::memory_order_release);
    if (pkt)
        QN_NetIoPktRelease();
    if (defConf)
        QN_NetIoDefaultConfDel();
    if (config)
        QN_NetIoConfigExit();
    QN_WanTblRelease();
    QN_LanTblRelease();
    QN_IfTblRelease();
    QN_NetIoMemModUnregister();
    QN_LogModuleUnregister(QN_LOG_MOD_NETIO);
    return ret;
}

void QN_NetIoReleaseStep1(void)
{
    if (s_Inited.load(std::memory_order_acquire) == 0) {
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_WARN, "NetIO(%s) not init, no need to release.\n", QN_NETIO_VERSION);
        return;
    }
    QN_NetIoBypassSet(1);
    QN_NetIoPktRelease();
    QN_NetIoDefaultConfDel();
    QN_NetIoConfigExit();
    s_Inited.store(0, std::memory_order_release);
    QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_INFO, "NetIO(%s) release step1 OK.\n", QN_NETIO_VERSION);
}

void QN_NetIoReleaseStep2(void)
{
    QN_WanTblRelease();
    QN_LanTblRelease();
    QN_IfTblRelease();
    QN_NetIoPcapDirRelease();
    QN_NetIoMemModUnregister();
    QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_INFO, "NetIO(%s) release step2 OK.\n", QN_NETIO_VERSION);
    QN_LogModuleUnregister(QN_LOG_MOD_NETIO);
}

void QN_NetIoRelease(void)
{
    QN_NetIoReleaseStep1();
    QN_NetIoReleaseStep2();
}

void QN_NetIoBypassSet(uint32_t On)
{
    s_Bypass.store(On != 0 ? 1 : 0, std::memory_order_relaxed);
}
uint32_t QN_NetIoIsBypass(void)
{
    return s_Bypass.load(std::memory_order_relaxed);
}
void QN_NetIoDpBypassSet(int Value)
{
    s_DpBypass.store(Value != 0 ? 1 : 0, std::memory_order_relaxed);
}
int QN_NetIoIsDpBypass(void)
{
    return s_DpBypass.load(std::memory_order_relaxed);
}
void QN_NetIoPktDebugLevelSet(uint32_t Level)
{
    s_PktDebugLevel.store(Level, std::memory_order_relaxed);
}
uint32_t QN_NetIoPktDebugLevelGet(void)
{
    return s_PktDebugLevel.load(std::memory_order_relaxed);
}
void QN_NetIoDebugFilterProtoSet(uint32_t Proto)
{
    s_DebugFilterProto.store(Proto, std::memory_order_relaxed);
}
uint32_t QN_NetIoDebugFilterProtoGet(void)
{
    return s_DebugFilterProto.load(std::memory_order_relaxed);
}
int QN_NetIoPlatformIsPop(void)
{
    return 0;
}

void QN_NetworkProtectSet(QN_NETWORK_PROTECT_FUNC Func)
{
    s_NetworkProtect.store(Func, std::memory_order_release);
}

int QN_NetioNetworkProtect(void *Arg)
{
    QN_NETWORK_PROTECT_FUNC f = s_NetworkProtect.load(std::memory_order_acquire);
    return f != nullptr ? f(Arg) : 0;
}

void QN_IoEventListenerOpSet(const QN_IO_EVENT_LISTENER_OPS *Ops)
{
    s_IoEventRegister.store(Ops != nullptr ? Ops->Register : nullptr, std::memory_order_release);
    s_IoEventUnregister.store(Ops != nullptr ? Ops->Unregister : nullptr, std::memory_order_release);
}

int QN_DpIoEventRegister(uint32_t Id, uint32_t EventType, uint32_t Value)
{
    QN_IO_EVENT_REGISTER_FUNC f = s_IoEventRegister.load(std::memory_order_acquire);
    return f != nullptr ? f(Id, EventType, Value) : 0;
}

int QN_DpIoEventUnRegister(uint32_t Id)
{
    QN_IO_EVENT_UNREGISTER_FUNC f = s_IoEventUnregister.load(std::memory_order_acquire);
    return f != nullptr ? f(Id) : 0;
}

int QN_DpIoEventHandler(uint32_t EventType, const void *Id)
{
    if (EventType != QN_DP_IO_EVENT_DNS_RELAY || Id == nullptr)
        return -EOPNOTSUPP;
    uint32_t id;
    memcpy(&id, Id, sizeof(id));
    return QN_UspaceNetIoDnsRelayRecv(static_cast<int8_t>(id));
}
