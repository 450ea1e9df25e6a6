// The flow table: records, buckets, ids, hashing, allocation and initialisation from a key,
// insertion with its clash rules, deletion, references and deferred destruction, and the
// module's start and stop. The lookup is in qn_flow_lookup.cpp, time-outs and aging in
// qn_flow_timer.cpp, texts, enumeration and IMC module 11 in qn_flow_conf.cpp.
#include "qnconn/flow/qn_flow.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <initializer_list>

#include "qnconn/base/dp_settings.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/base/qn_features.h"
#include "qnconn/flow/qn_flow_audit.h"
#include "qnconn/flow/qn_flow_internal.h"
#include "tessel/common/five_tuple.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_mem.h"
#include "tessel/common/qn_mempool.h"
#include "tessel/common/toeplitz.h"
#include "tessel/include/qn_datapath_feature.h"
#include "tessel/linux-uspace/qn_rculist.h"

namespace {

uint32_t s_HashBitsConf = QN_FLOW_HASH_BITS_DEFAULT;
uint32_t s_HashBits = QN_FLOW_HASH_BITS_DEFAULT;
uint32_t s_TableSize = 0;
QN_FLOW_BUCKET *s_Buckets = nullptr;
std::atomic<int32_t> s_FlowNum{0};
std::atomic<uint32_t> s_FlowIdGen{0};
std::atomic<int32_t> s_DualFlowHeld{0};
// A flood past the pool refuses a flow for every packet (each caller counts it): one line a
// window says so, the number held back follows at the next, and the flood never spends the
// budget the datapath's other statements share.
QN_RATELIMIT_STATE_S s_DualFlowFailLog = {5, 1, 0, 0, {0, 0}, 0};
int s_MemModId = -1;
int s_DualFlowPool = -1;
int s_DomainPool = -1;
int s_BufPool = -1;
QN_MUTEX_T s_AccessMutex = QN_MUTEX_INITIALIZER;

int CreatePool(const char *Name, size_t Size, uint32_t Count, bool UserCopy)
{
    uint32_t len = static_cast<uint32_t>(strlen(Name));
    return UserCopy ? QN_MemPoolCreateUserCopy(Name, len, Size, Count, 0) : QN_MemPoolCreate(Name, len, Size, Count, 0);
}

void DestroyPools(void)
{
    QN_MemPoolDestroy(s_BufPool);
    QN_MemPoolDestroy(s_DomainPool);
    QN_MemPoolDestroy(s_DualFlowPool);
    s_BufPool = s_DomainPool = s_DualFlowPool = -1;
}

void FreeDualFlow(QN_DUAL_FLOW *D)
{
    // An H.323 call's per-call helpers end with the call, also when neither a Release Complete
    // nor its H.245 connection ever came; nobody holds the call any more, so none can follow.
    if (QN_FlagTest(&D->Flags, QN_DUAL_FLOW_F_H245_HELPERS))
        QN_FlowHooks()->H245UnregistNatHelperforDualFlow(&D->Flow[0]);
    QN_DualFlowUrlFree(D);
    QN_FlowDomainMemPoolFree(D->Domain);
    D->Domain = nullptr;
    QN_SpinlockDestroy(&D->Lock);
    QN_MemPoolFree(s_DualFlowPool, D);
    s_DualFlowHeld.fetch_sub(1, std::memory_order_relaxed);
}

void RcuFree(QN_RCU_HEAD *Head)
{
    QN_DUAL_FLOW *d = QN_CONTAINER_OF(Head, QN_DUAL_FLOW, RcuHead);
    QN_FlowUrlNotify(d);
    QN_DualFlowUnref(d);
}

void MirrorKey(const QN_FLOW_KEY *Src, QN_FLOW_KEY *Dst)
{
    memset(Dst, 0, sizeof(*Dst));
    Dst->VpnId = Src->VpnId;
    Dst->EthType = Src->EthType;
    Dst->Proto = Src->Proto;
    if (Src->EthType == htons(QN_ETH_TYPE_IPV4)) {
        Dst->Ip.V4.SrcAddr = Src->Ip.V4.DstAddr;
        Dst->Ip.V4.DstAddr = Src->Ip.V4.SrcAddr;
    } else if (Src->EthType == htons(QN_ETH_TYPE_IPV6)) {
        memcpy(Dst->Ip.V6.SrcAddr, Src->Ip.V6.DstAddr, 16);
        memcpy(Dst->Ip.V6.DstAddr, Src->Ip.V6.SrcAddr, 16);
    }
    Dst->SrcPort = Src->DstPort;
    Dst->DstPort = Src->SrcPort;
    Dst->TransactionId = Src->TransactionId;
}

// The rule entry a flow names, when it still belongs to the flow's customer and policy.
QN_RULE_ENTRY *OwnEntry(const QN_FLOW *F)
{
    QN_RULE_ENTRY *e = QN_FlowRuleOps()->GetRuleEntry(F->RuleTblType, F->RuleIdx);
    if (e == nullptr || e->CustomerId != F->CustomerId || e->PolicyId != F->PolicyId)
        return nullptr;
    return e;
}

void ActiveFlowsSub(QN_RULE_ENTRY *E, int64_t N)
{
    if (E->ActiveFlows.fetch_sub(N, std::memory_order_relaxed) - N < 0)
        E->ActiveFlows.fetch_add(N, std::memory_order_relaxed);
}

void LockBuckets(uint32_t A, uint32_t B)
{
    if (A > B) {
        uint32_t t = A;
        A = B;
        B = t;
    }
    QN_SpinLock_BH(&s_Buckets[A].Lock);
    if (B != A)
        QN_SpinLock_BH(&s_Buckets[B].Lock);
}

void UnlockBuckets(uint32_t A, uint32_t B)
{
    QN_SpinUnlock_BH(&s_Buckets[A].Lock);
    if (B != A)
        QN_SpinUnlock_BH(&s_Buckets[B].Lock);
}

// The bucket a direction is linked in: by its stored hash, else by its key.
uint32_t FlowBucket(const QN_FLOW *F)
{
    uint32_t h = QN_FlowHasHashIdx(F) ? QN_FlowHashIdx(F) : _QN_FlowHash(&F->Key, F->Gtp);
    return _QN_FlowGetFlowHashIdxFromRssHashIdx(h);
}

// 0 absent, 1 same key with the same customer and policy, -EINVAL same key with other owners
// (their customer and policy in *Other, for the log line written after the locks are left).
int CheckExists_NL(uint32_t Bucket, const QN_FLOW *F, QN_FLOW **Found, uint32_t Other[2])
{
    *Found = nullptr;
    QN_HLIST_NODE *n;
    QN_HlistForEach(n, &s_Buckets[Bucket].Head)
    {
        QN_FLOW *e = QN_HlistEntry(n, QN_FLOW, Node);
        if (memcmp(&e->Key, &F->Key, sizeof(QN_FLOW_KEY)) != 0)
            continue;
        *Found = e;
        if (e->CustomerId == F->CustomerId && e->PolicyId == F->PolicyId)
            return 1;
        Other[0] = e->CustomerId;
        Other[1] = e->PolicyId;
        return -EINVAL;
    }
    return 0;
}

void CollisionLog(const QN_FLOW *F, const uint32_t Other[2])
{
    char src[64], dst[64];
    QN_FlowKeyAddrText(src, sizeof(src), &F->Key, true);
    QN_FlowKeyAddrText(dst, sizeof(dst), &F->Key, false);
    QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR,
              "The flow key is the same, but their policyids are different: (srcip=%s dstip=%s proto=%u "
              "srcport=%u dstport=%u) check_flow_policy=%u:%u existed_flow_policy=%u:%u\n",
              src, dst, F->Key.Proto, F->Key.SrcPort, F->Key.DstPort, F->CustomerId, F->PolicyId, Other[0], Other[1]);
    QN_StatsInc(QN_STATS_IDX_DpMatchFlowHashCollision);
}

void Link_NL(QN_DUAL_FLOW *D, uint32_t B0, uint32_t B1)
{
    s_FlowNum.fetch_add(2, std::memory_order_relaxed);
    D->RefCnt.fetch_add(1, std::memory_order_relaxed);
    QN_HlistAddHead_RCU(&D->Flow[0].Node, &s_Buckets[B0].Head);
    QN_HlistAddHead_RCU(&D->Flow[1].Node, &s_Buckets[B1].Head);
}

void InsertErrorLog(const char *Msg, const QN_DUAL_FLOW *Existed, const QN_DUAL_FLOW *New)
{
    QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "%s\n", Msg);
    char *buf = QN_FlowBufMemPoolAlloc();
    if (buf == nullptr) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR,
                  "No Memory for flow buffer when logging flow insert error.\n");
        return;
    }
    const QN_DUAL_FLOW *pairs[2] = {Existed, New};
    for (int i = 0; i < 2; i++) {
        if (pairs[i] == nullptr)
            continue;
        for (int dir = 0; dir < 2; dir++) {
            uint32_t n = _QN_FlowPrintf(buf, QN_FLOW_BUF_LEN, &pairs[i]->Flow[dir], 0);
            if (n >= QN_FLOW_BUF_LEN) {
                if (i == 0)
                    QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR,
                              "The exist flow is too long to display when logging flow insert error.\n%s", buf);
                else
                    QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR,
                              "The new flow is too long to display when logging flow insert error.\n%s", buf);
            } else if (i == 0) {
                QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Existed: %s", buf);
            } else {
                QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Inserting: %s", buf);
            }
        }
    }
    QN_FlowBufMemPoolFree(buf);
}

void UpdateRssHashIdx(QN_DUAL_FLOW *D, const QN_OPAQUE_PACKET *Pkt)
{
    bool pktHash = Pkt != nullptr && QN_OpaquePacketHashIdxFlag(Pkt);
    QN_FLOW *f = &D->Flow[0], *r = &D->Flow[1];
    QN_FlowSetHashIdx(f, pktHash ? QN_OpaquePacketHashIdx(Pkt) : _QN_FlowHash(&f->Key, f->Gtp));
    bool nat = (f->Acts[0].Flags & (QN_FLOW_ACT_F_SNAT | QN_FLOW_ACT_F_DNAT)) != 0;
    QN_FlowSetHashIdx(r, pktHash && !nat ? QN_OpaquePacketHashIdx(Pkt) : _QN_FlowHash(&r->Key, r->Gtp));
}

int LttLookup(QN_FLOW *F, uint32_t ConnId)
{
    uint16_t ltt = 0;
    uint8_t engine = 0;
    uint8_t acce = (F->Acts[0].Flags2 & QN_FLOW_ACT_F2_ACCE) ? 1 : 0;
    int ret = QN_FlowHooks()->ConnGetLttIndexAndEngineIdByHashIdx(ConnId, QN_FlowHashIdx(F), acce, &ltt, &engine);
    if (ret != 0) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN,
                  "Failed to get ltt index and engine id, ret:%d, ConnId:%u, RssHashIdx:%u\n", ret, ConnId,
                  QN_FlowHashIdx(F));
        QN_StatsInc(QN_STATS_IDX_DpMatchFlowGetHashIndexErr);
        return ret;
    }
    F->LttIndex = ltt;
    F->EngineId = engine;
    return 0;
}

bool IsConnType(uint8_t T)
{
    return T == QN_CONF_DP_IF_TYPE_QNCONN_C2C || T == QN_CONF_DP_IF_TYPE_QNCONN_C2P;
}

int UpdateEngineIdAndLttIndex(const QN_DP_KEY *Key, QN_DUAL_FLOW *D, const QN_OPAQUE_PACKET *Pkt)
{
    QN_FLOW *f = &D->Flow[0], *r = &D->Flow[1];
    uint8_t pktEngine = Pkt != nullptr ? Pkt->EngineId : 0;
    uint16_t pktLtt = Pkt != nullptr ? Pkt->LttIndex : 0;
    if (!IsConnType(Key->OutPortType)) {
        if (IsConnType(Key->InPortType)) {
            f->LttIndex = r->LttIndex = pktLtt;
            f->EngineId = r->EngineId = pktEngine;
        } else {
            uint8_t n = QN_FlowHooks()->EngineNum();
            uint32_t e = QN_FlowHashIdx(f) & 0x7f;
            f->EngineId = static_cast<uint8_t>(n != 0 ? e % n : e);
            f->LttIndex = r->LttIndex = 0;
            r->EngineId = f->EngineId;
        }
        return 0;
    }
    int ret = LttLookup(f, f->Acts[0].OutputId);
    if (ret != 0)
        return ret;
    if (!IsConnType(Key->InPortType)) {
        r->LttIndex = f->LttIndex;
        r->EngineId = f->EngineId;
    } else if (Key->InPortType == r->Acts[0].OutputIdType && Key->InPortId == r->Acts[0].OutputId) {
        r->LttIndex = pktLtt;
        r->EngineId = pktEngine;
    } else {
        ret = LttLookup(r, r->Acts[0].OutputId);
    }
    return ret;
}

void DualFlowAllocFailed()
{
    if (QN_LogTest(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, FALSE, __func__) &&
        QN_LogRatelimit(&s_DualFlowFailLog, "QN_DualFlowAlloc"))
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "QN_DualFlowAlloc fails.\n");
}

} // namespace

uint32_t _QN_FlowHash(const QN_FLOW_KEY *Key, uint8_t FiveTuple)
{
    QN_5TUPLE t;
    memset(&t, 0, sizeof(t));
    if (Key->EthType == htons(QN_ETH_TYPE_IPV4)) {
        t.IpType = QN_IN_ADDR_TYPE_IPV4;
        memcpy(&t.SrcIp, &Key->Ip.V4.SrcAddr, 4);
        memcpy(&t.DstIp, &Key->Ip.V4.DstAddr, 4);
    } else if (Key->EthType == htons(QN_ETH_TYPE_IPV6)) {
        t.IpType = QN_IN_ADDR_TYPE_IPV6;
        memcpy(&t.SrcIp, Key->Ip.V6.SrcAddr, 16);
        memcpy(&t.DstIp, Key->Ip.V6.DstAddr, 16);
    } else {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Invalid EthType %u.\n", ntohs(Key->EthType));
        return 0;
    }
    t.SrcPort = Key->SrcPort;
    t.DstPort = Key->DstPort;
    t.Proto = Key->Proto;
    return FiveTuple ? QN_DoCalcToeplitzHashBy5Tuple(&t) : QN_DoCalcToeplitzHashBy4Tuple(&t);
}

uint32_t _QN_FlowGetFlowHashIdxFromRssHashIdx(uint32_t Hash)
{
    uint32_t b = s_HashBits;
    uint32_t mask = b >= 32 ? 0xffffffffU : ((1U << b) - 1);
    return ((Hash & 0x7fU) << (b - 7)) | ((Hash & mask) >> 7);
}

void QN_SetFlowTableHashBits(uint32_t Bits)
{
    s_HashBitsConf = Bits;
}

uint32_t QN_GetFlowTableHashBits(void)
{
    uint32_t b = s_HashBitsConf;
    return b < QN_FLOW_HASH_BITS_MIN ? QN_FLOW_HASH_BITS_MIN : (b > QN_FLOW_HASH_BITS_MAX ? QN_FLOW_HASH_BITS_MAX : b);
}

uint32_t QN_GetFlowTableSize(void)
{
    return s_TableSize;
}

int32_t QN_GetFlowNum(void)
{
    return s_FlowNum.load(std::memory_order_relaxed);
}

QN_HLIST_HEAD *QN_GetFlowTableHlist(uint32_t Index)
{
    return Index < s_TableSize ? &s_Buckets[Index].Head : nullptr;
}

QN_FLOW_BUCKET *QN_GetFlowTableBucket(uint32_t Index)
{
    return Index < s_TableSize ? &s_Buckets[Index] : nullptr;
}

void QN_FlowTableAccessLock(void)
{
    QN_MutexLock(&s_AccessMutex);
}

void QN_FlowTableAccessUnlock(void)
{
    QN_MutexUnlock(&s_AccessMutex);
}

char *QN_FlowBufMemPoolAlloc(void)
{
    return static_cast<char *>(QN_MemPoolZeroAlloc(s_BufPool));
}

int QN_FlowBufMemPoolFree(char *Buf)
{
    if (Buf != nullptr)
        QN_MemPoolFree(s_BufPool, Buf);
    return 0;
}

char *QN_FlowDomainMemPoolAlloc(void)
{
    return static_cast<char *>(QN_MemPoolZeroAlloc(s_DomainPool));
}

void QN_FlowDomainMemPoolFree(char *Buf)
{
    if (Buf != nullptr)
        QN_MemPoolFree(s_DomainPool, Buf);
}

std::atomic<uint32_t> g_MinSysMemGuaranteeKB{QN_MIN_SYS_MEM_GUARANTEE_KB};

uint64_t QN_MemAvailable(void)
{
    // No platform limit is reported here: the guard never refuses.
    return INT64_MAX;
}

QN_DUAL_FLOW *QN_DualFlowAlloc(void)
{
    uint32_t guarantee = g_MinSysMemGuaranteeKB.load(std::memory_order_relaxed);
    if (QN_MemAvailable() < guarantee) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Memory is less than minimum guarantee value %u (KB).\n",
                  guarantee);
        return nullptr;
    }
    // The pool holds at most its block count of dual flows.
    if (s_DualFlowHeld.fetch_add(1, std::memory_order_relaxed) >= QN_DUAL_FLOW_POOL_BLOCKS) {
        s_DualFlowHeld.fetch_sub(1, std::memory_order_relaxed);
        DualFlowAllocFailed();
        return nullptr;
    }
    auto *d = static_cast<QN_DUAL_FLOW *>(QN_MemPoolZeroAlloc(s_DualFlowPool));
    if (d == nullptr) {
        s_DualFlowHeld.fetch_sub(1, std::memory_order_relaxed);
        DualFlowAllocFailed();
        return nullptr;
    }
    d->RefCnt.store(1, std::memory_order_relaxed);
    QN_SpinlockInit(&d->Lock);
    QN_InitHlistNode(&d->Flow[0].Node);
    QN_InitHlistNode(&d->Flow[1].Node);
    d->Domain = nullptr;
    return d;
}

void QN_DualFlowInitFromKey(const QN_DP_KEY *Key, QN_DUAL_FLOW *D)
{
    uint32_t id;
    do {
        id = s_FlowIdGen.fetch_add(2, std::memory_order_relaxed) + 2;
    } while (id == 0);
    QN_FLOW *f = &D->Flow[0], *r = &D->Flow[1];
    memcpy(&f->Key, &Key->FlowKey, sizeof(QN_FLOW_KEY));
    QN_FlagClear(&f->Flags1, QN_FLOW_F1_IS_REV);
    f->FlowId = id;
    MirrorKey(&Key->FlowKey, &r->Key);
    QN_FlagSet(&r->Flags1, QN_FLOW_F1_IS_REV);
    r->FlowId = id + 1;
    if (Key->GtpMarker == 1 && (Key->OuterIpType == 0 || Key->OuterIpType == 1)) {
        for (QN_FLOW *x : {f, r}) {
            x->Gtp = 1;
            x->OuterIpType = Key->OuterIpType;
        }
        memcpy(f->OuterSrcIp, Key->OuterSrcAddr, 16);
        memcpy(f->OuterDstIp, Key->OuterDstAddr, 16);
        f->OuterSrcPort = Key->OuterSrcPort;
        f->OuterDstPort = Key->OuterDstPort;
        memcpy(r->OuterSrcIp, Key->OuterDstAddr, 16);
        memcpy(r->OuterDstIp, Key->OuterSrcAddr, 16);
        r->OuterSrcPort = Key->OuterDstPort;
        r->OuterDstPort = Key->OuterSrcPort;
    }
    if (Key->FlowKey.MetaFlags & QN_FLOW_KEY_META_PRESENT) {
        r->Key.MetaFlags = QN_FLOW_KEY_META_PRESENT;
        r->Key.MetaType = Key->FlowKey.MetaType;
        if (Key->FlowKey.MetaType == QN_FLOW_KEY_META_TYPE_L2NETWORK) {
            r->Key.MetaDir = static_cast<uint8_t>(Key->FlowKey.MetaDir ^ QN_FLOW_KEY_META_DIR_INBOUND);
            r->Key.LanId = Key->FlowKey.LanId;
        }
    }
    bool dns = QN_DpKeyIsDns(Key);
    QN_FlagAssign(&D->Flags, QN_DUAL_FLOW_F_DNS, dns);
    if (Key->DomainInfo != nullptr && Key->DomainInfo->Domain[0] != '\0') {
        if (D->Domain == nullptr)
            D->Domain = QN_FlowDomainMemPoolAlloc();
        if (D->Domain == nullptr) {
            QN_StatsInc(QN_STATS_IDX_DpFlowDomainAllocFail);
        } else {
            size_t n = strnlen(Key->DomainInfo->Domain, QN_FLOW_DOMAIN_LEN - 1);
            memcpy(D->Domain, Key->DomainInfo->Domain, n);
            D->Domain[n] = '\0';
        }
    }
    f->AcsNameId = r->AcsNameId = dns ? 0xFFFF : 0;
    r->Acts[0].OutputPhyIfIndex = Key->PhyIfIndex;
    r->Acts[1].OutputPhyIfIndex = Key->PhyIfIndex;
    int32_t v = QN_FlowRuleOps()->GetRevalidateVersion();
    bool probe = (Key->MatchFlags & QN_DP_KEY_MF_PROBE) != 0;
    bool resubmit = (Key->RuleFlags & QN_DP_KEY_RF_RESUBMIT) != 0;
    for (QN_FLOW *x : {f, r}) {
        x->RevalVer = v;
        QN_FlagAssign(&x->Flags2, QN_FLOW_F2_PROBE, probe);
        QN_FlagAssign(&x->Flags1, QN_FLOW_F1_RESUBMIT, resubmit);
    }
    uint8_t in = Key->InPortType;
    bool ip = QN_DpKeyIsIpv4(Key) || QN_DpKeyIsIpv6(Key);
    if (QN_GetFlowUrlAuditFeature() &&
        (in == QN_MATCH_TYPE_LAN || in == QN_DP_IF_TYPE_PHY || in == QN_NETIO_TYPE_LOCAL) && ip &&
        Key->FlowKey.Proto == 6 && (Key->FlowKey.DstPort == 80 || Key->FlowKey.DstPort == 8080))
        QN_FlagSet(&f->Flags1, QN_FLOW_F1_URL_AUDIT);
}

void QN_DualFlowRef(QN_DUAL_FLOW *DualFlow)
{
    DualFlow->RefCnt.fetch_add(1, std::memory_order_relaxed);
}

void QN_DualFlowUnref(QN_DUAL_FLOW *DualFlow)
{
    if (DualFlow == nullptr)
        return;
    int32_t left = DualFlow->RefCnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0)
        FreeDualFlow(DualFlow);
}

void QN_FlowUnref(QN_FLOW *Flow)
{
    if (Flow != nullptr)
        QN_DualFlowUnref(QN_Flow2DualFlow(Flow));
}

void QN_DualFlowScheduleDestroy(QN_DUAL_FLOW *D)
{
    if (D == nullptr)
        return;
    QN_FLOW *f = &D->Flow[0], *r = &D->Flow[1];
    if (QN_HlistUnhashed(&f->Node) && QN_HlistUnhashed(&r->Node))
        return;
    uint32_t b0 = FlowBucket(f), b1 = FlowBucket(r);
    int unlinked = 0;
    LockBuckets(b0, b1);
    _QN_DualFlowMoveEnum_NL(D);
    for (QN_FLOW *x : {f, r}) {
        if (!QN_HlistUnhashed(&x->Node)) {
            QN_HlistDelInit_RCU(&x->Node);
            unlinked++;
        }
    }
    UnlockBuckets(b0, b1);
    if (unlinked == 0)
        return;
    // A connection made from an expectation holds its gateway port until it ends, whatever the
    // gateway switch says by then; no other connection owns a port of that range.
    if (D->GenerateType == QN_FLOW_GENERATE_EXP_FLOW)
        QN_FlowHooks()->SetExpectPortUnused(D);
    s_FlowNum.fetch_sub(unlinked, std::memory_order_relaxed);
    QN_RULE_ENTRY *ef = OwnEntry(f), *er = OwnEntry(r);
    if (ef != nullptr && ef == er) {
        ActiveFlowsSub(ef, 2);
    } else {
        if (ef != nullptr)
            ActiveFlowsSub(ef, 1);
        if (er != nullptr)
            ActiveFlowsSub(er, 1);
    }
    QN_CallRcu(&D->RcuHead, RcuFree);
}

void QN_FlowScheduleDestroy(QN_FLOW *Flow)
{
    if (Flow != nullptr)
        QN_DualFlowScheduleDestroy(QN_Flow2DualFlow(Flow));
}

// The first flow with Key in its bucket, referenced; nullptr when none.
QN_FLOW *_QN_FlowFindRef(const QN_FLOW_KEY *Key, uint32_t Bucket, bool WithoutVpnId)
{
    QN_RcuReadGuard rcu;
    QN_HLIST_NODE *n;
    QN_HlistForEach_RCU(n, &s_Buckets[Bucket].Head)
    {
        QN_FLOW *e = QN_HlistEntry(n, QN_FLOW, Node);
        bool same = WithoutVpnId ? memcmp(reinterpret_cast<const uint8_t *>(&e->Key) + 4,
                                          reinterpret_cast<const uint8_t *>(Key) + 4, QN_FLOW_KEY_LEN - 4) == 0
                                 : memcmp(&e->Key, Key, QN_FLOW_KEY_LEN) == 0;
        if (same) {
            QN_DualFlowRef(QN_Flow2DualFlow(e));
            return e;
        }
    }
    return nullptr;
}

int QN_FlowDelete(const QN_DP_KEY *Key, uint8_t FiveTuple)
{
    if (s_Buckets == nullptr || Key == nullptr)
        return 0;
    uint32_t b = _QN_FlowGetFlowHashIdxFromRssHashIdx(_QN_FlowHash(&Key->FlowKey, FiveTuple));
    QN_FLOW *f = _QN_FlowFindRef(&Key->FlowKey, b, false);
    if (f == nullptr)
        return 0;
    QN_DUAL_FLOW *d = QN_Flow2DualFlow(f);
    QN_DualFlowScheduleDestroy(d);
    QN_DualFlowUnref(d);
    return 1;
}

int QN_DualFlowInsert(const QN_DP_KEY *Key, QN_DUAL_FLOW *D, const QN_OPAQUE_PACKET *Packet, QN_FLOW **Out,
                      uint8_t Replace, uint8_t Merge)
{
    QN_FLOW *f = &D->Flow[0], *r = &D->Flow[1];
    // A connection a gateway announced keeps its master's rule and translation: the lookup
    // never revalidates or corrects it.
    if (D->GenerateType == QN_FLOW_GENERATE_EXP_FLOW)
        for (QN_FLOW *x : {f, r})
            QN_FlagSet(&x->Flags1, QN_FLOW_F1_EXPECT);
    if (memcmp(&f->Key, &r->Key, QN_FLOW_KEY_LEN) == 0) {
        for (QN_FLOW *x : {f, r})
            for (QN_FLOW_ACTIONS &a : x->Acts)
                a.OutputIdType = QN_CONF_DP_IF_TYPE_DROP;
    }
    UpdateRssHashIdx(D, Packet);
    int ret = UpdateEngineIdAndLttIndex(Key, D, Packet);
    if (ret != 0) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "Failed to update engine id and ltt index\n");
        _QN_DualFlowWarnLog(D);
        return ret;
    }
    uint32_t b0 = FlowBucket(f), b1 = FlowBucket(r);
    QN_DUAL_FLOW *doomed[2] = {nullptr, nullptr};
    QN_FLOW *e0 = nullptr, *e1 = nullptr;
    const char *err = nullptr;
    const char *err2 = nullptr;
    char msg[160];
    QN_DUAL_FLOW *errExisted = nullptr;
    LockBuckets(b0, b1);
    uint32_t other0[2] = {0, 0}, other1[2] = {0, 0};
    int r0 = CheckExists_NL(b0, f, &e0, other0);
    int r1 = CheckExists_NL(b1, r, &e1, other1);
    bool clash0 = r0 < 0, clash1 = r1 < 0;
    if (Replace) {
        if (e0 != nullptr)
            doomed[0] = QN_Flow2DualFlow(e0);
        if (e1 != nullptr && QN_Flow2DualFlow(e1) != doomed[0])
            doomed[1] = QN_Flow2DualFlow(e1);
        for (QN_DUAL_FLOW *x : doomed)
            if (x != nullptr)
                QN_DualFlowRef(x);
        Link_NL(D, b0, b1);
        ret = 0;
    } else {
        if (r0 == 0 && r1 != 0 && e1 != nullptr) {
            QN_FLOW *other = QN_Flow2RevFlow(e1);
            bool counted = e1->Stats.Packets != 0 || e1->Stats.IcmpErrPackets != 0;
            bool otherNone = other->Stats.Packets == 0 && other->Stats.IcmpErrPackets == 0;
            if (counted && otherNone) {
                doomed[0] = QN_Flow2DualFlow(e1);
                QN_DualFlowRef(doomed[0]);
                r1 = 0;
                e1 = nullptr;
            }
        }
        if (Merge) {
            if (r0 < 0 || r1 < 0) {
                err = r0 < 0 ? "Error happened in checking if flow[0] exist." : nullptr;
                err2 = r1 < 0 ? "Error happened in checking if flow[1] exist." : nullptr;
                ret = -EINVAL;
            } else if (r0 == 0 && r1 == 0) {
                Link_NL(D, b0, b1);
                ret = 0;
            } else if (r0 == 1 && r1 == 1) {
                if (QN_Flow2DualFlow(e0) == QN_Flow2DualFlow(e1)) {
                    ret = 1;
                } else {
                    snprintf(msg, sizeof(msg),
                             "Flow and Revflow exist, but the policy ids are different: flow=%u-%u, revflow=%u-%u.",
                             e0->CustomerId, e0->PolicyId, e1->CustomerId, e1->PolicyId);
                    err = msg;
                    ret = -EINVAL;
                }
            } else if (r0 == 1 && r1 == 0) {
                QN_FLOW *o = QN_Flow2RevFlow(e0);
                if (o->CustomerId == r->CustomerId && o->PolicyId == r->PolicyId) {
                    ret = 1;
                } else {
                    err = "Flow[0] exists, but Flow[1] doesn't exist, and not SNAT.";
                    errExisted = QN_Flow2DualFlow(e0);
                    QN_DualFlowRef(errExisted);
                    ret = -EINVAL;
                }
            } else {
                err = "Flow[0] doesn't exist, but Flow[1] exists.";
                errExisted = QN_Flow2DualFlow(e1);
                QN_DualFlowRef(errExisted);
                ret = -EINVAL;
            }
            if (ret == 1) {
                QN_DUAL_FLOW *ed = QN_Flow2DualFlow(e0);
                {
                    QN_SpinGuard g(&ed->Lock);
                    uint64_t *dst = &e0->Stats.Packets;
                    const uint64_t *src = &f->Stats.Packets;
                    for (size_t i = 0; i < sizeof(QN_FLOW_STATS) / sizeof(uint64_t); i++)
                        dst[i] += src[i];
                }
                QN_DualFlowRef(ed);
                if (Out != nullptr)
                    *Out = e0;
            }
        } else if (r0 != 0 || r1 != 0) {
            err = r0 != 0 ? "flow[0] exist, but don't allow." : nullptr;
            err2 = r1 != 0 ? "flow[1] exist, but don't allow." : nullptr;
            ret = -EINVAL;
        } else {
            Link_NL(D, b0, b1);
            ret = 0;
        }
    }
    if (ret == 0 && Out != nullptr)
        *Out = f;
    UnlockBuckets(b0, b1);
    if (clash0)
        CollisionLog(f, other0);
    if (clash1)
        CollisionLog(r, other1);
    if (err != nullptr)
        InsertErrorLog(err, errExisted, D);
    if (err2 != nullptr)
        InsertErrorLog(err2, nullptr, D);
    QN_DualFlowUnref(errExisted);
    for (QN_DUAL_FLOW *x : doomed) {
        if (x != nullptr) {
            QN_DualFlowScheduleDestroy(x);
            QN_DualFlowUnref(x);
        }
    }
    return ret;
}

int QN_FlowCheckGenerate(const QN_DP_KEY *Key, uint8_t Take, uint8_t FiveTuple)
{
    uint32_t b = _QN_FlowGetFlowHashIdxFromRssHashIdx(_QN_FlowHash(&Key->FlowKey, FiveTuple));
    if (!Take) {
        QN_RcuReadGuard rcu;
        QN_HLIST_NODE *n;
        QN_HlistForEach_RCU(n, &s_Buckets[b].Head)
        {
            if (memcmp(&QN_HlistEntry(n, QN_FLOW, Node)->Key, &Key->FlowKey, QN_FLOW_KEY_LEN) == 0)
                return -EEXIST;
        }
        return 0;
    }
    QN_FLOW *f = _QN_FlowFindRef(&Key->FlowKey, b, false);
    if (f == nullptr)
        return 0;
    QN_DUAL_FLOW *d = QN_Flow2DualFlow(f);
    for (const QN_FLOW &x : d->Flow)
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO,
                  "Same Flow in checking. customerid=%u policyid=%u dir=%u packets=%lu lanmatch=%lu wanmatch=%lu\n",
                  x.CustomerId, x.PolicyId, (x.Flags1 & QN_FLOW_F1_DIR) ? 1U : 0U,
                  static_cast<unsigned long>(x.Stats.Packets), static_cast<unsigned long>(x.Stats.LanMatchPackets),
                  static_cast<unsigned long>(x.Stats.WanMatchPackets));
    int ret = -EEXIST;
    if (f->CustomerId == 0 && f->PolicyId == 0x8000001EU) {
        QN_FlowKeyErrLog(__func__, __LINE__, 0, "Delete Flow in checking.", Key, nullptr);
        QN_DualFlowScheduleDestroy(d);
        ret = 0;
    }
    QN_DualFlowUnref(d);
    return ret;
}

int QN_FlowCheckResubmitted(const QN_DP_KEY *Key, uint32_t PolicyId, uint8_t FiveTuple)
{
    uint32_t b = _QN_FlowGetFlowHashIdxFromRssHashIdx(_QN_FlowHash(&Key->FlowKey, FiveTuple));
    QN_FLOW *f = _QN_FlowFindRef(&Key->FlowKey, b, false);
    if (f == nullptr)
        return 0;
    QN_DUAL_FLOW *d = QN_Flow2DualFlow(f);
    QN_FLOW *rev = QN_Flow2RevFlow(f);
    if (!QN_FlowIsRev(f) && QN_FlagTest(&f->Flags1, QN_FLOW_F1_RESUBMIT) &&
        (rev->Acts[0].Flags & QN_FLOW_ACT_F_SET_POLICYID) && rev->Acts[0].SetPolicyId == PolicyId) {
        QN_DualFlowUnref(d);
        return -EEXIST;
    }
    QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN,
              "Same Flow in checking resubmitted. resubinpolicyid=%u, resubmit_flow=%u,\n", PolicyId,
              QN_FlagTest(&f->Flags1, QN_FLOW_F1_RESUBMIT) ? 1U : 0U);
    _QN_DualFlowWarnLog(d);
    QN_DualFlowScheduleDestroy(d);
    QN_DualFlowUnref(d);
    return 0;
}

int QN_FlowInit(void)
{
    s_MemModId = QN_MemModRegister("memmod_flow", sizeof("memmod_flow") - 1);
    if (s_MemModId < 0) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Flow memory module register error!\n");
        return -ENOMEM;
    }
    s_DualFlowPool = CreatePool("mempool_dualflow", sizeof(QN_DUAL_FLOW), QN_DUAL_FLOW_POOL_BLOCKS, false);
    if (s_DualFlowPool < 0)
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Dual Flow memory pool allocation error!\n");
    else
        s_DomainPool = CreatePool("mempool_flow_domain", QN_FLOW_DOMAIN_LEN, QN_DUAL_FLOW_POOL_BLOCKS, false);
    if (s_DomainPool >= 0)
        s_BufPool = CreatePool("mempool_flow_buf", QN_FLOW_BUF_LEN, QN_FLOW_BUF_BLOCKS, true);
    if (s_DualFlowPool >= 0 && (s_DomainPool < 0 || s_BufPool < 0))
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Flow Buffer memory pool allocation error!\n");
    int ret = -ENOMEM;
    if (s_BufPool < 0)
        goto fail_pools;
    if (s_HashBitsConf < QN_FLOW_HASH_BITS_MIN || s_HashBitsConf > QN_FLOW_HASH_BITS_MAX) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR,
                  "Flow Hash Bits is invalid: %u. (The value should between %u and %u)\n", s_HashBitsConf,
                  QN_FLOW_HASH_BITS_MIN, QN_FLOW_HASH_BITS_MAX);
        goto fail_pools;
    }
    s_HashBits = s_HashBitsConf;
    s_TableSize = 1U << s_HashBits;
    s_Buckets = static_cast<QN_FLOW_BUCKET *>(
        QN_HugePageMemAlloc(s_MemModId, static_cast<size_t>(s_TableSize) * sizeof(QN_FLOW_BUCKET)));
    if (s_Buckets == nullptr) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Flow Table allocation error!\n");
        s_TableSize = 0;
        goto fail_pools;
    }
    for (uint32_t i = 0; i < s_TableSize; i++) {
        QN_InitHlistHead(&s_Buckets[i].Head);
        QN_SpinlockInit(&s_Buckets[i].Lock);
    }
    ret = QN_FlowAuditInit();
    if (ret < 0)
        goto fail_table;
    ret = QN_FlowUrlAuditInit();
    if (ret < 0)
        goto fail_audit;
    ret = _QN_FlowTimerStart(s_TableSize);
    if (ret < 0)
        goto fail_url_audit;
    s_FlowNum.store(0);
    s_FlowIdGen.store(0);
    _QN_FlowEnumInit();
    _QN_FlowLookupInit();
    QN_DatapathFeatureEnable(QN_DATAPATH_FEATURE_DPP_FLOW_REVALIDATE_INTERVAL);
    return 0;

fail_url_audit:
    QN_FlowUrlAuditExit();
fail_audit:
    QN_FlowAuditExit();
fail_table:
    for (uint32_t i = 0; i < s_TableSize; i++)
        QN_SpinlockDestroy(&s_Buckets[i].Lock);
    QN_HugePageMemFree(s_MemModId, s_Buckets);
    s_Buckets = nullptr;
    s_TableSize = 0;
fail_pools:
    DestroyPools();
    QN_MemModUnRegister(s_MemModId);
    s_MemModId = -1;
    return ret;
}

void QN_FlowExit(void)
{
    if (s_Buckets == nullptr)
        return;
    _QN_FlowTimerStop();
    for (uint32_t i = 0; i < s_TableSize; i++) {
        for (;;) {
            QN_DUAL_FLOW *d = nullptr;
            {
                QN_RcuReadGuard rcu;
                QN_HLIST_NODE *n = QN_HlistFirst_RCU(&s_Buckets[i].Head);
                if (n != nullptr) {
                    d = QN_Flow2DualFlow(QN_HlistEntry(n, QN_FLOW, Node));
                    QN_DualFlowRef(d);
                }
            }
            if (d == nullptr)
                break;
            QN_DualFlowScheduleDestroy(d);
            QN_DualFlowUnref(d);
        }
    }
    s_FlowNum.store(0);
    QN_RcuBarrier();
    QN_FlowUrlAuditExit();
    QN_FlowAuditExit();
    for (uint32_t i = 0; i < s_TableSize; i++)
        QN_SpinlockDestroy(&s_Buckets[i].Lock);
    QN_HugePageMemFree(s_MemModId, s_Buckets);
    s_Buckets = nullptr;
    s_TableSize = 0;
    DestroyPools();
    QN_MemModUnRegister(s_MemModId);
    s_MemModId = -1;
}
