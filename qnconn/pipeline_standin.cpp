// The per-packet pipeline in its least form, replaced by the pipeline itself: every packet
// leaves unchanged through the output its input record names; packets from a WAN without one
// go to the local host.
#include <string.h>

#include "qnconn/netio/qn_netio_xmit.h"
#include "qnconn/qn_worker_dp.h"
#include "qnconn/qn_worker_input.h"

void QN_DpProcess(QN_OPAQUE_PACKET *Packet)
{
    QN_DP_WORKER_INPUT input;
    memcpy(&input, Packet->WorkerPriData, sizeof(input));
    bool fromWan = Packet->WorkerPriData[QN_DP_WORKER_FROM_WAN_OFFSET] != 0;
    if (input.OutType == QN_NETIO_TYPE_LOCAL || (input.OutType == QN_NETIO_TYPE_NONE && fromWan))
        QN_XmitPacketToLocal(Packet, 0, 0, 0);
    else
        QN_NetIoPacketXmit(Packet, input.OutId, input.OutType, 0);
}
