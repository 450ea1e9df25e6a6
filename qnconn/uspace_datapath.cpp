// The datapath's start and release from the host's start record, and the entry of packets.
#include "qnconn/uspace_datapath.h"

#include <errno.h>
#include <string.h>

#include <atomic>

#include "qnconn/base/dp_notify.h"
#include "qnconn/base/qn_worker_input.h"
#include "qnconn/conn/qn_link.h"
#include "qnconn/datapath_core.h"
#include "qnconn/netio/dns_relay.h"
#include "qnconn/netio/ip_frag.h"
#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_pkt.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/netio/qn_netio_xmit.h"
#include "qnconn/processor/qn_processor.h"
#include "tessel/common/qn_log.h"

namespace {

std::atomic<QN_USPACE_OUTPUT_FUNC> s_UspaceOutput{nullptr};

typedef int (*StreamXmit)(uint8_t StreamId, const uint8_t *Data, uint32_t Length);

// Copies the packet into a new descriptor with head room for later headers. A packet so large
// that the head room would not fit the 16-bit buffer gets less of it.
QN_OPAQUE_PACKET *NewRxPacket(const uint8_t *Bytes, uint32_t Length)
{
    uint32_t size = Length + QN_NETIO_RX_HEADROOM + QN_NETIO_RX_TAILROOM;
    uint32_t headroom = QN_NETIO_RX_HEADROOM;
    if (size > 0xffffU) {
        size = 0xffffU;
        headroom = size - Length;
        if (headroom > QN_NETIO_RX_HEADROOM)
            headroom = QN_NETIO_RX_HEADROOM;
    }
    // Only the rooms around the packet are cleared: clearing what the copy overwrites at once
    // would double the cost of a large (segmentation-offloaded) packet.
    QN_OPAQUE_PACKET *pkt = QN_OpaquePacketAllocWithRawBuf(size, QN_OPAQUE_PACKET_SRC_DRV_RX);
    if (pkt == nullptr)
        return nullptr;
    QN_ENV_PACKET *e = &pkt->EnvPacket;
    memset(e->Buf, 0, headroom);
    memset(e->Buf + headroom + Length, 0, e->BufSize - headroom - Length);
    QN_PlatformOpaquePacketReserve(e, static_cast<uint16_t>(headroom));
    uint8_t *dst = e->Tail;
    e->Tail += Length;
    e->DataLen = static_cast<uint16_t>(Length);
    pkt->L2Len = static_cast<uint16_t>(pkt->L2Len + Length);
    memcpy(dst, Bytes, Length);
    pkt->OrigPktL3Size = Length;
    return pkt;
}

int EnterPkt(QN_OPAQUE_PACKET *pkt, int Kind, int StreamFlag, uint8_t StreamId, int Flags, bool PassOn)
{
    if (Flags & QN_USPACE_PKT_F_CSUM_PARTIAL)
        pkt->PacketFlags |= QN_PKT_FLAG_NEEDSUM;
    uint8_t inType;
    if (Kind == QN_NETIO_PKT_KIND_RX) {
        inType = QN_NETIO_TYPE_WAN;
        pkt->IfIndex = 1;
        if (StreamFlag) {
            pkt->EnvPacket.EnvFlags |= QN_ENV_PACKET_FLAG_STREAM;
            pkt->EnvPacket.StreamId = static_cast<int8_t>(StreamId);
        }
        QN_PcapLogDpPacket(pkt, 1, 0);
    } else {
        inType = QN_NETIO_TYPE_LOCAL;
        pkt->IfIndex = 1;
        // The host's own: the outputs may fragment it as the host would have (IPv6).
        pkt->PacketFlags |= QN_PKT_FLAG_FROM_LOCAL;
        if (Kind != QN_NETIO_PKT_KIND_LOCAL)
            QN_PcapLogDpPacket(pkt, 0, 1);
    }
    return PassOn ? QN_NetIoPktProcessOrPassOn(pkt, inType) : QN_NetIoPktProcess(pkt, inType);
}

int Enter(int Kind, int StreamFlag, uint8_t StreamId, const uint8_t *Bytes, uint32_t Length, int Flags, bool PassOn)
{
    // What cannot fit a descriptor is not taken.
    if (Bytes == nullptr || Length == 0 || Length > 0xffffU)
        return -EMSGSIZE;
    QN_OPAQUE_PACKET *pkt = NewRxPacket(Bytes, Length);
    if (pkt == nullptr)
        return -ENOMEM;
    return EnterPkt(pkt, Kind, StreamFlag, StreamId, Flags, PassOn);
}

} // namespace

QN_USPACE_OUTPUT_FUNC QN_UspaceOutputFuncGet(void)
{
    return s_UspaceOutput.load(std::memory_order_acquire);
}

int QN_UspaceDatapathInit(const QN_USPACE_DATAPATH_CFG *Cfg)
{
    if (Cfg == nullptr)
        return -EINVAL;
    QN_IpFragInit();
    s_UspaceOutput.store(Cfg->OutputFunc, std::memory_order_release);
    QN_NetIoPacketRegOutPutFunc(QN_UspaceOutPutFunc);
    QN_NetIoPacketRegToLocalFunc(QN_UspaceOutPutFunc);
    // The first three stream functions belong to the link table, the fourth transmits; no host
    // of this system passes a table.
    if (Cfg->StreamOps != nullptr) {
        const StreamXmit *ops = static_cast<const StreamXmit *>(Cfg->StreamOps);
        QN_LINK_STREAM_OPS link;
        link.Op = reinterpret_cast<void (*)(void)>(ops[0]);
        link.Close = reinterpret_cast<void (*)(uint8_t)>(reinterpret_cast<void (*)(void)>(ops[1]));
        link.Query = reinterpret_cast<int (*)(uint8_t, uint32_t *, uint16_t *, uint32_t *, uint16_t *, uint8_t *)>(
            reinterpret_cast<void (*)(void)>(ops[2]));
        QN_LinkStreamFuncRegister(&link);
        QN_NetIoPacketRegStreamXmitFunc(ops[3]);
    }
    if (Cfg->NetworkProtect != nullptr)
        QN_NetworkProtectSet(Cfg->NetworkProtect);
    int ret = QN_DatapathInit();
    if (ret < 0) {
        s_UspaceOutput.store(nullptr, std::memory_order_release);
        QN_IpFragExit();
        return ret;
    }
    if (Cfg->PcapDirRoot != nullptr)
        QN_NetIoPcapDirRootSet(Cfg->PcapDirRoot, Cfg->PcapDirRootLen);
    if (Cfg->DirectNotifyFunc != nullptr)
        QN_DirectNotifyFuncSet(Cfg->DirectNotifyFunc);
    QN_IoEventListenerOpSet(static_cast<const QN_IO_EVENT_LISTENER_OPS *>(Cfg->IoEventListenerOps));
    ret = QN_DnsRelayInit(static_cast<const QN_IP_TYPE_ADDR *>(Cfg->DnsRelayConf), Cfg->DnsRelayArg);
    if (ret < 0) {
        // It releases the fragments too, once its packet threads have stopped.
        QN_DatapathRelease();
        s_UspaceOutput.store(nullptr, std::memory_order_release);
        return ret;
    }
    QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_INFO, "Userspace datapath init finished.\n");
    return ret;
}

int QN_UspaceDatapathRelease(void)
{
    // Packets stopped coming before the release, but the packet threads may still work on what
    // came last: the held fragments and the DNS relay go inside the datapath's release, once
    // those threads have stopped and before the descriptor cache does.
    QN_DatapathRelease();
    QN_DirectNotifyFuncSet(nullptr);
    s_UspaceOutput.store(nullptr, std::memory_order_release);
    return QN_IPFRAG_BUCKETS;
}

int QN_UspaceNetIoPktProcess(int Kind, int StreamFlag, uint8_t StreamId, const uint8_t *Bytes, uint32_t Length,
                             int Flags)
{
    return Enter(Kind, StreamFlag, StreamId, Bytes, Length, Flags, false);
}

void QN_UspaceNetIoPktFlush(void)
{
    QN_ProcessorKickPending();
}

int QN_UspaceNetIoPktInject(const uint8_t *Bytes, uint32_t Length)
{
    int ret = Enter(QN_NETIO_PKT_KIND_RX, 0, 255, Bytes, Length, 0, true);
    QN_ProcessorKickPending(); // a batch of one
    return ret;
}
