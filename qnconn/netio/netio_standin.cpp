// Least packet I/O: each packet handed over is copied into a descriptor with a zeroed input
// record (from a WAN for received packets, else from the local host toward WAN 1) and queued to
// the datapath workers; the pipeline sends it out through netio_xmit_standin.cpp. Replaced by
// packet I/O itself.
#include "qnconn/netio/uspace_datapath.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "qnconn/datapath_core.h"
#include "qnconn/dp_notify.h"
#include "qnconn/netio/netio_standin.h"
#include "qnconn/qn_worker_dp.h"
#include "tessel/common/qn_log.h"

namespace {

constexpr uint32_t kPcapRootMax = 512;

std::atomic<QN_USPACE_OUTPUT_FUNC> s_OutputFunc{nullptr};
std::mutex s_PcapLock;
char s_PcapDirRoot[kPcapRootMax];

} // namespace

QN_USPACE_OUTPUT_FUNC QN_NetIoStandinOutputFunc(void)
{
    return s_OutputFunc.load(std::memory_order_acquire);
}

int QN_NetIoPcapDirRootSet(const char *Root, uint32_t Length)
{
    if (Root == nullptr || Length == 0 || Length > kPcapRootMax)
        return -EINVAL;
    std::lock_guard<std::mutex> guard(s_PcapLock);
    size_t n = strnlen(Root, Length);
    if (n > kPcapRootMax - 1)
        n = kPcapRootMax - 1;
    memcpy(s_PcapDirRoot, Root, n);
    s_PcapDirRoot[n] = '\0';
    return 0;
}

int QN_UspaceDatapathInit(const QN_USPACE_DATAPATH_CFG *Cfg)
{
    if (Cfg == nullptr)
        return -EINVAL;
    s_OutputFunc.store(Cfg->OutputFunc, std::memory_order_release);
    int ret = QN_DatapathInit();
    if (ret < 0) {
        s_OutputFunc.store(nullptr, std::memory_order_release);
        return ret;
    }
    if (Cfg->PcapDirRoot != nullptr)
        QN_NetIoPcapDirRootSet(Cfg->PcapDirRoot, Cfg->PcapDirRootLen);
    if (Cfg->DirectNotifyFunc != nullptr)
        QN_DirectNotifyFuncSet(Cfg->DirectNotifyFunc);
    QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_INFO, "Userspace datapath init finished.\n");
    return 0;
}

void QN_UspaceDatapathRelease(void)
{
    QN_DatapathRelease();
    QN_DirectNotifyFuncSet(nullptr);
    s_OutputFunc.store(nullptr, std::memory_order_release);
}

int QN_UspaceNetIoPktProcess(int Kind, int StreamFlag, uint8_t StreamId, const uint8_t *Bytes, uint32_t Length,
                             int Last)
{
    (void)StreamFlag;
    (void)StreamId;
    (void)Last;
    if (Bytes == nullptr || Length == 0 || Length > 0xffffU)
        return -EINVAL;
    if (s_OutputFunc.load(std::memory_order_acquire) == nullptr)
        return -ENODEV;
    QN_OPAQUE_PACKET *pkt = QN_OpaquePacketAllocWithBuf(Length, QN_OPAQUE_PACKET_SRC_DRV_RX);
    if (pkt == nullptr)
        return -ENOMEM;
    QN_ENV_PACKET *env = &pkt->EnvPacket;
    memcpy(env->Data, Bytes, Length);
    env->Tail = env->Data + Length;
    env->DataLen = static_cast<uint16_t>(Length);
    QN_DP_WORKER_INPUT input;
    memset(&input, 0, sizeof(input));
    bool rx = Kind == QN_NETIO_PKT_KIND_RX;
    input.InType = rx ? QN_NETIO_TYPE_WAN : QN_NETIO_TYPE_LOCAL;
    input.InId = 1;
    if (!rx) {
        input.OutType = QN_NETIO_TYPE_WAN;
        input.OutId = 1;
    }
    bool v6 = (Bytes[0] >> 4) == 6;
    input.L3Proto = htons(v6 ? 0x86DD : 0x0800);
    if (v6)
        pkt->PacketFlags |= QN_PKT_FLAG_IPV6;
    return QN_DpWorkerEnqueuePkt(pkt, &input, rx ? 1 : 0, QN_DP_WORKER_BY_HASH);
}
