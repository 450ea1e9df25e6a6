// Packet I/O's outputs in their least form: every packet is written through the output function
// of the start record, then freed. Replaced by packet I/O itself.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include "qnconn/netio/netio_standin.h"
#include "qnconn/netio/qn_netio_xmit.h"
#include "qnconn/qn_worker_dp.h"
#include "qnconn/qn_worker_input.h"

namespace {

int Output(QN_OPAQUE_PACKET *Packet)
{
    QN_USPACE_OUTPUT_FUNC out = QN_NetIoStandinOutputFunc();
    int ret = -ENODEV;
    if (out != nullptr) {
        int dir = (Packet->PacketFlags & QN_PKT_FLAG_W2L) != 0 ? 0 : 1;
        int err = out(dir, Packet->EnvPacket.Data, Packet->EnvPacket.DataLen, -1);
        ret = err == 0 ? 0 : -(err > 0 ? err : EIO);
    }
    QN_OpaquePacketDestory(Packet);
    return ret;
}

} // namespace

int QN_NetIoPacketXmit(QN_OPAQUE_PACKET *Packet, uint32_t OutId, uint8_t OutType, uint8_t Mode)
{
    (void)Mode;
    Packet->IfIndex = OutId;
    if (OutType == QN_NETIO_TYPE_WAN)
        Packet->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_W2L);
    else
        Packet->PacketFlags |= QN_PKT_FLAG_W2L;
    return Output(Packet);
}

int QN_XmitPacketToLocal(QN_OPAQUE_PACKET *Packet, uint32_t LocalId, uint32_t Type, uint32_t Value)
{
    (void)Type;
    (void)Value;
    Packet->PacketFlags |= QN_PKT_FLAG_W2L;
    Packet->IfIndex = LocalId;
    return Output(Packet);
}

int QN_NetIoSendEnginePkt(QN_OPAQUE_PACKET *Packet)
{
    if ((Packet->PacketFlags & QN_PKT_FLAG_W2L) == 0)
        return QN_NetIoPacketXmit(Packet, Packet->IfIndex, QN_NETIO_TYPE_WAN, 0);
    QN_DP_WORKER_INPUT input;
    memset(&input, 0, sizeof(input));
    input.InType = QN_NETIO_TYPE_WAN;
    input.InId = Packet->IfIndex;
    input.L3Proto = (Packet->PacketFlags & QN_PKT_FLAG_IPV6) != 0 ? htons(0x86DD) : htons(0x0800);
    memcpy(Packet->WorkerPriData, &input, sizeof(input));
    Packet->WorkerPriData[QN_DP_WORKER_FROM_WAN_OFFSET] = 0;
    Packet->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_HOOK_L2);
    QN_DpProcess(Packet);
    return 0;
}
