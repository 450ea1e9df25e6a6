/*
 * Keeps the probe tasks in a table of hash buckets, judges whether a task's parameters are
 * acceptable, and allocates and frees the task nodes. A node is sized from its configuration,
 * entered in the table under its key, looked up under the bucket's lock, and unlinked before it is
 * freed. The table has to be initialised first: until then lookups find nothing and additions are
 * refused. Each bucket has its own list and lock, so tasks in different buckets do not hold each
 * other up. A status text is made by walking the same lists.
 */
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCEngine.h"

#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "librtc/agent_log.h"
#include "tessel/common/qn_safe_str.h"

namespace {

// Lock guards Head and the Next links of the nodes behind it. It is recursive so that a thread
// already holding it through QNCtrl_ProbeCLockHashMap can still call the functions that lock for
// themselves, such as the unlinking one.
struct QNCTRL_PROBE_C_TASK_HASH_MAP {
    volatile BOOL Inited = FALSE;
    QNCTRL_PROBE_C_LIST_NODE *Head = nullptr; // insertion order
    std::recursive_mutex Lock;
};

QNCTRL_PROBE_C_TASK_HASH_MAP sg_ProbeCHashMap[QNCTRL_PROBE_C_HASH_BUCKETS];

// Keys with the same remainder share one list and one lock, so a lookup must compare the full key,
// and locking and looking up must use the same key.
QNCTRL_PROBE_C_TASK_HASH_MAP &Bucket(uint32_t IdOrKey)
{
    return sg_ProbeCHashMap[IdOrKey % QNCTRL_PROBE_C_HASH_BUCKETS];
}

bool IsZero6(const QN_IN6_ADDR &A)
{
    for (uint8_t b : A.In6.U6Addr8)
        if (b != 0)
            return false;
    return true;
}

// Budget needed by PktNum requests PktIntervalMs apart and the wait after the last one; 64-bit so
// that large counts cannot wrap into a small need.
uint64_t PktBudget(uint32_t PktNum, uint32_t PktIntervalMs, uint32_t PktTimeoutMs)
{
    // The first request needs no interval before it: 10 requests 1000 ms apart with a 2000 ms wait
    // need 9 * 1000 + 2000 = 11000 ms. PktNum must not be 0, since PktNum - 1 would wrap to
    // 4294967295; the callers refuse 0 first.
    return static_cast<uint64_t>(PktNum - 1) * PktIntervalMs + PktTimeoutMs;
}

int Refuse(int Rule, char *Msg, size_t MsgSize, const char *Fmt, ...) __attribute__((format(printf, 4, 5)));
// Hands Rule back so that a check can write its message and return in one statement. The text is
// cut to MsgSize, and without a buffer just the number is returned.
int Refuse(int Rule, char *Msg, size_t MsgSize, const char *Fmt, ...)
{
    if (Msg != nullptr && MsgSize > 0) {
        va_list ap;
        va_start(ap, Fmt);
        vsnprintf(Msg, MsgSize, Fmt, ap);
        va_end(ap);
    }
    return Rule;
}

// Gives the size of one entry and, through *Count, how many the task needs. A size of 0 means an
// unknown protocol, in which case *Count is left alone.
size_t PktAreaSize(const QNCTRL_PROBE_C_TASK_CONF *Conf, size_t *Count)
{
    switch (Conf->Protocol) {
    case QN_PROBE_PROTO_ICMP_PING:
        *Count = Conf->PingConf.PktNum;
        return sizeof(QNCTRL_PROBE_C_PING_PKT_INFO);
    case QN_PROBE_PROTO_DNS:
        *Count = Conf->DnsConf.PktNum;
        return sizeof(QNCTRL_PROBE_C_DNS_PKT_INFO);
    case QN_PROBE_PROTO_TCP_PING:
        *Count = Conf->TcpingConf.PktNum;
        return sizeof(QNCTRL_PROBE_C_TCPING_PKT_INFO);
    case QN_PROBE_PROTO_HTTP:
    case QN_PROBE_PROTO_HTTPS:
        *Count = 0;
        // HTTP tasks have no entries, but the size must not be 0 or the caller would take the
        // protocol for an unknown one; 1 * 0 adds no bytes.
        return 1;
    // One entry per hop, not per packet, and capped so that an unchecked MaxTTL cannot enlarge the
    // area.
    case QN_PROBE_PROTO_TRACE_RT:
        *Count = Conf->TraceRtConf.MaxTTL < QNCTRL_PROBE_C_TRACE_MAX_TTL ? Conf->TraceRtConf.MaxTTL
                                                                         : QNCTRL_PROBE_C_TRACE_MAX_TTL;
        return sizeof(QNCTRL_PROBE_C_TRACERT_LTT_RES);
    default:
        return 0;
    }
}

} // namespace

const char *QNCtrl_ProbeProtoStrByType(uint32_t Protocol)
{
    switch (Protocol) {
    case QN_PROBE_PROTO_HTTP:
        return "Http";
    case QN_PROBE_PROTO_TRACE_RT:
        return "TraceRt";
    case QN_PROBE_PROTO_HTTPS:
        return "Https";
    case QN_PROBE_PROTO_ICMP_PING:
        return "Ping";
    case QN_PROBE_PROTO_TCP_PING:
        return "Tcping";
    case QN_PROBE_PROTO_DNS:
        return "DNS";
    default:
        return "Unknown";
    }
}

// Resets the heads without freeing what hangs on them, so the table must hold no nodes when this
// runs.
void _QNCtrl_ProbeCInitHashMap(void)
{
    for (auto &b : sg_ProbeCHashMap) {
        std::lock_guard<std::recursive_mutex> g(b.Lock);
        b.Head = nullptr;
        b.Inited = TRUE;
    }
}

void _QNCtrl_ProbeCReleaseHashMap(void)
{
    for (auto &b : sg_ProbeCHashMap) {
        b.Inited = FALSE;
        std::lock_guard<std::recursive_mutex> g(b.Lock);
        QNCTRL_PROBE_C_LIST_NODE *n = b.Head;
        b.Head = nullptr;
        while (n != nullptr) {
            // Read before the node is freed, because the link lies inside the node.
            QNCTRL_PROBE_C_LIST_NODE *next = n->Next;
            QNCtrl_ProbeCFreeTaskNode(n);
            n = next;
        }
    }
}

// Also blocks work on the other keys of this bucket. A node found while the lock is held can be
// used until the unlock with the same key; on an uninitialised bucket nothing is locked.
void QNCtrl_ProbeCLockHashMap(uint32_t TaskIdOrKey)
{
    auto &b = Bucket(TaskIdOrKey);
    if (b.Inited)
        b.Lock.lock();
}

void QNCtrl_ProbeCUnlockHashMap(uint32_t TaskIdOrKey)
{
    auto &b = Bucket(TaskIdOrKey);
    if (b.Inited)
        b.Lock.unlock();
}

// Takes no lock itself: the caller must hold the bucket's lock during the search and for as long
// as it uses the node, or another thread could unlink and free it. TaskId in the node is the table
// key, not the configuration's task number.
QNCTRL_PROBE_C_LIST_NODE *QNCtrl_ProbeCGetFromHashMap_NL(uint32_t Key)
{
    auto &b = Bucket(Key);
    if (!b.Inited)
        return nullptr;
    for (QNCTRL_PROBE_C_LIST_NODE *n = b.Head; n != nullptr; n = n->Next)
        if (n->TaskId == Key)
            return n;
    return nullptr;
}

BOOL _QNCtrl_ProbeCExistInHashMap_NL(uint32_t Key)
{
    return QNCtrl_ProbeCGetFromHashMap_NL(Key) != nullptr ? TRUE : FALSE;
}

// Searches for a duplicate and appends under one lock, so two threads cannot both enter the same
// key. On an error the node is not in the table and stays the caller's to free.
QN_ERR_T _QNCtrl_ProbeCAddIntoHashMap(QNCTRL_PROBE_C_LIST_NODE *Node)
{
    if (Node == nullptr)
        return -EINVAL;
    Node->Next = nullptr;
    auto &b = Bucket(Node->TaskId);
    if (!b.Inited)
        return -ENOSYS;
    std::lock_guard<std::recursive_mutex> g(b.Lock);
    // Points at the link to fill, not at a node, so an empty list and the end of a longer one are
    // handled alike.
    QNCTRL_PROBE_C_LIST_NODE **tail = &b.Head;
    for (; *tail != nullptr; tail = &(*tail)->Next)
        if ((*tail)->TaskId == Node->TaskId)
            return -EEXIST;
    *tail = Node;
    return 0;
}

// Takes the node out without freeing it, which leaves it to the caller. Null means that the key
// was not there or the bucket is not initialised.
QNCTRL_PROBE_C_LIST_NODE *_QNCtrl_ProbeCUnlinkFromHashMap(uint32_t Key)
{
    auto &b = Bucket(Key);
    if (!b.Inited)
        return nullptr;
    std::lock_guard<std::recursive_mutex> g(b.Lock);
    // p is the link that leads to the node, so removing the first one needs no special case.
    for (QNCTRL_PROBE_C_LIST_NODE **p = &b.Head; *p != nullptr; p = &(*p)->Next) {
        if ((*p)->TaskId == Key) {
            QNCTRL_PROBE_C_LIST_NODE *n = *p;
            *p = n->Next;
            n->Next = nullptr;
            return n;
        }
    }
    return nullptr;
}

// Reads Conf for sizes and protocol but does not copy it. The caller must fill in TaskId before
// adding the node, and TaskConf before freeing it, since the free picks the sockets to close by
// TaskConf.Protocol.
QNCTRL_PROBE_C_LIST_NODE *QNCtrl_ProbeCNewTaskNode(const QNCTRL_PROBE_C_TASK_CONF *Conf)
{
    if (Conf == nullptr)
        return nullptr;
    size_t count = 0;
    size_t entry = PktAreaSize(Conf, &count);
    if (entry == 0)
        return nullptr;
    // Node and packet entries are one block, the entries starting at SpecReserved, so a single
    // free releases both.
    auto *n = static_cast<QNCTRL_PROBE_C_LIST_NODE *>(
        QNCtrl_ProbeCMemAlloc(sizeof(QNCTRL_PROBE_C_LIST_NODE) + entry * count));
    if (n == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory failed!\n");
        return nullptr;
    }
    n->SpecCount = count;
    // Descriptors start at -1 because 0 is a valid one, which the free would close. HTTP tasks
    // fall into the last branch too, though the free does not look at that field for them.
    if (Conf->Protocol == QN_PROBE_PROTO_TCP_PING) {
        auto *pkts = reinterpret_cast<QNCTRL_PROBE_C_TCPING_PKT_INFO *>(n->SpecReserved);
        for (size_t i = 0; i < count; ++i)
            pkts[i].Fd = -1;
    } else if (Conf->Protocol == QN_PROBE_PROTO_DNS)
        n->MethodConf.DnsConf.Fd = -1;
    else if (Conf->Protocol == QN_PROBE_PROTO_TRACE_RT)
        n->MethodConf.TraceRtConf.Fd = -1;
    else
        n->MethodConf.PingConf.Fd = -1;
    return n;
}

// Does not unlink, so the node must already be out of the table. Any descriptor of 0 or above is
// closed here, so code that closes one earlier must set the field to -1, or a number reused
// meanwhile would be closed.
void QNCtrl_ProbeCFreeTaskNode(QNCTRL_PROBE_C_LIST_NODE *Node)
{
    if (Node == nullptr)
        return;
    // Sockets a cleared node still holds (the engine's stop frees nodes without clearing them).
    if (Node->TaskConf.Protocol == QN_PROBE_PROTO_ICMP_PING && Node->MethodConf.PingConf.Fd >= 0)
        close(Node->MethodConf.PingConf.Fd);
    if (Node->TaskConf.Protocol == QN_PROBE_PROTO_TRACE_RT && Node->MethodConf.TraceRtConf.Fd >= 0)
        close(Node->MethodConf.TraceRtConf.Fd);
    if (Node->TaskConf.Protocol == QN_PROBE_PROTO_DNS && Node->MethodConf.DnsConf.Fd >= 0)
        close(Node->MethodConf.DnsConf.Fd);
    if (Node->TaskConf.Protocol == QN_PROBE_PROTO_TCP_PING) {
        // The attempts' events died with their worker's loop: only the sockets are left.
        auto *pkts = reinterpret_cast<QNCTRL_PROBE_C_TCPING_PKT_INFO *>(Node->SpecReserved);
        for (size_t i = 0; i < Node->SpecCount; ++i)
            if (pkts[i].Fd >= 0)
                close(pkts[i].Fd);
    }
    QNCtrl_ProbeCMemFree(Node);
}

// Valid for ping nodes alone, as other protocols lay out the same area differently; it holds
// SpecCount entries.
QNCTRL_PROBE_C_PING_PKT_INFO *QNCtrl_ProbeCPingPkts(QNCTRL_PROBE_C_LIST_NODE *Node)
{
    return reinterpret_cast<QNCTRL_PROBE_C_PING_PKT_INFO *>(Node->SpecReserved);
}

// Returns 0 or the number of the first rule broken. The order counts: later rules lean on earlier
// ones, for instance on the address types being known and the packet numbers not being zero.
int QNCtrl_ProbeCTaskParamRule(const QNCTRL_PROBE_C_TASK_CONF *C, char *Msg, size_t MsgSize)
{
    if (Msg != nullptr && MsgSize > 0)
        Msg[0] = '\0';
    if (C == nullptr)
        return Refuse(1, Msg, MsgSize, "Invalid task conf.\n");
    uint32_t key = QNCtrl_ProbeCTaskKey(C->ModuleId, C->TaskId);
    // The lock covers just this lookup. A task with the same key may still be entered before the
    // caller adds its own, which is why the adding function checks again and answers -EEXIST.
    QNCtrl_ProbeCLockHashMap(key);
    BOOL exists = _QNCtrl_ProbeCExistInHashMap_NL(key);
    QNCtrl_ProbeCUnlockHashMap(key);
    if (exists)
        return Refuse(1, Msg, MsgSize, "This task has existed! moduleId=%u, taskId=%u.\n", C->ModuleId, C->TaskId);
    if (C->SrcAddrType != QN_NET_ADDR_IPV4 && C->SrcAddrType != QN_NET_ADDR_IPV6)
        return Refuse(2, Msg, MsgSize, "Invalid src addr type %d.\n", static_cast<int>(C->SrcAddrType));
    if (C->SrcPortEnd < C->SrcPortStart)
        return Refuse(3, Msg, MsgSize, "Invalid src port range [%u, %u].\n", C->SrcPortStart, C->SrcPortEnd);
    if (C->DstType == QNCTRL_PROBE_C_DST_TYPE_UNSPEC || C->DstType > QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V6)
        return Refuse(4, Msg, MsgSize, "Invalid dst addr type %d.\n", static_cast<int>(C->DstType));
    bool v4dst = C->DstType == QNCTRL_PROBE_C_DST_TYPE_IP_V4 || C->DstType == QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V4;
    // Rule 2 has left two source types and rule 4 four destination types, so comparing "is IPv4"
    // on both sides is enough to catch a mix.
    if ((C->SrcAddrType == QN_NET_ADDR_IPV4) != v4dst)
        return Refuse(5, Msg, MsgSize, "Mismatch src addr type %d and dst addr type %d.\n",
                      static_cast<int>(C->SrcAddrType), static_cast<int>(C->DstType));
    bool emptyDst = false;
    if (C->DstType == QNCTRL_PROBE_C_DST_TYPE_IP_V4)
        emptyDst = C->DstMatch.Ipv4 == 0;
    else if (C->DstType == QNCTRL_PROBE_C_DST_TYPE_IP_V6)
        emptyDst = IsZero6(C->DstMatch.Ipv6);
    else
        emptyDst = C->DstMatch.Domain[0] == '\0';
    if (emptyDst) {
        // The bound on Domain below keeps the print inside the field even when it has no
        // terminator.
        const uint8_t *b = C->DstMatch.Ipv6.In6.U6Addr8;
        uint32_t v4 = C->DstMatch.Ipv4;
        return Refuse(6, Msg, MsgSize,
                      "Invalid dsr match, DstType=%d ipv4=%u.%u.%u.%u ipv6=%02x%02x:%02x%02x:%02x%02x:%02x%02x:"
                      "%02x%02x:%02x%02x:%02x%02x:%02x%02x Domain=%.*s.\n",
                      static_cast<int>(C->DstType), v4 >> 24, (v4 >> 16) & 0xff, (v4 >> 8) & 0xff, v4 & 0xff, b[0],
                      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15],
                      QNCTRL_PROBE_C_DOMAIN_LEN, C->DstMatch.Domain);
    }
    uint32_t budget = C->TaskTimeOutMs;
    // An interval of 0 is exempt. Otherwise a cycle's budget has to fit in the interval: 60000 ms
    // every 60000 ms passes, every 30000 ms does not.
    if (budget == 0 || (C->TaskIntervalMs != 0 && C->TaskIntervalMs < budget))
        return Refuse(7, Msg, MsgSize, "Invalid taskparam: TaskTimeOutMs=%u TaskIntervalMs=%u.\n", budget,
                      C->TaskIntervalMs);
    switch (C->Protocol) {
    case QN_PROBE_PROTO_HTTP:
    case QN_PROBE_PROTO_HTTPS:
        if (C->HttpConf.CtrlTimeoutMs == 0)
            return Refuse(8, Msg, MsgSize, "Invalid CtrlTimeoutMs: cannot be zero.\n");
        if (budget < C->HttpConf.CtrlTimeoutMs)
            return Refuse(9, Msg, MsgSize, "Invalid param: CtrlTimeoutMs=%u TaskTimeOutMs=%u.\n",
                          C->HttpConf.CtrlTimeoutMs, budget);
        return 0;
    case QN_PROBE_PROTO_ICMP_PING: {
        const auto &p = C->PingConf;
        if (p.PktNum == 0 || p.PktIntervalMs == 0 || p.PktTimeoutMs == 0)
            return Refuse(10, Msg, MsgSize, "Invalid taskparam: PktNum=%u PktIntervalMs=%u PktTimeoutMs=%u.\n",
                          p.PktNum, p.PktIntervalMs, p.PktTimeoutMs);
        // An exact fit passes: the 11000 ms of 10 requests 1000 ms apart with a 2000 ms wait are
        // accepted as a budget, 10999 are refused.
        if (budget < PktBudget(p.PktNum, p.PktIntervalMs, p.PktTimeoutMs))
            return Refuse(11, Msg, MsgSize, "Invalid taskparam: PktNum=%u PktIntervalMs=%u PktTimeoutMs=%u.\n",
                          p.PktNum, p.PktIntervalMs, p.PktTimeoutMs);
        if (p.EchoId == 0)
            return Refuse(12, Msg, MsgSize, "Invalid taskparam: EchoId=0\n");
        return 0;
    }
    case QN_PROBE_PROTO_TCP_PING: {
        const auto &p = C->TcpingConf;
        if (C->DstPort == 0)
            return Refuse(13, Msg, MsgSize, "Invalid dstprot: cannot be zero.\n");
        if (p.PktNum == 0 || p.PktIntervalMs == 0 || p.PktTimeoutMs == 0)
            return Refuse(14, Msg, MsgSize, "Invalid taskparam: PktNum=%u PktIntervalMs=%u PktTimeoutMs=%u.\n",
                          p.PktNum, p.PktIntervalMs, p.PktTimeoutMs);
        if (budget < PktBudget(p.PktNum, p.PktIntervalMs, p.PktTimeoutMs))
            return Refuse(15, Msg, MsgSize, "Invalid taskparam: PktNum=%u PktIntervalMs=%u PktTimeoutMs=%u.\n",
                          p.PktNum, p.PktIntervalMs, p.PktTimeoutMs);
        return 0;
    }
    case QN_PROBE_PROTO_DNS: {
        const auto &p = C->DnsConf;
        // Rule 4 leaves four types, so this refuses the two domain ones: the destination is the
        // server to ask, and the name to look up is in QuestionDomain.
        if (C->DstType != QNCTRL_PROBE_C_DST_TYPE_IP_V4 && C->DstType != QNCTRL_PROBE_C_DST_TYPE_IP_V6)
            return Refuse(16, Msg, MsgSize, "Invalid taskparam: Dns need a dst ipv4 or ipv6, current dst type %u.\n",
                          C->DstType);
        if (p.PktNum == 0 || p.PktIntervalMs == 0 || p.PktTimeoutMs == 0)
            return Refuse(17, Msg, MsgSize, "Invalid taskparam: PktNum=%u PktIntervalMs=%u PktTimeoutMs=%u.\n",
                          p.PktNum, p.PktIntervalMs, p.PktTimeoutMs);
        if (budget < PktBudget(p.PktNum, p.PktIntervalMs, p.PktTimeoutMs))
            return Refuse(18, Msg, MsgSize, "Invalid taskparam: PktNum=%u PktIntervalMs=%u PktTimeoutMs=%u.\n",
                          p.PktNum, p.PktIntervalMs, p.PktTimeoutMs);
        if (p.QuestionDomain[0] == '\0')
            return Refuse(19, Msg, MsgSize, "Invalid taskparam: DNS task's QuestionDomain is empty.\n");
        return 0;
    }
    case QN_PROBE_PROTO_TRACE_RT: {
        const auto &p = C->TraceRtConf;
        if (p.EchoId == 0 || p.MaxTTL == 0 || p.MaxTTL > QNCTRL_PROBE_C_TRACE_MAX_TTL || p.PktNumPerTTL == 0 ||
            p.PktNumPerTTL > QNCTRL_PROBE_C_TRACE_MAX_PKT_PER_TTL || p.PktTimeoutMs == 0)
            return Refuse(20, Msg, MsgSize, "Invalid taskparam: EchoId=%u MaxTTL=%u PktNumPerTTL=%u PktTimeoutMs=%u\n",
                          p.EchoId, p.MaxTTL, p.PktNumPerTTL, p.PktTimeoutMs);
        if (p.TraceProto != QN_IP_PROTO_ICMP && p.TraceProto != QN_IP_PROTO_TCP && p.TraceProto != QN_IP_PROTO_UDP &&
            p.TraceProto != QN_IP_PROTO_ICMPV6)
            return Refuse(21, Msg, MsgSize, "Invalid taskparam: TraceProto=%u\n", p.TraceProto);
        // The two ICMP versions are tied to their address family, while TCP and UDP traces go with
        // either.
        if (p.TraceProto == QN_IP_PROTO_ICMP && !v4dst)
            return Refuse(22, Msg, MsgSize, "Invalid taskparam: QN_IP_PROTO_ICMP need a v4 dst\n");
        if (p.TraceProto == QN_IP_PROTO_ICMPV6 && v4dst)
            return Refuse(23, Msg, MsgSize, "Invalid taskparam: QN_IP_PROTO_ICMPV6 need a v6 dst\n");
        // The worst case, in which each packet waits its full time: 10 hops of 3 packets at 1000
        // ms need 30000 ms. The cast makes the whole product 64-bit.
        if (budget < static_cast<uint64_t>(p.MaxTTL) * p.PktNumPerTTL * p.PktTimeoutMs)
            return Refuse(24, Msg, MsgSize,
                          "Invalid taskparam: TaskTimeOutMs=%u below MaxTTL=%u x PktNumPerTTL=%u x PktTimeoutMs=%u\n",
                          budget, p.MaxTTL, p.PktNumPerTTL, p.PktTimeoutMs);
        return 0;
    }
    default:
        // Leaves the message empty, so an unknown protocol is refused without a log line.
        return 25;
    }
}

BOOL _QNCtrl_ProbeCIsTaskParamOk(const QNCTRL_PROBE_C_TASK_CONF *Conf)
{
    char msg[512];
    int rule = QNCtrl_ProbeCTaskParamRule(Conf, msg, sizeof(msg));
    if (rule == 0)
        return TRUE;
    // Printed through "%s" because the text can contain the task's domain, where a percent sign
    // would otherwise be read as a format.
    if (msg[0] != '\0')
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s", msg);
    return FALSE;
}

namespace {

// Appends within the space left; once an append is cut every later one writes nothing.
struct StatusWriter {
    char *Buff;
    size_t Len;
    // Leaves out the terminator and stays below Len, so there is always at least one byte for the
    // next append.
    size_t Used = 0;
    bool Full = false;

    void Add(const char *Fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (Full || Buff == nullptr || Len == 0)
            return;
        va_list ap;
        va_start(ap, Fmt);
        int n = vsnprintf(Buff + Used, Len - Used, Fmt, ap);
        va_end(ap);
        // vsnprintf returns the length the full text needs without its terminator. With 10 bytes
        // left, 9 characters fit, while 10 are cut to 9 and end the writing.
        if (n < 0 || static_cast<size_t>(n) >= Len - Used) {
            Buff[Len - 1] = '\0';
            Used = Len - 1;
            Full = true;
            return;
        }
        Used += static_cast<size_t>(n);
    }
};

// Stops at the field's length as well as at a terminator, as a full key may have none. An empty
// key passes.
bool KeyIsAlnum(const char *Key)
{
    for (size_t i = 0; i < QNCTRL_PROBE_C_TASK_KEY_LEN && Key[i] != '\0'; ++i)
        if (!isalnum(static_cast<unsigned char>(Key[i])))
            return false;
    return true;
}

} // namespace

void QNCtrl_ProbeCFillStatus(char *Buff, size_t Len, uint32_t MemUsage, uint32_t VmemUsage)
{
    StatusWriter w{Buff, Len};
    if (Buff != nullptr && Len > 0)
        Buff[0] = '\0';
    size_t count = 0;
    for (auto &b : sg_ProbeCHashMap) {
        if (!b.Inited)
            continue;
        // Held for one bucket at a time: its nodes cannot be unlinked while they are printed, but
        // tasks in other buckets may come and go, so the text is no snapshot of the whole table.
        std::lock_guard<std::recursive_mutex> g(b.Lock);
        for (QNCTRL_PROBE_C_LIST_NODE *n = b.Head; n != nullptr; n = n->Next) {
            ++count;
            w.Add("%s: ModId=%u TaskId=%u ", "Task", n->TaskConf.ModuleId, n->TaskConf.TaskId);
            if (KeyIsAlnum(n->TaskConf.TaskKey))
                w.Add("TaskKey=%.*s ", QNCTRL_PROBE_C_TASK_KEY_LEN, n->TaskConf.TaskKey);
            w.Add("\n");
        }
    }
    w.Add("%s: %zu\n", "TaskCnt", count);
    w.Add("%s: MemUsage=%u VmemUsage=%u\n", "MemUsage", MemUsage, VmemUsage);
    // More tasks than the reply holds: its end says so.
    if (w.Full)
        QN_TextMarkCut(Buff, Len);
}
