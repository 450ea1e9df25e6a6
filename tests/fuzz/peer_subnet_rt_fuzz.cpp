// Decodes arbitrary bytes as a controller RouteTable, queues it as the message layer does for
// frame types 31, 37 and 39 (chosen by the first byte), takes the item back and stores its
// fragment in a reassembly that already holds one table. Whatever the conversion accepts must
// give prefixes within their family, and the reassembly must never store a fragment outside its
// slots, twice into a slot, or count more fragments than it has slots.
#include <stdlib.h>
#include <string.h>

#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentPeerSite.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentPeerSiteOps.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentPeerSubnetQueue.h"
#include "quiltnetMsg.pb-c.h"
#include "tests/fuzz/fuzz_quiet.h"

namespace {

void CheckReassembly(const QN_PEER_SITE_FRAG_INFO *R)
{
    if (R == nullptr)
        return;
    uint32_t filled = 0;
    for (uint32_t i = 0; i < R->TotalFragCnt; i++)
        filled += R->FragTable[i] != nullptr ? 1 : 0;
    if (R->RecvFragCnt > R->TotalFragCnt || filled != R->RecvFragCnt)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready =
        (QN_FuzzQuietStdout(), QN_AgentMemModuleRegister(), _QN_InitPeerSubnetQueueWithoutWorker(), true);
    (void)ready;
    if (size < 1)
        return 0;
    static const uint16_t kTypes[] = {QN_MSG_ORCH_DYNROUTE, QN_MSG_ORCH_DYNROUTE_ALL, QN_MSG_ORCH_DYNROUTE_ALL_SRESET};
    const uint16_t type = kTypes[data[0] % 3];
    RouteTable *rt = route_table__unpack(nullptr, size - 1, data + 1);
    if (rt == nullptr)
        return 0;
    int rc = QN_InsertPeerSubnetQueue_RT(rt, type);
    route_table__free_unpacked(rt, nullptr);
    if (rc != 0 && rc != -EINVAL)
        abort();
    uint32_t timeout = 0;
    QN_PEERSUBNET_QUEUE_NODE *node = QN_FetchPeerSubnetQueue(1, &timeout);
    if (rc != 0 && node != nullptr)
        abort(); // a refused table is never queued
    if (node == nullptr)
        return 0;
    QN_SITE_SUBNET_PEERSUBNET_CONF *c = &node->RtConf;
    if (c->PortType != 1 || c->Table == nullptr)
        abort();
    for (size_t i = 0; i < c->Table->RouteCnt; i++) {
        const QN_CONF_IP_MASK &m = c->Table->Items[i].Addrs;
        if (m.IpType > 1 || (m.IpType == 0 && m.Mask > 32) || m.Mask > 128)
            abort();
    }

    // A reassembly of two slots of version 5 holding slot 0, of the other frame type or the same.
    QN_PEER_SITE_ROUTE_VERSION_INFO ri = {};
    ri.FragInfo = _QN_PeerSiteFragInfoAlloc(2);
    if (ri.FragInfo == nullptr)
        abort();
    ri.FragInfo->RouteMsgType = data[0] & 4 ? QN_MSG_ORCH_DYNROUTE : QN_MSG_ORCH_DYNROUTE_ALL;
    ri.FragInfo->IpsetVersion = 5;
    ri.FragInfo->FragTable[0] = QN_PeerSiteFragTableAlloc(0);
    ri.FragInfo->RecvFragCnt = 1;
    const uint16_t frame = type == QN_MSG_ORCH_DYNROUTE ? QN_MSG_ORCH_DYNROUTE : QN_MSG_ORCH_DYNROUTE_ALL;
    QN_PEER_SITE_FRAG_TABLE *table = c->Table;
    QN_PEER_SITE_DEFRAG_STATUS st = _QN_PeerSiteDefrag(&ri, c, frame);
    const bool stored = c->Table == nullptr;
    if (stored != (st == QN_PEER_SITE_DEFRAG_SUCCESS || st == QN_PEER_SITE_DEFRAG_CONTINUE))
        abort();
    if (stored && (ri.FragInfo == nullptr || c->FragMsgInfo.Seq >= ri.FragInfo->TotalFragCnt ||
                   ri.FragInfo->FragTable[c->FragMsgInfo.Seq] != table))
        abort();
    CheckReassembly(ri.FragInfo);
    _QN_PeerSiteFragInfoRelease(ri.FragInfo);
    _QN_PeerSubnetQueueNodeRelease(node);
    return 0;
}
