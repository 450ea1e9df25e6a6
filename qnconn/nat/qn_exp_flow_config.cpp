// The dump of dispatch module 11: the table's counters, the active gateways and every waiting
// expectation with the actions its connection will take.
#include "qnconn/nat/qn_exp_flow_config.h"

#include <errno.h>

#include <mutex>

#include "qnconn/base/dp_settings.h"
#include "qnconn/nat/qn_exp_flow.h"
#include "qnconn/nat/qn_payload_nat.h"
#include "tessel/common/dispatch_server.h"

#define QN_IP4_BYTES(a)                                                                                                \
    reinterpret_cast<const uint8_t *>(&(a))[0], reinterpret_cast<const uint8_t *>(&(a))[1],                            \
        reinterpret_cast<const uint8_t *>(&(a))[2], reinterpret_cast<const uint8_t *>(&(a))[3]

namespace {

// The copy printed from; dumps of two dispatch connections take turns on it.
QN_EXP_FLOW_TABLE g_ExpFlowDumpTable;
std::mutex s_DumpLock;

const char *_QN_ExpFlowPrintClass(uint32_t Class)
{
    static const char *const names[] = {"DEFAULT",   "SIP_RTP",   "SIP_RTCP",
                                        "FTP",       "H323_RAS",  "H323_Q931",
                                        "H323_H245", "H323_T120", "H323_CallForwarding",
                                        "H323_RTP",  "H323_RTCP"};
    return Class < sizeof(names) / sizeof(names[0]) ? names[Class] : "UNSUPPORT";
}

void _QN_ExpFlowActionsPrintf(QN_DISPATCH_DESC *Desc, const QN_FLOW_ACTIONS &A)
{
    if (A.Flags & QN_FLOW_ACT_F_SNAT)
        QN_DispatchPrintf(Desc, "snat ");
    if (A.Flags & QN_FLOW_ACT_F_DNAT)
        QN_DispatchPrintf(Desc, "dnat ");
    uint32_t id = A.OutputId;
    uint32_t netid = id >> 24, vni = (id >> 21) & 0x7U, label = id & 0x1fffffU;
    switch (A.OutputIdType) {
    case 0:
        QN_DispatchPrintf(Desc, "output=normal");
        break;
    case 1:
        QN_DispatchPrintf(Desc, "output=lan:%u", id);
        break;
    case 2:
        QN_DispatchPrintf(Desc, "output=wan:%u", id);
        break;
    case 3:
        QN_DispatchPrintf(Desc, "output=qnconn:<c2c netid=%u vni=%u label=%u>", netid, vni, label);
        break;
    case 4:
        QN_DispatchPrintf(Desc, "output=qnconn:<c2p netid=%u vni=%u label=%u>", netid, vni, label);
        break;
    case 5:
        QN_DispatchPrintf(Desc, "output=transconn:%u", id);
        break;
    case 6:
        QN_DispatchPrintf(Desc, "output=local");
        break;
    case 10:
        QN_DispatchPrintf(Desc, "output=drop");
        break;
    case 11:
        QN_DispatchPrintf(Desc, "output=tolanmatch-engine");
        break;
    case 12:
        QN_DispatchPrintf(Desc, "output=tolanmatch-qnconn:<netid=%u vni=%u label=%u>", netid, vni, label);
        break;
    case 14:
        QN_DispatchPrintf(Desc, "output=physical:%u", id);
        break;
    default:
        QN_DispatchPrintf(Desc, "Invalid output:%u", A.OutputIdType);
        break;
    }
    if (A.Flags & QN_FLOW_ACT_F_HIGH_PRIO)
        QN_DispatchPrintf(Desc, " priority=high");
    if (A.Flags2 & QN_FLOW_ACT_F2_ACCE)
        QN_DispatchPrintf(Desc, " acce=TRUE");
}

void _QN_ExpFlowPrintf(QN_DISPATCH_DESC *Desc, const QN_EXP_FLOW &E, uint64_t Now)
{
    if (E.InUse == 0)
        return;
    uint64_t age = Now > E.StartTime ? (Now - E.StartTime) / 1000 : 0;
    QN_DispatchPrintf(Desc, "###Idle Age: %lu\tIdle Time Out: %lu\n", static_cast<unsigned long>(age),
                      static_cast<unsigned long>(E.TimeOut));
    const QN_FLOW_KEY &k = E.ExpKey, &m = E.ExpMask;
    QN_DispatchPrintf(Desc,
                      "match=(srcip:%u.%u.%u.%u dstip:%u.%u.%u.%u srcport:%u dstport:%u proto:%u transactionid:%u "
                      "class:%s) ",
                      QN_IP4_BYTES(k.Ip.V4.SrcAddr), QN_IP4_BYTES(k.Ip.V4.DstAddr), k.SrcPort, k.DstPort, k.Proto,
                      k.TransactionId, _QN_ExpFlowPrintClass(E.Class));
    QN_DispatchPrintf(
        Desc, "mask=(srcip:%u.%u.%u.%u dstip:%u.%u.%u.%u srcport:%u dstport:%u proto:%u transactionid:%u) ",
        QN_IP4_BYTES(m.Ip.V4.SrcAddr), QN_IP4_BYTES(m.Ip.V4.DstAddr), m.SrcPort, m.DstPort, m.Proto, m.TransactionId);
    QN_DispatchPrintf(Desc, "saved=(srcip:%u.%u.%u.%u srcport:%u ) ", QN_IP4_BYTES(E.SavedSrcAddr), E.SavedSrcPort);
    QN_DispatchPrintf(Desc, "lan_actions=(");
    _QN_ExpFlowActionsPrintf(Desc, E.LanActions);
    QN_DispatchPrintf(Desc, ") wan_actions=(");
    _QN_ExpFlowActionsPrintf(Desc, E.WanActions);
    QN_DispatchPrintf(Desc, ") rev_lan_actions=(");
    _QN_ExpFlowActionsPrintf(Desc, E.RevLanActions);
    QN_DispatchPrintf(Desc, ") rev_wan_actions=(");
    _QN_ExpFlowActionsPrintf(Desc, E.RevWanActions);
    QN_DispatchPrintf(Desc, ")\n");
}

void _QN_ExpFlowConfigGet(QN_DISPATCH_DESC *Desc)
{
    QN_DispatchPrintf(Desc,
                      "Exp Flow Table\nversion v.%s\nExp Flow Number: %u\nUnUsedPort Number: %u\nNat Alg Version: %u\n",
                      QN_DpVersion(), QN_GetExpFlowNum(), QN_GetUnUsedPortNum(), QN_GetNatAlgVersion());
    char helpers[64];
    QN_NatHelperPrintf(helpers, sizeof(helpers));
    QN_DispatchPrintf(Desc, "NAT ALG Feature: %s\n\n", helpers);
    std::lock_guard<std::mutex> g(s_DumpLock);
    QN_DumpExpFlow(&g_ExpFlowDumpTable);
    uint64_t now = QN_FlowNow();
    for (uint32_t i = 0; i < QN_EXP_FLOW_NUM; i++)
        _QN_ExpFlowPrintf(Desc, g_ExpFlowDumpTable.ExpFlow[i], now);
}

} // namespace

QN_DISPATCH_DESC *_QN_ExpFlowConfigFunc(QN_DISPATCH_DESC *Desc)
{
    if (QN_DispatchHeader(Desc)->Type == QN_EXP_FLOW_CONFIG_GET) {
        QN_DispatchHeader(Desc)->Length = sizeof(QN_DISPATCH_HDR);
        _QN_ExpFlowConfigGet(Desc);
    } else {
        QN_DispatchSetRetCode(Desc, -EINVAL);
    }
    return Desc;
}

int QN_ExpFlowConfigInit(void)
{
    return QN_DispatchAddModuleFunc(QN_DISPATCH_MOD_EXPFLOW, _QN_ExpFlowConfigFunc);
}

void QN_ExpFlowConfigExit(void)
{
    QN_DispatchDelModuleFunc(QN_DISPATCH_MOD_EXPFLOW, _QN_ExpFlowConfigFunc);
}
