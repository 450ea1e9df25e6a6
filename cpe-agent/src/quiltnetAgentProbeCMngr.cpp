/*
 * Turns probe objects sent by the controller into engine tasks and sends the tasks' results back
 * in periodic reports. Adding an object converts each task, lists the object under its key and
 * then starts the tasks; the engine's callback finds the node by key and task id and stores the
 * result there. A report round collects the stored results into one message and clears or removes
 * their nodes only after the message was accepted. The object list is shared by all these paths
 * under one lock, and initialisation must come first, since it reserves the echo ids and opens the
 * gate for results.
 */
#include "cpe-agent/src/quiltnetAgentProbeCMngr.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include <atomic>
#include <list>
#include <mutex>
#include <vector>

#include "cpe-agent/src/base/agent_addr_conv.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/format_convert.h"
#include "cpe-agent/src/base/msg_arena.h"
#include "cpe-agent/src/core/msg_send.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCPing.h"
#include "librtc/agent_log.h"
#include "librtc/rtc_netio.h"
#include "tessel/common/qn_safe_str.h"

namespace {

#define QN_PRBC_MNGR_RESULT_MSG_TYPE 629

// One task of an object with the slot for its latest result. The constructor uses memset so that
// padding is zero too, because HoldsResult compares the slot byte by byte with zeros.
struct QN_PRBC_MNGR_PROBE_TSK_NODE {
    uint16_t TaskId = 0;
    QNCTRL_PROBE_C_TASK_RESULT TaskRes; // all zero: no result waits
    QN_PRBC_MNGR_PROBE_TSK_NODE() { memset(&TaskRes, 0, sizeof(TaskRes)); }
};

// One probe object of the controller. ObjKey identifies it in the list and is also the TaskKey of
// its tasks, which is how a result finds its way back; it holds at most 63 characters and the end
// mark.
struct QN_PRBC_MNGR_PROBE_OBJ_NODE {
    char ObjKey[64] = {};
    uint16_t ModId = 0;
    std::list<QN_PRBC_MNGR_PROBE_TSK_NODE> TaskList;
};

// The lock lives for the whole process, so a result arriving after the stop never meets a
// destroyed lock; such a result finds the stopped flag and is dropped.
std::recursive_mutex sg_PrbCMngrProbeObjListLock;
// Guarded by the lock above. List elements do not move, so pointers and iterators to a node stay
// valid while other objects are added, spliced or erased; the add and the report both depend on
// that.
std::list<QN_PRBC_MNGR_PROBE_OBJ_NODE> sg_PrbCMngrProbeObjList;
// Counts in 32 bits, while a task id is the low 16 bits of it: a count of 65537 gives id 1.
std::atomic<uint32_t> sg_PrbCMngrTaskIdCurrent{0};
std::atomic<BOOL> sg_PrbCMngrInited{FALSE};
// Keeps init and exit from overlapping. It is taken before the list lock, as exit takes the list
// lock while holding this one.
std::mutex sg_InitLock;

// The reserved echo ids run from EchoIdStart up to, but not including, EchoIdMax. EchoIdCurrent is
// where the next increment starts from.
struct {
    uint16_t EchoIdStart = 0;
    std::atomic<int> EchoIdCurrent{0};
    uint16_t EchoIdMax = 0;
    uint16_t BlockNum = QN_PRBC_MNGR_ECHO_ID_BLOCKS;
} sg_PrbCMngrIcmpEchoIdConf;

// Hands out the ids of the block in turn and starts over at its end. With a start of 100 and a
// maximum of 110 the ids are 101 to 109, then 101 again: at 109 the counter is set back to 100,
// and the increment comes before the use, so the start itself is not handed out.
uint16_t NextEchoId()
{
    auto &c = sg_PrbCMngrIcmpEchoIdConf;
    int id = ++c.EchoIdCurrent;
    if (id >= static_cast<int>(c.EchoIdMax) - 1)
        c.EchoIdCurrent.store(c.EchoIdStart);
    return static_cast<uint16_t>(id);
}

// Task ids are 16 bits and come round again after 65535 tasks: an id that a task of the module
// still holds in the engine is passed over, or the new task would be refused as a duplicate.
uint16_t NextTaskId(uint16_t ModId)
{
    uint16_t id = static_cast<uint16_t>(++sg_PrbCMngrTaskIdCurrent);
    // The bound ends the search after 65536 ids, a full turn of the 16 bits. If every one is held,
    // the last id tried is returned and the engine decides about the task.
    for (uint32_t tries = 1; tries < 65536 && QNCtrl_ProbeCTaskStats(ModId, id) != QNCTRL_PROBE_TASK_STATS_NOENT;
         ++tries)
        id = static_cast<uint16_t>(++sg_PrbCMngrTaskIdCurrent);
    return id;
}

bool IsZero6(const QN_IN6_ADDR &A)
{
    for (uint8_t b : A.In6.U6Addr8)
        if (b != 0)
            return false;
    return true;
}

// Must agree with the switch in QN_PrbCMngrTaskConfFromPb: a protocol allowed here without a case
// there would pass with no settings of its own.
bool IsSupported(uint32_t P)
{
    return P == QN_PROBE_PROTO_HTTP || P == QN_PROBE_PROTO_TRACE_RT || P == QN_PROBE_PROTO_HTTPS ||
           P == QN_PROBE_PROTO_ICMP_PING || P == QN_PROBE_PROTO_TCP_PING || P == QN_PROBE_PROTO_DNS;
}

// Chooses the destination in a fixed order: first IPv4 address of the match, first IPv6 address,
// then the configured domain. Only the first entry of a list counts. It also settles the address
// family of the source, so it has to run before GetSrcMatchFromPb.
QN_ERR_T GetDstMatchFromPb(QNCTRL_PROBE_C_TASK_CONF *C, const ProbeTask *T)
{
    const FiveTuple *m = T->match;
    const ProbeConfigItem *cfg = T->configure;
    if (m == nullptr && cfg == nullptr)
        return -QN_PROC_MNGR_ERROR_CODE_INVALID_PARAM;
    if (m != nullptr && m->n_dstips > 0 && m->dstips[0] != nullptr) {
        C->DstMatch.Ipv4 = m->dstips[0]->ip;
        C->DstType = QNCTRL_PROBE_C_DST_TYPE_IP_V4;
    } else if (m != nullptr && m->n_dstipv6s > 0 && m->dstipv6s[0] != nullptr) {
        int rc = QN_GetIpv6AddrFromIpv6Pb(&m->dstipv6s[0]->ipv6, &C->DstMatch.Ipv6);
        if (rc != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get ipv6 addr from ipv6 protobuf failed(%d:%s)", rc, strerror(-rc));
            return -QN_PROC_MNGR_ERROR_CODE_INVALID_PARAM;
        }
        C->DstType = QNCTRL_PROBE_C_DST_TYPE_IP_V6;
    } else if (cfg != nullptr && cfg->dstdomain != nullptr) {
        // The limit leaves room for the end mark, so the copy below cannot cut a name and probe a
        // different host.
        if (strlen(cfg->dstdomain) >= sizeof(C->DstMatch.Domain)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Too long domain %.*s", QN_Utf8PrintLen(cfg->dstdomain, 64),
                         cfg->dstdomain);
            return -QN_PROC_MNGR_ERROR_CODE_TOO_LONG_DOMAIN;
        }
        snprintf(C->DstMatch.Domain, sizeof(C->DstMatch.Domain), "%s", cfg->dstdomain);
        // Only an address type that is present and equal to 2 asks for IPv6; a missing type or any
        // other value means IPv4.
        C->DstType = cfg->has_netaddrtype && cfg->netaddrtype == 2 ? QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V6
                                                                   : QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V4;
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Unmatched five tuple addr type!");
        return -QN_PROC_MNGR_ERROR_CODE_INVALID_PARAM;
    }
    // Only the beginning of the first port range is used. Without a port range the field keeps the
    // value it had in the new configuration.
    if (m != nullptr && m->n_dstports > 0 && m->dstports[0] != nullptr)
        C->DstPort = static_cast<uint16_t>(m->dstports[0]->begin);
    // The source must be of the destination's family, and a domain counts by the family it is to
    // be resolved to.
    C->SrcAddrType = C->DstType == QNCTRL_PROBE_C_DST_TYPE_IP_V6 || C->DstType == QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V6
                         ? QN_NET_ADDR_IPV6
                         : QN_NET_ADDR_IPV4;
    return 0;
}

// Looks up the first address of the interface in the family already set in SrcAddrType. SrcMatch
// is written only on success, so a failed lookup leaves it as it was. An address of zero can still
// come with code 0, which is why callers also ask SrcIsZero.
int FirstIpOfIf(const char *IfName, QNCTRL_PROBE_C_TASK_CONF *C)
{
    uint8_t mask = 0;
    if (C->SrcAddrType == QN_NET_ADDR_IPV6) {
        QN_IN6_ADDR ip6 = {};
        int rc = QN_RtcNetioInterfaceGetFirstIpv6(IfName, &ip6, &mask);
        if (rc == 0)
            C->SrcMatch.Ipv6 = ip6;
        return rc;
    }
    uint32_t ip = 0;
    int rc = QN_RtcNetioInterfaceGetFirstIpv4(IfName, &ip, &mask);
    if (rc == 0)
        C->SrcMatch.Ipv4 = ip;
    return rc;
}

bool SrcIsZero(const QNCTRL_PROBE_C_TASK_CONF *C)
{
    return C->SrcAddrType == QN_NET_ADDR_IPV6 ? IsZero6(C->SrcMatch.Ipv6) : C->SrcMatch.Ipv4 == 0;
}

// Finds the source address, from the most specific statement to the least: an address in the
// match, the interface of a LAN id, the interface of a WAN id, and for health checks the first
// usable LAN. If none applies, the source is left unset and that is no error.
QN_ERR_T GetSrcMatchFromPb(QNCTRL_PROBE_C_TASK_CONF *C, const ProbeTask *T)
{
    const FiveTuple *m = T->match;
    const ProbeConfigItem *cfg = T->configure;
    bool v6 = C->SrcAddrType == QN_NET_ADDR_IPV6;
    if (!v6 && m != nullptr && m->n_srcips > 0 && m->srcips[0] != nullptr) {
        C->SrcMatch.Ipv4 = m->srcips[0]->ip;
        return 0;
    }
    if (v6 && m != nullptr && m->n_srcipv6s > 0 && m->srcipv6s[0] != nullptr) {
        int rc = QN_GetIpv6AddrFromIpv6Pb(&m->srcipv6s[0]->ipv6, &C->SrcMatch.Ipv6);
        if (rc != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get ipv6 addr from ipv6 protobuf failed(%d:%s)", rc, strerror(-rc));
            return -QN_PROC_MNGR_ERROR_CODE_INVALID_PARAM;
        }
        return 0;
    }
    // A LAN id that is given must yield an address: a failure ends the task here and does not go
    // on to the WAN id or the LAN search.
    if (cfg != nullptr && cfg->has_lanid) {
        QN_CONF_LAN lan = {};
        int rc = QN_RtcNetioLanGetById(static_cast<uint16_t>(cfg->lanid), &lan);
        if (rc != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get LanConf from Lanid failed! ret %d", rc);
            return -QN_PROC_MNGR_ERROR_CODE_CANNOT_GET_LAN_IP;
        }
        // The buffer is one byte longer than the stored name and zeroed, so the name ends properly
        // even when it fills its field.
        char ifName[sizeof(lan.PhyIfName) + 1] = {};
        memcpy(ifName, lan.PhyIfName, sizeof(lan.PhyIfName));
        if (FirstIpOfIf(ifName, C) != 0 || SrcIsZero(C)) {
            if (v6)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get null srcipv6 by lan id!");
            else
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get null srcipv4 by lan id!");
            return -QN_PROC_MNGR_ERROR_CODE_CANNOT_GET_LAN_IP;
        }
        return 0;
    }
    // Same rule as for the LAN id, with an error code of its own so the controller can tell which
    // side has no address.
    if (cfg != nullptr && cfg->has_wanid) {
        QN_CONF_WAN wan = {};
        int rc = QN_RtcNetioWanGetById(static_cast<uint8_t>(cfg->wanid), &wan);
        if (rc != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get WanConf from Wanid failed!");
            return -QN_PROC_MNGR_ERROR_CODE_CANNOT_GET_WAN_IP;
        }
        char ifName[sizeof(wan.PhyIfName) + 1] = {};
        memcpy(ifName, wan.PhyIfName, sizeof(wan.PhyIfName));
        if (FirstIpOfIf(ifName, C) != 0 || SrcIsZero(C))
            return -QN_PROC_MNGR_ERROR_CODE_CANNOT_GET_WAN_IP;
        return 0;
    }
    // A health check that names no source goes through the LANs and takes the first one with an
    // address. ModuleId must therefore be set before this function is called.
    if (C->ModuleId == QN_PROBE_ORCH_MOD_HEALTH_CHECK) {
        uint32_t count = 0;
        QN_LIST_HEAD *lans = QN_RtcNetioLanGetAll(&count);
        if (lans == nullptr || count == 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get all lan failed!");
            // The list may be returned with no entries; it still has to be given back.
            if (lans != nullptr)
                QN_RtcNetioNodeListRelease(lans);
            return -QN_PROC_MNGR_ERROR_CODE_CANNOT_GET_LAN_IP;
        }
        int last = 0;
        for (QN_LIST_HEAD *pos = lans->next; pos != lans; pos = pos->next) {
            const QN_CONF_LAN &lan = QN_PROBE_CONTAINER_OF(pos, QN_RTCLanListNode, list)->LanConf;
            // Only LANs of VPN 0 are considered.
            if (lan.CommConf.VpnId != 0)
                continue;
            char ifName[sizeof(lan.PhyIfName) + 1] = {};
            memcpy(ifName, lan.PhyIfName, sizeof(lan.PhyIfName));
            last = FirstIpOfIf(ifName, C);
            // The search ends at the first address that is not zero; an interface that answers
            // with success but has no address is passed over.
            if (last == 0 && !SrcIsZero(C))
                break;
            // Leaves nothing of a rejected LAN in the source before the next one is tried.
            memset(&C->SrcMatch, 0, sizeof(C->SrcMatch));
        }
        // The name was copied and the address stored in C, so nothing refers to the list nodes any
        // more.
        QN_RtcNetioNodeListRelease(lans);
        // This is the code of the last LAN that was asked, and 0 if every LAN was skipped; in that
        // case the source stays zero.
        return last;
    }
    return 0;
}

// Rounds down: 1999 gives 1, and anything below 1000 gives 0.
uint32_t UsToMs(uint32_t Us)
{
    return Us / 1000;
}

} // namespace

// Converts one task of the controller's message into the engine's configuration C, which the
// caller allocates and releases. The result is 0 or a negative code; after a failure C may be
// partly filled and must not be started. The general fields come first, then destination, source
// and the settings of the protocol, and later steps read what earlier ones stored.
QN_ERR_T QN_PrbCMngrTaskConfFromPb(const ProbeTask *T, uint16_t ModId, const char *Key, QNCTRL_PROBE_C_TASK_CONF *C)
{
    if (T == nullptr || C == nullptr)
        return -QN_PROC_MNGR_ERROR_CODE_INVALID_PARAM;
    C->ModuleId = ModId;
    C->Protocol = T->probeprotocol;
    C->VpnId = T->has_vpnid ? T->vpnid : 0;
    C->ReportOutput = T->has_reportoutput && T->reportoutput ? TRUE : FALSE;
    // Two fields keep an absent setting apart from one that is present and false.
    C->HasAllowRelated = T->has_allowrelated ? TRUE : FALSE;
    C->AllowRelated = T->has_allowrelated && T->allowrelated ? TRUE : FALSE;
    // A key that does not fit is refused and not shortened, because the key is compared in full
    // when a result looks for its object.
    if (Key == nullptr || strlen(Key) >= sizeof(C->TaskKey)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "obj key string is overflow");
        return -QN_PROC_MNGR_ERROR_CODE_TOO_LONG_KEY;
    }
    snprintf(C->TaskKey, sizeof(C->TaskKey), "%s", Key);
    if (!IsSupported(T->probeprotocol)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%d is not a supported proto", static_cast<int>(T->probeprotocol));
        return -QN_PROC_MNGR_ERROR_CODE_UNSUPPORTED_PROTO;
    }
    // Drawn only after the key and protocol checks, so a task refused by those uses up no id.
    C->TaskId = NextTaskId(ModId);
    // Comes before the source lookup, which reads the address family that is set here.
    QN_ERR_T rc = GetDstMatchFromPb(C, T);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get dst match from protobuf failed! ret %d", rc);
        return rc;
    }
    if ((rc = GetSrcMatchFromPb(C, T)) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get src match from protobuf failed! ret %d", rc);
        return rc;
    }
    const ProbeConfigItem *cfg = T->configure;
    // The factor turns the frequency into milliseconds: 30 becomes 30000. Without a frequency the
    // interval is 0, which marks a one-shot task whose node goes after its report.
    C->TaskIntervalMs = T->has_taskfrequency ? T->taskfrequency * 1000u : 0;
    // A missing or zero duration becomes 300000 ms, that is five minutes.
    C->TaskTimeOutMs = cfg != nullptr && cfg->durationtime != 0 ? cfg->durationtime : 300000;
    // True when the configuration is absent or one of the listed conditions is false. The list is
    // evaluated before the call, so each entry has to test cfg itself before it reads a field.
    auto missing = [&](std::initializer_list<bool> Set) {
        if (cfg == nullptr)
            return true;
        for (bool b : Set)
            if (!b)
                return true;
        return false;
    };
    switch (T->probeprotocol) {
    case QN_PROBE_PROTO_HTTP:
    case QN_PROBE_PROTO_HTTPS:
        // HTTP and HTTPS need nothing from the configuration item, so they work with cfg null.
        C->HttpConf.CtrlTimeoutMs = 10000;
        break;
    case QN_PROBE_PROTO_TRACE_RT:
        if (missing({cfg != nullptr && cfg->has_tracettl, cfg != nullptr && cfg->has_txtotalpkt}))
            rc = -QN_PROC_MNGR_ERROR_CODE_INVALID_PARAM;
        else {
            C->TraceRtConf.MaxTTL = cfg->tracettl;
            C->TraceRtConf.PktNumPerTTL = cfg->txtotalpkt;
            // The timeout arrives in microseconds and is optional here, with 1000 ms as its
            // default; for the ping and DNS protocols it is required.
            C->TraceRtConf.PktTimeoutMs = cfg->has_perpkttimeout ? UsToMs(cfg->perpkttimeout) : 1000;
            C->TraceRtConf.TraceProto = QN_IP_PROTO_ICMP;
            // Traces use ICMP and draw from the same echo ids as ICMP pings, so tasks running
            // together can have different ids.
            C->TraceRtConf.EchoId = NextEchoId();
        }
        break;
    case QN_PROBE_PROTO_ICMP_PING:
        // All four settings are required, the packet length among them; TCP ping below does
        // without the length.
        if (missing({cfg != nullptr && cfg->has_txpktinterval, cfg != nullptr && cfg->has_perpkttimeout,
                     cfg != nullptr && cfg->has_txtotalpkt, cfg != nullptr && cfg->has_txpktlength}))
            rc = -QN_PROC_MNGR_ERROR_CODE_INVALID_PARAM;
        else {
            C->PingConf.PktNum = cfg->txtotalpkt;
            C->PingConf.PktIntervalMs = UsToMs(cfg->txpktinterval);
            C->PingConf.PktTimeoutMs = UsToMs(cfg->perpkttimeout);
            C->PingConf.PktLen = cfg->txpktlength;
            C->PingConf.EchoId = NextEchoId();
        }
        break;
    case QN_PROBE_PROTO_TCP_PING:
        // The values in braces below are assigned by position: packet count, interval, timeout.
        // They depend on the order of the fields in TcpingConf.
        if (missing({cfg != nullptr && cfg->has_txpktinterval, cfg != nullptr && cfg->has_perpkttimeout,
                     cfg != nullptr && cfg->has_txtotalpkt}))
            rc = -QN_PROC_MNGR_ERROR_CODE_INVALID_PARAM;
        else
            C->TcpingConf = {cfg->txtotalpkt, UsToMs(cfg->txpktinterval), UsToMs(cfg->perpkttimeout)};
        break;
    case QN_PROBE_PROTO_DNS:
        // The domain is the name to be asked about, so it is needed even when the match already
        // gave an address as destination. It is checked against the size of QuestionDomain,
        // separately from the check made for the destination.
        if (missing({cfg != nullptr && cfg->has_txpktinterval, cfg != nullptr && cfg->has_perpkttimeout,
                     cfg != nullptr && cfg->has_txtotalpkt, cfg != nullptr && cfg->dstdomain != nullptr}))
            rc = -QN_PROC_MNGR_ERROR_CODE_INVALID_PARAM;
        else if (strlen(cfg->dstdomain) >= sizeof(C->DnsConf.QuestionDomain))
            rc = -QN_PROC_MNGR_ERROR_CODE_TOO_LONG_DOMAIN;
        else {
            C->DnsConf.PktNum = cfg->txtotalpkt;
            C->DnsConf.PktIntervalMs = UsToMs(cfg->txpktinterval);
            C->DnsConf.PktTimeoutMs = UsToMs(cfg->perpkttimeout);
            snprintf(C->DnsConf.QuestionDomain, sizeof(C->DnsConf.QuestionDomain), "%s", cfg->dstdomain);
        }
        break;
    default:
        break;
    }
    if (rc != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get special conf failed! ret %d", rc);
    return rc;
}

namespace {

// Turns a node into a finished result that carries only an error. Rc is negative and is stored as
// its positive value; being nonzero, it makes HoldsResult true, so the next round can report it.
// The interval of 0 lets the node go after that report, as no further result will come.
void SetNodeError(QN_PRBC_MNGR_PROBE_TSK_NODE &Node, QN_ERR_T Rc)
{
    Node.TaskRes.ErrCode = static_cast<uint32_t>(-Rc);
    Node.TaskRes.TaskConf.TaskIntervalMs = 0;
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Set errno as %u", Node.TaskRes.ErrCode);
}

// The first half of adding one task: its configuration and its node, which is appended to the
// object in every case but a missing task. 0 with *Conf the configuration to hand to the engine,
// or the task's negative code (the node then carries it and *Conf is null).
QN_ERR_T PrepareSingleTask(const ProbeTask *T, QN_PRBC_MNGR_PROBE_OBJ_NODE *Obj, QNCTRL_PROBE_C_TASK_CONF **Conf)
{
    *Conf = nullptr;
    // The one case without a node: the caller sees the code, but no result for this task will be
    // reported.
    if (T == nullptr)
        return -QN_PROC_MNGR_ERROR_CODE_INVALID_PARAM;
    QNCTRL_PROBE_C_TASK_CONF *conf = QNCtrl_ProbeCNewTaskConf();
    QN_ERR_T rc = 0;
    if (conf == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply mem failed");
        rc = -QN_PROC_MNGR_ERROR_CODE_NO_MEM;
    } else {
        // The object's key and module go into the configuration, so the engine's results carry
        // what the callback needs to find this node.
        rc = QN_PrbCMngrTaskConfFromPb(T, Obj->ModId, Obj->ObjKey, conf);
        if (rc == 0) {
            // The engine checks a task only once its own thread takes it up, and a task refused
            // there never reports (an HTTP duration below the 10 s transfer limit, for one). The
            // same check here gives the controller the refusal with its reason in the log.
            char why[512];
            const int rule = QNCtrl_ProbeCTaskParamRule(conf, why, sizeof(why));
            if (rule != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Probe task refused: %s", why);
                // Rule 1 has the code of a failed add; the other rules count as invalid
                // parameters.
                rc = rule == 1 ? -QN_PROC_MNGR_ERROR_CODE_ADD_TASK_FAILED : -QN_PROC_MNGR_ERROR_CODE_INVALID_PARAM;
            }
        }
    }
    // A new node holds no result. It is appended by copy, so the caller has to take the address
    // from the list and not from this variable.
    QN_PRBC_MNGR_PROBE_TSK_NODE node;
    if (rc < 0)
        SetNodeError(node, rc);
    node.TaskId = conf != nullptr ? conf->TaskId : 0;
    Obj->TaskList.push_back(node);
    // Ownership of the configuration goes to the caller only on success; otherwise it ends here.
    if (rc == 0)
        *Conf = conf;
    else
        QNCtrl_ProbeCReleaseTaskConf(conf);
    return rc;
}

// Deletes the object's tasks from the engine and empties its node list. Callers first take the
// object out of the shared list under the lock and call this after letting go of it, so a late
// result finds no object. A task that cannot be deleted is logged and does not stop the rest.
void ReleaseObjNode(QN_PRBC_MNGR_PROBE_OBJ_NODE &Obj)
{
    for (const auto &t : Obj.TaskList) {
        QN_ERR_T rc = QNCtrl_ProbeCDelTask(Obj.ModId, t.TaskId);
        if (rc != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Del probe object %s failed! ret %d", Obj.ObjKey, rc);
    }
    Obj.TaskList.clear();
}

// Checks shared by add and delete: module and key must be present, the key not empty, and the
// module from 1 to QN_PROBE_ORCH_MOD_UNIVERSAL. The length of the key is not looked at here; the
// add checks it itself.
QN_ERR_T CheckObject(const ProbeObject *O)
{
    if (O == nullptr || !O->has_modid || O->probetaskid == nullptr || O->probetaskid[0] == '\0')
        return -QN_PROC_MNGR_ERROR_CODE_INVALID_PARAM;
    if (O->modid == 0 || O->modid > QN_PROBE_ORCH_MOD_UNIVERSAL) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%d is not a supported mod", static_cast<int>(O->modid));
        return -QN_PROC_MNGR_ERROR_CODE_INVALID_MOD;
    }
    return 0;
}

// The caller must hold the list lock, and for as long as it uses the iterator. The end of the list
// means the key is unknown.
std::list<QN_PRBC_MNGR_PROBE_OBJ_NODE>::iterator FindObj_NL(const char *Key)
{
    auto it = sg_PrbCMngrProbeObjList.begin();
    for (; it != sg_PrbCMngrProbeObjList.end(); ++it)
        if (strcmp(it->ObjKey, Key) == 0)
            break;
    return it;
}

} // namespace

// Reserves the echo ids and opens the manager. A second call without an exit between does nothing
// and returns 0; after a failure the flag is still unset, so the call can be repeated.
int QN_PrbCMngrInit(void)
{
    std::lock_guard<std::mutex> g(sg_InitLock);
    if (sg_PrbCMngrInited.load())
        return 0;
    auto &c = sg_PrbCMngrIcmpEchoIdConf;
    c.EchoIdCurrent = 0;
    c.BlockNum = QN_PRBC_MNGR_ECHO_ID_BLOCKS;
    uint16_t start = 0;
    if (QNCtrl_ProbeCApplyIcmpEchoIdBlock(c.BlockNum, &start) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply echoid block failed!");
        return -EINVAL;
    }
    c.EchoIdStart = start;
    c.EchoIdCurrent = start;
    // One past the last id of the block: a start of 1000 with 2 blocks of 64 ids would give 1128.
    c.EchoIdMax = static_cast<uint16_t>(start + c.BlockNum * QNCTRL_PROBE_C_ECHO_ID_BLOCK);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "agent probe client manager init success. Applied icmp echo id block, start at %u",
                 start);
    // Set last, so whoever sees the flag also sees the complete id range.
    sg_PrbCMngrInited = TRUE;
    return 0;
}

// Closes the manager in the reverse order: flag, objects, echo ids. The exchange makes a call
// without a preceding init, or a second one, return at once.
void QN_PrbCMngrExit(void)
{
    std::lock_guard<std::mutex> g(sg_InitLock);
    if (!sg_PrbCMngrInited.exchange(FALSE))
        return;
    // The tasks leave the engine before the ids are freed, since ping and trace tasks were given
    // ids of this block.
    QN_PrbCMngrRealseObjList();
    auto &c = sg_PrbCMngrIcmpEchoIdConf;
    // A block may start at 0, so the start alone does not tell whether one is held; a nonzero
    // maximum does.
    if (c.EchoIdMax != 0 || c.EchoIdStart != 0)
        QNCtrl_ProbeCFreeIcmpEchoIdBlock(c.BlockNum, c.EchoIdStart);
    c.EchoIdStart = 0;
    c.EchoIdMax = 0;
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "agent probe client manager exit success.");
}

// Adds an object with all its tasks. The last task decides about the object: if it fails, the
// whole object is withdrawn and its code returned; if an earlier one fails, its node carries the
// error and the object stays. Of three tasks with the second refused, the object is listed with
// three nodes and 0 is returned.
QN_ERR_T QN_PrbCMngrAddProbeObject(const ProbeObject *O)
{
    QN_ERR_T rc = CheckObject(O);
    if (rc != 0)
        return rc;
    {
        std::lock_guard<std::recursive_mutex> g(sg_PrbCMngrProbeObjListLock);
        // An object already listed under this key is left untouched and counts as success, so the
        // controller may repeat an add; changed tasks under an old key are not taken over.
        if (FindObj_NL(O->probetaskid) != sg_PrbCMngrProbeObjList.end())
            return 0;
    }
    if (strlen(O->probetaskid) >= sizeof(QN_PRBC_MNGR_PROBE_OBJ_NODE::ObjKey)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "obj key string is overflow");
        return -QN_PROC_MNGR_ERROR_CODE_TOO_LONG_KEY;
    }
    // The object is built in a list of its own, so that splice can later move it into the shared
    // list without copying and the node addresses stay the same.
    std::list<QN_PRBC_MNGR_PROBE_OBJ_NODE> one(1);
    QN_PRBC_MNGR_PROBE_OBJ_NODE &obj = one.front();
    snprintf(obj.ObjKey, sizeof(obj.ObjKey), "%s", O->probetaskid);
    obj.ModId = static_cast<uint16_t>(O->modid);
    // Every node first, then the object in the list, and only then its tasks to the engine: a
    // task whose start fails at once reports before the add is over, and its result must find the
    // object (else it is taken for a stranger's, and the task deleted).
    struct Ready {
        // Index is the position in the request, which differs from the position among the ready
        // tasks once one was refused.
        size_t Index;
        QNCTRL_PROBE_C_TASK_CONF *Conf;
        QN_PRBC_MNGR_PROBE_TSK_NODE *Node;
    };
    std::vector<Ready> ready;
    for (size_t i = 0; i < O->n_probetasks; ++i) {
        QNCTRL_PROBE_C_TASK_CONF *conf = nullptr;
        // rc is overwritten on each turn, so after the loop it holds the outcome of the last task
        // only. With no tasks at all it is still 0.
        rc = PrepareSingleTask(O->probetasks[i], &obj, &conf);
        if (rc != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add task%zu failed! ret %d", i, rc);
        else
            ready.push_back({i, conf, &obj.TaskList.back()});
    }
    if (rc < 0) {
        // The last task failed: the object is withdrawn before any of its tasks reached the engine.
        for (const Ready &r : ready)
            QNCtrl_ProbeCReleaseTaskConf(r.Conf);
        return rc;
    }
    {
        // From here on other threads can see the object; its nodes may be touched only under this
        // lock.
        std::lock_guard<std::recursive_mutex> g(sg_PrbCMngrProbeObjListLock);
        sg_PrbCMngrProbeObjList.splice(sg_PrbCMngrProbeObjList.end(), one);
    }
    // Runs without the list lock held across the engine call. Each configuration is released right
    // after its add, accepted or not.
    for (const Ready &r : ready) {
        QN_ERR_T e = QNCtrl_ProbeCAddTask(r.Conf, _QN_PrbCMngrTaskResCb);
        QNCtrl_ProbeCReleaseTaskConf(r.Conf);
        if (e >= 0)
            continue;
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Add task failed! ret %d", e);
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add task%zu failed! ret %d", r.Index,
                     -QN_PROC_MNGR_ERROR_CODE_ADD_TASK_FAILED);
        // Only a failure of the last task of the request becomes the result: of three tasks, index
        // 2 sets it, while index 0 or 1 leaves rc as it is.
        rc = r.Index + 1 == O->n_probetasks ? -QN_PROC_MNGR_ERROR_CODE_ADD_TASK_FAILED : rc;
        // Listed now: the node changes under the list lock (a round may have taken it already).
        std::lock_guard<std::recursive_mutex> g(sg_PrbCMngrProbeObjListLock);
        auto it = FindObj_NL(O->probetaskid);
        // The object may be gone by now, or a report may have removed the node. The stored pointer
        // is therefore only compared with the addresses of nodes still listed and is not followed.
        if (it != sg_PrbCMngrProbeObjList.end())
            for (auto &t : it->TaskList)
                if (&t == r.Node)
                    SetNodeError(t, -QN_PROC_MNGR_ERROR_CODE_ADD_TASK_FAILED);
    }
    if (rc < 0) {
        // The last task failed: the object is withdrawn with the tasks that reached the engine.
        std::list<QN_PRBC_MNGR_PROBE_OBJ_NODE> gone;
        {
            // Moving the object to a local list takes it out of sight under the lock, while the
            // engine calls that follow run without it.
            std::lock_guard<std::recursive_mutex> g(sg_PrbCMngrProbeObjListLock);
            auto it = FindObj_NL(O->probetaskid);
            if (it != sg_PrbCMngrProbeObjList.end())
                gone.splice(gone.end(), sg_PrbCMngrProbeObjList, it);
        }
        for (auto &o : gone)
            ReleaseObjNode(o);
        return rc;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Add probe object %s success.", O->probetaskid);
    return 0;
}

// Removes an object by its key. An unknown key returns 0, so a repeated delete does no harm. The
// engine tasks are deleted with the module stored in the node, not the one in this request.
QN_ERR_T QN_PrbCMngrDelProbeObject(const ProbeObject *O)
{
    QN_ERR_T rc = CheckObject(O);
    if (rc != 0)
        return rc;
    std::list<QN_PRBC_MNGR_PROBE_OBJ_NODE> gone;
    {
        std::lock_guard<std::recursive_mutex> g(sg_PrbCMngrProbeObjListLock);
        auto it = FindObj_NL(O->probetaskid);
        if (it == sg_PrbCMngrProbeObjList.end())
            return 0;
        // Once the object is out of the list, a result still under way no longer matches anything
        // and the callback drops it.
        gone.splice(gone.end(), sg_PrbCMngrProbeObjList, it);
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Deleting probe object %s.", O->probetaskid);
    ReleaseObjNode(gone.front());
    return 0;
}

// Empties the list in one step under the lock and deletes the engine tasks afterwards. Objects
// added after the swap are not affected.
void QN_PrbCMngrRealseObjList(void)
{
    std::list<QN_PRBC_MNGR_PROBE_OBJ_NODE> all;
    {
        std::lock_guard<std::recursive_mutex> g(sg_PrbCMngrProbeObjListLock);
        all.swap(sg_PrbCMngrProbeObjList);
    }
    for (auto &o : all)
        ReleaseObjNode(o);
}

namespace {

// Appends pieces to a bounded text; once a piece does not fit, nothing more is added.
struct DumpLine {
    // Len counts the text without its end mark and stays below Size, so there is room for the mark
    // at any time. Size must be at least 1.
    char *Buf;
    size_t Size;
    size_t Len = 0;
    bool Full = false;
    void Add(const char *Fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (Full)
            return;
        va_list ap;
        va_start(ap, Fmt);
        int n = vsnprintf(Buf + Len, Size - Len, Fmt, ap);
        va_end(ap);
        // vsnprintf returns the length the piece would have needed. If that does not fit together
        // with the end mark, the part already written is cut off at Len, so the text ends after a
        // whole piece.
        if (n < 0 || static_cast<size_t>(n) >= Size - Len) {
            Buf[Len] = '\0';
            Full = true;
            return;
        }
        Len += static_cast<size_t>(n);
    }
    // Expects the first number of the address in the highest byte: 0xC0A80001 prints as
    // 192.168.0.1.
    void V4(uint32_t Ip) { Add("%u.%u.%u.%u", Ip >> 24, (Ip >> 16) & 0xff, (Ip >> 8) & 0xff, Ip & 0xff); }
    void V6(const uint8_t *B)
    {
        Add("%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", B[0], B[1], B[2], B[3], B[4],
            B[5], B[6], B[7], B[8], B[9], B[10], B[11], B[12], B[13], B[14], B[15]);
    }
    // An address of another type prints nothing, which leaves an empty place after its label.
    void Addr(const QN_AGENT_NET_ADDR &A)
    {
        if (A.IpType == QN_IN_ADDR_TYPE_IPV6)
            V6(A.Ip6);
        else if (A.IpType == QN_IN_ADDR_TYPE_IPV4)
            V4(A.Ip);
    }
};

} // namespace

// Writes a result as one line of text and returns its length, or 0 without arguments to work with.
// Buf ends with a zero whenever Size is above 0. The task's settings come first, then the figures
// of its protocol, which are printed even when ErrCode is set.
size_t QN_PrbCMngrFormatTaskRes(const QNCTRL_PROBE_C_TASK_RESULT *R, char *Buf, size_t Size)
{
    if (R == nullptr || Buf == nullptr || Size == 0)
        return 0;
    Buf[0] = '\0';
    DumpLine l{Buf, Size};
    const QNCTRL_PROBE_C_TASK_CONF &c = R->TaskConf;
    char key[sizeof(c.TaskKey)];
    // The precision keeps the read inside the field should the key have no end mark.
    snprintf(key, sizeof(key), "%.*s", static_cast<int>(sizeof(c.TaskKey) - 1), c.TaskKey);
    l.Add("Get task result, modId:%u taskId:%u proto:%s TaskKey:%s , ErrCode %u, ", c.ModuleId, c.TaskId,
          QNCtrl_ProbeProtoStrByType(c.Protocol), key, R->ErrCode);
    l.Add("ReportOutput:%d, AllowRelated:%d, VpnId:%u, ", c.ReportOutput ? 1 : 0, c.AllowRelated ? 1 : 0, c.VpnId);
    if (c.SrcAddrType == QN_NET_ADDR_IPV4) {
        l.Add("Src:");
        l.V4(c.SrcMatch.Ipv4);
        l.Add(", ");
    } else if (c.SrcAddrType == QN_NET_ADDR_IPV6) {
        l.Add("Src:");
        l.V6(c.SrcMatch.Ipv6.In6.U6Addr8);
        l.Add(", ");
    }
    l.Add("SrcPort:%u-%u, ", c.SrcPortStart, c.SrcPortEnd);
    if (c.DstType == QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V4 || c.DstType == QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V6) {
        // The domain is bounded in the same way, at one character less than its field.
        l.Add("Dst:%.*s, ", QNCTRL_PROBE_C_DOMAIN_LEN - 1, c.DstMatch.Domain);
    } else if (c.DstType == QNCTRL_PROBE_C_DST_TYPE_IP_V4) {
        l.Add("Dst:");
        l.V4(c.DstMatch.Ipv4);
        l.Add(", ");
    } else if (c.DstType == QNCTRL_PROBE_C_DST_TYPE_IP_V6) {
        l.Add("Dst:");
        l.V6(c.DstMatch.Ipv6.In6.U6Addr8);
        l.Add(", ");
    }
    l.Add("DstPort:%u, ", c.DstPort);
    switch (c.Protocol) {
    case QN_PROBE_PROTO_HTTP:
    case QN_PROBE_PROTO_HTTPS:
        l.Add("HttpCode:%u, Latency:%u, ParsedIp:", R->HttpResult.HttpCode, R->HttpResult.Latency);
        l.Addr(R->HttpResult.ParseDstIp);
        l.Add(", ");
        break;
    case QN_PROBE_PROTO_ICMP_PING:
    case QN_PROBE_PROTO_TCP_PING: {
        const QNCTRL_PROBE_C_TASK_PING_RESULT &p = R->PingResult;
        l.Add("MaxLatency:%u, MinLatency:%u, Latency:%u, Jitter:%u, PktLoss:%u, ", p.MaxLatency, p.MinLatency,
              p.Latency, p.Jitter, p.PktLoss);
        l.Add("ParsedDst:");
        l.Addr(p.DstIp);
        l.Add(", ");
        break;
    }
    case QN_PROBE_PROTO_DNS: {
        const QNCTRL_PROBE_C_TASK_DNS_RESULT &d = R->DnsResult;
        l.Add("MaxLatency:%u, MinLatency:%u, Latency:%u, Jitter:%u, PktLoss:%u, AnswerNum:%u, Answers:{", d.MaxLatency,
              d.MinLatency, d.Latency, d.Jitter, d.PktLoss, d.AnswerArrNum);
        // The count printed above is the one reported; the loop is held to the size of the array,
        // so a larger count cannot lead past its end. The addresses of each answer and the hops
        // and packets of a trace are treated alike.
        uint32_t n = d.AnswerArrNum < QNCTRL_PROBE_C_DNS_ANSWER_MAX ? d.AnswerArrNum : QNCTRL_PROBE_C_DNS_ANSWER_MAX;
        for (uint32_t i = 0; i < n; ++i) {
            const QNCTRL_PROBE_C_TASK_DNS_PKT_RES &a = d.Answers[i];
            l.Add("[Success:%u, ErrCode:%u, AnswerCount:%u, Answers:(", a.Success, a.ErrorCode, a.AnswerIpCount);
            uint32_t k =
                a.AnswerIpCount < QNCTRL_PROBE_C_DNS_ANSWER_IP_MAX ? a.AnswerIpCount : QNCTRL_PROBE_C_DNS_ANSWER_IP_MAX;
            for (uint32_t j = 0; j < k; ++j) {
                l.Addr(a.AnswerIp[j]);
                l.Add(" ");
            }
            l.Add(")]");
        }
        l.Add("}, ");
        break;
    }
    case QN_PROBE_PROTO_TRACE_RT: {
        const QNCTRL_PROBE_C_TASK_TRACERT_RESULT &t = R->TraceRtResult;
        l.Add("Reachable:%u, TTLResNum:%u, ParsedDst:", t.Reachable ? 1u : 0u, t.TTLResNum);
        l.Addr(t.DstIp);
        l.Add(" TTLRes:");
        uint32_t n = t.TTLResNum < QNCTRL_PROBE_C_TRACE_MAX_TTL ? t.TTLResNum : QNCTRL_PROBE_C_TRACE_MAX_TTL;
        for (uint32_t i = 0; i < n; ++i) {
            const QNCTRL_PROBE_C_TRACERT_LTT_RES &h = t.TTLRes[i];
            l.Add("[ThisTTL:%u, PktResNum:%u, ip:", h.ThisTTL, h.PktResNum);
            l.Addr(h.Ip);
            l.Add(" PktRes:(");
            uint32_t k =
                h.PktResNum < QNCTRL_PROBE_C_TRACE_MAX_PKT_PER_TTL ? h.PktResNum : QNCTRL_PROBE_C_TRACE_MAX_PKT_PER_TTL;
            for (uint32_t j = 0; j < k; ++j)
                l.Add("%u ", h.PktRes[j].Latency);
            l.Add(")]");
        }
        break;
    }
    default:
        break;
    }
    // A result of many hops or answers does not fit: its end says so.
    if (l.Full) {
        QN_TextMarkCut(Buf, Size);
        // The length is measured again because marking the cut changed the end of the text.
        return strlen(Buf);
    }
    return l.Len;
}

// Receives each result from the engine: logs it, then stores it in the node with the same key and
// task id. It takes the list lock itself and can run while an add is still starting tasks. A
// result without a node makes the engine delete the task.
void _QN_PrbCMngrTaskResCb(QNCTRL_PROBE_C_TASK_RESULT *TaskRes)
{
    if (TaskRes == nullptr)
        return;
    const QNCTRL_PROBE_C_TASK_CONF &c = TaskRes->TaskConf;
    {
        static const size_t kDumpSize = 4096;
        char *dump = static_cast<char *>(QN_AgentMemAlloc(kDumpSize));
        if (dump == nullptr) {
            // Without memory only the log line is lost; the result itself is still stored.
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Apply mem failed!");
        } else {
            QN_PrbCMngrFormatTaskRes(TaskRes, dump, kDumpSize);
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "%s", dump);
            QN_AgentMemFree(dump);
        }
    }
    bool found = false;
    {
        std::lock_guard<std::recursive_mutex> g(sg_PrbCMngrProbeObjListLock);
        // Results after the stop find no object.
        if (sg_PrbCMngrInited.load()) {
            // One byte more than the field, all zero, so that the comparison by strcmp finds an
            // end even if the key fills its field.
            char key[sizeof(c.TaskKey) + 1] = {};
            memcpy(key, c.TaskKey, sizeof(c.TaskKey));
            auto it = FindObj_NL(key);
            if (it != sg_PrbCMngrProbeObjList.end()) {
                for (auto &t : it->TaskList) {
                    // Both must match: the key leads to the object, and the id tells its tasks
                    // apart and keeps out results of an earlier object that had the same key.
                    if (t.TaskId == c.TaskId) {
                        // A result not yet reported is replaced by the newer one; a node holds one
                        // result, not a queue.
                        t.TaskRes = *TaskRes;
                        found = true;
                        break;
                    }
                }
            }
        }
    }
    if (found) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "%.127s(%s) get result success.", c.TaskKey,
                     QNCtrl_ProbeProtoStrByType(c.Protocol));
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "%.127s(%s), taskid %u not found, delete it", c.TaskKey,
                     QNCtrl_ProbeProtoStrByType(c.Protocol), c.TaskId);
        // Called after the list lock is released. It stops a repeating task that would otherwise
        // go on sending results nobody takes.
        QNCtrl_ProbeCDelTask(c.ModuleId, c.TaskId);
    }
}

namespace {

// A slot that is zero throughout means that nothing waits. A stored result cannot look like that,
// since it carries the object's nonempty key, and a node set by SetNodeError has a nonzero code.
bool HoldsResult(const QN_PRBC_MNGR_PROBE_TSK_NODE &T)
{
    static const QNCTRL_PROBE_C_TASK_RESULT zero = {};
    return memcmp(&T.TaskRes, &zero, sizeof(zero)) != 0;
}

// Says whether an object belongs in this round; the caller holds the list lock. A health check
// waits until every task has a result, so its results go out together, while other modules are due
// with the first one.
bool ObjDue(const QN_PRBC_MNGR_PROBE_OBJ_NODE &O)
{
    if (O.ModId == QN_PROBE_ORCH_MOD_HEALTH_CHECK) {
        for (const auto &t : O.TaskList)
            if (!HoldsResult(t))
                return false;
        // A health check without tasks also gets here: it is reported once with no results and
        // then leaves the list, having no nodes.
        return true;
    }
    for (const auto &t : O.TaskList)
        if (HoldsResult(t))
            return true;
    return false;
}

// Builds the ping part of a result in the message's memory. R gets it only at the end, so a
// failure on the way leaves R without a ping result. It also serves TCP ping.
QN_ERR_T FillPing(QN_MSG *Msg, const QNCTRL_PROBE_C_TASK_PING_RESULT &P, ProbeTaskResult *R)
{
    PingResult *p = QnArenaNew<PingResult>(Msg, ping_result__init);
    if (p == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.");
        return -EOVERFLOW;
    }
    p->latency = P.Latency;
    p->jitter = P.Jitter;
    p->pktloss = P.PktLoss;
    p->has_maxlatency = p->has_minlatency = p->has_maxlatencydiff = 1;
    p->maxlatency = P.MaxLatency;
    p->minlatency = P.MinLatency;
    // The spread between slowest and fastest packet: 40 and 25 give 15.
    p->maxlatencydiff = P.MaxLatency - P.MinLatency;
    // An address of zero is left out of the report, for IPv4 here and for IPv6 below, so a
    // receiver does not take it for a destination.
    if (P.DstIp.IpType == QN_IN_ADDR_TYPE_IPV4 && P.DstIp.Ip != 0) {
        p->has_dstip = 1;
        p->dstip = P.DstIp.Ip;
    } else if (P.DstIp.IpType == QN_IN_ADDR_TYPE_IPV6) {
        QN_IN6_ADDR a;
        memcpy(a.In6.U6Addr8, P.DstIp.Ip6, 16);
        if (!IsZero6(a)) {
            if (QN_SetIpv6PbByIpv6Addr(Msg, P.DstIp.Ip6, &p->dstipv6) != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set ipv6 protobuf by ipv6 addr failed(%d:%s)", -EOVERFLOW,
                             strerror(EOVERFLOW));
                return -EOVERFLOW;
            }
            // Set only after the address was stored, so the flag never announces a field that
            // could not be filled.
            p->has_dstipv6 = 1;
        }
    }
    R->pingresult = p;
    return 0;
}

void Ipv6TooLong()
{
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set ipv6 protobuf by ipv6 addr failed(%d:%s)", -EOVERFLOW, strerror(EOVERFLOW));
}

// A NetAddr of the address: addrType 1 with ipv4, or 2 with ipv6; left at its initial values for
// another type. 0, or -75 when the arena is full.
QN_ERR_T FillNetAddr(QN_MSG *Msg, const QN_AGENT_NET_ADDR &A, NetAddr *N)
{
    if (A.IpType == QN_IN_ADDR_TYPE_IPV4) {
        N->addrtype = 1;
        N->has_ipv4 = 1;
        N->ipv4 = A.Ip;
    } else if (A.IpType == QN_IN_ADDR_TYPE_IPV6) {
        N->addrtype = 2;
        if (QN_SetIpv6PbByIpv6Addr(Msg, A.Ip6, &N->ipv6) != 0) {
            Ipv6TooLong();
            return -EOVERFLOW;
        }
        N->has_ipv6 = 1;
    }
    return 0;
}

// Builds the DNS part: the figures over all packets, the source address if there is one, and a
// record for each answer. Every nonzero code means that the message has no room, and the caller
// treats the different values alike.
QN_ERR_T FillDns(QN_MSG *Msg, const QNCTRL_PROBE_C_TASK_CONF &Conf, const QNCTRL_PROBE_C_TASK_DNS_RESULT &D,
                 ProbeTaskResult *R)
{
    DNSResult *d = QnArenaNew<DNSResult>(Msg, dnsresult__init);
    if (d == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.");
        return -ENOMEM;
    }
    d->has_latency = d->has_jitter = d->has_pktloss = 1;
    d->has_maxlatency = d->has_minlatency = d->has_maxlatencydiff = 1;
    d->latency = D.Latency;
    d->jitter = D.Jitter;
    d->pktloss = D.PktLoss;
    d->maxlatency = D.MaxLatency;
    d->minlatency = D.MinLatency;
    d->maxlatencydiff = D.MaxLatency - D.MinLatency;
    // A source that is still zero was left unset by the configuration; it is then omitted from the
    // report.
    bool v4src = Conf.SrcAddrType == QN_NET_ADDR_IPV4 && Conf.SrcMatch.Ipv4 != 0;
    bool v6src = Conf.SrcAddrType == QN_NET_ADDR_IPV6 && !IsZero6(Conf.SrcMatch.Ipv6);
    if (v4src || v6src) {
        NetAddr *src = QnArenaNew<NetAddr>(Msg, net_addr__init);
        if (src == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.");
            return -ENOMEM;
        }
        // The configuration and the report use different address types, so the source passes
        // through the common one that FillNetAddr accepts.
        QN_AGENT_NET_ADDR a;
        memset(&a, 0, sizeof(a));
        if (v4src) {
            a.IpType = QN_IN_ADDR_TYPE_IPV4;
            a.Ip = Conf.SrcMatch.Ipv4;
        } else {
            a.IpType = QN_IN_ADDR_TYPE_IPV6;
            memcpy(a.Ip6, Conf.SrcMatch.Ipv6.In6.U6Addr8, 16);
        }
        if (FillNetAddr(Msg, a, src) != 0)
            return -EOVERFLOW;
        d->srcaddr = src;
    }
    // Held to the size of the Answers array, whatever count the result states.
    size_t n = D.AnswerArrNum < QNCTRL_PROBE_C_DNS_ANSWER_MAX ? D.AnswerArrNum : QNCTRL_PROBE_C_DNS_ANSWER_MAX;
    ResRecord **recs = n > 0 ? QnArenaArray<ResRecord *>(Msg, n) : nullptr;
    if (n > 0 && recs == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.");
        return -ENOMEM;
    }
    for (size_t i = 0; i < n; ++i) {
        const QNCTRL_PROBE_C_TASK_DNS_PKT_RES &ans = D.Answers[i];
        ResRecord *rec = QnArenaNew<ResRecord>(Msg, res_record__init);
        if (rec == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.");
            return -EOVERFLOW;
        }
        rec->success = ans.Success;
        rec->has_errorcode = 1;
        rec->errorcode = ans.ErrorCode;
        size_t ips =
            ans.AnswerIpCount < QNCTRL_PROBE_C_DNS_ANSWER_IP_MAX ? ans.AnswerIpCount : QNCTRL_PROBE_C_DNS_ANSWER_IP_MAX;
        // Addresses are sent only for an answer without an error; otherwise the record has its
        // error code and an empty list.
        if (ans.ErrorCode == 0 && ips > 0) {
            NetAddr **addrs = QnArenaArray<NetAddr *>(Msg, ips);
            if (addrs == nullptr) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.");
                return -EOVERFLOW;
            }
            for (size_t k = 0; k < ips; ++k) {
                addrs[k] = QnArenaNew<NetAddr>(Msg, net_addr__init);
                if (addrs[k] == nullptr || FillNetAddr(Msg, ans.AnswerIp[k], addrs[k]) != 0) {
                    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.");
                    return -EOVERFLOW;
                }
            }
            // The count is set after every address is in place, so it never covers an empty
            // pointer.
            rec->n_dstaddr = ips;
            rec->dstaddr = addrs;
        }
        recs[i] = rec;
    }
    d->n_resrecords = n;
    d->resrecords = recs;
    R->dnsresult = d;
    return 0;
}

// Builds the HTTP part of a result, which tells whether the target answered and, for IPv4, at
// which address.
QN_ERR_T FillHttp(QN_MSG *Msg, const QNCTRL_PROBE_C_TASK_HTTP_RESULT &H, ProbeTaskResult *R)
{
    HttpResult *h = QnArenaNew<HttpResult>(Msg, http_result__init);
    if (h == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.");
        return -EOVERFLOW;
    }
    // Only status 200 counts as reachable: 204 or 301 gives 0, and the address is then left out as
    // well.
    h->reachable = H.HttpCode == 200 ? 1 : 0;
    if (h->reachable && H.ParseDstIp.IpType == QN_IN_ADDR_TYPE_IPV4 && H.ParseDstIp.Ip != 0) {
        h->has_dstip = 1;
        h->dstip = H.ParseDstIp.Ip;
    }
    R->httpresult = h;
    return 0;
}

// Builds the trace part of a result: one item for each hop, with the latency of each of its
// packets. The numbers of hops and packets are both held to the sizes of their arrays.
QN_ERR_T FillTrace(QN_MSG *Msg, const QNCTRL_PROBE_C_TASK_TRACERT_RESULT &T, ProbeTaskResult *R)
{
    TraceResult *t = QnArenaNew<TraceResult>(Msg, trace_result__init);
    if (t == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.");
        return -EOVERFLOW;
    }
    t->isreachable = T.Reachable ? 1 : 0;
    if (T.DstIp.IpType == QN_IN_ADDR_TYPE_IPV4) {
        t->has_dstip = 1;
        t->dstip = T.DstIp.Ip;
    }
    size_t n = T.TTLResNum < QNCTRL_PROBE_C_TRACE_MAX_TTL ? T.TTLResNum : QNCTRL_PROBE_C_TRACE_MAX_TTL;
    TraceResultItem **items = n > 0 ? QnArenaArray<TraceResultItem *>(Msg, n) : nullptr;
    if (n > 0 && items == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.");
        return -EOVERFLOW;
    }
    for (size_t i = 0; i < n; ++i) {
        const QNCTRL_PROBE_C_TRACERT_LTT_RES &hop = T.TTLRes[i];
        TraceResultItem *it = QnArenaNew<TraceResultItem>(Msg, trace_result_item__init);
        size_t pkts =
            hop.PktResNum < QNCTRL_PROBE_C_TRACE_MAX_PKT_PER_TTL ? hop.PktResNum : QNCTRL_PROBE_C_TRACE_MAX_PKT_PER_TTL;
        // No array is requested for a hop without packets, so a null pointer is a failure only if
        // pkts is above 0; the check below makes that distinction.
        uint32_t *rtt = pkts > 0 ? QnArenaArray<uint32_t>(Msg, pkts) : nullptr;
        if (it == nullptr || (pkts > 0 && rtt == nullptr)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.");
            return -EOVERFLOW;
        }
        // An IPv6 hop goes into its own field; its first bytes are no IPv4 address.
        if (hop.Ip.IpType == QN_IN_ADDR_TYPE_IPV6) {
            it->ip = 0;
            if (QN_SetIpv6PbByIpv6Addr(Msg, hop.Ip.Ip6, &it->ipv6) != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.");
                return -EOVERFLOW;
            }
            it->has_ipv6 = 1;
        } else {
            it->ip = hop.Ip.Ip;
        }
        it->has_ttl = 1;
        it->ttl = hop.ThisTTL;
        for (size_t k = 0; k < pkts; ++k)
            rtt[k] = hop.PktRes[k].Latency;
        it->n_rtt = pkts;
        it->rtt = rtt;
        items[i] = it;
    }
    t->n_traceresitem = n;
    t->traceresitem = items;
    R->traceresult = t;
    return 0;
}

// Fills one task result; *Release when the node is to go once the report is sent, else its
// result is cleared then. The node itself is left as it is.
QN_ERR_T GetTskResult_NL(QN_MSG *Msg, const QN_PRBC_MNGR_PROBE_TSK_NODE &T, ProbeTaskResult *R, bool *Release)
{
    // The result is only read here. Clearing or removing the node is left to the report round,
    // because the message may still be refused.
    const QNCTRL_PROBE_C_TASK_RESULT &res = T.TaskRes;
    R->probeprotocol = res.TaskConf.Protocol;
    R->istaskend = 1;
    if (res.TaskConf.ReportOutput) {
        R->has_outputtype = R->has_outputid = 1;
        R->outputtype = res.OutputType;
        R->outputid = res.OutputId;
    }
    QN_ERR_T rc = 0;
    // With an error there are no figures to send, only the code. A task that will not run again is
    // released even if its interval is not 0.
    if (res.ErrCode != 0) {
        R->errorcode = res.ErrCode;
        if (res.IsNotExecPeriodically)
            *Release = true;
    } else {
        switch (res.TaskConf.Protocol) {
        case QN_PROBE_PROTO_ICMP_PING:
            if ((rc = FillPing(Msg, res.PingResult, R)) != 0)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get ping task result failed!");
            break;
        case QN_PROBE_PROTO_TCP_PING:
            // A TCP ping result has the ping result's form.
            if ((rc = FillPing(Msg, res.TcpingResult, R)) != 0)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get tcping task result failed!");
            break;
        case QN_PROBE_PROTO_DNS:
            if ((rc = FillDns(Msg, res.TaskConf, res.DnsResult, R)) != 0)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get dns task result failed!");
            break;
        case QN_PROBE_PROTO_HTTP:
        case QN_PROBE_PROTO_HTTPS:
            rc = FillHttp(Msg, res.HttpResult, R);
            break;
        case QN_PROBE_PROTO_TRACE_RT:
            rc = FillTrace(Msg, res.TraceRtResult, R);
            break;
        default:
            // Reported with its protocol and nothing more: kept, it would come back every round.
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Unknown probe protocol %u!", res.TaskConf.Protocol);
        }
    }
    // Returns before the release flag is decided, so a result that did not fit stays with its
    // node.
    if (rc != 0)
        return rc;
    // A one-shot task brings no second result, so its node can go. With an interval of 30000 the
    // node stays and only its slot is cleared.
    if (res.TaskConf.TaskIntervalMs == 0)
        *Release = true;
    return 0;
}

// A task node whose result went into the round's report, and what becomes of it once the message
// layer has taken the report.
struct TakenTask {
    std::list<QN_PRBC_MNGR_PROBE_TSK_NODE>::iterator Task;
    bool Release;
};

// The objects of a round with the nodes taken from each. The iterators stay valid because the
// round holds the list lock from collecting to clearing.
struct TakenObj {
    std::list<QN_PRBC_MNGR_PROBE_OBJ_NODE>::iterator Obj;
    std::vector<TakenTask> Tasks;
};

// Collects the waiting results of one object into E and notes their nodes in Taken; the caller
// holds the list lock. It changes no node. After a nonzero code E may still have the results that
// fitted.
QN_ERR_T GetObjResult_NL(QN_MSG *Msg, QN_PRBC_MNGR_PROBE_OBJ_NODE &O, ProbeResult *E, std::vector<TakenTask> *Taken)
{
    // Counts the places needed before allocating them: all tasks of a health check, otherwise only
    // those with a result.
    size_t want = 0;
    for (const auto &t : O.TaskList)
        want += O.ModId == QN_PROBE_ORCH_MOD_HEALTH_CHECK || HoldsResult(t) ? 1 : 0;
    ProbeTaskResult **arr = want > 0 ? QnArenaArray<ProbeTaskResult *>(Msg, want) : nullptr;
    if (want > 0 && arr == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.");
        return -EOVERFLOW;
    }
    QN_ERR_T last = 0;
    size_t n = 0;
    for (auto it = O.TaskList.begin(); it != O.TaskList.end();) {
        auto next = std::next(it);
        // The second condition keeps the writes inside the array of want places.
        if (!HoldsResult(*it) || n >= want) {
            it = next;
            continue;
        }
        ProbeTaskResult *r = QnArenaNew<ProbeTaskResult>(Msg, probe_task_result__init);
        // Returning here leaves E with a count of 0, so the caller drops the entry and all nodes
        // of this object keep their results for a later round.
        if (r == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.");
            return -EOVERFLOW;
        }
        bool release = false;
        last = GetTskResult_NL(Msg, *it, r, &release);
        if (last != 0) {
            // Only the arena runs out here: this node and the ones after it wait for a round
            // with room.
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get task result faield! ret %d", last);
            break;
        }
        // Array and Taken grow together, only after the result was filled completely, so exactly
        // the nodes whose results are in E are cleared later.
        arr[n++] = r;
        Taken->push_back({it, release});
        it = next;
    }
    // Also reached after the break above, with n covering only the results that are complete.
    E->n_taskresult = n;
    E->taskresult = arr;
    return last;
}

} // namespace

// One report round; its arguments are not used. It collects due objects into a message, sends it
// and only then updates the nodes. Each return before that leaves the nodes as they were, so the
// next round finds the same results again.
void QN_PrbCMngrResultReport(int, short, void *)
{
    if (!sg_PrbCMngrInited.load())
        return;
    // A round takes the results out of their nodes (one-shot ones for good): while the controller
    // link lets no report out they wait for a round that can send them.
    if (!_QN_SendMsgStatusCheck(QN_PRBC_MNGR_RESULT_MSG_TYPE))
        return;
    QN_MSG *msg = QN_AllocMsg();
    if (msg == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.");
        return;
    }
    ProbeResultC2O *res = QnArenaNew<ProbeResultC2O>(msg, probe_result__c2_o__init);
    if (res == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.");
        QN_FreeMsg(msg);
        return;
    }
    // Attached to the message at once; the fields that count its entries are filled in shortly
    // before sending.
    msg->Payload->msgbase->proberesult = res;
    // The places of the round's entries come first, so a round that fills the arena can still
    // send what it took.
    ProbeResult **entries = QnArenaArray<ProbeResult *>(msg, QN_PRBC_MNGR_REPORT_MAX);
    if (entries == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.");
        QN_FreeMsg(msg);
        return;
    }
    size_t count = 0;
    // The nodes keep their results until the message layer has taken the report: the link may
    // stop letting reports out after the check above, and a refused report loses nothing. The
    // lock stays held until then, so no newer result lands in a node between.
    std::vector<TakenObj> taken;
    std::lock_guard<std::recursive_mutex> g(sg_PrbCMngrProbeObjListLock);
    for (auto it = sg_PrbCMngrProbeObjList.begin(); it != sg_PrbCMngrProbeObjList.end(); ++it) {
        // A full round leaves the remaining due objects for the next one.
        if (count >= QN_PRBC_MNGR_REPORT_MAX)
            break;
        // Objects that are not due take up no place in the round.
        if (!ObjDue(*it))
            continue;
        ProbeResult *e = QnArenaNew<ProbeResult>(msg, probe_result__init);
        // The message gets its own copy of the key in its own memory, as the object may be erased
        // before the message is finished with.
        char *key = e != nullptr ? QnArenaStrDup(msg, it->ObjKey) : nullptr;
        if (key == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.");
            break;
        }
        e->has_modid = 1;
        e->modid = it->ModId;
        e->probetaskid = key;
        // A collection fails only when the arena is full: what it took goes out now, the
        // object keeps the rest, and the objects after it wait for the next round.
        TakenObj t{it, {}};
        const bool full = GetObjResult_NL(msg, *it, e, &t.Tasks) != 0;
        if (full)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Report result for %s failed!", it->ObjKey);
        // An object that did not fit at all adds no entry and is not noted as taken. One that
        // fitted partly is sent with what it has.
        if (!full || e->n_taskresult > 0) {
            entries[count++] = e;
            taken.push_back(std::move(t));
        }
        if (full)
            break;
    }
    struct timeval tv;
    // With nothing collected no empty report is sent.
    if (count == 0) {
        QN_FreeMsg(msg);
        return;
    }
    // Nothing has been taken out of the nodes yet, so giving up here costs only this round.
    if (gettimeofday(&tv, nullptr) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get timestamp failed %d.", -errno);
        QN_FreeMsg(msg);
        return;
    }
    res->proberesult = entries;
    res->n_proberesult = count;
    res->has_timestamp = 1;
    // Microseconds since the epoch: 2 seconds and 5 microseconds give 2000005. The cast comes
    // before the multiplication so that it is done in 64 bits.
    res->timestamp = static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
    // 0: the message layer took and freed it; any other result leaves it here to free once.
    int rc = QN_SendMsg(msg, msg->Payload->msgbase, QN_PRBC_MNGR_RESULT_MSG_TYPE, 0, nullptr);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send stats report msg failed, ret = %d!\n\n", rc);
        QN_FreeMsg(msg);
        return;
    }
    // Sent: each result is reported once. A periodic node waits for its next result, a one-shot
    // node goes, and so does an object left without nodes.
    for (auto &o : taken) {
        for (auto &t : o.Tasks) {
            // Erasing one node leaves the iterators to the others valid, so the remaining entries
            // can still be used.
            if (t.Release)
                o.Obj->TaskList.erase(t.Task);
            else
                memset(&t.Task->TaskRes, 0, sizeof(t.Task->TaskRes));
        }
        // Checked after all nodes of the object are handled, since erasing it also destroys the
        // list the task iterators point into.
        if (o.Obj->TaskList.empty())
            sg_PrbCMngrProbeObjList.erase(o.Obj);
    }
}

// Returns copies made under the lock, so the caller can use them freely, though the list may have
// changed by then.
std::vector<std::string> QN_PrbCMngrKeys(void)
{
    std::lock_guard<std::recursive_mutex> g(sg_PrbCMngrProbeObjListLock);
    std::vector<std::string> out;
    for (const auto &o : sg_PrbCMngrProbeObjList)
        out.emplace_back(o.ObjKey);
    return out;
}

// The ids in the order of the object's tasks, or an empty vector for an unknown key. Nodes already
// reported and removed no longer appear.
std::vector<uint16_t> QN_PrbCMngrTaskIds(const std::string &Key)
{
    std::lock_guard<std::recursive_mutex> g(sg_PrbCMngrProbeObjListLock);
    std::vector<uint16_t> out;
    auto it = FindObj_NL(Key.c_str());
    if (it != sg_PrbCMngrProbeObjList.end())
        for (const auto &t : it->TaskList)
            out.push_back(t.TaskId);
    return out;
}

// Reads 0 before init and after exit, when no block is held.
uint16_t QN_PrbCMngrEchoIdStart(void)
{
    return sg_PrbCMngrInited.load() ? sg_PrbCMngrIcmpEchoIdConf.EchoIdStart : 0;
}
